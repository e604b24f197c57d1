/*
 * Moves bytes between readers and writers by calling Read in a loop until the helper's own end
 * condition holds. The end of a stream arrives as kErrEOF, which means success to Copy and ReadAll
 * but a failure to CopyN and ReadFull when bytes are still wanted. Other errors pass through
 * unchanged.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/core.h>

namespace calvane {

const Error kErrEOF = Error::Sentinel("EOF");
const Error kErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error kErrClosed = Error::Sentinel("read/write on closed stream");

Result<int64_t> Copy(Writer& dst, Reader& src, size_t buf_size) {
  std::vector<char> buf(buf_size);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (n.error().Is(kErrEOF)) return total;
      return Fail(n.error());
    }
    // Zero bytes is not the end of the stream, so the source is asked again.
    if (*n == 0) continue;
    auto w = dst.Write(std::span<const char>(buf.data(), *n));
    if (!w) return Fail(w.error());
    total += static_cast<int64_t>(*n);
  }
}

Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n, size_t buf_size) {
  // The buffer is no larger than the job: n = 10 with the default size allocates 10 bytes. For n
  // <= 0 it is 1 byte, the loop is skipped and the result is 0.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_size), std::max<int64_t>(n, 1))));
  int64_t total = 0;
  while (total < n) {
    // Never asks for more than is left, so the source is not read past n: n = 10 with a 4-byte
    // buffer asks for at most 4, 4 and 2 when reads are full.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n - total));
    auto r = src.Read(std::span<char>(buf.data(), want));
    if (!r) {
      if (r.error().Is(kErrEOF)) return Fail(kErrUnexpectedEOF);
      return Fail(r.error());
    }
    if (*r == 0) continue;
    auto w = dst.Write(std::span<const char>(buf.data(), *r));
    if (!w) return Fail(w.error());
    total += static_cast<int64_t>(*r);
  }
  return total;
}

Result<void> ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = src.Read(buf.subspan(got));
    if (!r) {
      if (r.error().Is(kErrEOF)) return Fail(got == 0 ? kErrEOF : kErrUnexpectedEOF);
      return Fail(r.error());
    }
    got += *r;
  }
  return Ok();
}

Result<std::string> ReadAll(Reader& src, int64_t limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto r = src.Read(buf);
    if (!r) {
      if (r.error().Is(kErrEOF)) return out;
      return Fail(r.error());
    }
    out.append(buf, *r);
    // Checked after the append, so out may briefly pass the limit by up to one buffer; a body of
    // exactly limit bytes is accepted.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return Fail(fmt::format("body exceeds {} bytes", limit));
    }
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= s_.size()) return Fail(kErrEOF);
  size_t n = std::min(buf.size(), s_.size() - pos_);
  std::memcpy(buf.data(), s_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> LimitReader::Read(std::span<char> buf) {
  // Tested before the empty-buffer case, so a used-up limit gives kErrEOF even for an empty buf.
  if (left_ <= 0) return Fail(kErrEOF);
  if (buf.empty()) return size_t{0};
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  auto r = r_.Read(buf);
  if (r) left_ -= static_cast<int64_t>(*r);
  return r;
}

Result<void> WriteString(Writer& w, std::string_view s) {
  auto r = w.Write(std::span<const char>(s.data(), s.size()));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace calvane
