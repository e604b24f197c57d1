// Range reads over the plan: a range becomes a list of segments (plan memory,
// zero runs, layer blob ranges) that a reader walks one at a time.
#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/core.h>

#include "tarplan/bundle.h"
#include "tarplan/plan.h"

namespace calvane::tarplan {

namespace {

class SegmentCollector {
 public:
  SegmentCollector(int64_t start, int64_t end) : start_(start), end_(end) {}

  // Intersects the piece [p, p + n) with the range; lo..hi - 1 of the piece.
  bool Window(int64_t p, int64_t n, int64_t& lo, int64_t& hi) const {
    lo = std::max<int64_t>(start_ - p, 0);
    hi = std::min<int64_t>(end_ - p + 1, n);
    return lo < hi;
  }
  void Memory(int64_t p, std::string_view data) {
    int64_t lo, hi;
    if (Window(p, static_cast<int64_t>(data.size()), lo, hi)) {
      out.emplace_back(std::in_place_type<SegmentMemory>, data.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
    }
  }
  void Zero(int64_t p, int64_t n) {
    int64_t lo, hi;
    if (Window(p, n, lo, hi)) out.emplace_back(std::in_place_type<SegmentZero>, hi - lo);
  }
  void Layer(const LayerPlan& l) {
    int64_t lo, hi;
    if (Window(l.tar_data_offset, l.size, lo, hi)) out.emplace_back(std::in_place_type<SegmentLayer>, l, lo, hi - lo);
  }

  // The manifest.json entry (its header block, bytes, padding) and the trailer.
  void Closing(int64_t manifest_offset, std::string_view header, std::string_view manifest, int64_t trailing_offset) {
    const auto header_len = static_cast<int64_t>(header.size());
    const auto manifest_len = static_cast<int64_t>(manifest.size());
    Memory(manifest_offset, header);
    Memory(manifest_offset + header_len, manifest);
    Zero(manifest_offset + header_len + manifest_len, Pad(manifest_len));
    Zero(trailing_offset, kTrailerBytes);
  }

  std::vector<Segment> out;

 private:
  int64_t start_, end_;
};

// Reads exactly length bytes after discarding skip bytes of the whole blob.
class FallbackRangeReader : public ReadCloser {
 public:
  FallbackRangeReader(ReadCloserPtr body, int64_t length) : body_(std::move(body)), limit_(*body_, length) {}
  Result<size_t> Read(std::span<char> buf) override { return limit_.Read(buf); }
  Result<void> Close() override { return body_->Close(); }

 private:
  ReadCloserPtr body_;
  LimitReader limit_;
};

Result<ReadCloserPtr> OpenLayerFallbackRange(const oci::LayerPtr& layer, const std::string& digest, int64_t skip,
                                             int64_t length) {
  // A plan from JSON, or one whose upstream dropped the handles, has nothing
  // to read from; say so instead of dereferencing nothing.
  if (!layer) return Fail(fmt::format("no layer source for {}", digest));
  auto body = layer->Compressed();
  if (!body) return Fail(body.error());
  if (skip > 0) {
    DiscardWriter discard;
    auto skipped = CopyN(discard, **body, skip);
    if (!skipped) {
      (void)(*body)->Close();
      return Fail(skipped.error());
    }
  }
  return ReadCloserPtr(std::make_unique<FallbackRangeReader>(std::move(*body), length));
}

// Walks the segments. Memory runs are copied straight from the plan into the
// caller's buffer and zero runs are written in place; only a layer segment
// has a stream of its own.
class RangeReader final : public ReadCloser {
 public:
  RangeReader(std::vector<Segment> parts, OpenLayer open, std::shared_ptr<const void> keep)
      : parts_(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())),
        open_(std::move(open)),
        keep_(std::move(keep)) {}

  ~RangeReader() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (pending_) return Fail(std::exchange(pending_, Error()));
    if (buf.empty()) return size_t{0};
    if (!is_open_) {
      if (parts_.empty()) return Fail(kErrEOF);
      if (auto r = OpenHead(); !r) return Fail(r.error());
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    if (!current_) {
      // Memory runs are copied from the plan, zero runs need no source at all.
      if (zero_) {
        std::memset(buf.data(), 0, want);
      } else {
        std::memcpy(buf.data(), mem_.data(), want);
        mem_.remove_prefix(want);
      }
      left_ -= static_cast<int64_t>(want);
      if (left_ == 0) is_open_ = false;
      return want;
    }
    auto r = current_->Read(buf.first(want));
    if (!r) {
      if (r.error().Is(kErrEOF)) return Fail(kErrUnexpectedEOF);
      return Fail(r.error());
    }
    left_ -= static_cast<int64_t>(*r);
    if (left_ == 0) {
      auto closed = current_->Close();
      current_.reset();
      is_open_ = false;
      // The bytes go out now; a failed close is reported by the next read.
      if (!closed) pending_ = closed.error();
    }
    return *r;
  }

