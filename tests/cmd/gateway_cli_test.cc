// The gateway's command line: help and the version for every command, no
// option-like word taken as a file name, the defaults in the option list,
// the password asked twice on a terminal, the manual page and completion.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "cmd/calvane-gateway/cli.h"
#include "gateway/users.h"
#include "support/eventually.h"
#include "support/locked_writer.h"
#include "support/completion.h"
#include "support/process.h"

namespace calvane::gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What one in-process run left behind. served counts calls of the serve callback, so 0 shows that
// the command ended before a server would have started.
struct Outcome {
  int code = -1;
  std::string out, err;
  int served = 0;
  std::string users_file;  // as the server was given it
};

Outcome Gateway(const std::vector<std::string>& args, int in_fd = -1) {
  Outcome o;
  StringWriter out, err;
  o.code = RunGateway(args, out, err, in_fd, [&](const ServeFlags& f, Writer&) {
    ++o.served;
    // Copies the string out, so that the test can still read it once RunGateway has returned and
    // its flags are gone.
    o.users_file = *f.users_file;
    return 0;
  });
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Compares the whole output with the text the help functions build, so the table shows that each
// spelling leads to the same page, not what the page says. The three searches at the end pin a few
// phrases of the pages themselves.
TEST(GatewayCliTest, EveryCommandAnswersHelpAndVersion) {
  // Written out by hand, so a new release has to change it here, as it does in package_test.cc.
  const std::string version = "calvane-gateway v2.1.0\n";
  const std::string program = GatewayHelp(), genkey = GatewayCommandHelp("genkey"),
                    adduser = GatewayCommandHelp("adduser");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, program},          {{"--help"}, program},          {{"-help"}, program},
      {{"help"}, program},        {{"help", "help"}, program},    {{"-listen", ":1", "-h"}, program},
      {{"-V"}, version},          {{"--version"}, version},       {{"help", "genkey"}, genkey},
      {{"genkey", "-h"}, genkey}, {{"genkey", "--help"}, genkey}, {{"genkey", "-help"}, genkey},
      {{"genkey", "help"}, genkey}, {{"genkey", "key.hex", "-h"}, genkey}, {{"genkey", "-V"}, version},
      {{"help", "adduser"}, adduser}, {{"adduser", "-h"}, adduser}, {{"adduser", "--help"}, adduser},
      {{"adduser", "help"}, adduser}, {{"adduser", "users", "alice", "--help"}, adduser},
      {{"adduser", "--version"}, version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto o = Gateway(c.args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, c.out);
    // Help that was asked for belongs on standard output, with nothing on the error stream.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.served, 0);
  }
  EXPECT_NE(genkey.find("Usage: calvane-gateway genkey FILE\n"), std::string::npos) << genkey;
  EXPECT_NE(adduser.find("Usage: calvane-gateway adduser FILE NAME\n"), std::string::npos) << adduser;
  EXPECT_NE(adduser.find("asked twice"), std::string::npos) << adduser;
}

// Mistakes come in two shapes. A wrong option or an unknown word gets its error and a second line
// that points to -h; a wrong number of operands gets the usage itself as the error, with no
// pointer. Both exit with 1 and leave standard output empty.
TEST(GatewayCliTest, MistakesEndInOneErrorLineAndAPointerToTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"genkey", "-x"}, "error: flag provided but not defined: -x\nRun \"calvane-gateway genkey -h\" for the usage.\n"},
      {{"adduser", "users", "-force", "alice"},
       "error: flag provided but not defined: -force\nRun \"calvane-gateway adduser -h\" for the usage.\n"},
      {{"genkey"}, "error: usage: calvane-gateway genkey FILE\n"},
      {{"genkey", "a", "b"}, "error: usage: calvane-gateway genkey FILE\n"},
      {{"adduser", "users"}, "error: usage: calvane-gateway adduser FILE NAME\n"},
      {{"help", "serve"}, "error: unknown command \"serve\"\nRun \"calvane-gateway -h\" for the usage.\n"},
      {{"help", "genkey", "x"}, "error: help takes one command name\nRun \"calvane-gateway -h\" for the usage.\n"},
      {{"-bogus"}, "error: flag provided but not defined: -bogus\nRun \"calvane-gateway -h\" for the usage.\n"},
      {{"-listen"}, "error: flag needs an argument: -listen\nRun \"calvane-gateway -h\" for the usage.\n"},
      {{"genky", "k"}, "error: unexpected argument \"genky\"\nRun \"calvane-gateway -h\" for the usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto o = Gateway(c.args);
    EXPECT_EQ(o.code, 1);
    // Compared as a whole, so an extra line or a second error would fail too.
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.served, 0);
  }
  // Options reach the server; "--" makes a dash word an operand.
  auto served = Gateway({"--users", "u.txt", "-listen=127.0.0.1:0"});
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_EQ(served.served, 1);
  // The users file is the one value checked here; for -listen the run shows just that the form
  // with "=" is accepted.
  EXPECT_EQ(served.users_file, "u.txt");
}

