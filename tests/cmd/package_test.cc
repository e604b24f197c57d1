// What `cmake --install` and the Debian package put in place, checked from
// a scratch root: the program runs, the manual page reads, the completion
// loads, and the package names the libraries the program links.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using calvane::testing::ReadFile;
using calvane::testing::TempDir;
namespace fs = std::filesystem;

// A program's manual page reads without warnings and shows option, and its
// bash completion loads and registers function.
void ExpectManAndCompletion(const fs::path& prefix, const std::string& program, const std::string& option,
                            const std::string& function) {
  SCOPED_TRACE(program);
  auto man = prefix / ("share/man/man1/" + program + ".1");
  ASSERT_TRUE(fs::exists(man)) << man;
  auto page = calvane::testing::Run({"man", "--warnings", "-l", man.string()}, {{"MANWIDTH", "100"}});
  EXPECT_EQ(page.code, 0) << page.output;
  EXPECT_NE(page.output.find(option), std::string::npos) << page.output;
  auto completion = prefix / ("share/bash-completion/completions/" + program);
  ASSERT_TRUE(fs::exists(completion)) << completion;
  auto loaded = calvane::testing::Run(
      {"bash", "--norc", "--noprofile", "-c", "source '" + completion.string() + "' && complete -p " + program});
  EXPECT_EQ(loaded.code, 0) << loaded.output;
  EXPECT_NE(loaded.output.find("-F " + function + " " + program), std::string::npos) << loaded.output;
}

// The package names in a Depends field ("a (>= 1), b | c") or in a list of
// one name a line; alternatives count each.
std::set<std::string> PackageNames(const std::string& text) {
  std::set<std::string> names;
  std::string name;
  bool in_version = false;
  for (char c : text + ",") {
    if (c == '(') in_version = true;
    if (in_version) {
      in_version = c != ')';
      continue;
    }
    if (c == ',' || c == '|' || c == '\n' || c == ' ') {
      if (!name.empty()) names.insert(name);
      name.clear();
    } else {
      name += c;
    }
  }
  return names;
}

void ExpectInstalledTree(const fs::path& prefix) {
  auto bin = prefix / "bin/calvane-client";
  ASSERT_TRUE(fs::exists(bin)) << bin;
  auto version = calvane::testing::Run({bin.string(), "-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output, "calvane-client v2.1.0\n");
  ExpectManAndCompletion(prefix, "calvane-client", "-chunk-size string", "_calvane_client");
  auto gateway = prefix / "bin/calvane-gateway";
  ASSERT_TRUE(fs::exists(gateway)) << gateway;
  auto help = calvane::testing::Run({gateway.string(), "-h"});
  EXPECT_EQ(help.code, 0) << help.output;
  EXPECT_NE(help.output.find("calvane-gateway adduser FILE NAME"), std::string::npos) << help.output;
  ExpectManAndCompletion(prefix, "calvane-gateway", "-cache-size string", "_calvane_gateway");
  auto unit = prefix / "lib/systemd/system/calvane-gateway.service";
  ASSERT_TRUE(fs::exists(unit)) << unit;
  EXPECT_NE(ReadFile(unit).find("ExecStart=/usr/bin/calvane-gateway "), std::string::npos);
}

// One test for both, as both install from the same build folder.
TEST(PackageTest, CmakeInstallAndTheDebianPackage) {
  TempDir dir;
  auto installed = calvane::testing::Run({CALVANE_CMAKE, "--install", CALVANE_BUILD_DIR, "--prefix", (dir.path() / "usr").string()});
  ASSERT_EQ(installed.code, 0) << installed.output;
  ExpectInstalledTree(dir.path() / "usr");

  auto r = calvane::testing::Run({CALVANE_CPACK, "-G", "DEB", "--config", std::string(CALVANE_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                (dir.path() / "pkg").string()},
               {}, std::chrono::minutes(5));
  ASSERT_EQ(r.code, 0) << r.output;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(dir.path() / "pkg")) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << r.output;
  auto depends = calvane::testing::Run({"dpkg-deb", "-f", deb.string(), "Depends"});
  ASSERT_EQ(depends.code, 0) << depends.output;
  for (const char* lib : {"libcurl4", "libssl3", "libfmt9", "libstdc++6", "ca-certificates"}) {
    EXPECT_NE(depends.output.find(lib), std::string::npos) << lib << " not in " << depends.output;
  }
  // What the package depends on is what the deps script installs as the
  // run-time set: a new library the program links shows up here first.
  auto runtime = calvane::testing::Run({"bash", std::string(CALVANE_SOURCE_DIR) + "/scripts/install-deps.sh", "--runtime", "--print"});
  ASSERT_EQ(runtime.code, 0) << runtime.output;
  EXPECT_EQ(PackageNames(depends.output), PackageNames(runtime.output)) << depends.output;
  auto name = calvane::testing::Run({"dpkg-deb", "-f", deb.string(), "Package", "Version"});
  EXPECT_EQ(name.output, "Package: calvane-client\nVersion: 2.1.0\n");
  auto root = dir.path() / "root";
  auto unpacked = calvane::testing::Run({"dpkg", "-x", deb.string(), root.string()});
  ASSERT_EQ(unpacked.code, 0) << unpacked.output;
  ExpectInstalledTree(root / "usr");
  // Only the program's own files: no test or benchmark binaries, no libraries.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), root).string();
    EXPECT_TRUE(rel == "usr/bin/calvane-client" || rel == "usr/share/man/man1/calvane-client.1" ||
                rel == "usr/share/bash-completion/completions/calvane-client" || rel == "usr/bin/calvane-gateway" ||
                rel == "usr/share/man/man1/calvane-gateway.1" ||
                rel == "usr/share/bash-completion/completions/calvane-gateway" ||
                rel == "usr/lib/systemd/system/calvane-gateway.service")
        << rel;
  }
}

}  // namespace
