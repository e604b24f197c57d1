/*
 * Turns the assist command line into one AssistOptions and hands it to the given runner, or to
 * multipull::RunAssist when there is none. The flags are defined first, filled by the parse and
 * read only afterwards. A bad argument or proxy list returns its error before a run is started.
 */
#include <climits>

#include "base/text.h"
#include "cmd/calvane-client/cli.h"
#include "cmd/calvane-client/commands.h"

namespace calvane::cli {

AssistFlagValues DefineAssistFlags(flags::FlagSet& fs) {
  AssistFlagValues v;
  v.streams = fs.Int("c", 0, "fixed streams (default 4 on the system or direct route, 1 per explicit proxy)");
  v.node_id = fs.String("node-id", "", "optional node name displayed on target");
  return v;
}

Result<void> RunAssistCommand(const Ctx& ctx, const std::vector<std::string>& args, Writer& err,
                              const Environment& env, const AssistRunner& runner) {
  // Help and the usage hint are printed by the dispatcher.
  auto set = NewCommandFlagSet();
  flags::FlagSet& fs = *set;
  auto [streams, node_id] = DefineAssistFlags(fs);
  auto proxy = ParseWithProxyFlags(fs, args, env);
  if (!proxy) return Fail(proxy.error());
  if (fs.Args().size() != 1) return Fail("usage: calvane-client assist <http://target:port/session/id> [flags]");
  if (fs.IsSet("c") && *streams <= 0) return Fail("-c must be positive for assist");
  auto lanes = LoadLanes(proxy->proxies, proxy->proxy_file);
  if (!lanes) return Fail(lanes.error());

  multipull::AssistOptions o;
  // The flag's default is 0 as well, so only IsSet tells an omitted -c, passed on as 0, from a
  // typed 0, which was refused above. Values beyond int are cut: 3000000000 becomes 2147483647.
  o.per_proxy_concurrency = fs.IsSet("c") ? static_cast<int>(std::min<int64_t>(*streams, INT_MAX)) : 0;
  o.session_url = TrimSpaceCopy(fs.Args()[0]);
  o.node_id = TrimSpaceCopy(*node_id);
  o.lanes = std::move(*lanes);
  o.stderr_writer = &err;
  return runner ? runner(ctx, std::move(o)) : multipull::RunAssist(ctx, std::move(o));
}

}  // namespace calvane::cli