  // A close error still waiting for the next read is reported here, so a
  // caller that stops after the last byte does not lose it.
  Result<void> Close() override {
    parts_.clear();
    is_open_ = false;
    mem_ = {};
    left_ = 0;
    Error pending = std::exchange(pending_, Error());
    if (!current_) return pending ? Result<void>(Fail(pending)) : Ok();
    auto r = current_->Close();
    current_.reset();
    return r;
  }

 private:
  Result<void> OpenHead() {
    Segment& head = parts_.front();
    zero_ = false;
    if (auto* m = std::get_if<SegmentMemory>(&head)) {
      mem_ = m->data;
      left_ = static_cast<int64_t>(m->data.size());
    } else if (auto* z = std::get_if<SegmentZero>(&head)) {
      zero_ = true;
      left_ = z->length;
    } else {
      auto& l = std::get<SegmentLayer>(head);
      // On failure the segment stays at the head, so the next read retries.
      auto stream = open_ ? open_(l.layer, l.skip, l.length)
                          : OpenLayerFallbackRange(l.layer.layer, l.layer.digest, l.skip, l.length);
      if (!stream) return Fail(stream.error());
      if (!*stream) return Fail(fmt::format("layer opener returned no stream for {}", l.layer.digest));
      current_ = std::move(*stream);
      left_ = l.length;
    }
    is_open_ = true;
    parts_.pop_front();
    return Ok();
  }

  std::deque<Segment> parts_;
  OpenLayer open_;
  std::shared_ptr<const void> keep_;
  bool is_open_ = false;
  ReadCloserPtr current_;  // set while a layer segment is open
  std::string_view mem_;   // the rest of an open memory run
  bool zero_ = false;      // the open run is zeros
  int64_t left_ = 0;
  Error pending_;
};

}  // namespace

Result<std::vector<Segment>> Plan::Segments(int64_t start, int64_t end) const {
  if (start < 0 || end < start || end >= total) return Fail(fmt::format("invalid tar range {}-{}", start, end));
  SegmentCollector c(start, end);
  const auto config_len = static_cast<int64_t>(config_bytes.size());
  const auto config_header_len = static_cast<int64_t>(config_header.size());
  c.Memory(0, config_header);
  c.Memory(config_header_len, config_bytes);
  c.Zero(config_header_len + config_len, Pad(config_len));
  for (const auto& l : layers) {
    if (l.tar_header_offset > end) break;
    c.Memory(l.tar_header_offset, l.header_bytes);
    c.Layer(l);
    c.Zero(l.tar_data_offset + l.size, Pad(l.size));
  }
  c.Closing(manifest_offset, manifest_header, manifest_bytes, trailing_offset);
  return std::move(c.out);
}

namespace {

Result<ReadCloserPtr> OpenRangeOf(const Plan& plan, int64_t start, int64_t end, OpenLayer open, PlanPtr keep) {
  auto parts = plan.Segments(start, end);
  if (!parts) return Fail(parts.error());
  return ReadCloserPtr(std::make_unique<RangeReader>(std::move(*parts), std::move(open), std::move(keep)));
}

}  // namespace

Result<std::vector<Segment>> Bundle::Segments(int64_t start, int64_t end) const {
  if (start < 0 || end < start || end >= total) return Fail(fmt::format("invalid tar range {}-{}", start, end));
  SegmentCollector c(start, end);
  for (const auto& e : entries) {
    if (e.header_offset > end) break;
    c.Memory(e.header_offset, e.header_bytes);
    if (e.config) {
      c.Memory(e.data_offset, e.config_bytes);
    } else {
      LayerPlan l;
      l.digest = e.digest;
      l.size = e.size;
      l.tar_header_offset = e.header_offset;
      l.tar_data_offset = e.data_offset;
      c.Layer(l);
    }
    c.Zero(e.data_offset + e.size, Pad(e.size));
  }
  c.Closing(manifest_offset, manifest_header, manifest_bytes, trailing_offset);
  return std::move(c.out);
}

Result<ReadCloserPtr> OpenBundleRange(const std::shared_ptr<const Bundle>& bundle, int64_t start, int64_t end,
                                      OpenLayer open) {
  if (!bundle) return Fail(fmt::format("invalid tar range {}-{}", start, end));
  auto parts = bundle->Segments(start, end);
  if (!parts) return Fail(parts.error());
  return ReadCloserPtr(std::make_unique<RangeReader>(std::move(*parts), std::move(open), bundle));
}

Result<ReadCloserPtr> Plan::OpenRange(int64_t start, int64_t end, OpenLayer open) const {
  return OpenRangeOf(*this, start, end, std::move(open), nullptr);
}

Result<ReadCloserPtr> OpenSharedRange(const PlanPtr& plan, int64_t start, int64_t end, OpenLayer open) {
  if (!plan) return Fail(fmt::format("invalid tar range {}-{}", start, end));
  return OpenRangeOf(*plan, start, end, std::move(open), plan);
}

}  // namespace calvane::tarplan
