// The history file of the browser interface's queue (ui.json in the
// configuration folder): the download folder, the platform last chosen and
// the tasks, in one JSON object whose exact form other versions read too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "clientui/queue.h"

namespace calvane::clientui {

// A larger history file is not read.
inline constexpr int64_t kHistoryMaxBytes = 64 * 1024 * 1024;

// The history file's exact form.
std::string HistoryJson(const History& h);

// The history in text; nullopt when the file is broken. tasks_present
// tells whether it listed tasks at all.
std::optional<History> DecodeHistory(const std::string& text, bool& tasks_present);

// Writes the history to path whole (a temporary file, synced, then renamed
// over it), creating the folder as needed.
Error SaveHistory(const std::string& path, const History& h);

}  // namespace calvane::clientui
