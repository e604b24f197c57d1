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
  if (!multipull::ProtocolFromJson(j, v)) return;
  const Json encoded = multipull::ProtocolToJson(v);
  T again{};
  fuzz::Check(multipull::ProtocolFromJson(encoded, again).has_value(), "an encoded record decodes");
  fuzz::Check(multipull::ProtocolToJson(again) == encoded, "a record survives a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  StringReader body{std::string(fuzz::Text(data, size))};
  auto j = multipull::ReadProtocolJSONValue(body);
  if (!j) return 0;
  RoundTrip<multipull::LaneDescriptor>(*j);
  RoundTrip<multipull::JoinRequest>(*j);
  RoundTrip<multipull::JoinResponse>(*j);
  RoundTrip<multipull::LeaseRequestBody>(*j);
  RoundTrip<multipull::LaneStatusRequest>(*j);
  RoundTrip<multipull::Task>(*j);
  return 0;
}
