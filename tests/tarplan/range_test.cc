/*
 * Checks that reading a byte range of a planned tar archive gives the same bytes as cutting that
 * range out of the whole archive. Fixture builds a plan from in-memory layers; its Archive gives
 * the expected bytes and its Opener feeds layer data to the reader. Segment tests look at how a
 * range is split into memory, zero and layer pieces, while reader tests drain OpenRange through
 * ReadRange or call Read step by step to see when layer streams open, fail and close. LoggedStream
 * writes its use into a StreamLog that the test inspects afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "tarplan/memory_image.h"
#include "tarplan/plan.h"

namespace calvane::tarplan {
namespace {

using testing::MemoryImage;
using testing::MemoryLayer;

// A plan over layers with awkward sizes: unaligned, aligned, empty, duplicate.
struct Fixture {
  MemoryImage img;
  Plan plan;
  std::map<std::string, std::string> blobs;  // digest -> bytes

  // The fifth string repeats the first, so both get one digest, and the plan the tests see holds
  // four layers rather than five. The sizes give a padded blob (700), one that needs no padding
  // (1024), one without data and one that is nearly all padding (3).
  explicit Fixture(std::vector<std::string> layer_data = {std::string(700, 'a'), std::string(1024, 'b'), "",
                                                          std::string(3, 'c'), std::string(700, 'a')}) {
    for (auto& d : layer_data) {
      img.layers.push_back(MemoryLayer::FromData(d));
      // Keyed by digest, so the repeated layer just overwrites its entry with equal bytes, and
      // Archive and Opener can look up data from a LayerPlan alone.
      blobs[img.layers.back()->digest] = d;
    }
    auto p = Build({"registry.example/owner/app:1.2", false}, "linux/amd64", img);
    EXPECT_TRUE(p) << p.error().message();
    plan = *p;
  }

  // The archive spelled out piece by piece.
  std::string Archive() const {
    // Appends the NUL bytes that bring a piece up to the next 512-byte boundary: a 700-byte blob
    // gains 324 and a 1024-byte one gains none.
    auto padded = [](std::string s) { return s + std::string(static_cast<size_t>(Pad(static_cast<int64_t>(s.size()))), '\0'); };
    std::string a = plan.config_header + padded(plan.config_bytes);
    for (const auto& l : plan.layers) a += l.header_bytes + padded(blobs.at(l.digest));
    a += plan.manifest_header + padded(plan.manifest_bytes) + std::string(1024, '\0');
    return a;
  }

  // Returns an opener that serves just the requested window of a blob. It captures this, so the
  // Fixture has to outlive the opener and any reader that may still call it.
  OpenLayer Opener() const {
    return [this](const LayerPlan& l, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
      return ReadCloserPtr(std::make_unique<StringReader>(
          blobs.at(l.digest).substr(static_cast<size_t>(skip), static_cast<size_t>(length))));
    };
  }
};

// Renders segments as a compact string so a whole split can be compared at once: M and Z carry a
// byte count, and L1+0/29 means 29 bytes of layer 1 from its start. The layer index is found by
// digest, so the segment's layer must belong to the given plan.
std::string Describe(const Plan& plan, const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) {
    if (auto* m = std::get_if<SegmentMemory>(&s)) out.push_back(fmt::format("M{}", m->data.size()));
    if (auto* z = std::get_if<SegmentZero>(&s)) out.push_back(fmt::format("Z{}", z->length));
    if (auto* l = std::get_if<SegmentLayer>(&s)) {
      size_t index = 0;
      while (plan.layers[index].digest != l->layer.digest) index++;
      out.push_back(fmt::format("L{}+{}/{}", index, l->skip, l->length));
    }
  }
  return Join(out, " ");
}

// Drains a range through a buffer of buf_size bytes and returns what came out. The loop ends on
// the first error, which must be EOF; a different one is recorded as a test failure, and the bytes
// read so far are still returned for the caller to compare.
std::string ReadRange(const Plan& plan, int64_t start, int64_t end, OpenLayer open, size_t buf_size) {
  auto r = plan.OpenRange(start, end, std::move(open));
  EXPECT_TRUE(r) << r.error().message();
  std::string out;
  std::vector<char> buf(buf_size);
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(kErrEOF)) << n.error().message();
      break;
    }
    out.append(buf.data(), *n);
  }
  // Close has to succeed even after the reader has run to EOF.
  EXPECT_TRUE((*r)->Close());
  return out;
}

TEST(SegmentsTest, PiecesOfARange) {
  Fixture f;
  const Plan& p = f.plan;
  // Layers: 0 = 700 bytes at data 1536, 1 = 1024 at 3072, 2 = empty at 4608, 3 = 3 bytes at 5120.
  ASSERT_EQ(p.layers.size(), 4u);
  ASSERT_EQ(p.layers[0].tar_data_offset, 1536);
  ASSERT_EQ(p.layers[1].tar_data_offset, 3072);
  ASSERT_EQ(p.layers[2].tar_data_offset, 4608);
  // The header of layer 3 starts where the data of layer 2 would, because an empty layer takes up
  // its 512-byte header and nothing more.
  ASSERT_EQ(p.layers[3].tar_header_offset, 4608);
  const int64_t t = p.total;
  const int64_t cfg = static_cast<int64_t>(p.config_bytes.size());
  struct Case {
    // Both ends are inclusive, so 1600-1700 is 101 bytes and, with layer 0 data starting at 1536,
    // begins 64 bytes into the blob.
    int64_t start, end;
    std::string want;
  } cases[] = {
      {1600, 1700, "L0+64/101"},
      // From the padding of layer 0 into the data of layer 1.
      {2300, 3100, "Z260 M512 L1+0/29"},
      {t - 1, t - 1, "Z1"},
      {0, t - 1,
       fmt::format("M512 M{} Z{} M512 L0+0/700 Z324 M512 L1+0/1024 M512 M512 L3+0/3 Z509 M512 M{} Z{} Z1024", cfg,
                   Pad(cfg), p.manifest_bytes.size(), Pad(static_cast<int64_t>(p.manifest_bytes.size())))},
      // The empty layer adds only its header.
      {4096, 4700, "M512 M93"},
      {10, 20, "M11"},
      {511, 512, fmt::format("M1 M1")},
      {p.trailing_offset - 1, p.trailing_offset, "Z1 Z1"},
  };
  // Neighbouring pieces are expected to stay separate even when they are of one kind: 511-512
  // gives M1 M1, as the header and the config bytes are different strings, and the manifest
  // padding is not merged with the trailer.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}-{}", c.start, c.end));
    auto segs = p.Segments(c.start, c.end);
    ASSERT_TRUE(segs) << segs.error().message();
    EXPECT_EQ(Describe(p, *segs), c.want);
  }
}

TEST(SegmentsTest, InvalidRanges) {
  Fixture f;
  const int64_t t = f.plan.total;
  // In turn: an end one past the last byte, a negative start, an end before the start, and a start
  // already at the total size. The last valid offset is t - 1.
  const std::pair<int64_t, int64_t> cases[] = {{0, t}, {-1, 5}, {6, 5}, {t, t}};
  for (auto [start, end] : cases) {
    auto segs = f.plan.Segments(start, end);
    ASSERT_FALSE(segs);
    EXPECT_EQ(segs.error().message(), fmt::format("invalid tar range {}-{}", start, end));
    // OpenRange must reject a bad range at once with the same message, not leave it to the first
    // Read.
    auto r = f.plan.OpenRange(start, end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), segs.error().message());
  }
  EXPECT_FALSE(OpenSharedRange(nullptr, 0, 0));
}

// Comparing addresses rather than contents shows that memory segments point into the plan's own
// strings. Offsets 100 to 530 cover the header from byte 100 and the first 19 config bytes. Such
// segments are usable only while the plan's strings stay alive and unchanged.
TEST(SegmentsTest, MemorySegmentsShareThePlanStorage) {
  Fixture f;
  auto segs = f.plan.Segments(100, 530);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ(std::get<SegmentMemory>((*segs)[0]).data.data(), f.plan.config_header.data() + 100);
  EXPECT_EQ(std::get<SegmentMemory>((*segs)[1]).data.data(), f.plan.config_bytes.data());
}

TEST(RangeReaderTest, EverySubRangeEqualsTheWholeArchive) {
  Fixture f;
  const std::string whole = f.Archive();
  // The size must match first, since the comparisons below use plan offsets directly as positions
  // in this string.
  ASSERT_EQ(static_cast<int64_t>(whole.size()), f.plan.total);
  ASSERT_EQ(ReadRange(f.plan, 0, f.plan.total - 1, f.Opener(), 64 * 1024), whole);

  const int64_t t = f.plan.total;
  const auto& l = f.plan.layers;
  const std::pair<int64_t, int64_t> ranges[] = {
      {0, 0},
      {100, 200},                                                // inside the config header
      {511, 513},                                                // header into config bytes
      {l[0].tar_header_offset - 3, l[0].tar_data_offset + 5},    // config padding, header, data
      {l[0].tar_data_offset + 699, l[0].tar_data_offset + 700},  // last data byte and first padding byte
      {l[0].tar_data_offset + 650, l[1].tar_data_offset + 10},   // across padding and a header
      {l[1].tar_data_offset, l[1].tar_data_offset + 1023},       // exactly one aligned blob
      {l[2].tar_header_offset, l[3].tar_data_offset + 2},        // empty layer then the next
      {f.plan.manifest_offset - 1, f.plan.manifest_offset + 600},
      {f.plan.trailing_offset - 10, t - 1},
      {t - 1, t - 1},
      {1, t - 2},
  };
  for (auto [start, end] : ranges) {
    // One byte and 7 bytes make a piece span many reads, with 7 never lining up with 512; 512
    // matches a header exactly, and 1 MiB is larger than the pieces here.
    for (size_t buf : {size_t{1}, size_t{7}, size_t{512}, size_t{1 << 20}}) {
      SCOPED_TRACE(fmt::format("{}-{} buffer {}", start, end, buf));
      EXPECT_EQ(ReadRange(f.plan, start, end, f.Opener(), buf),
                whole.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
    }
  }
}

// Every place where one piece of the archive ends and the next begins: each
// 512-byte header, the data after it and its padding to the next 512 bytes,
// and the 1024-byte trailer. Ranges that start, end or sit on each edge.
TEST(RangeReaderTest, EveryPieceEdgeEqualsTheWholeArchive) {
  Fixture f;
  const std::string whole = f.Archive();
  const Plan& p = f.plan;
  const int64_t t = p.total;
  // Computed apart from Pad, so the edges don't depend on the code under test: 700 becomes 1024,
  // while 0 and 512 stay as they are.
  auto round_up = [](int64_t n) { return (n + 511) / 512 * 512; };
  std::vector<int64_t> edges;
  // Records where the header, data, padding and next piece begin. With size 0 the last three fall
  // on the same offset, which merely repeats some ranges.
  auto member = [&](int64_t header, int64_t size) {
    edges.push_back(header);
    edges.push_back(header + 512);
    edges.push_back(header + 512 + size);
    edges.push_back(header + 512 + round_up(size));
  };
  member(0, static_cast<int64_t>(p.config_bytes.size()));
  for (const auto& l : p.layers) member(l.tar_header_offset, l.size);
  member(p.manifest_offset, static_cast<int64_t>(p.manifest_bytes.size()));
  edges.push_back(t - 1024);
  ASSERT_EQ(edges.back(), p.trailing_offset);
  ASSERT_EQ(round_up(t), t);

  for (int64_t e : edges) {
    const std::pair<int64_t, int64_t> ranges[] = {{e - 1, e}, {e, e}, {e, e + 1}, {0, e}, {e, t - 1}, {e - 1, e - 1}};
    for (auto [start, end] : ranges) {
      // Edge 0 yields ranges starting at -1, so the start is pulled into the archive first and
      // then serves as the lower bound for the end. For example, {-1, -1} becomes {0, 0}, never a
      // reversed range.
      start = std::clamp<int64_t>(start, 0, t - 1);
      end = std::clamp<int64_t>(end, start, t - 1);
      for (size_t buf : {size_t{1}, size_t{1 << 16}}) {
        SCOPED_TRACE(fmt::format("edge {}: {}-{} buffer {}", e, start, end, buf));
        ASSERT_EQ(ReadRange(p, start, end, f.Opener(), buf),
                  whole.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
      }
    }
  }
}

// A layer stream that records how it is used and can misbehave.
struct StreamLog {
  int opened = 0, open_now = 0, max_open = 0, closed = 0;
  size_t largest_read = 0;
};

// Counts go up in the constructor and down in Close, not in the destructor, so a stream dropped
// without Close leaves open_now above zero. The log is held by reference and must outlive the
// stream.
class LoggedStream : public ReadCloser {
 public:
  LoggedStream(std::string data, StreamLog& log, Error close_error = Error())
      : data_(std::move(data)), log_(log), close_error_(std::move(close_error)) {
    log_.opened++;
    // The increment happens before the comparison, so the peak includes this stream.
    log_.max_open = std::max(log_.max_open, ++log_.open_now);
  }
  Result<size_t> Read(std::span<char> buf) override {
    // Records the size of the buffer offered, not the bytes returned, which reveals a reader that
    // asks for more than it needs.
    log_.largest_read = std::max(log_.largest_read, buf.size());
    return data_.Read(buf);
  }
  Result<void> Close() override {
    // The counters change before the error is returned, so a failing close still counts as closed.
    log_.open_now--;
    log_.closed++;
    if (close_error_) return Fail(close_error_);
    return Ok();
  }

 private:
  StringReader data_;
  StreamLog& log_;
  Error close_error_;
};

TEST(RangeReaderTest, LayersOpenLazilyOneAtATime) {
  Fixture f;
  StreamLog log;
  auto open = [&](const LayerPlan& l, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
    return ReadCloserPtr(std::make_unique<LoggedStream>(
        f.blobs.at(l.digest).substr(static_cast<size_t>(skip), static_cast<size_t>(length)), log));
  };
  auto r = f.plan.OpenRange(0, f.plan.total - 1, open);
  ASSERT_TRUE(r);
  // Opening the range must not touch a layer; the opener runs when a read first reaches layer
  // data.
  EXPECT_EQ(log.opened, 0);
  StringWriter w;
  ASSERT_TRUE(Copy(w, **r, 1 << 20));
  EXPECT_EQ(w.str(), f.Archive());
  EXPECT_EQ(log.opened, 3);  // the empty layer contributes no data segment
  EXPECT_EQ(log.max_open, 1);
  EXPECT_EQ(log.closed, 3);
  EXPECT_LE(log.largest_read, 1024u);  // never asked past a segment's length
}

// A Read returns bytes from one segment even if the buffer has room for more, so callers must loop
// instead of taking a short read for the end.
TEST(RangeReaderTest, AReadStopsAtTheSegmentEnd) {
  Fixture f;
  auto r = f.plan.OpenRange(0, f.plan.total - 1, f.Opener());
  ASSERT_TRUE(r);
  std::vector<char> buf(1 << 20);
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 512u);
  n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, f.plan.config_bytes.size());
}

TEST(RangeReaderTest, OpenerFailureIsRetriedOnTheNextRead) {
  Fixture f;
  static const Error kDown = Error::Sentinel("blob fetch failed");
  int calls = 0;
  auto open = [&](const LayerPlan& l, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
    if (++calls == 1) return Fail(kDown);
    return f.Opener()(l, skip, length);
  };
  const auto& l0 = f.plan.layers[0];
  // Twelve bytes: the last 2 of the header and the first 10 of the blob. The first Read therefore
  // succeeds without the opener, and the second one runs into its failure.
  auto r = f.plan.OpenRange(l0.tar_data_offset - 2, l0.tar_data_offset + 9, open);
  ASSERT_TRUE(r);
  char buf[64];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);  // the header's tail
  n = (*r)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kDown));
  // The failed open must not move the position or end the reader, so this read calls the opener
  // again and starts at the blob's first byte.
  n = (*r)->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), std::string(10, 'a'));
  EXPECT_EQ(calls, 2);
}

TEST(RangeReaderTest, BadLayerStreams) {
  Fixture f;
  const auto& l0 = f.plan.layers[0];
  static const Error kCloseFailed = Error::Sentinel("close failed");
  StreamLog log;
  struct Case {
    const char* what;
    std::string data;  // what the stream delivers for the 700 bytes asked
    Error close_error;
  } cases[] = {
      {"short", std::string(699, 'a'), Error()},
      {"long", std::string(2000, 'a'), Error()},
      {"close fails", std::string(700, 'a'), kCloseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto open = [&](const LayerPlan&, int64_t, int64_t) -> Result<ReadCloserPtr> {
      return ReadCloserPtr(std::make_unique<LoggedStream>(c.data, log, c.close_error));
    };
    // The padding byte shows what follows the blob: surplus bytes from the long stream must not
    // spill into it, so the 701st byte has to be NUL.
    auto r = f.plan.OpenRange(l0.tar_data_offset, l0.tar_data_offset + 700, open);  // data and one padding byte
    ASSERT_TRUE(r);
    std::string got;
    Error err;
    char buf[100];
    // The bound keeps a reader that repeats its close error from looping forever. A good run needs
    // far fewer turns, since 700 bytes take 7 reads of 100.
    for (int i = 0; i < 50; i++) {
      auto n = (*r)->Read(buf);
      if (!n) {
        // Holds the latest error, so after a close failure it is overwritten by the EOF that ends
        // the loop.
        err = n.error();
        if (!err.Is(kCloseFailed)) break;
        continue;  // reported once, after the bytes; reading goes on
      }
      got.append(buf, *n);
    }
    if (std::string(c.what) == "short") {
      EXPECT_TRUE(err.Is(kErrUnexpectedEOF)) << err.message();
      EXPECT_EQ(got, std::string(699, 'a'));
    } else {
      EXPECT_TRUE(err.Is(kErrEOF)) << err.message();
      EXPECT_EQ(got, std::string(700, 'a') + std::string(1, '\0'));
    }
    // A close error already handed out by Read is not reported a second time here.
    EXPECT_TRUE((*r)->Close());
  }
  // The log is shared by the three cases, so zero means their streams were closed even where
  // reading or closing failed.
  EXPECT_EQ(log.open_now, 0);

  // A caller that stops after the last byte gets the close error from Close.
  auto open = [&](const LayerPlan&, int64_t, int64_t) -> Result<ReadCloserPtr> {
    return ReadCloserPtr(std::make_unique<LoggedStream>(std::string(700, 'a'), log, kCloseFailed));
  };
  auto r = f.plan.OpenRange(l0.tar_data_offset, l0.tar_data_offset + 699, open);
  ASSERT_TRUE(r);
  StringWriter w;
  // Takes exactly the 700 bytes in the range and does not read on to EOF, so Read has had no
  // chance to report the failed close.
  ASSERT_TRUE(CopyN(w, **r, 700, 700));
  auto closed = (*r)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kCloseFailed));
}

TEST(RangeReaderTest, CloseEndsTheOpenStreamAndLaterReadsSeeEOF) {
  Fixture f;
  StreamLog log;
  auto open = [&](const LayerPlan& l, int64_t skip, int64_t length) -> Result<ReadCloserPtr> {
    return ReadCloserPtr(std::make_unique<LoggedStream>(
        f.blobs.at(l.digest).substr(static_cast<size_t>(skip), static_cast<size_t>(length)), log));
  };
  auto r = f.plan.OpenRange(f.plan.layers[0].tar_data_offset, f.plan.total - 1, open);
  ASSERT_TRUE(r);
  char buf[10];
  ASSERT_TRUE((*r)->Read(buf));
  EXPECT_EQ(log.open_now, 1);
  EXPECT_TRUE((*r)->Close());
  EXPECT_EQ(log.open_now, 0);
  auto n = (*r)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kErrEOF));
  // Still one: the read after Close must not open the layer again, although most of the range was
  // unread.
  EXPECT_EQ(log.opened, 1);
}

TEST(RangeReaderTest, WithoutAnOpenerTheLayerHandleIsRead) {
  Fixture f;
  const auto& l1 = f.plan.layers[1];
  EXPECT_EQ(ReadRange(f.plan, l1.tar_data_offset + 100, l1.tar_data_offset + 199, nullptr, 64), std::string(100, 'b'));

  // A plan restored from JSON has no handles: the read fails cleanly.
  auto restored = UnmarshalPlan(MarshalPlan(f.plan));
  ASSERT_TRUE(restored);
  ASSERT_TRUE(restored->RestoreHeaders());
  // Opening succeeds without a layer source because sources are looked up lazily; the error
  // appears on the first Read and names the digest.
  auto r = restored->OpenRange(l1.tar_data_offset, l1.tar_data_offset + 1);
  ASSERT_TRUE(r);
  char buf[8];
  auto n = (*r)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "no layer source for " + l1.digest);

  // A failing handle is reported as it is.
  static const Error kGone = Error::Sentinel("gone");
  // Setting this on the image affects f.plan too, as the plan reads through the same layer object.
  f.img.layers[1]->open_error = kGone;
  r = f.plan.OpenRange(l1.tar_data_offset, l1.tar_data_offset + 1);
  ASSERT_TRUE(r);
  n = (*r)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kGone));
}

TEST(RangeReaderTest, SharedRangeKeepsThePlanAlive) {
  Fixture f;
  const std::string whole = f.Archive();
  auto plan = std::make_shared<Plan>(f.plan);
  auto r = OpenSharedRange(plan, 0, plan->total - 1, f.Opener());
  ASSERT_TRUE(r);
  // Drops the test's own reference before the first read, so the reader must hold one itself. The
  // opener is unaffected, since it uses the Fixture's blobs.
  plan.reset();
  StringWriter w;
  ASSERT_TRUE(Copy(w, **r, 4096));
  EXPECT_EQ(w.str(), whole);
}

TEST(RangeReaderTest, ManyReadersShareOnePlan) {
  Fixture f;
  const std::string whole = f.Archive();
  const int64_t t = f.plan.total;
  constexpr int kReaders = 8;
  // Each thread writes only its own slot and the vector is never resized, so no lock is needed.
  std::vector<int> mismatches(kReaders, 0);
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them, so the
    // counts are final before they are compared.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; i++) {
      readers.emplace_back([&, i] {
        // Each reader walks its own staggered set of ranges.
        for (int64_t start = i; start < t; start += 61) {
          // Lengths differ by reader and are cut off at the archive's end. Reader 2 starts with
          // bytes 2 to 976 and uses a 99-byte buffer.
          int64_t end = std::min(t - 1, start + 900 + i * 37);
          if (ReadRange(f.plan, start, end, f.Opener(), 97 + static_cast<size_t>(i)) !=
              whole.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1))) {
            mismatches[static_cast<size_t>(i)]++;
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(kReaders, 0));
}

}  // namespace
}  // namespace calvane::tarplan
