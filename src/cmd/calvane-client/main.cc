#include <string>
#include <vector>

#include "cmd/calvane-client/cli.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output ("-o - | head") becomes a write error
  // with a message, not a silent death.
  calvane::platform::IgnoreBrokenPipe();
  // Lowering limits cannot fail for lack of rights; there is nothing to report.
  (void)calvane::platform::DisableCoreDumps();
  calvane::platform::ReturnLargeBlocksWhenFreed();
  std::vector<std::string> args = calvane::platform::Arguments(argc, argv);
  return calvane::cli::Main(args, calvane::platform::Stdout(), calvane::platform::Stderr());
}
