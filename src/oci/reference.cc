/*
 * Parses image references into registry, repository and tag or digest, filling in Docker Hub's
 * defaults. ParseReference trims the text and hands it to ParseWeakReference, where an "@" selects
 * the digest parser and its absence the tag parser. Both cut off their suffix first and pass the
 * rest to ParseRepository, which splits the registry from the path and checks each. Rehome skips
 * that splitting and applies the same registry and path checks to a reference that is already
 * parsed.
 */
#include "oci/reference.h"

#include <fmt/format.h>

#include <vector>

#include "base/lexical_path.h"
#include "base/text.h"

namespace calvane::oci {
namespace {

constexpr size_t kMaxRepositoryBytes = 255;
constexpr size_t kMaxTagBytes = 128;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsWordChar(char c) {
  return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The distribution grammar of one path component:
// [a-z0-9]+ ( ( "." | "_" | "__" | "-"+ ) [a-z0-9]+ )*
bool ValidPathComponent(std::string_view part) {
  // The index i is shared with alnum_run, which moves it past a run and reports whether the run
  // had any characters. "a__b" passes; in "a___b" two underscores are taken as the separator, the
  // third starts no run, and the component fails.
  size_t i = 0;
  auto alnum_run = [&] {
    size_t start = i;
    while (i < part.size() && IsLowerAlnum(part[i])) ++i;
    return i > start;
  };
  if (!alnum_run()) return false;
  while (i < part.size()) {
    size_t start = i;
    if (part[i] == '.') {
      ++i;
    } else if (part[i] == '_') {
      ++i;
      if (i < part.size() && part[i] == '_') ++i;
    } else if (part[i] == '-') {
      while (i < part.size() && part[i] == '-') ++i;
    }
    // An unmoved i means a character that is neither a separator nor lower-case alphanumeric, and
    // would otherwise loop forever. The second test rejects a separator at the end, as in "app-".
    if (i == start || !alnum_run()) return false;
  }
  return true;
}

Result<void> CheckRepository(std::string_view repo) {
  if (repo.empty() || repo.size() > kMaxRepositoryBytes) {
    return Fail(fmt::format("repository must be between 1 and {} characters in length: {}", kMaxRepositoryBytes, repo));
  }
  for (char c : repo) {
    if (!IsLowerAlnum(c) && c != '_' && c != '-' && c != '.' && c != '/') {
      return Fail(fmt::format(
          "repository can only contain the characters `abcdefghijklmnopqrstuvwxyz0123456789_-./`: {}", repo));
    }
  }
  // Empty path components would turn into broken request paths, and "." or
  // ".." into paths outside the repository once a client cleans them.
  for (const auto& part : Split(repo, "/")) {
    if (part.empty()) return Fail(fmt::format("repository has an empty path component: {}", repo));
    if (!ValidPathComponent(part)) {
      return Fail(fmt::format("repository path component {} must be lower-case letters and digits, joined by "
                              "\".\", \"_\", \"__\" or dashes: {}",
                              Quote(part), repo));
    }
  }
  return Ok();
}

Result<void> CheckTag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagBytes) {
    return Fail(fmt::format("tag must be between 1 and {} characters in length: {}", kMaxTagBytes, tag));
  }
  // The first character has a narrower set than the rest, so "." and "-" are refused there.
  // Indexing tag[0] relies on the empty check above.
  bool ok = IsWordChar(tag[0]);
  for (char c : tag.substr(1)) ok = ok && (IsWordChar(c) || c == '.' || c == '-');
  if (!ok) {
    return Fail(fmt::format(
        "tag can only contain the characters "
        "`abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.` and may not start with . or -: {}",
        tag));
  }
  return Ok();
}

bool IsAuthorityHostChar(char c) {
  if (IsLowerAlnum(c) || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

bool ValidAuthority(std::string_view s) {
  if (s.empty()) return false;
  std::string_view host = s;
  std::string_view port;
  bool has_port = false;
  // A bracketed IP literal holds colons of its own, so the port is looked for only after the "]".
  // In "[::1]:5000" close is 4, the rest is ":5000" and the port is "5000".
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : s.substr(1, close - 1)) {
      if (!IsHex(c) && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return false;
    }
    if (close == 1) return false;
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port = rest.substr(1);
    }
    // The literal has been checked already; clearing host keeps the loop below from rejecting its
    // brackets and colons.
    host = {};
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves an earlier one in the host, where the character check
    // rejects it: "a:b:80" gives the host "a:b" and fails.
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    has_port = true;
  }
  for (char c : host) {
    if (!IsAuthorityHostChar(c)) return false;
  }
  if (has_port) {
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return s.front() == '[' || !host.empty();
}

// Whether the first path component names a registry rather than a namespace.
bool LooksLikeRegistry(std::string_view part) {
  // A dot, a port or the word "localhost" marks a registry. So "localhost/app" names a host, while
  // in "team/app" the first component stays part of the path.
  return part.find('.') != std::string_view::npos || part.find(':') != std::string_view::npos ||
         part == "localhost";
}

struct RepoParts {
  std::string registry;
  std::string path;
};

Result<RepoParts> ParseRepository(std::string_view name) {
  if (name.empty()) return Fail("a repository name must be specified");
  std::string registry;
  std::string_view path = name;
  // Without a slash the name is a path even if it has a dot: "my.app" is a repository on the
  // default registry, not a host.
  if (auto slash = name.find('/'); slash != std::string_view::npos && LooksLikeRegistry(name.substr(0, slash))) {
    registry = std::string(name.substr(0, slash));
    path = name.substr(slash + 1);
  }
  if (auto r = CheckRepository(path); !r) return Fail(r.error());
  RepoParts out;
  if (registry.empty()) {
    out.registry = std::string(kDockerHubIndexHost);
  } else {
    auto reg = ParseRegistry(registry);
    if (!reg) return Fail(reg.error());
    out.registry = *reg;
  }
  out.path = std::string(path);
  // This compares the normalised registry, so "nginx" and "docker.io/nginx" both become
  // "library/nginx" on the index host. A path that already has a slash keeps its own namespace,
  // and other registries get no prefix.
  if (out.registry == kDockerHubIndexHost && out.path.find('/') == std::string::npos) {
    out.path = fmt::format("{}/{}", kOfficialNamespace, out.path);
  }
  return out;
}

Result<Reference> ParseDigestReference(std::string_view text) {
  // The caller must have found an "@" already; the position is used below without a test for npos.
  auto at = text.find('@');
  if (text.find('@', at + 1) != std::string_view::npos) {
    return Fail(fmt::format("a digest must contain exactly one '@' separator (e.g. registry/repository@digest) saw: {}",
                            text));
  }
  std::string_view base = text.substr(0, at);
  std::string_view digest = text.substr(at + 1);
  if (!IsSha256Digest(digest)) {
    return Fail(fmt::format("digest must be \"sha256:\" followed by 64 lower-case hex digits: {}", digest));
  }
  // A tag next to the digest is allowed and dropped: the digest decides.
  auto colon = base.rfind(':');
  // A slash after the last colon means the colon belongs to a registry port: in
  // "localhost:5000/app" the remainder is "5000/app", so nothing is cut.
  if (colon != std::string_view::npos && base.substr(colon + 1).find('/') == std::string_view::npos) {
    // An invalid tag is left in place, and the path check then refuses the colon: "app:-x" fails
    // rather than passing as "app".
    if (CheckTag(base.substr(colon + 1))) base = base.substr(0, colon);
  }
  auto repo = ParseRepository(base);
  if (!repo) return Fail(repo.error());
  Reference ref;
  ref.kind = Reference::Kind::kDigest;
  ref.registry = repo->registry;
  ref.repository = repo->path;
  ref.digest = std::string(digest);
  return ref;
}

Result<Reference> ParseTagReference(std::string_view text) {
  std::string_view base = text;
  std::string tag;
  // A colon after the last "/" starts a tag; before it, it is a registry port.
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos && text.substr(colon + 1).find('/') == std::string_view::npos) {
    base = text.substr(0, colon);
    tag = std::string(text.substr(colon + 1));
    // A trailing colon is an error of its own; falling through would turn "nginx:" into
    // "nginx:latest" without a word.
    if (tag.empty()) return Fail(fmt::format("{} must specify a tag name after the colon", text));
    if (auto r = CheckTag(tag); !r) return Fail(r.error());
  }
  auto repo = ParseRepository(base);
  if (!repo) return Fail(repo.error());
  Reference ref;
  ref.kind = Reference::Kind::kTag;
  ref.registry = repo->registry;
  ref.repository = repo->path;
  ref.tag = tag.empty() ? std::string(kDefaultTag) : tag;
  return ref;
}

}  // namespace

