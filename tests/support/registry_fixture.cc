/*
 * Builds container images in memory and serves them from a docker-registry process on a loopback
 * port. Building goes from the inside out, layers to image to index, because each level records
 * the digest and size of the bytes below it. The fixture writes a configuration into its temporary
 * folder, starts the server, and then uploads through curl, with the CA and credentials that Start
 * left in its members. Start must therefore succeed before anything is pushed. Uploads follow the
 * same order as building: blobs, then the manifest, then the index. Failures are reported as gtest
 * failures as well as by the return value.
 */
#include "support/registry_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace calvane::testing {
namespace {

constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";
constexpr const char* kOCIConfig = "application/vnd.oci.image.config.v1+json";
constexpr const char* kOCILayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr const char* kOCILayer = "application/vnd.oci.image.layer.v1.tar";
constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
constexpr const char* kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr const char* kDockerConfig = "application/vnd.docker.container.image.v1+json";
constexpr const char* kDockerLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";

// A one-file ustar archive (header, data, padding, two zero blocks).
std::string OneFileTar(const std::string& name, const std::string& data) {
  std::string h(512, '\0');
  // At most 99 bytes are copied, so the 100-byte name field keeps a closing zero; longer names are
  // cut.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 99));
  // Copies only the characters of s; the zero that ends each field is already there from the fill
  // of h.
  auto put = [&](size_t off, const std::string& s) { std::memcpy(h.data() + off, s.data(), s.size()); };
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Sizes are written as 11 octal digits: 1000 becomes 00000001750.
  put(124, fmt::format("{:011o}", data.size()));
  put(136, "00000000000");
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  // The ustar checksum is taken with its own 8 bytes counted as spaces, so they are filled before
  // the sum. Afterwards the field holds six octal digits, a zero byte, and the one space left over
  // at offset 155.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  std::string out = h + data;
  // The outer remainder matters when the data already fills its blocks: 1000 bytes need 24 more,
  // while 1024 bytes give 512 % 512 = 0 and no extra block.
  out.append((512 - data.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

std::string RandomText(size_t n) {
  auto r = RandomBytes(n);
  // When no random bytes can be had, the text is n times 'x', so layers and names made from it are
  // no longer distinct.
  return r ? *r : std::string(n, 'x');
}

// Size and digest come from the same bytes, so callers must pass exactly what will be pushed, not
// a newly encoded copy.
Json DescriptorJson(const std::string& media_type, const std::string& bytes) {
  Json d = Json::object();
  d["mediaType"] = media_type;
  d["size"] = bytes.size();
  d["digest"] = Sha256Digest(bytes);
  return d;
}

}  // namespace

TestLayer RandomLayer(size_t n, bool gzip) {
  TestLayer l;
  std::string tar = OneFileTar("payload-" + HexEncode(RandomText(4)) + ".bin", RandomText(n));
  // The diff ID is taken before compression and the digest further down after it. They differ for
  // a gzip layer and are equal for a plain one.
  l.diff_id = Sha256Digest(tar);
  l.bytes = tar;
  if (gzip) {
    TempDir tmp;
    auto path = tmp.path() / "layer.tar";
    WriteFile(path, tar);
    // gzip replaces layer.tar with layer.tar.gz, which is read back below. With -n the file name
    // and time stay out of the header, so the result doesn't depend on the temporary file.
    auto r = Run({"gzip", "-n", "-f", path.string()});
    if (r.code != 0) {
      ADD_FAILURE() << "gzip: " << r.output;
    } else {
      l.bytes = ReadFile(path.string() + ".gz");
    }
  }
  l.digest = Sha256Digest(l.bytes);
  l.media_type = gzip ? kOCILayerGzip : kOCILayer;
  return l;
}

TestImage MakeImage(ManifestKind kind, const std::string& architecture, std::vector<TestLayer> layers,
                    const std::string& os) {
  TestImage img;
  img.kind = kind;
  img.os = os;
  img.architecture = architecture;
  Json diff_ids = Json::array();
  for (auto& l : layers) {
    diff_ids.push_back(l.diff_id);
    // Only the two OCI tar types are rewritten for Docker; a layer given some other media type
    // keeps it.
    if (kind == ManifestKind::kDocker && (l.media_type == kOCILayerGzip || l.media_type == kOCILayer)) {
      l.media_type = kDockerLayer;
    }
  }
  Json config = Json::object();
  config["architecture"] = architecture;
  config["os"] = os;
  config["config"] = Json::object();
  config["rootfs"] = Json::object({{"type", "layers"}, {"diff_ids", diff_ids}});
  // The config is encoded once and kept as text. Its digest, the descriptor in the manifest and
  // the later upload all use this one string, since encoding with other spacing would change the
  // digest.
  img.config = EncodeJSON(config);
  img.config_digest = Sha256Digest(img.config);
  img.layers = std::move(layers);

  img.media_type = kind == ManifestKind::kOCI ? kOCIManifest : kDockerManifest;
  Json m = Json::object();
  m["schemaVersion"] = 2;
  m["mediaType"] = img.media_type;
  m["config"] = DescriptorJson(kind == ManifestKind::kOCI ? kOCIConfig : kDockerConfig, img.config);
  Json ls = Json::array();
  // Reads img.layers because the layers parameter was moved from above.
  for (const auto& l : img.layers) ls.push_back(DescriptorJson(l.media_type, l.bytes));
  m["layers"] = ls;
  img.manifest = EncodeJSONIndented(m, "", "   ");
  // The digest covers the indentation too, so the manifest has to be pushed byte for byte as it
  // stands here.
  img.digest = Sha256Digest(img.manifest);
  return img;
}

// Takes the images by value, because the attestation may be appended to the list that ends up in
// the result.
TestIndex MakeIndex(ManifestKind kind, std::vector<TestImage> images, bool attestation) {
  TestIndex idx;
  idx.media_type = kind == ManifestKind::kOCI ? kOCIIndex : kDockerList;
  Json entries = Json::array();
  for (const auto& img : images) {
    Json d = DescriptorJson(img.media_type, img.manifest);
    d["platform"] = Json::object({{"architecture", img.architecture}, {"os", img.os}});
    if (img.architecture == "arm64") d["platform"]["variant"] = "v8";
    entries.push_back(d);
  }
  // The attestation refers to the first image, so an empty list gets none.
  if (attestation && !images.empty()) {
    // An in-toto statement as a layer, as build tools attach them.
    TestLayer statement;
    statement.bytes = R"({"_type":"https://in-toto.io/Statement/v0.1"})";
    statement.digest = Sha256Digest(statement.bytes);
    // The statement is not a compressed tar, so one digest serves as both blob digest and diff ID.
    statement.diff_id = statement.digest;
    statement.media_type = "application/vnd.in-toto+json";
    TestImage att = MakeImage(ManifestKind::kOCI, "unknown", {statement}, "unknown");
    Json d = DescriptorJson(att.media_type, att.manifest);
    // This digest ties the attestation to the image it describes; it must equal the digest in that
    // image's own entry.
    d["annotations"] = Json::object({{"vnd.docker.reference.digest", images.front().digest},
                                     {"vnd.docker.reference.type", "attestation-manifest"}});
    d["platform"] = Json::object({{"architecture", "unknown"}, {"os", "unknown"}});
    entries.push_back(d);
    // Added to the images as well as to the entries, so that PushIndex uploads its manifest and
    // blobs like those of the others.
    images.push_back(att);
  }
  Json j = Json::object();
  j["schemaVersion"] = 2;
  j["mediaType"] = idx.media_type;
  j["manifests"] = entries;
  idx.bytes = EncodeJSON(j);
  idx.digest = Sha256Digest(idx.bytes);
  idx.images = std::move(images);
  return idx;
}

bool MakeTestCertificates(const std::filesystem::path& dir, std::string* ca_file, std::string* cert_file,
                          std::string* key_file) {
  const std::string d = dir.string();
  *ca_file = d + "/ca.pem";
  *cert_file = d + "/server.pem";
  *key_file = d + "/server.key";
  WriteFile(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // The order matters: the first step makes the CA key and certificate, the second the server key
  // and its request, and the third signs that request with the CA. -nodes leaves the keys without
  // a passphrase, so nothing prompts for one.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/ca.key", "-out", *ca_file, "-days", "2", "-subj", "/CN=calvane test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", *key_file,
       "-out", d + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", *ca_file, "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", *cert_file, "-days", "2", "-extfile", d + "/ext.cnf"},
  };
  for (const auto& argv : steps) {
    auto r = Run(argv);
    if (r.code != 0) {
      ADD_FAILURE() << "openssl failed: " << r.output;
      return false;
    }
  }
  return true;
}

RegistryFixture::~RegistryFixture() { Stop(); }

void RegistryFixture::Stop() { proc_.Stop(); }

std::string RegistryFixture::host() const { return fmt::format("127.0.0.1:{}", port_); }
std::string RegistryFixture::url() const { return fmt::format("{}://{}", tls_ ? "https" : "http", host()); }

std::filesystem::path RegistryFixture::BlobPath(const std::string& digest) const {
  // "sha256:abcd..." becomes sha256/ab/abcd.../data, the registry's folder layout. A digest
  // without a colon is used whole, because npos + 1 wraps to 0.
  std::string hex = digest.substr(digest.find(':') + 1);
  return dir_.path() / "storage/docker/registry/v2/blobs/sha256" / hex.substr(0, 2) / hex / "data";
}

bool RegistryFixture::Start(const RegistryOptions& opts) {
  if (!HaveTool("docker-registry")) {
    ADD_FAILURE() << "docker-registry is not installed (scripts/install-deps.sh installs it)";
    return false;
  }
  tls_ = opts.tls;
  // The doubled braces leave a literal {port} in the text, to be filled in once a port is known.
  // The http section comes last so that the indented tls lines added next fall inside it; auth
  // starts a new top-level section and has to follow them.
  std::string config = fmt::format(
      "version: 0.1\n"
      "log:\n  level: warn\n  accesslog:\n    disabled: true\n"
      "storage:\n  filesystem:\n    rootdirectory: {}/storage\n  delete:\n    enabled: true\n"
      "http:\n  addr: 127.0.0.1:{{port}}\n  secret: calvane-test-secret\n",
      dir_.str());
  if (opts.tls) {
    std::string cert, key;
    if (!MakeTestCertificates(dir_.path(), &ca_file_, &cert, &key)) return false;
    config += fmt::format("  tls:\n    certificate: {}\n    key: {}\n", cert, key);
  }
  if (opts.htpasswd) {
    // From here on Curl sends the user and password with each request. Should token options be
    // given too, htpasswd wins.
    auth_ = true;
    password_ = "pw-" + HexEncode(RandomText(8));
    // -B selects bcrypt, -b takes the password from the command line, and -n prints the entry,
    // which is then written to the file the configuration names.
    auto r = Run({"htpasswd", "-Bbn", user_, password_});
    if (r.code != 0) {
      ADD_FAILURE() << "htpasswd: " << r.output;
      return false;
    }
    WriteFile(dir_.path() / "htpasswd", r.output);
    config += fmt::format("auth:\n  htpasswd:\n    realm: calvane-test\n    path: {}/htpasswd\n", dir_.str());
  } else if (!opts.token_realm.empty()) {
    // auth_ stays false in this branch, so Curl adds no credentials of its own.
    config += fmt::format(
        "auth:\n  token:\n    realm: {}\n    service: {}\n    issuer: {}\n    rootcertbundle: {}\n", opts.token_realm,
        opts.token_service, opts.token_issuer, opts.token_cert_file);
  }
  std::string error;
  auto started = StartOnFreePort(
      [&](int port) {
        // Works on a copy, so config keeps its placeholder and the function can be called again
        // with another port. The 6 below is the length of "{port}".
        std::string text = config;
        text.replace(text.find("{port}"), 6, std::to_string(port));
        WriteFile(dir_.path() / "config.yml", text);
        return Process::Start({"docker-registry", "serve", (dir_.path() / "config.yml").string()}, {},
                              (dir_.path() / "registry.log").string());
      },
      &error);
  if (!started) {
    ADD_FAILURE() << "registry: " << error << ": " << ReadFile(dir_.path() / "registry.log");
    return false;
  }
  // Process and port are stored only after a successful start; url() and the pushes depend on the
  // port.
  proc_ = std::move(started->proc);
  port_ = started->port;
  return true;
}

int RegistryFixture::Curl(const std::vector<std::string>& args, std::string* headers, std::string* body) {
  // The counter gives each call its own file names, which keeps one response from being mistaken
  // for another's.
  const std::string n = std::to_string(files_++);
  const auto header_file = dir_.path() / ("curl-" + n + ".headers");
  const auto body_file = dir_.path() / ("curl-" + n + ".body");
  // -w prints the status code after the transfer, and the body goes to a file, so the code is the
  // last thing in the output. There is no -f: an HTTP error such as 404 still counts as a
  // successful run and its code is returned.
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "30", "-o", body_file.string(), "-D",
                                   header_file.string(), "-w", "%{http_code}"};
  if (tls_) argv.insert(argv.end(), {"--cacert", ca_file_});
  if (auth_) argv.insert(argv.end(), {"-u", user_ + ":" + password_});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  // curl may fail before it writes either file, so a missing one reads as empty. The removals
  // below take an error code for the same reason and don't throw.
  if (headers) *headers = std::filesystem::exists(header_file) ? ReadFile(header_file) : "";
  if (body) *body = std::filesystem::exists(body_file) ? ReadFile(body_file) : "";
  std::error_code ec;
  std::filesystem::remove(header_file, ec);
  std::filesystem::remove(body_file, ec);
  if (r.code != 0 || r.output.size() < 3) {
    ADD_FAILURE() << "curl " << Join(args, " ") << ": " << r.output;
    return 0;
  }
  // Only the last three characters are the status, whatever was printed before them.
  return std::atoi(r.output.substr(r.output.size() - 3).c_str());
}

// Uploads in two requests: the POST opens an upload and answers with its Location, and the PUT
// sends all the bytes there along with their digest.
bool RegistryFixture::PushBlob(const std::string& repo, const std::string& bytes) {
  std::string headers, body;
  int code = Curl({"-X", "POST", fmt::format("{}/v2/{}/blobs/uploads/", url(), repo)}, &headers, &body);
  if (code != 202) {
    ADD_FAILURE() << "blob upload start: HTTP " << code << " " << body;
    return false;
  }
  std::string location;
  for (const auto& line : Split(headers, "\n")) {
    // Header names are matched without regard to case. The length limit covers shorter lines, and
    // a match has at least 9 characters, so the value can be cut off behind it; trimming also
    // removes the carriage return.
    if (EqualFold(line.substr(0, std::min<size_t>(line.size(), 9)), "location:")) {
      location = TrimSpaceCopy(line.substr(9));
    }
  }
  if (location.empty()) {
    ADD_FAILURE() << "blob upload start: no Location";
    return false;
  }
  // The server may answer with a path alone, which curl can't use without the scheme and host.
  if (location.front() == '/') location = url() + location;
  // The Location may already carry a query, which has to be kept: "...?a=b" gets "&digest=...",
  // one without a query gets "?digest=...".
  location += location.find('?') == std::string::npos ? "?" : "&";
  location += "digest=" + Sha256Digest(bytes);
  const auto file = dir_.path() / ("blob-" + std::to_string(files_++));
  WriteFile(file, bytes);
  // Sending from a file avoids the limits of the command line, which can't hold zero bytes, and
  // --data-binary leaves the bytes unchanged, as the digest requires.
  code = Curl({"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file.string(),
               location},
              nullptr, &body);
  std::filesystem::remove(file);
  if (code != 201) {
    ADD_FAILURE() << "blob upload: HTTP " << code << " " << body;
    return false;
  }
  return true;
}

// reference is a tag or a digest. The media type goes out as Content-Type and should be the one
// named inside the manifest.
bool RegistryFixture::PushManifest(const std::string& repo, const std::string& reference,
                                   const std::string& media_type, const std::string& bytes) {
  const auto file = dir_.path() / ("manifest-" + std::to_string(files_++));
  WriteFile(file, bytes);
  std::string body;
  int code = Curl({"-X", "PUT", "-H", "Content-Type: " + media_type, "--data-binary", "@" + file.string(),
                   fmt::format("{}/v2/{}/manifests/{}", url(), repo, reference)},
                  nullptr, &body);
  std::filesystem::remove(file);
  if (code != 201) {
    ADD_FAILURE() << "manifest PUT " << reference << ": HTTP " << code << " " << body;
    return false;
  }
  return true;
}

bool RegistryFixture::PushImage(const std::string& repo, const std::string& tag, const TestImage& image) {
  // Blobs go first because the registry refuses a manifest whose config or layers it doesn't hold
  // yet. The first failure ends the push, and blobs already uploaded stay there.
  if (!PushBlob(repo, image.config)) return false;
  for (const auto& l : image.layers) {
    if (!PushBlob(repo, l.bytes)) return false;
  }
  if (!PushManifest(repo, image.digest, image.media_type, image.manifest)) return false;
  // The same bytes are put again under the tag, so tag and digest lead to one manifest. With an
  // empty tag the image is reachable by digest only.
  return tag.empty() || PushManifest(repo, tag, image.media_type, image.manifest);
}

bool RegistryFixture::PushIndex(const std::string& repo, const std::string& tag, const TestIndex& index) {
  for (const auto& img : index.images) {
    // The images get no tags of their own, since the index refers to them by digest. They must be
    // there before the index is put.
    if (!PushImage(repo, "", img)) return false;
  }
  return PushManifest(repo, tag, index.media_type, index.bytes);
}

}  // namespace calvane::testing
