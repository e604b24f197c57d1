// The command table and what is made from it: the usage heading, help,
// the manual page and the bash completion.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/calvane-client/commands.h"
#include "fake_env.h"
#include "multipull/engine/progress.h"
#include "support/completion.h"
#include "support/process.h"

namespace calvane::cli {
namespace {

TEST(CommandTableTest, HeadingShowsOnlyBuiltCommandsAndIsThePartsOnceAllAre) {
  std::vector<Command> all = Commands();
  // Setting built by hand keeps the expected text independent of which commands the table marks as
  // built.
  for (auto& c : all) c.built = true;
  EXPECT_EQ(UsageHeading(all),
            "Usage: calvane-client [ui] (open the local browser interface)\n"
            "       calvane-client -V | --version (print the client version and exit)\n"
            "       calvane-client pull IMAGE [options] | -image IMAGE [options]\n"
            "       calvane-client search KEYWORD [-n 20] | tags IMAGE [-filter TEXT] [-n 30] | assist URL\n");
  std::vector<Command> some = all;
  // With ui gone, "Usage: " moves to the version line, since it belongs to whichever line comes
  // first. With search and assist gone, tags opens its line and so carries the program name
  // itself, which it lacks as a middle part of the full heading.
  for (auto& c : some) c.built = c.name == "pull" || c.name == "tags";
  EXPECT_EQ(UsageHeading(some),
            "Usage: calvane-client -V | --version (print the client version and exit)\n"
            "       calvane-client pull IMAGE [options] | -image IMAGE [options]\n"
            "       calvane-client tags IMAGE [-filter TEXT] [-n 30]\n");
  // Every word the program dispatches is in the table, built or not.
  for (const char* word : {"ui", "pull", "search", "tags", "assist", "help"}) {
    // "help" is looked up like the others, although the usage heading does not list it.
    EXPECT_NE(FindCommand(word), nullptr) << word;
  }
  for (const auto& c : Commands()) {
    // An entry needs a function to run, and a purpose written without a closing period.
    EXPECT_TRUE(c.run) << c.name;
    EXPECT_FALSE(c.purpose.empty()) << c.name;
    EXPECT_NE(c.purpose.back(), '.') << c.name;
  }
}

// The lacks lists matter as much as the has lists: they catch text of the whole program, or of
// another command, leaking into one command's help. For pull they also require that a short name
// shares the entry of its long form, as in "-o, -output string", instead of having an entry of its
// own.
TEST(CommandTableTest, EachCommandsHelpIsAboutThatCommand) {
  const std::string pull_only = "a pull saves its progress first";
  const std::string program_block = "calvane-client search KEYWORD [-n 20] | tags";
  struct Case {
    const char* command;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"pull",
       {"\n\nUsage: calvane-client pull IMAGE [options] | -image IMAGE [options]\n  -c int\n",
        "  -o, -output string\n    \toutput tar path or directory\n",
        "  -p, -platform string\n    \timage platform (default \"linux/amd64\")\n",
        "  -P, -registry-password string\n", "  -u, -registry-user string\n", pull_only},
       {program_block, "alias for", "  -o string", "  -P string"}},
      {"ui", {"\n\nThe interface is a web page", "127.0.0.1", "\n\nUsage: calvane-client [ui]\n"}, {program_block}},
      {"search", {"Usage of calvane-client search:\n", "  130  interrupted (Ctrl-C or a termination signal)\n"},
       {pull_only}},
      {"tags", {"  -filter string\n", "  130  interrupted (Ctrl-C or a termination signal)\n"}, {pull_only}},
      {"assist", {"  -node-id string\n"}, {pull_only}},
  };
  FakeEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // FindCommand returns a pointer that is null for an unknown word, so each name in the table
    // above must be a real command.
    std::string help = CommandHelp(*FindCommand(c.command), env.Get());
    for (const auto& part : c.has) EXPECT_NE(help.find(part), std::string::npos) << part << " not in:\n" << help;
    for (const auto& part : c.lacks) EXPECT_EQ(help.find(part), std::string::npos) << part << " in:\n" << help;
  }
  // The program's own help keeps the pull's note, as pulls are its default.
  EXPECT_NE(ProgramHelp().find(pull_only), std::string::npos);
}

