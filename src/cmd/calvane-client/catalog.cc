// The search and tags commands: options, one lane after another, and the
// aligned tables on standard output.
#include <fmt/format.h>

#include <climits>

#include "base/text.h"
#include "base/utf8.h"
#include "cmd/calvane-client/cli.h"
#include "cmd/calvane-client/commands.h"
#include "oci/reference.h"

namespace calvane::cli {

namespace {

constexpr size_t kUpdatedDateBytes = 10;  // "2024-05-01" of an RFC 3339 time

// Cells separated by tabs, each column padded with blanks to its widest
// cell plus kPadding; the cell after a line's last tab is not padded. Widths
// count code points, as terminals show them. Every table here has the same
// cells on every line, so one width per column over the whole table is
// the layout a general elastic-tab writer would produce.
class ColumnAligner {
 public:
  static constexpr size_t kPadding = 2;

  explicit ColumnAligner(Writer& out) : out_(out) {}

  // Only stores the cells and widens the columns; the padding has to wait for Flush, since a later
  // line can still be wider. The last cell is left out of the widths, so a long description
  // stretches nothing.
  void Line(std::string_view text) {
    std::vector<std::string> cells = Split(text, "\t");
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (widths_.size() <= i) widths_.push_back(0);
      widths_[i] = std::max(widths_[i], Width(cells[i]));
    }
    lines_.push_back(std::move(cells));
  }

  Result<void> Flush() {
    std::string text;
    for (const auto& cells : lines_) {
      for (size_t i = 0; i < cells.size(); ++i) {
        text += cells[i];
        // The stored width is the largest of its column, so the subtraction cannot wrap and at
        // least kPadding blanks follow. With NAME and redis in one column the width is 5: NAME
        // gets 3 blanks and redis gets 2.
        if (i + 1 < cells.size()) text.append(widths_[i] + kPadding - Width(cells[i]), ' ');
      }
      text += '\n';
    }
    lines_.clear();
    return WriteString(out_, text);
  }

 private:
  static size_t Width(std::string_view s) {
    size_t n = 0;
    while (!s.empty()) {
      auto [rune, size] = DecodeRune(s);
      (void)rune;
      s.remove_prefix(size);
      ++n;
    }
    return n;
  }

