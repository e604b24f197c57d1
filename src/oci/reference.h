// Image references: registry host, repository path, then a tag or a digest.
// Parsing is weak: the registry and the tag may be omitted and are filled in
// with Docker Hub's legacy index host and "latest".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace calvane::oci {

// Docker Hub's names. Kept here because the parser writes the default
// registry into every Docker Hub reference (and from there into "RepoTags").
inline constexpr std::string_view kDockerHubName = "docker.io";               // registry name
inline constexpr std::string_view kDockerHubIndexHost = "index.docker.io";    // parser's default registry
inline constexpr std::string_view kDockerHubAPIHost = "registry-1.docker.io"; // registry API host
inline constexpr std::string_view kDefaultTag = "latest";
inline constexpr std::string_view kOfficialNamespace = "library";

// A registry host and a repository path on it.
struct Repository {
  std::string registry;  // host, with ":port" when given
  std::string path;      // e.g. "library/nginx"

  // registry + "/" + path
  std::string Name() const;
  // "repository:<path>:<action>", the token scope.
  std::string Scope(std::string_view action) const;
};

struct Reference {
  enum class Kind { kTag, kDigest };

  Kind kind = Kind::kTag;
  std::string registry;
  std::string repository;
  std::string tag;     // set for kTag
  std::string digest;  // set for kDigest ("sha256:" + 64 hex)

  bool IsDigest() const { return kind == Kind::kDigest; }
  // The tag or the digest.
  const std::string& Identifier() const { return IsDigest() ? digest : tag; }
  Repository Repo() const { return Repository{registry, repository}; }
  // registry/repository:tag or registry/repository@digest.
  std::string Name() const;

  bool operator==(const Reference&) const = default;
};

// The registry reference grammar with weak validation. Errors name the input.
Result<Reference> ParseWeakReference(std::string_view text);
// Trims white space; an empty text fails with "image reference is required".
Result<Reference> ParseReference(std::string_view text);
// ParseReference, then the full name parsed again.
Result<Reference> CanonicalReference(std::string_view text);

// Checks a registry host (an RFC 3986 authority: host and optional port) and
// returns it normalised ("docker.io" becomes the legacy index host).
Result<std::string> ParseRegistry(std::string_view host);
// The reference moved onto another registry host: same (cleaned) path and
// the same tag or digest.
Result<Reference> Rehome(const Reference& ref, std::string_view host);

// True when the part after the last "/" holds ":" or "@".
bool HasTag(std::string_view text);

// "sha256:" + 64 lower-case hex digits.
bool IsSha256Digest(std::string_view digest);

}  // namespace calvane::oci

#include "oci/image.h"

namespace calvane::oci {
// What the archive layout needs of a reference.
inline ReferenceInfo ToReferenceInfo(const Reference& ref) { return ReferenceInfo{ref.Name(), ref.IsDigest()}; }
}  // namespace calvane::oci
