// The whole archive, written through OpenRange, read back by real tools:
// tar, Python's tarfile and skopeo's docker-archive transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/process.h"
#include "support/tools.h"
#include "tarplan/memory_image.h"
#include "tarplan/plan.h"

namespace calvane::tarplan {
namespace {

namespace fs = std::filesystem;
using calvane::testing::HaveTool;
using calvane::testing::ReadFile;

using calvane::testing::TempDir;
using calvane::testing::WriteFile;
using testing::MemoryImage;
using testing::MemoryLayer;

// Puts the planned bytes in a real file that outside tools can open. Finish is the normal way to
// close it, because it reports errors; the destructor only closes what an early return left open.
class FileWriter : public Writer {
 public:
  explicit FileWriter(const fs::path& p) : f_(std::fopen(p.c_str(), "wb")) {}
  ~FileWriter() override {
    if (f_) std::fclose(f_);
  }
  Result<size_t> Write(std::span<const char> buf) override {
    // Data may still sit in the stdio buffer after a full write, so a disk error can surface as
    // late as Finish.
    if (std::fwrite(buf.data(), 1, buf.size(), f_) != buf.size()) return Fail("short write");
    return buf.size();
  }
  bool Finish() {
    // fclose flushes the buffer, so its result is part of whether the file was written. Clearing
    // f_ afterwards keeps the destructor from closing it twice; a file that never opened gives
    // false.
    bool ok = f_ && std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  std::FILE* f_;
};

// Keeps both identities of a layer: the archive stores the compressed blob, while the image config
// lists the digest of the tar inside it.
struct RealLayer {
  std::string gz;       // the blob
  std::string diff_id;  // digest of the uncompressed tar
};

// A gzip-compressed tar with one file, made by the system tools.
RealLayer MakeLayer(const fs::path& dir, const std::string& name, const std::string& content) {
  // Each layer gets a source folder of its own, and -C enters it, so the tar member is named just
  // name, with no path before it.
  fs::path src = dir / ("src-" + name);
  fs::create_directories(src);
  WriteFile(src / name, content);
  fs::path tar = dir / (name + ".tar");
  // Fixed owner, group and mtime keep the tar from depending on who runs the test and when.
  auto r = calvane::testing::Run({"tar", "--format=ustar", "--owner=0", "--group=0", "--mtime=@0", "-C", src.string(), "-cf",
                tar.string(), name});
  EXPECT_EQ(r.code, 0) << r.output;
  RealLayer l;
  l.diff_id = Sha256Digest(ReadFile(tar));
  // -n leaves the file name and time out of the gzip header, and -k keeps the .tar beside the .gz.
  r = calvane::testing::Run({"gzip", "-n", "-k", tar.string()});
  EXPECT_EQ(r.code, 0) << r.output;
  l.gz = ReadFile(tar.string() + ".gz");
  return l;
}

class ArchiveToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layers_ = {MakeLayer(tmp_.path(), "one.txt", "first layer\n"),
               MakeLayer(tmp_.path(), "two.bin", std::string(70000, 'z') + "end")};
    // One entry per layer position, repeats included, in the same order as img_.layers below;
    // readers pair the two lists by index.
    std::vector<std::string> diff_ids = {layers_[0].diff_id, layers_[1].diff_id, layers_[0].diff_id};
    Json config = {{"architecture", "amd64"},
                   {"os", "linux"},
                   {"config", {{"Cmd", {"/bin/true"}}}},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
    img_.config = EncodeJSON(config);
    img_.manifest_digest = Sha256Digest("tools manifest");
    auto a = MemoryLayer::FromData(layers_[0].gz);
    auto b = MemoryLayer::FromData(layers_[1].gz);
    img_.layers = {a, b, a};  // the duplicate is named twice, stored once
    auto p = Build({"registry.example/owner/app:1.2", false}, "linux/amd64", img_);
    ASSERT_TRUE(p) << p.error().message();
    plan_ = *p;

    archive_ = tmp_.path() / "app.tar";
    // The end of the range is inclusive, so total - 1 takes in the last byte of the archive.
    auto r = plan_.OpenRange(0, plan_.total - 1);  // layers through their handles
    ASSERT_TRUE(r) << r.error().message();
    FileWriter w(archive_);
    auto n = Copy(w, **r, 8192);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, plan_.total);
    // This has to come before any tool reads archive_: until the flush, the tail of the file may
    // be missing. A failed assertion in SetUp also keeps the test body from running.
    ASSERT_TRUE(w.Finish());
    ASSERT_TRUE((*r)->Close());
  }