  // Held by reference, so the writer must outlive the aligner.
  Writer& out_;
  std::vector<std::vector<std::string>> lines_;
  std::vector<size_t> widths_;
};

// Cuts by bytes and returns a shorter or empty text whole. An RFC 3339 time is plain ASCII, so
// cutting one after ten bytes splits no character.
std::string First(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A platform missing from the row gives "-", the same text as a listed platform of size 0. If a
// platform is listed twice, the first one counts.
std::string SizeOf(const oci::TagInfo& row, std::string_view platform) {
  for (const auto& p : row.platforms) {
    if (p.platform == platform) return SizeText(p.size);
  }
  return SizeText(0);
}

}  // namespace

std::string Column(std::string_view cell) {
  // Cells come from the network: no control may reach the terminal.
  std::string out = EscapeControl(Join(UnicodeFields(cell), " "));
  return out.empty() ? "-" : out;
}

// One decimal is kept: 1572864 bytes give "1.5MiB". A single byte gives "0.0MiB", not the dash,
// which is left for zero and negative sizes.
std::string SizeText(int64_t bytes) {
  if (bytes <= 0) return "-";
  return fmt::format("{:.1f}MiB", static_cast<double>(bytes) / 1048576.0);
}

Result<void> PrintCatalog(const Ctx& ctx, const oci::Catalog& catalog, std::string_view command, std::string_view arg,
                          std::string_view filter, Writer& out) {
  ColumnAligner table(out);
  if (command == "search") {
    auto rows = catalog.Search(ctx, arg);
    if (!rows) return Fail(rows.error());
    table.Line("NAME\tSTARS\tPULLS\tUPDATED\tDESCRIPTION");
    for (const auto& r : *rows) {
      table.Line(fmt::format("{}\t{}\t{}\t{}\t{}", Column(r.name), Column(r.stars), Column(r.pulls),
                             Column(First(r.updated, kUpdatedDateBytes)), Column(r.description)));
    }
    return table.Flush();
  }
  auto rows = catalog.Tags(ctx, arg, filter);
  if (!rows) return Fail(rows.error());
  if (oci::HasTag(arg)) {
    table.Line("PLATFORM\tSIZE\tDIGEST");
    for (const auto& r : *rows) {
      for (const auto& p : r.platforms) table.Line(fmt::format("{}\t{}\t{}", p.platform, SizeText(p.size), EscapeControl(p.digest)));
    }
    return table.Flush();
  }
  table.Line("TAG\tUPDATED\tlinux/amd64\tlinux/arm64");
  for (const auto& r : *rows) {
    table.Line(fmt::format("{}\t{}\t{}\t{}", Column(r.name), Column(First(r.updated, kUpdatedDateBytes)),
                           SizeOf(r, "linux/amd64"), SizeOf(r, "linux/arm64")));
  }
  return table.Flush();
}

CatalogFlagValues DefineCatalogFlags(flags::FlagSet& fs, std::string_view command) {
  CatalogFlagValues v;
  const bool search = command == "search";
  v.rows = fs.Int("n", search ? oci::kSearchRowsDefault : oci::kTagRowsDefault, "maximum rows");
  // "search" has no -filter, so its pointer stays null and must be tested before it is read, as
  // RunCatalog does.
  v.filter = search ? nullptr : fs.String("filter", "", "only show tags containing this text");
  return v;
}

Result<void> RunCatalog(const Ctx& ctx, const std::string& command, const std::vector<std::string>& args,
                        Writer& out, Writer& err, const Environment& env) {
  // Help and the usage hint are printed by the dispatcher.
  auto set = NewCommandFlagSet();
  flags::FlagSet& fs = *set;
  auto [n, filter] = DefineCatalogFlags(fs, command);
  auto proxy = ParseWithProxyFlags(fs, args, env);
  if (!proxy) return Fail(proxy.error());

  const auto& rest = fs.Args();
  if (rest.size() != 1 || TrimSpace(rest[0]).empty() || *n <= 0 || *n > INT32_MAX) {
    return Fail(command + " requires one argument and a positive -n");
  }
  auto lanes = LoadLanes(proxy->proxies, proxy->proxy_file);
  if (!lanes) return Fail(lanes.error());

  Result<void> result;
  std::optional<oci::Credentials> saved;
  bool saved_checked = false;
  for (const auto& lane : *lanes) {
    auto client = multipull::NewPullLaneClient(lane, false);
    if (!client) return Fail(client.error());
    oci::Catalog catalog;
    catalog.client = *client;
    catalog.mirrors = env.Get("CALVANE_MIRRORS");
    catalog.user = env.Get("CALVANE_REGISTRY_USER");
    catalog.password = env.Get("CALVANE_REGISTRY_PASSWORD");
    if (command == "tags" && catalog.user.empty() && catalog.password.empty()) {
      if (!saved_checked) saved = SavedRegistryLogin(TrimSpace(rest[0]), env, err);
      saved_checked = true;
      if (saved) {
        catalog.user = saved->username;
        catalog.password = saved->password;
      }
    }
    catalog.limit = static_cast<int>(*n);
    catalog.catalog_api = env.Get(std::string(oci::kCatalogAPIEnv));
    catalog.hub_api = env.Get(std::string(oci::kHubAPIEnv));
    result = PrintCatalog(ctx, catalog, command, rest[0], filter ? *filter : std::string_view(), out);
    (*client)->CloseIdleConnections();
    if (result || ctx->Done()) break;
  }
  return result;
}

}  // namespace calvane::cli
