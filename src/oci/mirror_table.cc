// The deployment's mirror values: edit this file to change the public
// mirrors a pull reads from.
#include "oci/mirror.h"

namespace calvane::oci {

const std::vector<MirrorTableRow>& BuiltinMirrorTable() {
  static const std::vector<MirrorTableRow> kTable = {
      {"docker.io", {"docker.1ms.run", "docker.m.daocloud.io"}},
      {"ghcr.io", {"ghcr.1ms.run", "ghcr.m.daocloud.io"}},
      {"registry.k8s.io", {"k8s.m.daocloud.io"}},
      {"quay.io", {"quay.m.daocloud.io"}},
      {"nvcr.io", {"nvcr.m.daocloud.io"}},
      {"gcr.io", {"gcr.m.daocloud.io"}},
  };
  return kTable;
}

const std::vector<MirrorProvider>& BuiltinMirrorProviders() {
  static const std::vector<MirrorProvider> kProviders = {
      {"1ms", "1ms.run"},
      {"daocloud", "m.daocloud.io"},
  };
  return kProviders;
}

}  // namespace calvane::oci
