// The built calvane-client when its only source goes away in the middle of a
// pull and comes back: a relay in front of a real registry is stopped and
// started again while the pull runs.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/process.h"
#include "support/pull_e2e.h"
#include "support/registry_fixture.h"
#include "support/tools.h"

namespace {

using namespace calvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kClient = CALVANE_CLIENT_PATH;

// While the source cools down the line says when the next try is; when it
// answers again just after its cooldown, one failed try there does not start
// the next, longer cooldown: it is used again within seconds. No internal
// task name reaches the line.
TEST(PullRecoveryE2E, SourceThatAnswersAgainAfterItsCooldownIsUsed) {
  REQUIRE_TOOLS("docker-registry", "skopeo");
  RegistryFixture reg;
  ASSERT_TRUE(reg.Start());
  auto image = SampleImage("amd64", {2000000, 2000000});
  ASSERT_TRUE(reg.PushImage("demo/app", "v1", image));
  TcpRelay relay(reg.port());
  ASSERT_TRUE(relay.ok());
  relay.bytes_per_second = 256 << 10;  // slow enough to be cut half way

  TempDir home, work;
  const fs::path log = work.path() / "client.log";
  const fs::path out = work.path() / "app.tar";
  // One stream, so one lane x source pair decides.
  auto proc = Process::Start({kClient, "pull", relay.host() + "/demo/app:v1", "-insecure", "-chunk-size", "1MiB", "-c",
                              "1", "-o", out.string()},
                             ClientEnv(home.str()), log.string());
  auto output = [&] { return ReadFile(log); };

  ASSERT_TRUE(Eventually([&] { return relay.downstream_bytes.load() > 1200000; }, 120s)) << output();
  relay.Stop();
  ASSERT_TRUE(Eventually([&] { return output().find("| retrying in ") != std::string::npos; }, 120s)) << output();

  // Back, but not through yet: the try at the end of the cooldown fails.
  relay.reset_new = true;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(Eventually([&] { return relay.resets.load() >= 1; }, 120s)) << output();
  relay.bytes_per_second = 0;
  relay.reset_new = false;

  // A second cooldown would take two minutes; the next try comes first.
  int code = proc.Wait(60s);
  const std::string text = output();
  ASSERT_EQ(code, 0) << text;
  EXPECT_LT(relay.resets.load(), 3) << "no third failed try, so no second cooldown: " << text;
  EXPECT_EQ(text.find("receive task"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"task:"), std::string::npos) << text;
  ExpectArchiveOf(out, image);
}

}  // namespace
