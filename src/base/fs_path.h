// Paths of std::filesystem from the program's UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace calvane {

// std::filesystem reads a plain std::string in the system's narrow
// character set, which on Windows is not UTF-8 (its path::string() writes
// UTF-8 back, so a name like "下载" would come back garbled); char8_t text
// is read as UTF-8 everywhere.
inline std::filesystem::path Utf8Path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace calvane
