// The gateway's command line: the serve options, adduser, genkey, help and
// version, and the manual page and bash completion made from the same texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "flags/flags.h"

namespace calvane::gateway {

inline constexpr std::string_view kGatewayProgram = "calvane-gateway";
// CALVANE_VERSION comes from the project() line of the build.
inline constexpr std::string_view kGatewayVersion = "v" CALVANE_VERSION;

// The serve options as defined on an option set (values filled by parsing).
struct ServeFlags {
  std::string *listen, *users_file, *key_file, *tls_cert, *tls_key, *cache_dir, *cache_size, *mirrors, *registries,
      *token_lifetime;
  int64_t* login_threads;
  bool* insecure;
};
ServeFlags DefineServeFlags(flags::FlagSet& fs);

// Runs the server with its parsed options; the exit code.
using ServeFunc = std::function<int(const ServeFlags& f, Writer& err)>;

// The whole command line. Help and the version go to out, everything else
// to err; adduser reads the password from in_fd. Returns the exit code.
int RunGateway(const std::vector<std::string>& args, Writer& out, Writer& err, int in_fd, const ServeFunc& serve);

// "error: MESSAGE" on err; returns 1.
int Fatal(Writer& err, std::string_view msg);

// The program's help (also the serve command's), and a command's ("" when
// there is no such command).
std::string GatewayHelp();
std::string GatewayCommandHelp(std::string_view command);
std::string GatewayManPage();
std::string GatewayBashCompletion();

}  // namespace calvane::gateway
