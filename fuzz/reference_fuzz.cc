// Image references: every parse either fails or yields a reference whose
// full name parses again to the same reference.
#include "fuzz/fuzz_util.h"
#include "oci/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  auto text = fuzz::Text(data, size);
  // The default registry and "library/" can push a name past the 255
  // characters a full name may have; such a reference stops at the
  // canonical step with an error, which is fine.
  if (auto ref = oci::ParseReference(text); ref && ref->Name().size() <= 255) {
    auto again = oci::ParseReference(ref->Name());
    fuzz::Check(again.has_value(), "a parsed reference's name parses again");
    fuzz::Check(again->Name() == ref->Name(), "a parsed reference keeps its name");
  }
  (void)oci::ParseWeakReference(text);
  (void)oci::CanonicalReference(text);
  (void)oci::ParseRegistry(text);
  return 0;
}
