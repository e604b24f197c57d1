/*
 * Reads manifests, tag lists and blobs from a registry over its HTTP API and assembles them into
 * an image. Requests go through GetFollowing, which handles redirects; a final status other than
 * 200 becomes an error through StatusError. FetchImage walks from the reference through any
 * indexes to one platform's manifest, then loads the config and creates the layers, whose bytes
 * are not requested until Compressed is called. Small documents are read whole under a limit and
 * hashed, while layers stream through VerifyingReader, which gives its verdict at the end of the
 * stream.
 */
#include "oci/registry.h"

#include <fmt/format.h>

#include <set>

#include "base/sha256.h"
#include "base/text.h"
#include "http/url.h"

namespace calvane::oci {

// Mismatch wraps this sentinel, so size and digest failures can be told from transport errors by
// identity and not by message text.
const Error kErrDigestMismatch = Error::Sentinel("content digest mismatch");

namespace {

constexpr std::string_view kAttestationAnnotation = "vnd.docker.reference.type";
constexpr std::string_view kAttestationValue = "attestation-manifest";

// Images and indexes are both asked for, because a tag can point to either and the caller learns
// which from the answer.
std::string ManifestAccept() {
  return fmt::format("{}, {}, {}, {}", kMediaTypeOCIManifest, kMediaTypeDockerManifest, kMediaTypeOCIIndex,
                     kMediaTypeDockerManifestList);
}

std::string BaseURL(const Repository& repo) { return fmt::format("https://{}/v2/{}", repo.registry, repo.path); }

void Discard(http::Response& resp) {
  if (resp.body) (void)resp.body->Close();
}

// The registry's error for an unexpected status, with its first error code.
Error StatusError(std::string_view what, http::Response& resp) {
  // The payload keeps status and code apart from the message, so callers can decide on them
  // without parsing text.
  RegistryStatusError payload{resp.status, ""};
  std::string detail;
  if (resp.body) {
    // The body is optional detail: if it can't be read or isn't the expected JSON, the error still
    // carries the status. With 403 and the body {"errors":[{"code":"DENIED","message":"no"}]} the
    // text ends in "unexpected status 403: DENIED: no".
    auto body = ReadAll(*resp.body, kMaxErrorBodyBytes);
    (void)resp.body->Close();
    if (body) {
      if (auto j = ParseJSON(*body); j && j->is_object()) {
        auto errs = j->find("errors");
        if (errs != j->end() && errs->is_array() && !errs->empty() && (*errs)[0].is_object()) {
          const auto& e = (*errs)[0];
          if (auto c = e.find("code"); c != e.end() && c->is_string()) payload.code = c->get<std::string>();
          if (auto m = e.find("message"); m != e.end() && m->is_string()) detail = m->get<std::string>();
        }
      }
    }
  }
  std::string msg = fmt::format("{}: unexpected status {}", what, resp.status);
  // The registry's own words reach the console: no control characters.
  if (!payload.code.empty()) msg += ": " + EscapeControl(payload.code);
  // The cut to 200 bytes comes before escaping, so the printed text can be longer than that.
  if (!detail.empty()) msg += ": " + EscapeControl(detail.substr(0, 200));
  return Error::WithPayload(std::move(msg), payload);
}

Error Mismatch(std::string_view what, std::string_view want, std::string_view got) {
  return Error::WrapMessage(fmt::format("{} {}: {} (got {})", what, want, kErrDigestMismatch.message(), got),
                            kErrDigestMismatch);
}

// A value of the wrong type reads the same as a missing one, an empty string. Callers that need
// the field must check for empty themselves.
std::string StrField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stricter than StrField: a missing or null list is empty, but another type, or one non-string
// element, fails the whole list. ListTags depends on the null case for a repository whose "tags"
// is null.
Result<std::vector<std::string>> StrList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(fmt::format("{} is not a list", Quote(key)));
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(fmt::format("{} holds a non-string", Quote(key)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string MediaTypeOf(std::string_view content_type) {
  // Without a semicolon semi is npos and substr takes the whole text. "application/json;
  // charset=utf-8" gives "application/json".
  auto semi = content_type.find(';');
  return std::string(TrimSpace(content_type.substr(0, semi)));
}

// Attestations sit in an index next to the images but can't be run. Either mark is enough: the
// annotation, or a platform of unknown/unknown.
bool IsAttestation(const Descriptor& d) {
  auto it = d.annotations.find(std::string(kAttestationAnnotation));
  if (it != d.annotations.end() && it->second == kAttestationValue) return true;
  return d.platform && d.platform->os == "unknown" && d.platform->architecture == "unknown";
}

// On arm64 "v8" and no variant mean the same, so both become empty before they are compared. Other
// values, such as "v7" on arm, stay as they are.
std::string NormalVariant(std::string_view arch, std::string_view variant) {
  if (arch == "arm64" && variant == "v8") return "";
  return std::string(variant);
}

// Checks bytes and count of a blob while it streams.
class VerifyingReader : public ReadCloser {
 public:
  VerifyingReader(ReadCloserPtr body, std::string digest, int64_t size)
      : body_(std::move(body)), digest_(std::move(digest)), size_(size) {}

  // Bytes are handed out before the digest is known. They count as verified only once Read returns
  // kErrEOF; a caller that stops earlier has had no digest check. A mismatch shows up in place of
  // the end of the stream.
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    auto n = body_->Read(buf);
    if (n) {
      seen_ += static_cast<int64_t>(*n);
      // An oversized stream is stopped as soon as it passes the size, without waiting for its end:
      // with size 10, reads of 8 and 4 bytes bring seen_ to 12 and the second read fails.
      if (size_ >= 0 && seen_ > size_) return Fail(Mismatch("blob", digest_, "more bytes than its size"));
      hash_.Update(std::string_view(buf.data(), *n));
      return n;
    }
    // Errors other than the end of the stream pass through unchanged, so a broken connection is
    // not reported as a digest mismatch.
    if (!n.error().Is(kErrEOF)) return n;
    // A short stream gets its own message with both counts; the digest would differ as well but
    // would not tell that bytes are missing.
    if (size_ >= 0 && seen_ != size_) {
      return Fail(Mismatch("blob", digest_, fmt::format("{} of {} bytes", seen_, size_)));
    }
    auto got = hash_.FinishDigest();
    if (got != digest_) return Fail(Mismatch("blob", digest_, got));
    return Fail(kErrEOF);
  }
  Result<void> Close() override { return body_->Close(); }

 private:
  ReadCloserPtr body_;
  std::string digest_;
  // A negative value means the size is not known: both count checks are skipped and the digest
  // alone decides.
  int64_t size_;
  int64_t seen_ = 0;
  Sha256 hash_;
};

// A layer known by its descriptor, with its content still in the registry. It keeps the context,
// transport and repository so that it can fetch after FetchImage has returned. Digest, Size and
// MediaType repeat what the manifest says, without a request.
class RemoteLayer : public Layer {
 public:
  RemoteLayer(Descriptor desc, std::string diff_id, Ctx ctx, TransportPtr transport, Repository repo)
      : desc_(std::move(desc)),
        diff_id_(std::move(diff_id)),
        ctx_(std::move(ctx)),
        transport_(std::move(transport)),
        repo_(std::move(repo)) {}
  Result<std::string> Digest() const override { return desc_.digest; }
  Result<int64_t> Size() const override { return desc_.size; }
  Result<std::string> MediaType() const override { return desc_.media_type; }
  Result<std::string> DiffID() const override {
    // FetchImage passes an empty ID when the config lists fewer IDs than the manifest has layers.
    // The failure waits until the ID is asked for, so Compressed still works on such a layer.
    if (diff_id_.empty()) return Fail(fmt::format("layer {}: the config names no diff ID for it", desc_.digest));
    return diff_id_;
  }
  // Each call makes a new request and returns a new stream from the first byte.
  Result<ReadCloserPtr> Compressed() const override {
    return OpenBlob(ctx_, transport_, repo_, desc_.digest, desc_.size);
  }

 private:
  Descriptor desc_;
  std::string diff_id_;
  Ctx ctx_;
  TransportPtr transport_;
  Repository repo_;
};

// The target of the Link header entry with rel="next", "" when there is none.
std::string NextLink(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    size_t open = v.find('<');
    while (open != std::string::npos) {
      size_t close = v.find('>', open);
      // A target without its closing ">" ends the search in this header value; later values are
      // still tried.
      if (close == std::string::npos) break;
      std::string target = v.substr(open + 1, close - open - 1);
      // The parameters stop at the next "<", so that the rel of a following entry is not credited
      // to this target.
      size_t next_open = v.find('<', close);
      std::string_view params(v.data() + close + 1,
                              (next_open == std::string::npos ? v.size() : next_open) - close - 1);
      for (const auto& p : Split(params, ";")) {
        // Only the parameter is lower-cased. The target keeps its case, since paths and query
        // values can depend on it.
        std::string param = ToLower(TrimSpace(p));
        if (!param.starts_with("rel=")) continue;
        std::string rel = param.substr(4);
        if (rel.size() >= 2 && rel.front() == '"' && rel.back() == '"') rel = rel.substr(1, rel.size() - 2);
        // One rel can name several relations separated by spaces: rel="last next" matches on its
        // second word.
        for (const auto& r : Fields(rel)) {
          if (r == "next") return target;
        }
      }
      open = next_open;
    }
  }
  return "";
}

// Parses a document and insists on an object at the top, so callers can look up keys without
// testing the type again. The name in what goes into the error text.
Result<Json> ParseObject(std::string_view bytes, std::string_view what) {
  auto j = ParseJSON(bytes);
  if (!j) return Fail(Error::Wrap(fmt::format("parse {}", what), j.error()));
  if (!j->is_object()) return Fail(fmt::format("parse {}: not a JSON object", what));
  return j;
}

}  // namespace

bool IsIndexMediaType(std::string_view mt) { return mt == kMediaTypeOCIIndex || mt == kMediaTypeDockerManifestList; }
bool IsImageManifestMediaType(std::string_view mt) {
  return mt == kMediaTypeOCIManifest || mt == kMediaTypeDockerManifest;
}

Result<Descriptor> ParseDescriptor(const Json& j) {
  if (!j.is_object()) return Fail("descriptor is not a JSON object");
  Descriptor d;
  d.media_type = StrField(j, "mediaType");
  d.digest = StrField(j, "digest");
  // Blobs and manifests are verified with SHA-256, so a descriptor with another algorithm is
  // refused here, before anything is requested by it.
  if (!IsSha256Digest(d.digest)) return Fail(fmt::format("descriptor digest {} is not sha256", Quote(d.digest)));
  auto size = j.find("size");
  // Negative sizes must not get through: VerifyingReader takes a negative size as unknown and
  // would skip its count checks.
  if (size == j.end() || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return Fail(fmt::format("descriptor {} has no valid size", d.digest));
  }
  d.size = size->get<int64_t>();
  if (auto data = j.find("data"); data != j.end() && data->is_string()) {
    auto raw = Base64Decode(data->get<std::string>());
    if (!raw) return Fail(Error::Wrap(fmt::format("descriptor {} data", d.digest), raw.error()));
    d.data = std::move(*raw);
  }
  auto urls = StrList(j, "urls");
  if (!urls) return Fail(urls.error());
  d.urls = std::move(*urls);
  if (auto a = j.find("annotations"); a != j.end() && a->is_object()) {
    for (const auto& [k, v] : a->items()) {
      // Annotations that aren't strings are skipped, not treated as errors, unlike the string
      // lists around them.
      if (v.is_string()) d.annotations[k] = v.get<std::string>();
    }
  }
  if (auto p = j.find("platform"); p != j.end() && p->is_object()) {
    DescriptorPlatform plat;
    plat.architecture = StrField(*p, "architecture");
    plat.os = StrField(*p, "os");
    plat.os_version = StrField(*p, "os.version");
    plat.variant = StrField(*p, "variant");
    auto f = StrList(*p, "os.features");
    if (!f) return Fail(f.error());
    plat.os_features = std::move(*f);
    auto f2 = StrList(*p, "features");
    if (!f2) return Fail(f2.error());
    plat.features = std::move(*f2);
    d.platform = std::move(plat);
  }
  d.artifact_type = StrField(j, "artifactType");
  return d;
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  auto j = ParseObject(bytes, "image manifest");
  if (!j) return Fail(j.error());
  Manifest m;
  if (auto v = j->find("schemaVersion"); v != j->end() && v->is_number_integer()) m.schema_version = v->get<int64_t>();
  m.media_type = StrField(*j, "mediaType");
  auto cfg = j->find("config");
  // The config is required, while missing or null layers give an image without layers. A single
  // bad layer descriptor fails the manifest, so the positions in m.layers match those in the
  // document.
  if (cfg == j->end()) return Fail("parse image manifest: no config");
  auto c = ParseDescriptor(*cfg);
  if (!c) return Fail(Error::Wrap("parse image manifest config", c.error()));
  m.config = std::move(*c);
  auto layers = j->find("layers");
  if (layers != j->end() && !layers->is_null()) {
    if (!layers->is_array()) return Fail("parse image manifest: layers is not a list");
    for (const auto& l : *layers) {
      auto d = ParseDescriptor(l);
      if (!d) return Fail(Error::Wrap("parse image manifest layer", d.error()));
      m.layers.push_back(std::move(*d));
    }
  }
  return m;
}

Result<Index> ParseIndex(std::string_view bytes) {
  auto j = ParseObject(bytes, "image index");
  if (!j) return Fail(j.error());
  Index idx;
  idx.media_type = StrField(*j, "mediaType");
  auto ms = j->find("manifests");
  // The list is required here, although an empty one passes; SelectPlatform then reports that no
  // image fits.
  if (ms == j->end() || !ms->is_array()) return Fail("parse image index: no manifests list");
  for (const auto& e : *ms) {
    auto d = ParseDescriptor(e);
    if (!d) return Fail(Error::Wrap("parse image index entry", d.error()));
    idx.manifests.push_back(std::move(*d));
  }
  return idx;
}

Result<ConfigInfo> ParseConfig(std::string_view bytes) {
  auto j = ParseObject(bytes, "image config");
  if (!j) return Fail(j.error());
  ConfigInfo c;
  c.os = StrField(*j, "os");
  c.architecture = StrField(*j, "architecture");
  c.variant = StrField(*j, "variant");
  // Without a rootfs the diff IDs stay empty and parsing succeeds. Their order matters, as
  // FetchImage pairs them with the layers by position.
  if (auto r = j->find("rootfs"); r != j->end() && r->is_object()) {
    auto ids = StrList(*r, "diff_ids");
    if (!ids) return Fail(Error::Wrap("parse image config rootfs", ids.error()));
    c.diff_ids = std::move(*ids);
  }
  return c;
}

Result<Descriptor> SelectPlatform(const Index& index, const Platform& want) {
  const Descriptor* fallback = nullptr;
  // Taken from the variant as given, before normalising. A request for arm64/v8 normalises to an
  // empty variant but must still count as explicit, or it could fall back to an entry such as v9.
  const bool variant_requested = !want.variant.empty();
  const std::string want_variant = NormalVariant(want.architecture, want.variant);
  // With a variant requested, the first equal one wins and nothing else will do. Without one, an
  // entry with an empty normal variant wins at once, and otherwise the first entry for the os and
  // architecture is used. For plain arm64, an index listing v9 and then v8 gives v8, and one with
  // v9 alone gives v9.
  for (const auto& d : index.manifests) {
    if (!d.platform || IsAttestation(d)) continue;
    if (d.platform->os != want.os || d.platform->architecture != want.architecture) continue;
    const std::string variant = NormalVariant(d.platform->architecture, d.platform->variant);
    if (variant_requested) {
      if (variant == want_variant) return d;
      continue;
    }
    if (variant.empty()) return d;
    // Points into the index, which outlives the loop; the descriptor is copied on return.
    if (!fallback) fallback = &d;
  }
  if (fallback) return *fallback;
  return Fail(fmt::format("no image for platform {} in the index", want.String()));
}

// Sends a GET and follows redirects itself. Any other status, errors included, is returned with
// its body still open, so the caller has to check the status and close the body. The same headers
// go with every hop.
Result<http::Response> GetFollowing(const Ctx& ctx, Transport& transport, const std::string& url,
                                    const http::Headers& headers) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.url = current;
    req.headers = headers;
    auto resp = transport.RoundTrip(ctx, req);
    if (!resp) return resp;
    const int s = resp->status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return resp;
    std::string location = resp->headers.Get("Location");
    Discard(*resp);
    if (location.empty()) return Fail(fmt::format("GET {}: redirect without Location", url));
    // Checked after the response, so the limit counts redirects followed and not requests: a limit
    // of 3 would allow four requests and fail if the fourth answer redirects again.
    if (hop >= kMaxRedirects) return Fail(fmt::format("GET {}: stopped after {} redirects", url, kMaxRedirects));
    auto base = http::ParseURL(current);
    if (!base) return Fail(base.error());
    // A relative Location is resolved against the address that sent it, not the first one, because
    // an earlier hop may have changed the host.
    auto next = http::ResolveReference(*base, location);
    if (!next) return Fail(Error::Wrap(fmt::format("GET {}: redirect", url), next.error()));
    if (next->scheme != "https" && next->scheme != "http") {
      return Fail(fmt::format("GET {}: redirect to unsupported scheme {}", url, Quote(next->scheme)));
    }
    current = next->String();
  }
}

