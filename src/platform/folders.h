// The user's folders.
#pragma once

#include <string>

#include "base/error.h"

namespace calvane::platform {

// $HOME.
Result<std::string> UserHomeDir();
// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
Result<std::string> UserConfigDir();
// $XDG_CACHE_HOME when set and absolute, else $HOME/.cache.
Result<std::string> UserCacheDir();
// XDG_DOWNLOAD_DIR from the config folder's "user-dirs.dirs", else $HOME/Downloads.
Result<std::string> DownloadsDir();

}  // namespace calvane::platform
