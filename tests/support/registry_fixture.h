// A real registry (Debian's docker-registry, the distribution server) on a
// free loopback port, plus an image builder and pusher for tests.
//
//   RegistryFixture reg;
//   ASSERT_TRUE(reg.Start({.tls = true, .htpasswd = true}));
//   TestImage img = MakeImage(ManifestKind::kOCI, "amd64", {RandomLayer(4096)});
//   ASSERT_TRUE(reg.PushImage("owner/app", "v1", img));
//   // reg.host() is "127.0.0.1:PORT"; reg.ca_file() trusts its certificate.
//
// Every server runs in the fixture's own temporary folder and is stopped by
// PID when the fixture is destroyed. Pushes go through curl with the
// registry HTTP API (monolithic upload: POST, then PUT with the digest;
// manifest PUT by tag and by digest).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace calvane::testing {

enum class ManifestKind { kOCI, kDocker };

struct TestLayer {
  std::string bytes;       // the blob as pushed
  std::string digest;      // "sha256:" + hex of bytes
  std::string diff_id;     // digest of the uncompressed tar
  std::string media_type;  // set by MakeImage for the manifest kind unless given
};

struct TestImage {
  ManifestKind kind = ManifestKind::kOCI;
  std::string os = "linux";
  std::string architecture;
  std::string config;      // config blob
  std::string config_digest;
  std::vector<TestLayer> layers;  // manifest order; the same layer may appear twice
  std::string manifest;    // manifest bytes
  std::string media_type;  // manifest media type
  std::string digest;      // manifest digest
};

struct TestIndex {
  std::string bytes;
  std::string media_type;
  std::string digest;
  std::vector<TestImage> images;  // entries in order (attestation manifest included)
};

// A tar with one regular file of n random bytes; gzip-compressed when gzip.
TestLayer RandomLayer(size_t n, bool gzip = true);
// An image of the given kind and architecture (config with rootfs diff IDs).
TestImage MakeImage(ManifestKind kind, const std::string& architecture, std::vector<TestLayer> layers,
                    const std::string& os = "linux");
// A multi-platform index (OCI) or manifest list (Docker) over images. With
// attestation, an attestation manifest for the first image is appended, with
// platform unknown/unknown and the "vnd.docker.reference.type" annotation.
TestIndex MakeIndex(ManifestKind kind, std::vector<TestImage> images, bool attestation = false);

struct RegistryOptions {
  bool tls = false;       // HTTPS with a test CA made with openssl
  bool htpasswd = false;  // basic auth against a bcrypt htpasswd file
  // Bearer token auth: the registry trusts tokens signed by the key whose
  // certificate is token_cert_file (see registry_token.h).
  std::string token_realm;
  std::string token_service;
  std::string token_issuer;
  std::string token_cert_file;
};

class RegistryFixture {
 public:
  RegistryFixture() = default;
  ~RegistryFixture();
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  // Starts the registry and waits for its port. On failure adds a gtest
  // failure and returns false.
  bool Start(const RegistryOptions& opts = {});
  void Stop();

  std::string host() const;  // "127.0.0.1:PORT"
  std::string url() const;   // "http(s)://127.0.0.1:PORT"
  int port() const { return port_; }
  // PEM file of the CA that signed the registry's certificate ("" without TLS).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Where the registry keeps a blob's bytes (tests corrupt it to check digests).
  std::filesystem::path BlobPath(const std::string& digest) const;

  bool PushBlob(const std::string& repo, const std::string& bytes);
  bool PushManifest(const std::string& repo, const std::string& reference, const std::string& media_type,
                    const std::string& bytes);
  // Config, layers and manifest; tagged when tag is not empty.
  bool PushImage(const std::string& repo, const std::string& tag, const TestImage& image);
  // Every image of the index, then the index under tag.
  bool PushIndex(const std::string& repo, const std::string& tag, const TestIndex& index);

 private:
  // curl against the registry with its CA and credentials. Returns the
  // status code, or 0 when curl failed; headers/body land in the out params.
  int Curl(const std::vector<std::string>& args, std::string* headers = nullptr, std::string* body = nullptr);

  TempDir dir_;
  Process proc_;
  int port_ = 0;
  bool tls_ = false;
  bool auth_ = false;
  std::string ca_file_;
  std::string user_ = "calvane";
  std::string password_;
  int files_ = 0;
};

// Makes a CA and a certificate for 127.0.0.1 and localhost signed by it in
// dir; returns false (with a gtest failure) when openssl fails.
bool MakeTestCertificates(const std::filesystem::path& dir, std::string* ca_file, std::string* cert_file,
                          std::string* key_file);

}  // namespace calvane::testing
