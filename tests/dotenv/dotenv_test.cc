/*
 * Checks the .env reader at three levels: ParseValue for one raw value, ReadFile for the entries
 * of a file, and Load, which puts them into the process environment. Load applies lines as it
 * goes, so entries ahead of a bad line stay set, and a variable that is already set wins over the
 * file. All tests share that one environment, so a name must be unset before a load that is
 * expected to set it. Files are written under a TempDir.
 */
#include "dotenv/dotenv.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/process.h"

namespace calvane::dotenv {
namespace {

using calvane::testing::TempDir;
using calvane::testing::WriteFile;

// Keeps an unset variable (nullopt) apart from one set to an empty string, which Load counts as
// set.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An unquoted value is trimmed, and # starts a comment only after a space, not after a tab or a
// letter. Single quotes keep everything literally. Double quotes decode \n, \r and \t, and any
// other escaped character in the cases stands for itself. The closing quote is simply the last
// character, even after a backslash, so "x\" gives x\. Only double quotes replace an invalid UTF-8
// byte, with U+FFFD.
TEST(ParseValueTest, Rules) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"  plain  ", "plain"},
      {"a#b", "a#b"},
      {"a #comment", "a"},
      {"a b  #c #d", "a b"},
      {"a\t#tab is no blank", "a\t#tab is no blank"},
      {"'single \\n $x'", "single \\n $x"},
      {"\"line\\nnext\"", "line\nnext"},
      {"\"\\r\\t\\\"\\\\\\x\"", "\r\t\"\\x"},
      {"\"ends with \\\"", "ends with \\"},
      {"\"trailing\\\\\"", "trailing\\"},
      {"\"x\\\"", "x\\"},
      {"''", ""},
      {"\"\"", ""},
      {"\"bad \xff byte\"", "bad \xEF\xBF\xBD byte"},
      {"'bad \xff byte'", "bad \xff byte"},
      {"bad \xff byte", "bad \xff byte"},
      {"\"caf\xc3\xa9 \\\xc3\xa9\"", "caf\xc3\xa9 \xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto r = ParseValue(c.raw);
    ASSERT_TRUE(r) << c.raw << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.raw;
  }
  // A value that opens with a quote must end with the same one as its last character, so text
  // after the closing quote gives the same error as no closing quote. A lone quote cannot serve as
  // both.
  for (std::string bad : {"\"", "'", "\"abc", "'abc\"", "\"x\" # comment", "'x'y"}) {
    auto r = ParseValue(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unterminated quoted value");
  }
}

// Each case writes a .env, loads it with some variables preset, and checks
// the environment and the error.
TEST(LoadTest, FilesAndMessages) {
  // The NUL case passes its length, 15, because a string built from the bare literal would stop at
  // the NUL.
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string> preset;
    // nullopt means the variable must be unset after the load.
    std::map<std::string, std::optional<std::string>> want;
    std::string error;  // with "PATH" for the file path
  } cases[] = {
      {"export prefix and spaces",
       "# settings\n\nexport DOTENV_T_A=off\n  DOTENV_T_B = two words  \nexport=x\n",
       {},
       {{"DOTENV_T_A", "off"}, {"DOTENV_T_B", "two words"}, {"export", "x"}},
       ""},
      {"crlf lines", "DOTENV_T_A=1\r\nDOTENV_T_B=\"q\"\r\n", {}, {{"DOTENV_T_A", "1"}, {"DOTENV_T_B", "q"}}, ""},
      {"no newline at end", "DOTENV_T_A=last", {}, {{"DOTENV_T_A", "last"}}, ""},
      {"set variables win, even empty, and their values are not examined",
       "DOTENV_T_A=new\nDOTENV_T_B=\"unterminated\nDOTENV_T_C=c\n",
       {{"DOTENV_T_A", "old"}, {"DOTENV_T_B", ""}},
       {{"DOTENV_T_A", "old"}, {"DOTENV_T_B", ""}, {"DOTENV_T_C", "c"}},
       ""},
      {"empty key counts every line", "# one\n\nDOTENV_T_A=1\n=v\nDOTENV_T_B=2\n", {},
       {{"DOTENV_T_A", "1"}, {"DOTENV_T_B", std::nullopt}}, "PATH:4: empty key"},
      {"no equals", "DOTENV_T_A=1\nexport DOTENV_T_B\n", {}, {{"DOTENV_T_A", "1"}, {"DOTENV_T_B", std::nullopt}},
       "PATH:2: expected KEY=VALUE"},
      {"quote then comment", "DOTENV_T_A=\"x\" # c\n", {}, {{"DOTENV_T_A", std::nullopt}},
       "PATH:1: unterminated quoted value"},
      {"nul byte refused", std::string("DOTENV_T_A=a\0b\n", 15), {}, {{"DOTENV_T_A", std::nullopt}},
       "PATH:1: setenv: invalid argument"},
      {"export alone is a key", "export =1\n", {}, {}, "PATH:1: empty key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.str() + "/.env";
    WriteFile(path, c.text);
    // A value left by the previous case would win over the file and hide what this load does.
    for (const char* k : {"DOTENV_T_A", "DOTENV_T_B", "DOTENV_T_C", "export"}) unsetenv(k);
    for (const auto& [k, v] : c.preset) setenv(k.c_str(), v.c_str(), 1);
    auto r = Load(path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      std::string want = c.error;
      // Swaps the four letters of PATH for the real path, so each expected error has to begin with
      // PATH.
      want.replace(0, 4, path);
      EXPECT_EQ(r.error().message(), want);
    }
    for (const auto& [k, v] : c.want) EXPECT_EQ(Env(k.c_str()), v) << k;
  }
  for (const char* k : {"DOTENV_T_A", "DOTENV_T_B", "DOTENV_T_C", "export"}) unsetenv(k);
}

TEST(LoadTest, MissingFileDirectoryAndLineCap) {
  TempDir dir;
  // A missing file counts as success, unlike a directory.
  EXPECT_TRUE(Load(dir.str() + "/none"));
  auto d = Load(dir.str());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir.str() + ": is a directory");

