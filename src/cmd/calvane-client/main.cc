#include <string>
#include <vector>

#include "cmd/calvane-client/cli.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return calvane::cli::Main(args, calvane::platform::Stdout(), calvane::platform::Stderr());
}
