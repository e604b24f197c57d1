// A small file system of its own for tests that need a full disk: a tmpfs
// mounted over a temporary folder (root only), unmounted when destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace calvane::testing {

class SmallFs {
 public:
  explicit SmallFs(int64_t bytes);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  // Empty when mounted; otherwise why not (for GTEST_SKIP).
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes a file of zeros until the file system is full; returns its size.
  int64_t Fill(const std::string& name = "filler");

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace calvane::testing