// Fetches one manifest or index by tag or digest and returns the bytes exactly as received, with
// their computed digest and a media type that is known to be an index or an image manifest.
Result<RawManifest> FetchManifest(const Ctx& ctx, Transport& transport, const Repository& repo,
                                  std::string_view tag_or_digest) {
  const std::string url = fmt::format("{}/manifests/{}", BaseURL(repo), tag_or_digest);
  // Digests are written name@sha256:..., tags name:tag.
  const char* sep = tag_or_digest.find(':') == std::string_view::npos ? ":" : "@";
  const std::string what = fmt::format("fetch manifest {}{}{}", repo.Name(), sep, tag_or_digest);
  http::Headers h;
  h.Set("Accept", ManifestAccept());
  auto resp = GetFollowing(ctx, transport, url, h);
  if (!resp) return Fail(Error::Wrap(what, resp.error()));
  if (resp->status != 200) return Fail(StatusError(what, *resp));
  // The body is closed right after the read and before the result is checked, so a failed read
  // doesn't leave it open.
  auto body = ReadAll(*resp->body, kMaxManifestBytes);
  (void)resp->body->Close();
  if (!body) return Fail(Error::Wrap(what, body.error()));

  RawManifest out;
  out.bytes = std::move(*body);
  // Hashed over the received bytes; parsing and writing the JSON again could change spacing or key
  // order and so the digest.
  out.digest = Sha256Digest(out.bytes);
  // A digest request names the expected content. A tag has no such value, which leaves the
  // registry's header below as the one comparison.
  if (tag_or_digest.starts_with("sha256:") && out.digest != tag_or_digest) {
    return Fail(Mismatch("manifest", tag_or_digest, out.digest));
  }
  // The registry's own word on the digest: bytes that differ from it were
  // changed on the way (a digest of another algorithm cannot be checked).
  if (std::string header(TrimSpace(resp->headers.Get("Docker-Content-Digest")));
      header.starts_with("sha256:") && header != out.digest) {
    return Fail(Error::Wrap(what, Mismatch("manifest", header, out.digest)));
  }
  out.media_type = MediaTypeOf(resp->headers.Get("Content-Type"));
  if (!IsIndexMediaType(out.media_type) && !IsImageManifestMediaType(out.media_type)) {
    // Registries that serve a generic type: the document says what it is.
    auto j = ParseObject(out.bytes, "manifest");
    if (!j) return Fail(Error::Wrap(what, j.error()));
    std::string declared = StrField(*j, "mediaType");
    // A document without a mediaType is classed by its keys: "manifests" makes it an index,
    // "config" together with "layers" an image manifest. So a body served as application/json that
    // has a "manifests" list continues as an OCI index.
    if (declared.empty() && j->contains("manifests")) declared = std::string(kMediaTypeOCIIndex);
    if (declared.empty() && j->contains("config") && j->contains("layers")) declared = std::string(kMediaTypeOCIManifest);
    if (!IsIndexMediaType(declared) && !IsImageManifestMediaType(declared)) {
      return Fail(fmt::format("{}: unsupported manifest media type {}", what,
                              Quote(declared.empty() ? out.media_type : declared)));
    }
    out.media_type = declared;
  }
  return out;
}