// Looks for fragments, so new options can be added without touching the test. The fragments with
// line breaks, spaces and tabs also pin the layout: name and type on one line, the description
// indented on the next, a boolean such as -insecure without a type.
TEST(GatewayCliTest, OptionListShowsEveryDefault) {
  const std::string help = GatewayHelp();
  for (const char* part : {"Usage: calvane-gateway -users FILE [options]   (serve)\n",
                           "       calvane-gateway adduser FILE NAME\n", "       calvane-gateway genkey FILE\n",
                           "  -cache-size string\n    \tlargest size of the blob cache (default \"10GiB\")\n",
                           "  -listen string\n    \taddress to listen on (host:port) (default \":8080\")\n",
                           "  -insecure\n", "\nCommands:\n  adduser  ", "\nEnvironment:\n  SSL_CERT_FILE\n",
                           "\nExit codes:\n  0    "}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << " not in:\n" << help;
  }
}

// The real program in a folder of its own: nothing it is asked for help or
// its version leaves a file behind.
TEST(GatewayCliTest, HelpAndVersionWordsWriteNoFile) {
  // One folder serves all twelve runs and has to stay empty throughout, so a file left by one run
  // also fails the runs after it.
  testing::TempDir dir;
  for (const char* command : {"genkey", "adduser"}) {
    for (const char* word : {"-h", "--help", "-help", "help", "-V", "--version"}) {
      SCOPED_TRACE(std::string(command) + " " + word);
      // The words after the script become $0, $1 and so on: the folder, the program, the command
      // and the word. Passed this way they need no quoting inside the script. The cd makes a
      // relative file name land in the watched folder, and /dev/null keeps a command that reads
      // input from waiting for it.
      auto r = testing::Run({"sh", "-c", "cd \"$0\" && exec \"$1\" \"$2\" \"$3\" </dev/null", dir.str(),
                             CALVANE_GATEWAY_PATH, command, word});
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_TRUE(fs::is_empty(dir.path())) << "a file was written for " << word;
    }
  }
  // After "--" the word is the key file's name, as asked.
  auto r = testing::Run({"sh", "-c", "cd \"$0\" && exec \"$1\" genkey -- -h", dir.str(), CALVANE_GATEWAY_PATH});
  EXPECT_EQ(r.code, 0) << r.output;
  // The counterpart of the empty folder above: genkey does write into the current folder when the
  // word is an operand. It has to come after the loop, since this file would break the emptiness
  // check.
  EXPECT_TRUE(fs::exists(dir.path() / "-h"));
}

// adduser on a terminal: the password is read unseen, twice, and saved only
// when both agree. The test types each line once its prompt is out and the
// program reads with echo off, since turning echo off drops what was typed
// ahead.
class AddUserOnATerminal : public ::testing::Test {
 protected:
  // The null arguments ask for no device name and leave terminal settings and window size at their
  // defaults. A fatal failure in SetUp makes the test framework skip the test body.
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  // Asks through slave_, the same terminal the program reads from. A failed tcgetattr counts as
  // echo still on, so the caller goes on waiting rather than typing too early.
  bool EchoOff() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) == 0;
  }
  // Runs adduser and types the two lines; returns its exit code.
  int Run(const std::string& file, const std::string& first, const std::string& second) {
    // Written by the other thread and read here after the join, which is what makes the plain int
    // enough.
    int code = -1;
    std::jthread run([&] {
      code = RunGateway({"adduser", file, "alice"}, out_, err_, slave_, [](const ServeFlags&, Writer&) { return 0; });
    });
    // Both pairs deduce to the same type, a const char* and a std::string, as a braced list in a
    // range for requires.
    for (const auto& [prompt, line] : {std::pair{"password: ", first}, std::pair{"password again: ", second}}) {
      // Both conditions are needed, because the prompt may be out before echo is off. "password: "
      // does not occur inside "password again: ", so each round waits for its own prompt. An
      // ASSERT cannot be used in a function that returns int; after a timeout the line is typed
      // anyway.
      EXPECT_TRUE(testing::Eventually([&] { return err_.Count(prompt) >= 1 && EchoOff(); }, 60s))
          << prompt << " never asked: " << err_.str();
      std::string typed = line + "\n";
      // What is written to the master side arrives at the slave side as if typed on a keyboard;
      // the newline completes the line for the reader.
      EXPECT_EQ(::write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      // The next prompt comes after echo was back on, so seeing it with echo
      // off again means the next read has begun.
    }
    run.join();
    return code;
  }

  int master_ = -1, slave_ = -1;
  StringWriter out_;
  // Has a lock because the test polls it while the program's thread is still writing. out_ needs
  // none: the test does not read it.
  testing::LockedWriter err_;
};

