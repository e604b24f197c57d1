// The web routes over a real loopback server: the wrapper's checks in order,
// the answers of the failure table, tasks, folder and settings, static files
// and escaping. The queue runs a pull that only waits to be cancelled.
#include "clientui/server.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "clientui/embedded.h"
#include "clientui/queue_fixture.h"
#include "clientui/view.h"
#include "egress/lane.h"
#include "integration/clientui/ui_client.h"
#include "support/catalog_server.h"
#include "support/process.h"

namespace calvane::clientui {
namespace {

namespace fs = std::filesystem;
using calvane::testing::TempDir;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lanes = egress::ParseProxyList("http://alice:s3cret@127.0.0.1:3128");
    ASSERT_TRUE(lanes);
    auto q = NewQueue((dir_.path() / "cfg" / "ui.json").string(), Folder(), {}, *lanes,
                      [this](const Ctx& ctx, multipull::PullOptions o) -> Result<void> {
                        {
                          std::lock_guard lock(mu_);
                          pulls_.push_back(o);
                        }
                        ctx->Wait();
                        return Fail(ctx->Err());
                      });
    ASSERT_TRUE(q);
    q_ = std::move(*q);
    s_.q = q_.get();
    s_.entry = std::string(26, 'E');
    s_.session = "SESSIONSECRETSESSIONSECRET";
    s_.registry = {"envuser", "envpass"};
    s_.cancel = [this] { stopped_ = true; };
    // The handler reads host when it is built, so the port comes first.
    auto probe = http::Server::Listen("127.0.0.1:0", [this](http::ServerRequest& req, http::ServerResponse& resp) {
      handler_(req, resp);
    });
    ASSERT_TRUE(probe);
    srv_ = std::move(*probe);
    s_.host = "127.0.0.1:" + std::to_string(srv_->Port());
    auto h = NewHandler(&s_);
    ASSERT_TRUE(h) << h.error().message();
    handler_ = *h;
    page_ = std::make_unique<UiClient>(srv_->Port());
    ASSERT_EQ(page_->Open(s_.entry).status, 303);
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    if (q_) q_->Stop();
  }
  std::string Folder() { return (dir_.path() / "dl").string(); }

  TempDir dir_;
  std::unique_ptr<Queue> q_;
  Server s_;
  http::Handler handler_;
  std::unique_ptr<http::Server> srv_;
  std::unique_ptr<UiClient> page_;
  std::mutex mu_;
  std::vector<multipull::PullOptions> pulls_;
  std::atomic<bool> stopped_{false};
};