// Every field the pull's progress line can show has its entry in help pull
// and on the manual page; the table follows a real line, so a new field
// without an entry shows up here.
TEST(CommandTableTest, HelpExplainsEveryFieldOfTheProgressLine) {
  // The values are picked to give the entries below. 1288490188 of 3650722201 bytes is 1.2GiB of
  // 3.4GiB, or 35.3%; 13107200 bytes per second is 12.5MiB/s; 178 seconds is 2m58s; and 21181235
  // bytes per second is the 20.2M/s of the first source.
  multipull::Progress p;
  p.bytes = 1288490188;
  p.total = 3650722201;
  p.speed = 13107200;
  p.eta = 178;
  // The true in the second source makes the line show it as "origin:standby", without a stream
  // count or a speed.
  p.sources = {{"127.0.0.1:5041", 4, 21181235, false}, {"origin", 0, 0, true}};
  p.errors = 12;
  p.last_error = "origin: connection reset";
  const std::string line = multipull::ProgressLine(p, 2, 4, 4);
  // Each pair holds a pattern for the real line and the heading its explanation has in the help.
  // The headings reuse the sample's numbers, so changing a value above means changing the help
  // text too.
  const std::pair<std::string, std::string> fields[] = {
      {R"(^\S+/\S+ \(\d+\.\d%\) \| )", "1.2GiB/3.4GiB (35.3%)"},
      {R"( \| \S+/s \| )", "12.5MiB/s"},
      {R"( \| ETA \S+ \| )", "ETA 2m58s"},
      {R"( \| L:\d+/\d+ )", "L:4/4"},
      {R"( N:\d+ \| )", "N:2"},
      {R"( \| 127\.0\.0\.1:5041:4@20\.2M/s )", "127.0.0.1:5041:4@20.2M/s"},
      {R"( origin:standby \| )", "NAME:standby"},
      {R"( \| err:12 \| )", "err:12"},
      {R"( \| last error: origin: connection reset$)", "last error: ..."},
  };
  FakeEnv env;
  const std::string help = CommandHelp(*FindCommand("pull"), env.Get());
  const std::string man = ManPage();
  ASSERT_NE(help.find("\nProgress line ("), std::string::npos) << help;
  for (const auto& [shape, entry] : fields) {
    SCOPED_TRACE(entry);
    // Every pattern is searched separately over the whole line, so two neighbours may both match
    // the same " | " between them.
    EXPECT_TRUE(std::regex_search(line, std::regex(shape))) << line;
    // The heading must stand on a line of its own, with its explanation indented further below it.
    EXPECT_NE(help.find("\n  " + entry + "\n      "), std::string::npos);
    // Entries holding a dot or a hyphen are checked in the help only. That leaves five of the nine
    // for the manual page: ETA, L, N, standby and err.
    if (entry.find_first_of("-.") == std::string::npos) {
      EXPECT_NE(man.find(".B " + entry + "\n"), std::string::npos);
    }
  }
  // The sources' priorities come from the line printed before the download.
  EXPECT_NE(help.find("(P1)"), std::string::npos);
  EXPECT_NE(man.find("(P1)"), std::string::npos);
}

// One letter missing ("pul"), one doubled ("pulll") or two neighbours swapped ("plul", "hepl")
// counts as a near miss. "push" differs from "pull" in two letters and stays an image. So does
// anything with a tag, a path, a digest sign, a leading dash or a capital, and so does the single
// letter "u", although it is one letter short of "ui".
TEST(CommandTableTest, NearMissesOfCommandWordsAreNotImages) {
  struct Case {
    const char* word;
    const char* command;  // "" = an image (or an option) for the pull
  } cases[] = {
      {"pul", "pull"},     {"pulll", "pull"},   {"plul", "pull"},     {"hlep", "help"},  {"hepl", "help"},
      {"pull", ""},        {"help", ""},        {"nginx", ""},        {"ubuntu", ""},    {"alpine", ""},
      {"push", ""},        {"pul:1", ""},       {"library/pul", ""},  {"pul@sha256", ""}, {"-pul", ""},
      {"Pul", ""},         {"u", ""},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MistypedCommand(c.word), c.command) << c.word;
}

