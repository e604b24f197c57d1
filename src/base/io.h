// Pull-style streams. A Read returns at least one byte, or an error; the end
// of the stream is the ErrEOF sentinel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace calvane {

// "EOF"
extern const Error kErrEOF;
// "unexpected EOF"
extern const Error kErrUnexpectedEOF;
// "io: read/write on closed pipe"-style use by streams that were closed.
extern const Error kErrClosed;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns n > 0, or an error (ErrEOF at the
  // end). An empty buf returns 0.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or fails; returns buf.size() on success.
  virtual Result<size_t> Write(std::span<const char> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

class ReadCloser : public Reader, public Closer {};

using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// Copies until ErrEOF (not an error) using one buffer of buf_size bytes.
Result<int64_t> Copy(Writer& dst, Reader& src, size_t buf_size = 256 * 1024);
// Copies exactly n bytes; a short source gives ErrUnexpectedEOF (wrapped in
// nothing, so callers can add their own context).
Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n, size_t buf_size = 256 * 1024);
// Fills buf completely; ErrEOF when nothing was read, ErrUnexpectedEOF when
// part of it was.
Result<void> ReadFull(Reader& src, std::span<char> buf);
// Reads everything; fails with "body exceeds %d bytes" beyond limit (< 0: no limit).
Result<std::string> ReadAll(Reader& src, int64_t limit = -1);

// A reader over a string (owned copy).
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<void> Close() override { return Ok(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// A writer appending to a string.
class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override {
    s_.append(buf.data(), buf.size());
    return buf.size();
  }
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

// A writer that drops everything.
class DiscardWriter : public Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override { return buf.size(); }
};

// Reads at most n bytes from r, then ErrEOF.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& r, int64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  int64_t left() const { return left_; }

 private:
  Reader& r_;
  int64_t left_;
};

// Writes text to a writer, ignoring nothing: the error is returned.
Result<void> WriteString(Writer& w, std::string_view s);

}  // namespace calvane
