// Writes the gateway's manual page or bash completion made from its help
// texts: calvane-gateway-docs man|bash-completion OUTPUT
#include "cmd/calvane-gateway/cli.h"

int main(int argc, char** argv) {
  return calvane::flags::WriteDocument({argv + 1, argv + argc}, "calvane-gateway-docs",
                                       calvane::gateway::GatewayManPage, calvane::gateway::GatewayBashCompletion);
}
