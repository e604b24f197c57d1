#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "multipull/assist/assist_fixture.h"
#include "support/process.h"
#include "support/tools.h"

namespace calvane::multipull {
namespace {

using namespace assisttest;

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// curl against the target only; every proxy from the environment is ignored.
CurlAnswer Curl(Target& t, const std::string& path, std::vector<std::string> args) {
  const std::string out = t.dir.str() + "/curl.out";
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "30", "-o", out, "-w",
                                   "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(t.base + path);
  auto r = testing::Run(argv, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.code, 0) << r.output;
  CurlAnswer a;
  a.status = std::atoi(r.output.c_str());
  a.body = testing::ReadFile(out);
  return a;
}

class AssistCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("curl");
  }
};

TEST_F(AssistCurlTest, NodeSessionThroughCurlFillsThePartFile) {
  // Full-size chunks: 8 MiB each, the last one short.
  const int64_t total = 2 * settings::kChunkSizeDefaultBytes + 4321;
  Target t({.chunk = 0, .total = total});
  const std::string archive = Pattern(total, 5);
  const std::string json = "application/json";

  auto join = Curl(t, t.P("/join"),
                   {"-X", "POST", "-H", "Content-Type: " + json, "--data-binary",
                    R"({"version":1,"node_id":"curl-node","lanes":[{"id":"direct","direct":true}]})"});
  ASSERT_EQ(join.status, 200) << join.body;
  EXPECT_THAT(join.body, ::testing::HasSubstr("\"chunk_size\":8388608"));

  for (int i = 0; i < 3; ++i) {
    auto lease = Curl(t, t.P("/lease"),
                      {"-X", "POST", "--data-binary",
                       R"({"node_id":"curl-node","lane_id":"direct","ready_gateways":["registry"]})"});
    ASSERT_EQ(lease.status, 200) << lease.body;
    auto j = ParseJSON(lease.body);
    ASSERT_TRUE(j);
    Task task;
    ASSERT_TRUE(ProtocolFromJson(*j, task));
    ASSERT_EQ(task.chunk_index, i);
    const std::string file = t.dir.str() + "/chunk";
    testing::WriteFile(file, archive.substr(static_cast<size_t>(task.offset), static_cast<size_t>(task.length)));
    auto up = Curl(t, t.P("/tasks/" + task.id),
                   {"-T", file, "-H", "Content-Type: application/octet-stream", "-H", "Expect:"});
    EXPECT_EQ(up.status, 204) << up.body;
  }
  auto none = Curl(t, t.P("/lease"), {"-X", "POST", "--data-binary", R"({"node_id":"curl-node","lane_id":"direct"})"});
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(t.scheduler->Done());
  ASSERT_TRUE(t.receiver->Sync());
  const std::string part = testing::ReadFile(t.part_path);
  EXPECT_EQ(part.size(), archive.size());
  EXPECT_TRUE(part == archive) << "part file differs from the uploaded bytes";

  t.server->MarkFinished();
  auto late = Curl(t, t.P("/join"), {"-X", "POST", "--data-binary", "definitely not json"});
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, "");
}

TEST_F(AssistCurlTest, WrongRoutesAndChunkedUploads) {
  Target t;
  ASSERT_EQ(t.Join("n", {"a"}).status, 200);
  auto task = t.LeasedTask(t.Lease("n", "a"));
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      {"GET join", t.P("/join"), {}, 404, "404 page not found\n"},
      {"other session", "/session/nope/lease", {"-X", "POST", "--data-binary", "{}"}, 404, "404 page not found\n"},
      {"slash in task", t.P("/tasks/a/b"), {"-X", "PUT", "--data-binary", "x"}, 404, "404 page not found\n"},
      {"chunked upload",
       t.P("/tasks/" + task.id),
       {"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "xyz"},
       400,
       "Content-Length -1, want 65536\n"},
      {"short upload",
       t.P("/tasks/" + task.id),
       {"-X", "PUT", "--data-binary", "xyz"},
       400,
       "Content-Length 3, want 65536\n"},
      {"fail empty ID", t.P("/tasks//fail"), {"-X", "POST"}, 204, ""},
  };
  for (const auto& c : cases) {
    auto a = Curl(t, c.path, c.args);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace calvane::multipull
