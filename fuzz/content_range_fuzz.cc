// Content-Range values: an accepted range always satisfies
// 0 <= first <= last < complete.
#include "fuzz/fuzz_util.h"
#include "oci/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  if (auto cr = oci::ParseContentRange(fuzz::Text(data, size))) {
    fuzz::Check(cr->first >= 0 && cr->first <= cr->last && cr->last < cr->complete, "range bounds");
  }
  return 0;
}