TEST_F(ServerTest, WrapperChecksAndTheirAnswers) {
  std::string host = page_->host();
  std::string cookie = page_->cookie();
  std::string port = host.substr(host.find(':') + 1);
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string message;  // "" when not checked
  } cases[] = {
      {"localhost name", "GET", "/", {{"Host", "localhost:" + port}}, "", 403, msg::kBadOrigin},
      {"other port", "GET", "/", {{"Host", "127.0.0.1:1"}}, "", 403, msg::kBadOrigin},
      {"post without origin", "POST", "/shutdown", {{"Origin", ""}}, "", 403, msg::kBadOrigin},
      {"post from another site", "POST", "/shutdown", {{"Origin", "http://evil.example"}}, "", 403, msg::kBadOrigin},
      {"get with foreign origin", "GET", "/tasks", {{"Origin", "http://localhost:" + port}}, "", 403, msg::kBadOrigin},
      {"no cookie", "GET", "/", {{"Cookie", ""}}, "", 403, msg::kNoSession},
      {"wrong secret", "GET", "/tasks", {{"Cookie", "cv-" + port + "=SESSIONSECRETSESSIONSECREX"}}, "", 403,
       msg::kNoSession},
      {"cookie of another port", "GET", "/", {{"Cookie", "cv-1=SESSIONSECRETSESSIONSECRET"}}, "", 403,
       msg::kNoSession},
      {"wrong entry token", "GET", "/open/" + std::string(26, 'F'), {{"Cookie", ""}}, "", 403, msg::kNoSession},
      {"form too long", "POST", "/settings", {}, "proxies=" + std::string(kFormMaxBytes, 'a'), 400, msg::kBadForm},
      {"malformed form", "POST", "/settings", {}, "proxies=%zz", 400, msg::kBadForm},
      // A page on another loopback port can set a cookie of the same name
      // with a longer path, which the browser sends first.
      {"foreign cookie of the same name first", "GET", "/tasks", {{"Cookie", "cv-" + port + "=planted; " + cookie}}, "",
       200, ""},
      {"foreign cookie of the same name after it", "GET", "/tasks", {{"Cookie", cookie + "; cv-" + port + "=planted"}},
       "", 200, ""},
      {"only foreign cookies of that name", "GET", "/tasks",
       {{"Cookie", "cv-" + port + "=planted; cv-" + port + "=\"SESSIONSECRETSESSIONSECREX\""}}, "", 403,
       msg::kNoSession},
      {"json body", "POST", "/settings", {{"Content-Type", "application/json"}}, "{\"streams\":\"3\"}", 415,
       msg::kBadForm},
      {"multipart body", "POST", "/tasks", {{"Content-Type", "multipart/form-data; boundary=b"}},
       "--b\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\nalpine\r\n--b--\r\n", 415, msg::kBadForm},
      {"text body", "POST", "/settings", {{"Content-Type", "text/plain"}}, "streams=3", 415, msg::kBadForm},
      {"body without a type", "POST", "/settings", {{"Content-Type", ""}}, "streams=3", 415, msg::kBadForm},
      {"type that only begins like a form", "POST", "/settings",
       {{"Content-Type", "application/x-www-form-urlencodedx"}}, "streams=3", 415, msg::kBadForm},
      {"form with a charset", "POST", "/tasks/NOSUCHTASK/pause",
       {{"Content-Type", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}}, "x=1", 422, msg::kTaskGone},
      {"empty body without a type", "POST", "/tasks/NOSUCHTASK/pause", {{"Content-Type", ""}}, "", 422,
       msg::kTaskGone},
      {"unknown path", "GET", "/nope", {}, "", 404, ""},
      {"unknown static file", "GET", "/static/nope.js", {}, "", 404, ""},
      {"wrong method", "GET", "/shutdown", {}, "", 405, ""},
      {"index by post", "POST", "/", {}, "", 405, ""},
  };
  for (const auto& c : cases) {
    auto a = page_->Send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body, c.message + "\n") << c.name;
    }
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(a.headers.Get("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(a.headers.Get("Content-Security-Policy"), kContentSecurityPolicy) << c.name;
  }
  EXPECT_FALSE(stopped_) << "no refused shutdown went through";

  // HEAD "/" names the instance even without a cookie.
  auto head = page_->Send("HEAD", "/", "", {{"Cookie", ""}});
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.headers.Get(kInstanceHeader), Sha256Hex(s_.entry));
  EXPECT_EQ(page_->Send("HEAD", "/", "", {}).headers.Get(kInstanceHeader), Sha256Hex(s_.entry));
  EXPECT_EQ(page_->Send("GET", "/", "", {}).headers.Get(kInstanceHeader), "");

  // The entry link from a fresh browser.
  UiClient fresh(srv_->Port());
  auto open = fresh.Send("GET", "/open/" + s_.entry, "", {});
  EXPECT_EQ(open.status, 303);
  EXPECT_EQ(open.headers.Get("Location"), "/");
  EXPECT_EQ(open.headers.Get("Set-Cookie"), "cv-" + port + "=" + s_.session + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cookie, "cv-" + port + "=" + s_.session);
  EXPECT_EQ(page_->Get("/").status, 200);
}

