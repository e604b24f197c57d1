// Plan JSON: the tar plan (as an assist node receives it in a descriptor),
// the plan summary of a gateway, and upstream descriptors, from any bytes.
#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "upstream/upstream.h"
#include "tarplan/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  auto j = ParseJSON(fuzz::Text(data, size));
  if (!j) return 0;
  if (auto plan = tarplan::PlanFromJSON(*j)) {
    auto again = tarplan::PlanFromJSON(tarplan::PlanToJSON(*plan));
    fuzz::Check(again.has_value(), "an encoded tar plan decodes");
    fuzz::Check(tarplan::PlanToJSON(*again) == tarplan::PlanToJSON(*plan), "a tar plan survives a round trip");
  }
  (void)multipull::ArchiveSummaryFromJson(*j);
  (void)multipull::UpstreamDescriptorFromJson(*j);
  return 0;
}
