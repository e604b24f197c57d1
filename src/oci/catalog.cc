/*
 * Answers image searches and tag listings from JSON catalog APIs and, for tags, from registries
 * too. Catalog::query fetches one answer, DecodeCatalogJson builds a tree whose numbers are text,
 * and Records reduces it to the list that Search and HubTags read through Field. Tags tries
 * HubTags where it applies, then walks the mirror list with RegistryTags until one registry
 * succeeds. MarkInvalidStrings and TextNumberBuilder must count string tokens in the same order,
 * or the wrong records are blanked. Each endpoint or registry gets its own timeout, while the
 * caller's context ends the whole operation.
 */
#include "oci/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "http/url.h"
#include "oci/auth.h"
#include "oci/mirror.h"
#include "oci/platform.h"
#include "oci/registry.h"

namespace calvane::oci {
namespace {

constexpr std::string_view kSearchUnavailable =
    "search unavailable on 1ms and Docker Hub; try 'tags IMAGE' or 'pull IMAGE' directly";
constexpr std::string_view kNoSupportedPlatform = "no linux/amd64 or linux/arm64 image for this tag";
constexpr std::string_view kAttestationAnnotation = "vnd.docker.reference.type";
constexpr std::string_view kAttestationValue = "attestation-manifest";

// Marks an object that held a string with invalid UTF-8. Every decoded
// string is valid UTF-8, so no key of the answer can be this one.
const std::string kInvalidTextMark = "\xff";

// The JSON text with every invalid UTF-8 byte inside a string replaced by
// U+FFFD (the parser refuses them), and for each string token in document
// order whether it held one.
struct CheckedText {
  // May be longer than the input: one bad byte becomes the three bytes of U+FFFD.
  std::string text;
  // Entry k belongs to the k-th string token, object keys included, which is how
  // TextNumberBuilder::NextString looks it up.
  std::vector<bool> invalid;
};

// A single pass that tracks just whether it is inside a string; checking the grammar is left to
// the parser. For ["ok","a?"], with an invalid byte in place of the question mark, the flags come
// out as false, true. A string that never closes gets no flag, and the parser then rejects the
// text.
CheckedText MarkInvalidStrings(std::string_view in) {
  CheckedText out;
  out.text.reserve(in.size());
  bool in_string = false, invalid = false;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // Bytes outside strings are copied untouched, so a stray non-ASCII byte there still makes the
    // parser fail instead of being repaired.
    if (!in_string || c < 0x80) {
      out.text += in[i];
      ++i;
      if (!in_string) {
        if (c == '"') {
          in_string = true;
          invalid = false;
        }
      } else if (c == '\\' && i < in.size()) {
        out.text += in[i];  // the escaped character never ends the string
        ++i;
      } else if (c == '"') {
        in_string = false;
        out.invalid.push_back(invalid);
      }
      continue;
    }
    auto [r, size] = DecodeRune(in.substr(i));
    // A genuine U+FFFD in the input decodes to the same rune but takes three bytes, so the size of
    // 1 is what identifies an invalid byte.
    if (r == kRuneError && size == 1) {
      out.text += "\xef\xbf\xbd";
      invalid = true;
    } else {
      out.text.append(in.substr(i, size));
    }
    i += size;
  }
  return out;
}

// Builds the document from the parser's events. nlohmann's own builder
// turns numbers into int64/double and loses their text; this one stores the
// text, as the catalog shows counts exactly as the API wrote them. An object
// that holds (at any depth) a string marked invalid gets kInvalidTextMark.
class TextNumberBuilder {
 public:
  explicit TextNumberBuilder(std::vector<bool> invalid) : invalid_(std::move(invalid)) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return Put(nullptr); }
  bool boolean(bool b) { return Put(b); }
  bool number_integer(number_integer_t v) { return Put(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(std::to_string(v)); }
  // An integer too large for 64 bits is reported as a float as well, so taking the token's text
  // here keeps all its digits.
  bool number_float(number_float_t, const string_t& text) { return Put(text); }
  bool string(string_t& s) {
    // Counted before the value is stored, and in key() too: skipping either call would shift every
    // later flag to the wrong token.
    NextString();
    return Put(std::move(s));
  }
  bool binary(binary_t&) { return Put(nullptr); }  // never produced by JSON text
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(string_t& k) {
    NextString();
    // Kept until the value's event arrives. A nested object may overwrite it, because Add has
    // already placed that object under its own key when it was opened.
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Returning false ends the parse; DecodeCatalogJson then reports this text.
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Adds v to the open container (or as the root) and returns where it went.
  Json* Add(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A duplicate key overwrites the earlier value, so the last one wins.
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(Json v) {
    Add(std::move(v));
    return true;
  }
  // Only the innermost open container ever grows, so the pointers to the
  // ones around it stay valid.
  bool Open(Json v) {
    open_.push_back(Add(std::move(v)));
    // A new container starts unmarked even inside a marked one, so one bad record does not taint
    // the records that follow it in the list.
    open_invalid_.push_back(false);
    return true;
  }
  bool Close() {
    // An array has no keys to hold the mark, so its flag is simply dropped; the objects around it
    // were flagged by NextString themselves.
    if (open_invalid_.back() && open_.back()->is_object()) (*open_.back())[kInvalidTextMark] = true;
    open_.pop_back();
    open_invalid_.pop_back();
    return true;
  }
  // Counts one string token; an invalid one marks every open container.
  void NextString() {
    size_t n = strings_++;
    // With a bad string in the second of three list entries, the open containers are the root, the
    // list and that entry. The first entry is already closed and the third not yet open, so both
    // stay usable. A bare string at the root has no open container and marks nothing.
    if (n < invalid_.size() && invalid_[n]) open_invalid_.assign(open_invalid_.size(), true);
  }

  Json root_;
  std::vector<Json*> open_;
  std::vector<bool> open_invalid_;
  std::vector<bool> invalid_;
  size_t strings_ = 0;
  std::string key_;
  std::string error_;
};

// Gives "404 Not Found" for a known status and the bare number for one without a text.
std::string StatusLine(int status) {
  std::string text = http::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

// The answer's list under key, or nullptr when it is absent (or null).
Result<const Json*> ListUnder(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_array()) return Fail(fmt::format("catalog response: {} is not a list", Quote(key)));
  // Points into obj, which must outlive the pointer; query keeps the document alive until Records
  // has copied the entries.
  return &*it;
}

Result<std::vector<Record>> Records(const Json& list) {
  std::vector<Record> out;
  for (const auto& r : list) {
    // A record with text that was not UTF-8 is skipped like one without a name.
    if (r.is_null() || HeldInvalidUTF8(r)) {
      // An empty object rather than no entry: it yields no name and so no row, yet the list stays
      // non-empty, which lets Search tell unusable records from an answer without matches.
      out.push_back(Json::object());
    } else if (r.is_object()) {
      out.push_back(r);
    } else {
      // A scalar or a nested list fails the whole answer, unlike a null entry, which costs one
      // record.
      return Fail("catalog response: a list entry is not an object");
    }
  }
  return out;
}

bool SupportedPlatform(const std::string& text) {
  const auto& all = SupportedPlatforms();
  return std::find(all.begin(), all.end(), text) != all.end();
}

int64_t LayerBytes(const Manifest& m) {
  int64_t sum = 0;
  // Sums the sizes the manifest declares, without the config: layers of 30 and 12 bytes give 42. A
  // layer listed twice counts twice.
  for (const auto& l : m.layers) sum += l.size;
  return sum;
}

bool IsAttestationEntry(const Descriptor& d) {
  auto it = d.annotations.find(std::string(kAttestationAnnotation));
  return it != d.annotations.end() && it->second == kAttestationValue;
}

// The platforms of the one tag or digest ref names.
Result<TagInfo> TagPlatforms(const Ctx& ctx, Transport& transport, const Reference& ref, size_t n) {
  const Repository repo = ref.Repo();
  auto raw = FetchManifest(ctx, transport, repo, ref.Identifier());
  if (!raw) return Fail(raw.error());
  TagInfo row{ref.Identifier(), "", {}};
  if (IsIndexMediaType(raw->media_type)) {
    auto index = ParseIndex(raw->bytes);
    if (!index) return Fail(index.error());
    for (const auto& d : index->manifests) {
      // Tested before the entry is examined, since each row kept costs another manifest request
      // through ImageSize.
      if (row.platforms.size() >= n) break;
      // Attestation entries describe another image in the index and cannot be pulled as a
      // platform; entries without a platform cannot be matched at all.
      if (!d.platform || IsAttestationEntry(d)) continue;
      std::string platform = d.platform->os + "/" + d.platform->architecture;
      if (!SupportedPlatform(platform)) continue;
      row.platforms.push_back(PlatformInfo{platform, d.digest, ImageSize(ctx, transport, repo, d.digest)});
    }
  } else {
    auto m = ParseManifest(raw->bytes);
    if (!m) return Fail(m.error());
    // A single-image manifest does not name its platform here, so it is read from the config. The
    // size passed on is capped at kMaxConfigBytes, whatever the manifest declares. Unlike a failed
    // ImageSize, a failure here fails the tag.
    auto config = FetchBlob(ctx, transport, repo, m->config.digest, std::min(m->config.size, kMaxConfigBytes));
    if (!config) return Fail(config.error());
    auto info = ParseConfig(*config);
    if (!info) return Fail(info.error());
    std::string platform = info->os + "/" + info->architecture;
    if (SupportedPlatform(platform)) row.platforms.push_back(PlatformInfo{platform, raw->digest, LayerBytes(*m)});
  }
  if (row.platforms.empty()) return Fail(std::string(kNoSupportedPlatform));
  return row;
}

}  // namespace

Result<Json> DecodeCatalogJson(std::string_view text) {
  // Measures the text as received, before replacements can lengthen it.
  if (static_cast<int64_t>(text.size()) > kCatalogBodyLimitBytes) {
    return Fail(fmt::format("catalog response exceeds {} bytes", kCatalogBodyLimitBytes));
  }
  CheckedText checked = MarkInvalidStrings(text);
  TextNumberBuilder builder(std::move(checked.invalid));
  // Not strict: like a stream decoder, the first value is taken and what
  // follows it is left unread.
  bool ok = Json::sax_parse(checked.text.begin(), checked.text.end(), &builder,
                            nlohmann::detail::input_format_t::json, false);
  if (!ok) return Fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return std::move(builder.root());
}

bool HeldInvalidUTF8(const Json& v) { return v.is_object() && v.contains(kInvalidTextMark); }

// Returns the first non-empty string among keys, in the order given, so callers list the preferred
// name first. With {"star_count", "stars"}, a null or missing star_count falls through to stars.
// Booleans, lists and objects count as absent, and "" means that no key matched.
std::string Field(const Record& r, std::initializer_list<std::string_view> keys) {
  if (!r.is_object()) return "";
  for (auto k : keys) {
    auto it = r.find(std::string(k));
    // Numbers were decoded to their text, which is never empty.
    if (it != r.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

std::string CatalogBaseUrl(std::string_view configured, std::string_view fallback) {
  std::string_view s = TrimSpace(configured);
  if (s.empty()) s = fallback;
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

Duration Catalog::TimeoutOrDefault() const {
  // Zero and negative timeouts both mean the default, so there is no setting for an unlimited
  // wait.
  return timeout > Duration::zero() ? timeout : std::chrono::duration_cast<Duration>(kCatalogTimeoutDefault);
}

Result<http::ClientPtr> Catalog::ClientOrDefault() const {
  if (client) return client;
  try {
    // The new client is not stored, as the method is const: without a configured client, each call
    // builds another. Construction may throw, and the handler turns that into a failed Result.
    return std::make_shared<http::Client>(http::TransportOptions{.proxy_mode = http::ProxyMode::kEnvironment});
  } catch (const std::exception& e) {
    return Fail(fmt::format("catalog client: {}", e.what()));
  }
}

Result<std::vector<Record>> Catalog::query(const Ctx& ctx, std::string_view endpoint,
                                           const std::map<std::string, std::string>& params) const {
  // The limit covers the request, its redirects and reading the body; the guard cancels the
  // derived context on every return.
  auto [qctx, cancel] = WithTimeout(ctx, TimeoutOrDefault());
  CancelGuard guard(cancel);
  std::string q;
  for (const auto& [k, v] : params) {  // std::map: keys in sorted order
    if (!q.empty()) q += "&";
    q += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  auto c = ClientOrDefault();
  if (!c) return Fail(c.error());
  auto transport = ClientTransport(*c);
  http::Headers headers;
  headers.Set("Accept", "application/json");
  auto resp = GetFollowing(qctx, *transport, std::string(endpoint) + "?" + q, headers);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    (void)resp->body->Close();
    return Fail("HTTP " + StatusLine(resp->status));
  }
  auto body = ReadAll(*resp->body, kCatalogBodyLimitBytes);
  (void)resp->body->Close();
  if (!body) return Fail(Error::Wrap("catalog response", body.error()));
  auto doc = DecodeCatalogJson(*body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("unrecognized catalog response");

  std::string code;
  if (auto it = doc->find("code"); it != doc->end() && !it->is_null()) {
    // DecodeCatalogJson stores numbers as strings, so 0 and "0" both arrive as "0" and pass as
    // success; a boolean, list or object fails here.
    if (!it->is_string()) return Fail("catalog response: \"code\" is not a number");
    code = it->get<std::string>();
  }
  if (!code.empty() && code != "0") return Fail("API code " + code);

  if (auto it = doc->find("data"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("catalog response: \"data\" is not an object");
    auto list = ListUnder(*it, "list");
    if (!list) return Fail(list.error());
    // A list under data wins over results, even when it is empty. Data without a list falls
    // through to results.
    if (*list) return Records(**list);
  }
  auto results = ListUnder(*doc, "results");
  if (!results) return Fail(results.error());
  if (*results) return Records(**results);
  return Fail("unrecognized catalog response");
}

Result<std::vector<RepositoryInfo>> Catalog::Search(const Ctx& ctx, std::string_view q) const {
  const int n = LimitOr(kSearchRowsDefault);
  const std::map<std::string, std::string> params = {
      {"query", std::string(q)}, {"page_size", std::to_string(n)}, {"page", "1"}};
  const std::string endpoints[] = {
      CatalogBaseUrl(catalog_api, kCatalogAPIDefault) + std::string(kCatalogSearchPath),
      CatalogBaseUrl(hub_api, kHubAPIDefault) + std::string(kHubSearchPath),
  };
  for (const auto& endpoint : endpoints) {
    auto records = query(ctx, endpoint, params);
    // Asks the caller's context, not the one query derived: a timeout at the first endpoint moves
    // on to the second, while a cancelled caller stops here.
    if (ctx->Done()) return Fail(ctx->Err());
    if (!records) continue;
    std::vector<RepositoryInfo> rows;
    for (const auto& r : *records) {
      if (static_cast<int>(rows.size()) >= n) break;
      RepositoryInfo row;
      row.name = Field(r, {"repository_name", "repo_name", "name"});
      if (row.name.empty()) continue;
      std::string ns = Field(r, {"namespace"});
      // Joins the namespace only to a bare name: "library" and "nginx" give "library/nginx", while
      // a name that already has a slash is kept.
      if (!ns.empty() && row.name.find('/') == std::string::npos) row.name = ns + "/" + row.name;
      row.stars = Field(r, {"star_count", "stars"});
      row.pulls = Field(r, {"pull_count", "pulls"});
      row.updated = Field(r, {"last_updated", "last_modified", "updated_at"});
      row.description = Field(r, {"description", "short_description"});
      rows.push_back(std::move(row));
    }
    // Records without any name: this endpoint speaks another shape.
    if (!rows.empty() || records->empty()) return rows;
  }
  // The errors of the individual endpoints are dropped; the caller gets this one text.
  return Fail(std::string(kSearchUnavailable));
}

Result<std::vector<TagInfo>> Catalog::HubTags(const Ctx& ctx, std::string_view repository,
                                              std::string_view filter) const {
  const int n = LimitOr(kTagRowsDefault);
  const std::map<std::string, std::string> params = {
      {"repositories", std::string(repository)}, {"page", "1"},
      {"page_size", std::to_string(n)},         {"search", std::string(filter)},
      {"sort_by", "last_updated"},              {"sort_order", "DESC"},
  };
  auto records = query(ctx, CatalogBaseUrl(catalog_api, kCatalogAPIDefault) + std::string(kCatalogTagsPath), params);
  if (!records) return Fail(records.error());
  std::vector<TagInfo> rows;
  for (const auto& r : *records) {
    if (static_cast<int>(rows.size()) >= n) break;
    TagInfo row;
    row.name = Field(r, {"tag_name", "name"});
    row.updated = Field(r, {"last_updated", "last_modified", "last_pushed"});
    // The filter was sent as the search parameter too; checking again here keeps the result right
    // if the service matches more loosely.
    if (row.name.empty() || !Contains(row.name, filter)) continue;
    if (auto images = r.find("images"); images != r.end() && images->is_array()) {
      for (const auto& img : *images) {
        if (!img.is_object()) continue;
        std::string platform = Field(img, {"os"}) + "/" + Field(img, {"architecture"});
        // A missing os or architecture leaves a text such as "/amd64", which matches no supported
        // platform. The tag's row is kept even when no image qualifies.
        if (!SupportedPlatform(platform)) continue;
        row.platforms.push_back(
            PlatformInfo{platform, Field(img, {"digest"}), ParseInt64(Field(img, {"size"})).value_or(0)});
        // Compared as text, which orders times correctly when both are written in the same layout.
        // The newest push of a supported image thus moves the tag's date forward.
        if (std::string pushed = Field(img, {"last_pushed"}); pushed > row.updated) row.updated = pushed;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<TagInfo>> Catalog::RegistryTags(const Ctx& ctx, const Reference& ref, bool names_tag,
                                                   std::string_view filter, const TransportPtr& transport) const {
  const size_t n = static_cast<size_t>(LimitOr(kTagRowsDefault));
  if (names_tag) {
    // The filter plays no part when the reference names a tag: that one tag is described with its
    // platforms.
    auto row = TagPlatforms(ctx, *transport, ref, n);
    if (!row) return Fail(row.error());
    return std::vector<TagInfo>{std::move(*row)};
  }
  std::vector<TagInfo> rows;
  // Once n tags are kept the later pages cannot change the answer.
  auto listed = ListTags(ctx, *transport, ref.Repo(), [&](const std::vector<std::string>& page) {
    for (const auto& tag : page) {
      if (rows.size() >= n) break;
      // Listed tags carry a name alone; filling in platforms would take further requests for each
      // tag.
      if (Contains(tag, filter)) rows.push_back(TagInfo{tag, "", {}});
    }
    return rows.size() < n;
  });
  if (!listed) return Fail(listed.error());
  return rows;
}

Result<std::vector<TagInfo>> Catalog::Tags(const Ctx& ctx, std::string_view ref, std::string_view filter) const {
  auto canonical = CanonicalReference(ref);
  if (!canonical) return Fail(canonical.error());
  const bool anonymous = user.empty() && password.empty();
  auto registries = RegistryMirrors(*canonical, mirrors, !anonymous);
  if (!registries) return Fail(registries.error());
  const bool names_tag = HasTag(ref);

  // HubTags sends no credentials, so it is tried for anonymous callers only. Calling back() relies
  // on RegistryMirrors giving at least one entry on success.
  if (!names_tag && anonymous && registries->back().host == kDockerHubName) {
    auto rows = HubTags(ctx, registries->back().ref.repository, filter);
    // An empty list is accepted only with a filter, where it can mean that nothing matched.
    // Without one, as after an error, the registries are asked instead.
    if (rows && (!rows->empty() || !filter.empty())) return rows;
  }

  auto c = ClientOrDefault();
  if (!c) return Fail(c.error());
  Error last;
  for (const auto& entry : *registries) {
    if (ctx->Done()) return Fail(ctx->Err());
    auto [rctx, cancel] = WithTimeout(ctx, TimeoutOrDefault());
    CancelGuard guard(cancel);
    const std::string& host = entry.ref.registry;
    // Built afresh for each registry, so a challenge or token from one mirror is not reused at the
    // next, and the pull scope names this entry's repository.
    AuthenticatorOptions auth{.registry = host, .repository = entry.ref.repository};
    TransportPtr base = ClientTransport(*c);
    if (anonymous) {
      // Without credentials a registry on this machine or the local network
      // may answer over plain HTTP, as registry clients allow by default.
      auth.insecure = IsLocalRegistry(host);
    } else {
      // Credentials never travel over plain HTTP. The ping guard lets the
      // plain-HTTP attempt reach HttpsOnly, so the refusal names the reason.
      base = HttpsOnly(base);
      // Insecure stays false on this path, so ExchangeToken also refuses to send these credentials
      // to a plain-HTTP realm.
      auth.auth = Credentials{user, password};
      auth.ping_transport = RestrictPing(base, host, true);
    }
    auto transport = AuthenticatedTransport(std::make_shared<Authenticator>(std::move(auth)), base);
    auto rows = RegistryTags(rctx, entry.ref, names_tag, filter, transport);
    if (rows) return rows;
    // Overwritten on each failure, so the final message carries the error of the last registry
    // tried.
    last = rows.error();
  }
  return Fail(Error::Wrap(fmt::format("cannot list tags for {}", ref), last));
}

// Size is extra information, so a failed fetch or parse gives 0 instead of an error, and
// TagPlatforms still lists the platform. A 0 can therefore mean unknown.
int64_t ImageSize(const Ctx& ctx, Transport& transport, const Repository& repo, std::string_view digest) {
  auto raw = FetchManifest(ctx, transport, repo, digest);
  if (!raw) return 0;
  auto m = ParseManifest(raw->bytes);
  return m ? LayerBytes(*m) : 0;
}

}  // namespace calvane::oci