TEST_F(AddUserOnATerminal, BothEntriesAgree) {
  testing::TempDir dir;
  const std::string file = dir.str() + "/users";
  EXPECT_EQ(Run(file, "s3cret pass", "s3cret pass"), 0) << err_.str();
  // err_ holds what the program wrote, not what the terminal echoed, so the line break after each
  // prompt is the program's own.
  EXPECT_EQ(err_.str(), "password: \npassword again: \nuser alice saved in " + file + "\n");
  // Reads the file back through UserTable, so the test does not depend on how the file stores a
  // password.
  auto users = UserTable::Load(file);
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_TRUE(users->Check("alice", "s3cret pass"));
}

TEST_F(AddUserOnATerminal, DifferentEntriesSaveNothing) {
  testing::TempDir dir;
  const std::string file = dir.str() + "/users";
  // The second entry is the first without its last letter, so a comparison that stopped at the
  // shorter length would be caught.
  EXPECT_EQ(Run(file, "s3cret pass", "s3cret pas"), 1);
  EXPECT_EQ(err_.str(), "password: \npassword again: \nerror: the two passwords differ; nothing was saved\n");
  EXPECT_FALSE(fs::exists(file));
}

TEST(GatewayCliTest, ManualPageReadsWithoutWarnings) {
  const std::string man = GatewayManPage();
  // The doubled backslash is one in the page: "\-" is how roff writes a plain minus sign.
  EXPECT_TRUE(man.starts_with(".TH CALVANE\\-GATEWAY 1 ")) << man.substr(0, 80);
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "calvane-gateway.1", man);
  // MANWIDTH fixes the line width, so the phrases searched for below break the same way on any
  // machine. An empty MAN_KEEP_FORMATTING counts as unset for man, which then drops bold and
  // underline codes that would split the words.
  auto r = testing::Run({"man", "--warnings", "-l", (dir.path() / "calvane-gateway.1").string()},
                        {{"MANWIDTH", "100"}, {"MAN_KEEP_FORMATTING", ""}});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  for (const char* part : {"calvane-gateway adduser FILE NAME", "-cache-size string", "(default \"10GiB\")",
                           "SSL_CERT_FILE", "EXIT STATUS"}) {
    EXPECT_NE(r.output.find(part), std::string::npos) << part << " not in:\n" << r.output;
  }
}

// bash itself completes a few command lines with the generated script.
TEST(GatewayCliTest, BashCompletionCompletesCommandsOptionsAndFiles) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "completion.bash", GatewayBashCompletion());
  // An empty file and a folder, so that the cases can tell options that complete file names from
  // those that complete folders.
  testing::WriteFile(dir.path() / "users.txt", "");
  fs::create_directory(dir.path() / "cachedir");
  struct Case {
    std::vector<std::string> words;  // the command line, the last word being completed
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  } cases[] = {
      {{"calvane-gateway", ""}, {"adduser", "genkey", "help"}, {}},
      {{"calvane-gateway", "-ca"}, {"-cache", "-cache-size"}, {"-users"}},
      {{"calvane-gateway", "-"}, {"-V", "--version", "-registries", "-h"}, {}},
      {{"calvane-gateway", "-users", "us"}, {"users.txt"}, {}},
      {{"calvane-gateway", "-cache", "ca"}, {"cachedir"}, {"completion.bash"}},
      {{"calvane-gateway", "-listen", ""}, {}, {"users.txt", "adduser"}},
      {{"calvane-gateway", "adduser", "us"}, {"users.txt"}, {}},
      {{"calvane-gateway", "genkey", "-"}, {"-h", "--help"}, {"-cache"}},
      {{"calvane-gateway", "help", "g"}, {"genkey"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.words, " "));
    auto offered = testing::BashComplete(dir.path(), "completion.bash", "_calvane_gateway", c.words);
    // Compares whole words, so "-cache-size" on offer does not pass for "-cache". Offers that are
    // in neither list go unchecked.
    auto has = [&](const std::string& w) { return std::find(offered.begin(), offered.end(), w) != offered.end(); };
    for (const auto& w : c.want) EXPECT_TRUE(has(w)) << w << " not in " << Join(offered, " ");
    for (const auto& w : c.not_want) EXPECT_FALSE(has(w)) << w << " in " << Join(offered, " ");
  }
}

}  // namespace
}  // namespace calvane::gateway
