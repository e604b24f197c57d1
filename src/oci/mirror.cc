/*
 * Builds the ordered list of registries a pull tries. The hosts come from the table row or from
 * the caller's setting, the reference is re-homed onto each, and the origin is appended last, so a
 * successful result holds at least one entry. One bad host or path fails the whole call instead of
 * being skipped.
 */
#include "oci/mirror.h"

#include <fmt/format.h>

#include "base/text.h"

namespace calvane::oci {

std::string RegistryName(std::string_view host) {
  if (host == kDockerHubIndexHost || host == kDockerHubAPIHost) return std::string(kDockerHubName);
  return std::string(host);
}

std::string MirrorLabel(std::string_view host) {
  std::string h = ToLower(host);
  for (const auto& p : BuiltinMirrorProviders()) {
    // The added dot makes a match start at a label boundary: "docker.1ms.run" ends with
    // ".1ms.run", while "x1ms.run" does not.
    if (h == p.domain_suffix || h.ends_with("." + p.domain_suffix)) return p.label;
  }
  return "";
}

namespace {

// Cleans one item of the mirror setting. The scheme is removed before blanks
// are trimmed, so " https://x" keeps its scheme and is refused.
Result<std::string> CleanMirrorHost(std::string_view item) {
  std::string_view s = item;
  // Both prefixes in turn: "https://http://x" cleans to "x".
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  s = TrimSpace(s);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty() || s.find_first_of("/?#@") != std::string_view::npos) {
    return Fail(fmt::format("invalid mirror host {}", Quote(s)));
  }
  return std::string(s);
}

}  // namespace

Result<std::vector<Mirror>> RegistryMirrors(const Reference& ref, std::string_view setting, bool has_credentials) {
  return RegistryMirrors(ref, setting, has_credentials, BuiltinMirrorTable());
}

Result<std::vector<Mirror>> RegistryMirrors(const Reference& ref, std::string_view setting, bool has_credentials,
                                            const std::vector<MirrorTableRow>& table) {
  std::string name = RegistryName(ref.registry);
  const bool docker_hub = name == kDockerHubName;
  std::string path = ref.repository;
  // Rehome does not add the official namespace, so a bare "nginx" has to become "library/nginx"
  // here.
  if (docker_hub && path.find('/') == std::string::npos) path = fmt::format("{}/{}", kOfficialNamespace, path);

  const MirrorTableRow* row = nullptr;
  for (const auto& r : table) {
    if (r.registry == name && !r.hosts.empty()) {
      row = &r;
      break;
    }
  }
  // When this is false the setting is not read at all, so even a malformed host list raises no
  // error, and the origin gets priority 1.
  const bool mirrors_possible = row != nullptr && !has_credentials;

  std::vector<std::string> hosts;
  if (mirrors_possible) {
    std::string_view s = TrimSpace(setting);
    if (s.empty()) {
      hosts = row->hosts;
    } else if (!EqualFold(s, "off")) {
      for (const auto& item : Split(s, ",")) {
        auto host = CleanMirrorHost(item);
        if (!host) return Fail(host.error());
        hosts.push_back(*host);
      }
    }
  }

  Reference base = ref;
  base.repository = path;
  std::vector<Mirror> out;
  for (const auto& host : hosts) {
    auto moved = Rehome(base, host);
    if (!moved) {
      return Fail(Error::WrapMessage(
          fmt::format("invalid mirror reference {}/{}: {}", host, path, moved.error().message()), moved.error()));
    }
    out.push_back(Mirror{host, 1, *moved});
  }

  // For Docker Hub the entry's host stays "docker.io" while its reference moves to the registry
  // API host below; for another registry the reference stays exactly as passed in.
  Mirror origin{name, mirrors_possible ? 2 : 1, ref};
  if (docker_hub) {
    auto moved = Rehome(base, kDockerHubAPIHost);
    if (!moved) return Fail(moved.error());
    origin.ref = *moved;
  }
  out.push_back(std::move(origin));
  return out;
}

}  // namespace calvane::oci