// Hands the tags to page one response at a time, without collecting them. When page returns false
// the listing stops and still counts as a success. An error on a later page comes after earlier
// pages were already delivered.
Result<void> ListTags(const Ctx& ctx, Transport& transport, const Repository& repo,
                      const std::function<bool(const std::vector<std::string>&)>& page) {
  const std::string what = fmt::format("list tags of {}", repo.Name());
  std::string url = BaseURL(repo) + "/tags/list";
  for (int n = 1;; ++n) {
    // Tested before the request, so a registry whose next links never end can't keep the loop
    // running.
    if (n > kMaxTagListPages) {
      return Fail(fmt::format("{}: the registry kept paging after {} pages", what, kMaxTagListPages));
    }
    auto resp = GetFollowing(ctx, transport, url, http::Headers());
    if (!resp) return Fail(Error::Wrap(what, resp.error()));
    if (resp->status != 200) return Fail(StatusError(what, *resp));
    auto body = ReadAll(*resp->body, kMaxTagListPageBytes);
    (void)resp->body->Close();
    if (!body) return Fail(Error::Wrap(what, body.error()));
    auto j = ParseObject(*body, "tag list");
    if (!j) return Fail(Error::Wrap(what, j.error()));
    auto tags = StrList(*j, "tags");
    if (!tags) return Fail(Error::Wrap(what + ": parse tag list", tags.error()));
    if (!page(*tags)) return {};
    std::string next = NextLink(resp->headers.Values("Link"));
    if (next.empty()) return {};
    auto base = http::ParseURL(url);
    if (!base) return Fail(base.error());
    // The next link may be relative, such as "/v2/app/tags/list?last=b", and is resolved against
    // the address of the page just requested.
    auto resolved = http::ResolveReference(*base, next);
    if (!resolved) return Fail(Error::Wrap(what + ": next page", resolved.error()));
    url = resolved->String();
  }
}

