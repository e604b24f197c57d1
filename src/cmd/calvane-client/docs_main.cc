// Writes the manual page or the bash completion made from the help texts:
//   calvane-client-docs man|bash-completion OUTPUT
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/calvane-client/commands.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: calvane-client-docs man|bash-completion OUTPUT\n");
    return 2;
  }
  std::string_view what = argv[1];
  std::string text;
  if (what == "man") {
    text = calvane::cli::ManPage();
  } else if (what == "bash-completion") {
    text = calvane::cli::BashCompletion();
  } else {
    std::fprintf(stderr, "unknown document %s\n", argv[1]);
    return 2;
  }
  auto r = calvane::platform::WriteFile(argv[2], text);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
