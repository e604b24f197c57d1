#include "oci/docker_config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/helper.h"

namespace calvane::oci {

namespace {

constexpr std::string_view kHubKey = "https://index.docker.io/v1/";
constexpr size_t kMaxConfigBytes = 4 << 20;
constexpr size_t kMaxHelperAnswer = 64 << 10;

// "https://host:port/path" -> "host:port", as the Docker client compares keys.
std::string KeyHost(std::string_view key) {
  if (key.starts_with("https://")) key.remove_prefix(8);
  else if (key.starts_with("http://")) key.remove_prefix(7);
  return std::string(key.substr(0, key.find('/')));
}

// The member of object j (an object) for key: exact, else the first whose
// host part is the key's.
const Json* FindKey(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
  const std::string host = KeyHost(key);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (KeyHost(it.key()) == host) return &*it;
  }
  return nullptr;
}

std::string StringField(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A helper's name may only name a program "docker-credential-NAME" on PATH.
bool SafeHelperName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.')) {
      return false;
    }
  }
  return name != "." && name != "..";
}

Result<std::optional<SavedLogin>> AskHelper(const std::string& name, std::string_view key,
                                            const CredentialHelperRun& run) {
  const std::string program = "docker-credential-" + name;
  if (!SafeHelperName(name)) return Fail(fmt::format("credential helper name {} is not usable", Quote(name)));
  auto r = run(program, key);
  if (!r) {
    if (r.error().Is(platform::kErrProgramNotFound)) {
      return Fail(fmt::format("credential helper {} is not installed (not found on PATH)", program));
    }
    return Fail(fmt::format("credential helper {} failed: {}", program, r.error().message()));
  }
  auto [code, out] = *r;
  if (code != 0) {
    // What helpers answer for a registry they hold nothing for.
    if (out.find("credentials not found") != std::string::npos) return std::optional<SavedLogin>();
    std::string first = TrimSpaceCopy(out.substr(0, out.find('\n')));
    if (first.size() > 200) first = first.substr(0, 200) + "...";
    return Fail(fmt::format("credential helper {} failed (exit status {}){}", program, code,
                            first.empty() ? "" : ": " + EscapeControl(first)));
  }
  auto j = ParseJSON(out);
  if (!j || !j->is_object()) return Fail(fmt::format("credential helper {} gave no credentials in JSON", program));
  SavedLogin login{{StringField(*j, "Username"), StringField(*j, "Secret")}, program};
  if (login.credentials.password.empty()) return std::optional<SavedLogin>();
  if (login.credentials.username.empty()) login.credentials.username = std::string(kIdentityTokenUser);
  return std::optional<SavedLogin>(std::move(login));
}

}  // namespace

std::string DockerConfigKey(std::string_view registry) {
  if (registry == kDockerHubIndexHost || registry == kDockerHubName || registry == kDockerHubAPIHost) {
    return std::string(kHubKey);
  }
  return std::string(registry);
}

Result<std::string> DockerConfigFile(std::string_view docker_config) {
  if (!docker_config.empty()) return std::string(docker_config) + "/config.json";
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  return *home + "/.docker/config.json";
}

CredentialHelperRun SystemCredentialHelpers() {
  return [](const std::string& program, std::string_view key) -> Result<std::pair<int, std::string>> {
    auto r = platform::RunHelper({program, "get"}, key, kMaxHelperAnswer, std::chrono::minutes(1));
    if (!r) return Fail(r.error());
    return std::pair<int, std::string>{r->exit_code, std::move(r->out)};
  };
}

Result<std::optional<SavedLogin>> FindSavedLogin(const std::string& path, std::string_view registry,
                                                 const CredentialHelperRun& run) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(Utf8Path(path), ec)) return std::optional<SavedLogin>();
  std::ifstream in(Utf8Path(path), std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (!in || text.size() > kMaxConfigBytes) return Fail(fmt::format("cannot read the Docker config {}", path));
  auto j = ParseJSON(text);
  // The parser's message may quote the file, and the file holds passwords.
  if (!j || !j->is_object()) return Fail(fmt::format("the Docker config {} is not valid JSON", path));
  const std::string key = DockerConfigKey(registry);

  if (auto helpers = j->find("credHelpers"); helpers != j->end()) {
    if (const Json* h = FindKey(*helpers, key); h != nullptr && h->is_string()) {
      return AskHelper(h->get<std::string>(), key, run);
    }
  }
  if (std::string store = StringField(*j, "credsStore"); !store.empty()) {
    auto r = AskHelper(store, key, run);
    if (!r || *r) return r;
  }
  auto auths = j->find("auths");
  if (auths == j->end()) return std::optional<SavedLogin>();
  const Json* entry = FindKey(*auths, key);
  if (entry == nullptr || !entry->is_object()) return std::optional<SavedLogin>();
  SavedLogin login;
  login.source = path;
  if (std::string token = StringField(*entry, "identitytoken"); !token.empty()) {
    login.credentials = {std::string(kIdentityTokenUser), token};
    return std::optional<SavedLogin>(std::move(login));
  }
  if (std::string auth = StringField(*entry, "auth"); !auth.empty()) {
    auto decoded = Base64Decode(TrimSpace(auth));
    size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      return Fail(fmt::format("the Docker config {} has an unreadable \"auth\" for {}", path, key));
    }
    login.credentials = {decoded->substr(0, colon), decoded->substr(colon + 1)};
  } else {
    login.credentials = {StringField(*entry, "username"), StringField(*entry, "password")};
  }
  if (login.credentials.username.empty() || login.credentials.password.empty()) return std::optional<SavedLogin>();
  return std::optional<SavedLogin>(std::move(login));
}

}  // namespace calvane::oci