  unsetenv("DOTENV_T_LONG");
  // A line may hold 64 KiB: 65536 bytes fit, one more does not.
  const size_t line_cap = 65536;
  std::string prefix = "DOTENV_T_LONG=";
  // The cap covers key, equals sign and value but not the newline: the 14 bytes of prefix leave
  // 65522 for the value.
  std::string fits = prefix + std::string(line_cap - prefix.size(), 'x');
  WriteFile(dir.str() + "/fits", fits + "\n");
  ASSERT_TRUE(Load(dir.str() + "/fits"));
  EXPECT_EQ(Env("DOTENV_T_LONG")->size(), line_cap - prefix.size());
  unsetenv("DOTENV_T_LONG");
  // The first tail makes a line of 65537 bytes that ends properly; the second has no newline, so
  // the DOTENV_T_B text runs on in the same line, 65549 bytes in all.
  for (std::string tail : {"x\n", "x"}) {
    WriteFile(dir.str() + "/long", "DOTENV_T_A=1\n" + fits + tail + "DOTENV_T_B=2\n");
    // Without this the second pass would find the 1 set by the first and prove nothing.
    unsetenv("DOTENV_T_A");
    auto r = Load(dir.str() + "/long");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrLineTooLong));
    EXPECT_EQ(Env("DOTENV_T_A"), "1") << "earlier lines stay set";
    EXPECT_EQ(Env("DOTENV_T_LONG"), std::nullopt);
  }
  unsetenv("DOTENV_T_A");
}

TEST(ReadFileTest, EntriesWithoutTouchingTheEnvironment) {
  TempDir dir;
  // Preset to a different value, so the checks can tell the file's entry from the untouched
  // variable.
  setenv("DOTENV_T_SET", "kept", 1);
  WriteFile(dir.str() + "/deployment.env", "# d\nDOTENV_T_SET=\"from file\"\nexport DOTENV_T_NEW='x y'\n");
  auto r = ReadFile(dir.str() + "/deployment.env");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].key, "DOTENV_T_SET");
  EXPECT_EQ((*r)[0].value, "from file");
  // Lines count from 1 and include the comment line above the entry.
  EXPECT_EQ((*r)[0].line, 2);
  EXPECT_EQ((*r)[1].value, "x y");
  EXPECT_EQ(Env("DOTENV_T_SET"), "kept");
  EXPECT_EQ(Env("DOTENV_T_NEW"), std::nullopt);
  EXPECT_TRUE(ReadFile(dir.str() + "/none")->empty());
  unsetenv("DOTENV_T_SET");
}

}  // namespace
}  // namespace calvane::dotenv
