// Opening a web page in the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace calvane::platform {

// Starts opener (default "xdg-open") with url as its only argument, never
// through a shell, and does not wait for it. Only http and https URLs are
// accepted, so the text can never become an option or a local file.
Result<void> OpenBrowser(std::string_view url, const std::string& opener = "xdg-open");

}  // namespace calvane::platform