// Reads a blob whole into memory, with limit as the bound for the read, and returns it after its
// digest matched. Meant for small content such as configs; layers go through OpenBlob.
Result<std::string> FetchBlob(const Ctx& ctx, Transport& transport, const Repository& repo, std::string_view digest,
                              int64_t limit) {
  const std::string what = fmt::format("fetch blob {}@{}", repo.Name(), digest);
  // The digest becomes part of the request path, so its form is checked before the address is
  // built.
  if (!IsSha256Digest(digest)) return Fail(fmt::format("{}: not a sha256 digest", what));
  auto resp = GetFollowing(ctx, transport, fmt::format("{}/blobs/{}", BaseURL(repo), digest), http::Headers());
  if (!resp) return Fail(Error::Wrap(what, resp.error()));
  if (resp->status != 200) return Fail(StatusError(what, *resp));
  auto body = ReadAll(*resp->body, limit);
  (void)resp->body->Close();
  if (!body) return Fail(Error::Wrap(what, body.error()));
  if (auto got = Sha256Digest(*body); got != digest) return Fail(Mismatch("blob", digest, got));
  return body;
}

// Success means only that the stream has opened. Size and digest are checked as the caller reads,
// so it must read up to kErrEOF and close the reader.
Result<ReadCloserPtr> OpenBlob(const Ctx& ctx, const TransportPtr& transport, const Repository& repo,
                               std::string_view digest, int64_t size) {
  const std::string what = fmt::format("fetch blob {}@{}", repo.Name(), digest);
  if (!IsSha256Digest(digest)) return Fail(fmt::format("{}: not a sha256 digest", what));
  http::Headers h;
  // Digest and size describe the blob as stored. A transfer encoding such as gzip would change the
  // bytes on the way and make both checks fail.
  h.Set("Accept-Encoding", "identity");
  auto resp = GetFollowing(ctx, *transport, fmt::format("{}/blobs/{}", BaseURL(repo), digest), h);
  if (!resp) return Fail(Error::Wrap(what, resp.error()));
  if (resp->status != 200) return Fail(StatusError(what, *resp));
  return ReadCloserPtr(std::make_unique<VerifyingReader>(std::move(resp->body), std::string(digest), size));
}

