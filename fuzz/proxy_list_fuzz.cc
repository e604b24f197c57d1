// Proxy lists: parsing any text either fails or gives lanes with unique IDs.
#include <set>
#include <string>

#include "egress/lane.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  if (auto lanes = egress::ParseProxyList(fuzz::Text(data, size))) {
    fuzz::Check(!lanes->empty(), "a list gives at least one lane");
    std::set<std::string> ids;
    for (const auto& lane : *lanes) fuzz::Check(ids.insert(lane.id).second, "lane IDs are unique");
  }
  return 0;
}