TEST(CommandTableTest, ManualPageCarriesEveryBuiltCommandAndOption) {
  std::string man = ManPage();
  // The hyphen is written as \- in the roff source, so searches in the raw page need the escaped
  // form, as the option names below do.
  EXPECT_TRUE(man.starts_with(".TH CALVANE\\-CLIENT 1 ")) << man.substr(0, 80);
  for (const char* part : {".SH SYNOPSIS\n", ".SH COMMANDS\n", ".SS pull\n", ".SH ENVIRONMENT\n", ".SH EXIT STATUS\n",
                           "\\fB\\-chunk\\-size\\fR \\fIstring\\fR\n", "\\fB\\-insecure\\fR\n", ".B CALVANE_MIRRORS\n",
                           "\\fB\\-o\\fR, \\fB\\-output\\fR \\fIstring\\fR\n", "The interface is a web page",
                           ".B 130\n"}) {
    EXPECT_NE(man.find(part), std::string::npos) << part;
  }
  // Values of the building machine never reach the page.
  FakeEnv env;
  env.vars["CALVANE_MIRRORS"] = "mirror.example";
  // The help does show the value from its environment. This check gives the next one its meaning:
  // the same variable must be missing from the page.
  EXPECT_NE(CommandHelp(*FindCommand("pull"), env.Get()).find("mirror.example"), std::string::npos);
  EXPECT_EQ(man.find("mirror.example"), std::string::npos);
  // man itself reads it without a complaint.
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "calvane-client.1", man);
  // -l makes man read a local file instead of searching its path. The width of 100 leaves room for
  // the synopsis line on one row, and the empty MAN_KEEP_FORMATTING keeps bold and underline codes
  // out of the captured text, where they would break the search below.
  auto r = testing::Run({"man", "--warnings", "-l", (dir.path() / "calvane-client.1").string()},
                        {{"MANWIDTH", "100"}, {"MAN_KEEP_FORMATTING", ""}});
  EXPECT_EQ(r.code, 0) << r.output;
  // The rendered page is part of this output too, so the page's own text must not use the word
  // "warning" either.
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("calvane-client pull IMAGE [options]"), std::string::npos) << r.output;
}

// bash itself completes a few command lines with the generated script.
TEST(CommandTableTest, BashCompletionCompletesWordsOptionsAndValues) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "completion.bash", BashCompletion());
  // This is the only tar file in the folder. It lets the cases tell options that complete file
  // names, such as -o, from those that do not, such as -c.
  testing::WriteFile(dir.path() / "image.tar", "");
  struct Case {
    // An empty last word stands for a cursor after a space, where everything that fits the
    // position is offered.
    std::vector<std::string> words;  // the command line, the last word being completed
    std::vector<std::string> want;   // all of these are offered
    std::vector<std::string> not_want;
  } cases[] = {
      {{"calvane-client", "pu"}, {"pull"}, {"help"}},
      {{"calvane-client", ""}, {"ui", "pull", "search", "tags", "assist", "help"}, {}},
      {{"calvane-client", "tags", "nginx", "-fi"}, {"-filter"}, {"-chunk-size"}},
      {{"calvane-client", "assist", "-n"}, {"-node-id"}, {"-chunk-size"}},
      {{"calvane-client", "-"}, {"-V", "--version", "-chunk-size", "-q"}, {}},
      {{"calvane-client", "pull", "alpine", "-chu"}, {"-chunk-size"}, {"-q"}},
      {{"calvane-client", "alpine", "-p", "linux/a"}, {"linux/amd64", "linux/arm64"}, {}},
      {{"calvane-client", "pull", "alpine", "-o", "ima"}, {"image.tar"}, {}},
      {{"calvane-client", "pull", "alpine", "-c", ""}, {}, {"-q", "image.tar"}},
      {{"calvane-client", "help", ""}, {"pull", "help"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.words, " "));
    // The script is loaded by name from the folder, and the function name must match the one the
    // generated script defines.
    auto offered = testing::BashComplete(dir.path(), "completion.bash", "_calvane_client", c.words);
    auto has = [&](const std::string& w) { return std::find(offered.begin(), offered.end(), w) != offered.end(); };
    for (const auto& w : c.want) EXPECT_TRUE(has(w)) << w << " not in " << Join(offered, " ");
    for (const auto& w : c.not_want) EXPECT_FALSE(has(w)) << w << " in " << Join(offered, " ");
  }
}

}  // namespace
}  // namespace calvane::cli