Result<RemoteImagePtr> FetchImage(const Ctx& ctx, const TransportPtr& transport, const Reference& ref,
                                  const Platform& platform) {
  const Repository repo = ref.Repo();
  auto raw = FetchManifest(ctx, *transport, repo, ref.Identifier());
  if (!raw) return Fail(raw.error());
  // An index can point to another index, so selection repeats until an image manifest turns up.
  // The depth limit bounds the requests: with a limit of 2, the top index and one nested index are
  // followed, and a third fails.
  for (int depth = 0; IsIndexMediaType(raw->media_type); ++depth) {
    if (depth >= kMaxIndexDepth) return Fail(fmt::format("image index {} nests too deeply", ref.Name()));
    auto index = ParseIndex(raw->bytes);
    if (!index) return Fail(index.error());
    auto child = SelectPlatform(*index, platform);
    if (!child) return Fail(Error::Wrap(ref.Name(), child.error()));
    // Fetched by digest, so FetchManifest has already compared the bytes with what the index
    // promised; the size is compared separately below.
    auto next = FetchManifest(ctx, *transport, repo, child->digest);
    if (!next) return Fail(next.error());
    if (static_cast<int64_t>(next->bytes.size()) != child->size) {
      return Fail(Mismatch("manifest", child->digest, fmt::format("{} bytes, index says {}", next->bytes.size(),
                                                                 child->size)));
    }
    raw = std::move(next);
  }

  auto img = std::make_shared<RemoteImage>();
  // raw now holds the platform's own manifest, so after an index this digest is the selected
  // image's and not the one the reference pointed to.
  img->digest_ = raw->digest;
  img->media_type_ = raw->media_type;
  img->raw_manifest_ = raw->bytes;
  auto m = ParseManifest(raw->bytes);
  if (!m) return Fail(m.error());
  img->manifest_ = std::move(*m);

  const auto& cfg = img->manifest_.config;
  // The read is bound by the size in the manifest, but a large stated size can't raise it above
  // kMaxConfigBytes.
  auto config = FetchBlob(ctx, *transport, repo, cfg.digest, std::min(cfg.size, kMaxConfigBytes));
  if (!config) return Fail(config.error());
  // The digest match fixes the content but not the size the manifest states; this refuses a
  // manifest that gives a wrong one.
  if (static_cast<int64_t>(config->size()) != cfg.size) {
    return Fail(Mismatch("config", cfg.digest, fmt::format("{} bytes, manifest says {}", config->size(), cfg.size)));
  }
  img->config_ = std::move(*config);
  auto info = ParseConfig(img->config_);
  if (!info) return Fail(info.error());
  img->config_info_ = std::move(*info);

  const auto& ids = img->config_info_.diff_ids;
  // Layers and diff IDs are paired by index. With three layers and two IDs the third gets an empty
  // one, and its DiffID call fails later. Surplus IDs are ignored.
  for (size_t i = 0; i < img->manifest_.layers.size(); ++i) {
    img->layers_.push_back(std::make_shared<RemoteLayer>(img->manifest_.layers[i], i < ids.size() ? ids[i] : "",
                                                         ctx, transport, repo));
  }
  return img;
}

}  // namespace calvane::oci