std::string Repository::Name() const { return registry + "/" + path; }

std::string Repository::Scope(std::string_view action) const {
  return fmt::format("repository:{}:{}", path, action);
}

std::string Reference::Name() const {
  return IsDigest() ? fmt::format("{}/{}@{}", registry, repository, digest)
                    : fmt::format("{}/{}:{}", registry, repository, tag);
}

// Upper-case hex is refused because digests are compared as plain strings with computed ones.
bool IsSha256Digest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  constexpr size_t kHexDigits = 64;
  if (digest.size() != kPrefix.size() + kHexDigits || !digest.starts_with(kPrefix)) return false;
  for (char c : digest.substr(kPrefix.size())) {
    if (!IsHex(c)) return false;
  }
  return true;
}

Result<std::string> ParseRegistry(std::string_view host) {
  if (!ValidAuthority(host)) {
    return Fail(fmt::format("registries must be valid RFC 3986 URI authorities: {}", host));
  }
  // The match is exact, so other spellings such as "Docker.io" are returned as given.
  if (host == kDockerHubName) return std::string(kDockerHubIndexHost);
  return std::string(host);
}

Result<Reference> ParseWeakReference(std::string_view text) {
  auto ref = text.find('@') != std::string_view::npos ? ParseDigestReference(text) : ParseTagReference(text);
  if (!ref) return Fail(Error::Wrap(fmt::format("could not parse reference {}", Quote(text)), ref.error()));
  return ref;
}

