// A Writer that a test reads while the code under test writes to it from
// other threads.
#pragma once

#include <mutex>
#include <span>
#include <string>

#include "base/io.h"

namespace calvane::testing {

class LockedWriter : public Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override {
    std::lock_guard lock(mu_);
    text_.append(buf.data(), buf.size());
    return buf.size();
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Non-overlapping occurrences of needle so far.
  size_t Count(const std::string& needle) const {
    std::string t = str();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) n++;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace calvane::testing
