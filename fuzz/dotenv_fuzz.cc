// .env files: the scanner and the value rules on any bytes.
#include <string>

#include "base/io.h"
#include "dotenv/dotenv.h"
#include "fuzz/fuzz_util.h"

// Results of Scan and ParseValue are discarded: rejecting malformed input is fine, and only a
// broken check or a crash stops the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  auto text = fuzz::Text(data, size);
  // The reader owns a copy; text keeps viewing the fuzzer's bytes.
  StringReader r{std::string(text)};
  int applied = 0;
  (void)dotenv::Scan(
      r, ".env", [](const std::string& key) { return key.empty(); },
      [&](const std::string& key, const std::string&, int line) -> Result<void> {
        fuzz::Check(!key.empty() && line >= 1, "an assignment has a key and a line");
        ++applied;
        return Ok();
      });
  (void)dotenv::ParseValue(text);
  return 0;
}
