// Assist protocol bodies: one JSON value read from any bytes and decoded as
// each record; a decoded record encodes and decodes to the same JSON.
#include <string>

#include "base/io.h"
#include "fuzz/fuzz_util.h"
#include "multipull/assist/protocol.h"

namespace {

template <typename T>
void RoundTrip(const calvane::Json& j) {
  using namespace calvane;
  T v{};
  if (!multipull::protocolFromJson(j, v)) return;
  const Json encoded = multipull::protocolToJson(v);
  T again{};
  fuzz::Check(multipull::protocolFromJson(encoded, again).has_value(), "an encoded record decodes");
  fuzz::Check(multipull::protocolToJson(again) == encoded, "a record survives a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  StringReader body{std::string(fuzz::Text(data, size))};
  auto j = multipull::readProtocolJSONValue(body);
  if (!j) return 0;
  RoundTrip<multipull::LaneDescriptor>(*j);
  RoundTrip<multipull::joinRequest>(*j);
  RoundTrip<multipull::joinResponse>(*j);
  RoundTrip<multipull::leaseRequest>(*j);
  RoundTrip<multipull::laneStatusRequest>(*j);
  RoundTrip<multipull::Task>(*j);
  return 0;
}