TEST_F(ServerTest, TasksRoutes) {
  auto bad = page_->Post("/tasks", {{"image", "Not Valid"}, {"platform", "linux/amd64"}, {"directory", Folder()}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, std::string(msg::kBadImage) + "\n");
  EXPECT_EQ(bad.headers.Get("X-Task"), "");

  auto other = page_->Post("/tasks", {{"image", "a/b:1"}, {"authTarget", "a/c:1"}, {"username", "u"},
                                      {"password", "p"}, {"directory", Folder()}});
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body, std::string(msg::kAuthTargetChanged) + "\n");

  auto added = page_->Post("/tasks", {{"image", "a/b:1"}, {"authTarget", "a/b:1"}, {"username", " u "},
                                      {"password", "p "}, {"useEnv", "on"}, {"directory", Folder()}});
  ASSERT_EQ(added.status, 204) << added.body;
  std::string id = added.headers.Get("X-Task");
  ASSERT_EQ(id.size(), 26u);
  ASSERT_TRUE(WaitQueue(*q_, [&] {
    std::lock_guard lock(mu_);
    return !pulls_.empty();
  }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(pulls_[0].registry_user, "envuser") << "useEnv takes the environment's credentials";
    EXPECT_EQ(pulls_[0].registry_password, "envpass");
  }
  auto again = page_->Post("/tasks", {{"image", "a/b:1"}, {"directory", Folder()}});
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.headers.Get("X-Task"), id) << "the conflicting task is named";

  EXPECT_EQ(page_->Post("/tasks/" + id + "/remove", {}).status, 422);
  auto paused = page_->Post("/tasks/" + id + "/pause", {});
  EXPECT_EQ(paused.status, 204) << paused.body;
  ASSERT_TRUE(WaitQueue(*q_, [&] { return FindTask(*q_, id)->state == "paused"; }));
  auto list = page_->Get("/tasks");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("id=\"t-" + id + "\" class=\"task\" data-state=\"paused\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("已暂停"), std::string::npos);
  // Its credentials are still in memory, so resuming posts at once.
  EXPECT_NE(list.body.find("hx-post=\"/tasks/" + id + "/resume\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("data-reauth"), std::string::npos);
}

TEST_F(ServerTest, RowsKeepTheirPlaceThroughPauseAndResume) {
  std::vector<std::string> ids;
  for (const char* image : {"a/one:1", "a/two:1", "a/three:1"}) {
    auto r = page_->Post("/tasks", {{"image", image}, {"platform", "linux/amd64"}, {"directory", Folder()}});
    ASSERT_EQ(r.status, 204) << r.body;
    ids.push_back(r.headers.Get("X-Task"));
  }
  ASSERT_EQ(page_->Post("/tasks/" + ids[0] + "/pause", {}).status, 204);
  ASSERT_TRUE(WaitQueue(*q_, [&] { return FindTask(*q_, ids[1])->state == "preparing"; }));
  ASSERT_EQ(page_->Post("/tasks/" + ids[0] + "/resume", {}).status, 204);
  auto list = page_->Get("/tasks");
  ASSERT_EQ(list.status, 200);
  std::vector<size_t> at;
  for (const auto& id : ids) at.push_back(list.body.find("id=\"t-" + id + "\""));
  for (size_t a : at) ASSERT_NE(a, std::string::npos) << list.body;
  EXPECT_LT(at[0], at[1]);
  EXPECT_LT(at[1], at[2]) << "the running task stays in its row";
  // The resumed task waits behind the third.
  auto row = [&](size_t i) { return list.body.substr(at[i], (i + 1 < at.size() ? at[i + 1] : list.body.size()) - at[i]); };
  EXPECT_NE(row(0).find("等待中 · 第 2 位"), std::string::npos) << row(0);
  EXPECT_NE(row(2).find("等待中 · 第 1 位"), std::string::npos) << row(2);
}

TEST_F(ServerTest, DirectoryRoute) {
  auto ok = page_->Post("/directory", {{"directory", " " + Folder() + "/sub/../new/ "}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.body, Folder() + "/new");
  EXPECT_TRUE(fs::is_directory(Folder() + "/new"));
  EXPECT_NE(calvane::testing::ReadFile(dir_.path() / "cfg" / "ui.json").find("\"Directory\":\"" + Folder() + "/new\""),
            std::string::npos);
  auto bad = page_->Post("/directory", {{"directory", "relative"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, std::string(msg::kBadDirectory) + "\n");
}

TEST_F(ServerTest, SettingsKeepCredentialsUnlessChangedAndLimitStreams) {
  auto form = page_->Get("/settings");
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find(">http://127.0.0.1:3128</textarea>"), std::string::npos) << form.body;
  EXPECT_EQ(form.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(form.body.find("alice"), std::string::npos);
  EXPECT_NE(form.body.find("name=\"clearProxyAuth\""), std::string::npos);

  auto lanes = [&] {
    std::lock_guard lock(q_->mu());
    return q_->NetworkLocked().lanes;
  };
  auto streams = [&] {
    std::lock_guard lock(q_->mu());
    return q_->NetworkLocked().streams;
  };
  // Unchanged text (with CRLF as a browser sends it) keeps the credentials.
  ASSERT_EQ(page_->Post("/settings", {{"proxies", "http://127.0.0.1:3128\r\n"}, {"streams", ""}}).status, 204);
  ASSERT_EQ(lanes().size(), 1u);
  EXPECT_EQ(lanes()[0].proxy_url, "http://alice:s3cret@127.0.0.1:3128");
  ASSERT_EQ(page_->Post("/settings", {{"proxies", "http://127.0.0.1:3128"}, {"clearProxyAuth", "on"}}).status, 204);
  EXPECT_EQ(lanes()[0].proxy_url, "http://127.0.0.1:3128");
  EXPECT_EQ(page_->Get("/settings").body.find("clearProxyAuth"), std::string::npos);

  struct Case {
    std::string proxies, streams;
    int status;
    int want_streams;
  } cases[] = {
      {"http://127.0.0.1:3128\r\ndirect", "512", 204, 512},
      {"http://127.0.0.1:3128\ndirect", "513", 422, 512},
      {"", "1024", 204, 1024},
      {"", "1025", 422, 1024},
      {"", "0", 422, 1024},
      {"", "-3", 422, 1024},
      {"", "two", 422, 1024},
      {"", "", 204, 0},
      {"ftp://nope", "", 422, 0},
  };
  for (const auto& c : cases) {
    auto a = page_->Post("/settings", {{"proxies", c.proxies}, {"streams", c.streams}});
    EXPECT_EQ(a.status, c.status) << c.proxies << " " << c.streams << ": " << a.body;
    EXPECT_EQ(streams(), c.want_streams) << c.proxies << " " << c.streams;
    if (c.status == 422) {
      EXPECT_EQ(a.body, std::string(c.proxies == "ftp://nope" ? msg::kBadProxies : msg::kBadStreams) + "\n");
    }
  }
  ASSERT_EQ(lanes().size(), 1u);
  EXPECT_TRUE(lanes()[0].system_proxy) << "an empty list is the system route";
  EXPECT_NE(page_->Get("/settings").body.find("placeholder=\"使用系统代理\" spellcheck=\"false\"></textarea>"),
            std::string::npos);
}

// The local layer cache in the settings: a folder (the default one when
// left empty), a size in GiB, or none; a form without these fields keeps it.
TEST_F(ServerTest, SettingsChooseTheLocalCache) {
  auto cache = [&] {
    std::lock_guard lock(q_->mu());
    return std::pair{q_->NetworkLocked().cache_dir, q_->NetworkLocked().cache_size};
  };
  const std::string fallback = calvane::multipull::DefaultCacheDir().value_or("");
  ASSERT_FALSE(fallback.empty());
  EXPECT_NE(page_->Get("/settings").body.find("name=\"cacheOff\" checked>"), std::string::npos)
      << "the fixture's queue has none";

  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string dir;
    int64_t size;
  } cases[] = {
      {{{"cacheDir", " /srv/blobs "}, {"cacheSize", "5"}}, 204, "/srv/blobs", 5 * kGiB},
      {{{"cacheDir", "relative/blobs"}, {"cacheSize", "5"}}, 422, "/srv/blobs", 5 * kGiB},
      {{{"cacheDir", "/srv/blobs"}, {"cacheSize", "0"}}, 422, "/srv/blobs", 5 * kGiB},
      {{{"cacheDir", "/srv/blobs"}, {"cacheSize", "2.5"}}, 422, "/srv/blobs", 5 * kGiB},
      {{{"cacheDir", "/srv/blobs"}, {"cacheSize", "1048577"}}, 422, "/srv/blobs", 5 * kGiB},
      {{{"proxies", ""}}, 204, "/srv/blobs", 5 * kGiB},
      {{{"cacheDir", "/srv/blobs"}, {"cacheSize", "5"}, {"cacheOff", "on"}}, 204, "", 5 * kGiB},
      {{{"cacheDir", ""}, {"cacheSize", ""}}, 204, fallback, 20 * kGiB},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.form);
    auto a = page_->Post("/settings", c.form);
    EXPECT_EQ(a.status, c.status) << what << ": " << a.body;
    if (c.status == 422) {
      const bool bad_dir = c.form[0].second.starts_with("relative");
      EXPECT_EQ(a.body, std::string(bad_dir ? msg::kBadCacheDir : msg::kBadCacheSize) + "\n") << what;
    }
    EXPECT_EQ(cache(), std::pair(c.dir, c.size)) << what;
  }
  auto shown = page_->Get("/settings").body;
  EXPECT_NE(shown.find("name=\"cacheDir\" type=\"text\" value=\"" + fallback + "\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("name=\"cacheSize\" type=\"number\" min=\"1\" value=\"20\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("name=\"cacheOff\">"), std::string::npos) << shown;

  // The next pull of the queue uses the store chosen.
  ASSERT_EQ(page_->Post("/settings", {{"cacheDir", "/srv/blobs"}, {"cacheSize", "3"}}).status, 204);
  ASSERT_EQ(page_->Post("/tasks", {{"image", "a/b:1"}, {"directory", Folder()}}).status, 204);
  ASSERT_TRUE(WaitQueue(*q_, [&] {
    std::lock_guard lock(mu_);
    return !pulls_.empty();
  }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(pulls_[0].cache_dir, "/srv/blobs");
  EXPECT_EQ(pulls_[0].cache_size, 3 * kGiB);
}

TEST_F(ServerTest, StaticFilesAreTheEmbeddedOnes) {
  auto htmx = page_->Get("/static/htmx.min.js");
  ASSERT_EQ(htmx.status, 200);
  EXPECT_EQ(htmx.body, calvane::testing::ReadFile(fs::path(CALVANE_SOURCE_DIR) /
                                                  "src/clientui/third_party/htmx.org-2.0.4/htmx.min.js"));
  EXPECT_EQ(Sha256Hex(htmx.body), "e209dda5c8235479f3166defc7750e1dbcd5a5c1808b7792fc2e6733768fb447");
  struct Case {
    std::string file, type;
  } cases[] = {{"app.js", "text/javascript; charset=utf-8"}, {"style.css", "text/css; charset=utf-8"},
               {"mark.svg", "image/svg+xml"}, {"empty.svg", "image/svg+xml"}};
  for (const auto& c : cases) {
    auto a = page_->Get("/static/" + c.file);
    EXPECT_EQ(a.status, 200) << c.file;
    EXPECT_EQ(a.headers.Get("Content-Type"), c.type) << c.file;
    EXPECT_EQ(a.body, *FindEmbedded("static/" + c.file)) << c.file;
    auto again = page_->Send("GET", "/static/" + c.file, "", {{"If-None-Match", a.headers.Get("ETag")}});
    EXPECT_EQ(again.status, 304) << c.file;
  }
  EXPECT_TRUE(page_->Get("/static/app.js").body.starts_with("\"use strict\";"));
  EXPECT_EQ(page_->Get("/static/../index.html").status, 404);
  EXPECT_EQ(page_->Get("/static/").status, 404);
}

TEST_F(ServerTest, ValuesFromFilesAndUsersAreEscaped) {
  std::string hostile = Folder() + "/<script>alert(\"x\")</script>'&";
  auto added = page_->Post("/tasks", {{"image", "a/b:1"}, {"directory", hostile}});
  ASSERT_EQ(added.status, 204) << added.body;
  ASSERT_EQ(page_->Post("/tasks/" + added.headers.Get("X-Task") + "/pause", {}).status, 204);
  ASSERT_TRUE(WaitQueue(*q_, [&] { return q_->ActiveLocked() == nullptr; }));
  for (const char* path : {"/", "/tasks"}) {
    auto a = page_->Get(path);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find("<script>alert"), std::string::npos) << path;
    EXPECT_NE(a.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&apos;&amp;"), std::string::npos)
        << a.body;
  }
}

TEST_F(ServerTest, CatalogTriesTheLanesInOrderAndEscapesWhatItShows) {
  calvane::testing::CatalogServer api;
  ASSERT_TRUE(api.Start());
  setenv("CALVANE_CATALOG_API", api.url().c_str(), 1);
  setenv("CALVANE_HUB_API", api.url().c_str(), 1);
  api.Set(calvane::testing::kCatalogSearch, {500, "{}"});
  api.Set(calvane::testing::kHubSearch,
          {200, calvane::testing::HubResults(Json::array(
                    {Json::object({{"repo_name", "redis"}, {"short_description", "<b>fast</b> & \"small\""}})}))});
  api.Set(calvane::testing::kCatalogTags,
          {200, calvane::testing::CodeDataList(Json::array(
                    {Json::object({{"tag_name", "7<script>"},
                                   {"last_updated", "2024-05-01T00:00:00Z"},
                                   {"images", Json::array({Json::object(
                                                  {{"os", "linux"}, {"architecture", "arm64"}, {"size", 1536}})})}})}))});
  // The first lane is a proxy nobody listens on; the second goes direct.
  auto lanes = egress::ParseProxyList("http://127.0.0.1:1\ndirect");
  ASSERT_TRUE(lanes);
  {
    std::lock_guard lock(q_->mu());
    Network n = q_->NetworkLocked();
    n.lanes = *lanes;
    q_->SetNetworkLocked(n);
  }
  auto found = page_->Post("/search", {{"query", " redis "}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("<strong class=\"mono\">redis</strong>"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find("&lt;b&gt;fast&lt;/b&gt; &amp; &quot;small&quot;"), std::string::npos) << found.body;
  EXPECT_EQ(found.body.find("查询服务暂时不可用。"), std::string::npos);

  auto tags = page_->Post("/tags", {{"query", "redis"}, {"filter", ""}});
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_NE(tags.body.find("<td class=\"mono\">7&lt;script&gt;</td><td>2024-05-01</td>"), std::string::npos) << tags.body;
  EXPECT_NE(tags.body.find("data-image=\"redis:7&lt;script&gt;\" data-platform=\"linux/arm64\">1.5 KiB</button>"),
            std::string::npos) << tags.body;
  // A platform without an image is no button.
  EXPECT_EQ(tags.body.find("data-platform=\"linux/amd64\">"), std::string::npos) << tags.body;
  EXPECT_NE(tags.body.find("<td><span class=\"none\" title=\"此平台暂无镜像\">—</span></td>"), std::string::npos);

  // No query, or no lane that answers: the failed form, which repeats the request.
  auto empty = page_->Post("/tags", {{"query", " "}});
  EXPECT_NE(empty.body.find("查询服务暂时不可用。"), std::string::npos) << empty.body;
  api.Set(calvane::testing::kHubSearch, {500, "{}"});
  auto down = page_->Post("/search", {{"query", "redis"}, {"filter", "x\""}});
  EXPECT_NE(down.body.find("hx-post=\"/search\""), std::string::npos) << down.body;
  EXPECT_NE(down.body.find("name=\"filter\" value=\"x&quot;\""), std::string::npos) << down.body;
  unsetenv("CALVANE_CATALOG_API");
  unsetenv("CALVANE_HUB_API");
}

TEST_F(ServerTest, EventStreamSendsOneStateOnConnectThenOnePerChange) {
  // Something happened before the page connected: the broker replays it to
  // the new subscriber, and the snapshot sent on connect already covers it.
  q_->broker().Publish(kTopic, kEventChange);
  UiClient::Events stream(*page_);
  ASSERT_EQ(stream.status(), 200);
  auto first = ParseJSON(stream.Next());
  ASSERT_TRUE(first);
  ASSERT_EQ(page_->Post("/tasks", {{"image", "a/b:1"}, {"directory", Folder()}}).status, 204);
  auto second = ParseJSON(stream.Next());
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["Revision"], (*first)["Revision"]) << "the second state repeats the first: " << second->dump();
}

TEST(ResultsFragmentTest, PickedImageNamesTheRepositoryOnceWithItsTagOrDigest) {
  auto templates = LoadTemplates();
  ASSERT_TRUE(templates) << templates.error().message();
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string query, name, image;
  } cases[] = {
      {"redis", "7", "redis:7"},
      {"redis", digest, "redis@" + digest},
      {"127.0.0.1:5000/team/app", "v1", "127.0.0.1:5000/team/app:v1"},
      {"127.0.0.1:5000/team/app", digest, "127.0.0.1:5000/team/app@" + digest},
      // A query that names a tag or digest lists just that one.
      {"redis:7", "7", "redis:7"},
      {"127.0.0.1:5000/app:v1", "v1", "127.0.0.1:5000/app:v1"},
      {"redis@" + digest, digest, "redis@" + digest},
  };
  for (const auto& c : cases) {
    ResultsRecord r;
    r.query = c.query;
    r.tags = true;
    r.versions.push_back({c.name, "", {{"linux/amd64", 1024}}});
    auto html = templates->Render("results", ResultsData(r));
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("data-image=\"" + c.image + "\" data-platform=\"linux/amd64\""), std::string::npos)
        << c.query << " + " << c.name << ":\n" << *html;
  }
}

TEST(TemplateFunctionsTest, Table) {
  EXPECT_EQ(Label("downloading"), "下载中");
  EXPECT_EQ(Label("pausing"), "正在暂停");
  EXPECT_EQ(Label("bogus"), "");
  struct Case {
    int64_t n;
    std::string want;
  } sizes[] = {{0, "—"}, {-5, "—"}, {512, "512.0 B"}, {1536, "1.5 KiB"}, {1048576, "1.0 MiB"},
               {int64_t(5) << 40, "5.0 TiB"}, {int64_t(2048) << 40, "2048.0 TiB"}};
  for (const auto& c : sizes) EXPECT_EQ(SizeText(c.n), c.want) << c.n;
  EXPECT_EQ(DateText("2024-05-01T10:00:00Z"), "2024-05-01");
  EXPECT_EQ(DateText(""), "—");
  EXPECT_EQ(LoadCommand("/tmp/it's here.tar"), "docker load -i '/tmp/it''s here.tar'");
  EXPECT_EQ(InstanceId("ABC"), Sha256Hex("ABC"));
  EXPECT_TRUE(WellFormedToken(std::string(26, 'A')));
  EXPECT_TRUE(WellFormedToken("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
  EXPECT_FALSE(WellFormedToken(std::string(25, 'A')));
  EXPECT_FALSE(WellFormedToken(std::string(26, 'a')));
  EXPECT_FALSE(WellFormedToken(std::string(25, 'A') + "1"));
}

TEST(ProxyTextTest, NeverShowsCredentials) {
  auto lanes = egress::ParseProxyList("direct, socks5h://u:p@10.0.0.1:1080/x, https://proxy.example");
  ASSERT_TRUE(lanes);
  EXPECT_EQ(ProxyText(*lanes), "direct\nsocks5h://10.0.0.1:1080\nhttps://proxy.example");
  auto system = egress::ParseProxyList("");
  ASSERT_TRUE(system);
  EXPECT_EQ(ProxyText(*system), "");
}

}  // namespace
}  // namespace calvane::clientui