  // googletest builds a new fixture for each test, so every test has its own folder, layers and
  // archive.
  TempDir tmp_;
  MemoryImage img_;
  Plan plan_;
  std::vector<RealLayer> layers_;
  fs::path archive_;
};

TEST_F(ArchiveToolsTest, TarListsAndExtractsTheMembers) {
  auto r = calvane::testing::Run({"tar", "-tvf", archive_.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  // Three layer positions give only two layer members, since the repeated one is stored once. The
  // config comes first and manifest.json last.
  std::vector<std::string> want = {plan_.config_name, plan_.layers[0].entry_name, plan_.layers[1].entry_name,
                                   "manifest.json"};
  auto lines = Split(TrimSpace(r.output), "\n");
  ASSERT_EQ(lines.size(), want.size()) << r.output;
  for (size_t i = 0; i < want.size(); i++) {
    // A verbose line holds mode, owner/group, size, date, time and name, hence at least six
    // fields; the names here have no blanks, so the last field is the whole name.
    auto fields = Fields(lines[i]);
    ASSERT_GE(fields.size(), 6u) << lines[i];
    EXPECT_EQ(fields[0], "-rw-r--r--");
    EXPECT_EQ(fields.back(), want[i]);
  }

  fs::path out = tmp_.path() / "x";
  fs::create_directories(out);
  r = calvane::testing::Run({"tar", "-xf", archive_.string(), "-C", out.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  // The layer members must come out as the gzip blobs themselves, not as the tars inside them.
  EXPECT_EQ(ReadFile(out / plan_.config_name), img_.config);
  EXPECT_EQ(ReadFile(out / plan_.layers[0].entry_name), layers_[0].gz);
  EXPECT_EQ(ReadFile(out / plan_.layers[1].entry_name), layers_[1].gz);
  EXPECT_EQ(ReadFile(out / "manifest.json"), plan_.manifest_bytes);
}

// Python's tarfile writes ustar headers by the same rules (but for the
// device fields); every header of the archive must be that block, byte for byte.
TEST_F(ArchiveToolsTest, PythonTarfileWritesTheSameHeaders) {
  REQUIRE_TOOLS("python3");
  fs::path script = tmp_.path() / "check.py";
  // Filling the two device fields adds fourteen '0' characters, 14 * 48 = 672, to the byte sum, so
  // the script computes the checksum anew: the field counts as eight blanks while summing, then
  // takes six octal digits, a NUL and a blank. The raw literal passes \0 to Python as an escape,
  // and the script must not contain a closing parenthesis followed by a double quote, which would
  // end the literal. The last assertion wants the two zero blocks that end a tar.
  WriteFile(script, R"(import sys, tarfile
with open(sys.argv[1], "rb") as f:
    raw = f.read()
with tarfile.open(sys.argv[1], format=tarfile.USTAR_FORMAT) as t:
    for m in t.getmembers():
        ti = tarfile.TarInfo(m.name)
        ti.size, ti.mode, ti.mtime, ti.uid, ti.gid, ti.uname, ti.gname = m.size, 0o644, 0, 0, 0, "", ""
        want = bytearray(ti.tobuf(format=tarfile.USTAR_FORMAT, encoding="ascii", errors="strict"))
        # Python leaves the device fields NUL on regular files; ours are octal zero.
        want[329:345] = b"0000000\0" * 2
        want[148:156] = b" " * 8
        want[148:156] = b"%06o\0 " % sum(want)
        got = raw[m.offset:m.offset + 512]
        assert got == want, (m.name, got, want)
        assert m.isreg() and m.mode == 0o644 and m.mtime == 0
        print(m.name, m.size, m.offset)
assert raw[-1024:] == bytes(1024)
)");
  auto r = calvane::testing::Run({"python3", script.string(), archive_.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  // The script prints name, size and header offset, so this match ties the offset tarfile found to
  // the one in the plan.
  EXPECT_NE(r.output.find("manifest.json " + std::to_string(plan_.manifest_bytes.size()) + " " +
                          std::to_string(plan_.manifest_offset)),
            std::string::npos)
      << r.output;
}

TEST_F(ArchiveToolsTest, SkopeoReadsAndCopiesTheArchive) {
  REQUIRE_TOOLS("skopeo");
  // --insecure-policy makes the run independent of any signature policy file on the machine.
  auto r = calvane::testing::Run({"skopeo", "--insecure-policy", "inspect", "docker-archive:" + archive_.string()});
  ASSERT_EQ(r.code, 0) << r.output;
  auto inspected = ParseJSON(r.output);
  ASSERT_TRUE(inspected) << r.output;
  EXPECT_EQ((*inspected)["Architecture"], "amd64");
  EXPECT_EQ((*inspected)["Os"], "linux");
  // The repeated layer counts again here, although the archive holds its blob once.
  EXPECT_EQ((*inspected)["Layers"].size(), 3u);

  // The copy checks every layer against the config's diff IDs as it reads.
  fs::path oci = tmp_.path() / "oci";
  r = calvane::testing::Run({"skopeo", "--insecure-policy", "copy", "docker-archive:" + archive_.string(), "oci:" + oci.string() + ":x"});
  ASSERT_EQ(r.code, 0) << r.output;

  // From here the OCI layout is followed as a reader would: index.json names the manifest, which
  // names the config and the layers, each stored as a file under its digest.
  auto index = ParseJSON(ReadFile(oci / "index.json"));
  ASSERT_TRUE(index);
  std::string manifest_digest = (*index)["manifests"][0]["digest"];
  // substr(7) drops the "sha256:" prefix, as the blob files are named by the hex digits alone.
  auto blob = [&](const std::string& digest) { return ReadFile(oci / "blobs" / "sha256" / digest.substr(7)); };
  auto manifest = ParseJSON(blob(manifest_digest));
  ASSERT_TRUE(manifest);
  std::string config_digest = (*manifest)["config"]["digest"];
  auto config = ParseJSON(blob(config_digest));
  ASSERT_TRUE(config);
  std::vector<std::string> want = {layers_[0].diff_id, layers_[1].diff_id, layers_[0].diff_id};
  EXPECT_EQ((*config)["rootfs"]["diff_ids"].get<std::vector<std::string>>(), want);
  ASSERT_EQ((*manifest)["layers"].size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    std::string digest = (*manifest)["layers"][i]["digest"];
    fs::path stored = oci / "blobs" / "sha256" / digest.substr(7);
    EXPECT_EQ(Sha256Digest(ReadFile(stored)), digest);
    // Whatever compression skopeo chose, the content is the original tar.
    auto unz = calvane::testing::Run({"gzip", "-dc", stored.string()});
    // When gzip can't unpack the blob, it is hashed as it stands, which matches the diff ID if the
    // layer was stored as a plain tar.
    std::string content_digest = unz.code == 0 ? Sha256Digest(unz.output) : Sha256Digest(ReadFile(stored));
    EXPECT_EQ(content_digest, want[i]) << "layer " << i;
  }
}

}  // namespace
}  // namespace calvane::tarplan
