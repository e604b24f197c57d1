// The resume state file: any bytes load as a state, as nothing, or as an
// error; a loaded state encodes and loads back to the same bytes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "multipull/engine/state.h"

namespace {

std::string StatePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/calvane-fuzz-state-" + std::to_string(getpid()) + ".json";
  }();
  return path;
}

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  const std::string path = StatePath();
  Write(path, fuzz::Text(data, size));
  auto st = multipull::LoadResumeState(path);
  if (st && *st) {
    const std::string encoded = multipull::EncodeResumeState(**st);
    Write(path, encoded);
    auto again = multipull::LoadResumeState(path);
    fuzz::Check(again && *again, "an encoded state loads");
    fuzz::Check(multipull::EncodeResumeState(**again) == encoded, "encoding is stable");
  }
  std::remove(path.c_str());
  return 0;
}
