/*
 * Checks the copy, full-read and limit helpers on in-memory sources, with attention to short reads
 * and to which end-of-file error comes back.
 */
#include "base/io.h"

#include <gtest/gtest.h>

namespace calvane {
namespace {

// Hands out at most `step` bytes per Read, to exercise short reads.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return Fail(kErrEOF);
    size_t n = std::min({buf.size(), step_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(IO, CopyAndCopyN) {
  TrickleReader r("hello world", 3);
  StringWriter w;
  // The 4 does not cap the copy: all 11 bytes arrive, in reads of at most 3.
  auto n = Copy(w, r, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 11);
  EXPECT_EQ(w.str(), "hello world");

  TrickleReader short_src("abc", 2);
  StringWriter w2;
  // Five bytes are asked of a source of three; the copy fails, but the three already read stay
  // written.
  auto r2 = CopyN(w2, short_src, 5);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(kErrUnexpectedEOF));
  EXPECT_EQ(w2.str(), "abc");
}

TEST(IO, ReadFullAndLimits) {
  StringReader r("abcd");
  char buf[3];
  ASSERT_TRUE(ReadFull(r, buf));
  EXPECT_EQ(std::string(buf, 3), "abc");
  // One byte is left for a buffer of three, which is an unexpected end; the next call finds none
  // and gets the plain EOF.
  auto again = ReadFull(r, buf);
  EXPECT_TRUE(again.error().Is(kErrUnexpectedEOF));
  auto eof = ReadFull(r, buf);
  EXPECT_TRUE(eof.error().Is(kErrEOF));

  StringReader big(std::string(100, 'x'));
  EXPECT_EQ(ReadAll(big, 99).error().message(), "body exceeds 99 bytes");
  StringReader src("0123456789");
  LimitReader lr(src, 4);
  EXPECT_EQ(*ReadAll(lr), "0123");
}

}  // namespace
}  // namespace calvane
