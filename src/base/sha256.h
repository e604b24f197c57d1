#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"

namespace calvane {

// Incremental SHA-256 (OpenSSL). Also a Writer, so it can sit at the end of Copy.
class Sha256 : public Writer {
 public:
  Sha256();
  ~Sha256() override;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  Result<size_t> Write(std::span<const char> buf) override {
    Update(std::string_view(buf.data(), buf.size()));
    return buf.size();
  }
  // The digest; the hasher is then reset.
  std::array<uint8_t, 32> Finish();
  // "sha256:" + lower-case hex.
  std::string FinishDigest();
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
// "sha256:<hex>"
std::string Sha256Digest(std::string_view data);

}  // namespace calvane
