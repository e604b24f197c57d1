// The page files, embedded into the program at build time.
#pragma once

#include <string_view>
#include <vector>

namespace calvane::clientui {

struct EmbeddedFile {
  std::string_view name;  // "index.html", "static/app.js", ...
  std::string_view data;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();
// The file's bytes, or nullptr when there is none.
const std::string_view* FindEmbedded(std::string_view name);

}  // namespace calvane::clientui
