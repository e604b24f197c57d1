/*
 * Finds an embedded page file by exact name; the result points into the shared list.
 */
#include "clientui/embedded.h"

namespace calvane::clientui {

const std::string_view* FindEmbedded(std::string_view name) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.name == name) return &f.data;
  }
  return nullptr;
}

}  // namespace calvane::clientui