Result<Reference> ParseReference(std::string_view text) {
  auto trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("image reference is required");
  return ParseWeakReference(trimmed);
}

Result<Reference> CanonicalReference(std::string_view text) {
  auto ref = ParseReference(text);
  if (!ref) return ref;
  // The second parse puts the filled-in parts through the checks as well. A 250-character Docker
  // Hub name passes the first time, but with "library/" in front it has 258 characters and exceeds
  // the 255 limit.
  return ParseWeakReference(ref->Name());
}

Result<Reference> Rehome(const Reference& ref, std::string_view host) {
  auto registry = ParseRegistry(host);
  if (!registry) return Fail(registry.error());
  // The path is checked after cleaning, since cleaning can change it. No "library/" is added here,
  // even when the new host is Docker Hub's.
  std::string path = CleanSlashPath(ref.repository);
  if (auto r = CheckRepository(path); !r) return Fail(r.error());
  Reference out = ref;
  out.registry = *registry;
  out.repository = std::move(path);
  return out;
}

bool HasTag(std::string_view text) {
  // Looking past the last slash keeps a registry port from counting as a tag: "localhost:5000/app"
  // gives false and "localhost:5000/app:1" gives true. Without any slash the whole text is
  // examined, so "localhost:5000" gives true.
  auto slash = text.rfind('/');
  auto last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return last.find(':') != std::string_view::npos || last.find('@') != std::string_view::npos;
}

}  // namespace calvane::oci
