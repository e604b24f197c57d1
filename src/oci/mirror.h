// The registry list of a pull: public mirrors first, the origin last.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "oci/reference.h"

namespace calvane::oci {

// One entry of the registry list.
struct Mirror {
  std::string host;  // mirror host as configured, or the origin's registry name
  int priority = 1;  // 1 for mirrors; 2 for an origin that has mirrors, else 1
  Reference ref;     // the reference re-homed onto Host
};

// One row of the mirror table: a registry name and its mirror hosts in order
// of preference.
struct MirrorTableRow {
  std::string registry;
  std::vector<std::string> hosts;
};

// A mirror provider: its display label and the domain suffix of its hosts.
struct MirrorProvider {
  std::string label;
  std::string domain_suffix;
};

// The built-in tables (mirror_table.cc, the one place a deployment edits).
const std::vector<MirrorTableRow>& BuiltinMirrorTable();
const std::vector<MirrorProvider>& BuiltinMirrorProviders();

// The provider label of a host ("1ms" for "docker.1ms.run"), or "" when the
// host belongs to no known provider.
std::string MirrorLabel(std::string_view host);

// Docker Hub's registry name for any of its hosts; other hosts unchanged.
std::string RegistryName(std::string_view host);

// The registry list for a canonical reference. setting is the mirror option
// text ("" for the table, "off", or comma-separated hosts); with registry
// credentials no mirror is used.
Result<std::vector<Mirror>> RegistryMirrors(const Reference& ref, std::string_view setting, bool has_credentials);
// Same with an explicit table (tests, deployments).
Result<std::vector<Mirror>> RegistryMirrors(const Reference& ref, std::string_view setting, bool has_credentials,
                                            const std::vector<MirrorTableRow>& table);

}  // namespace calvane::oci
