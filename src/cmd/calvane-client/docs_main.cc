// Writes the manual page or the bash completion made from the help texts:
//   calvane-client-docs man|bash-completion OUTPUT
#include "cmd/calvane-client/commands.h"

int main(int argc, char** argv) {
  return calvane::flags::WriteDocument({argv + 1, argv + argc}, "calvane-client-docs", calvane::cli::ManPage,
                                       calvane::cli::BashCompletion);
}
