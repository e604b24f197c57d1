#include "flags/flags.h"

#include <gtest/gtest.h>

namespace calvane::flags {
namespace {

// A set with one option of each kind and an alias, writing to a string.
struct Fixture {
  FlagSet fs{"prog"};
  StringWriter out;
  std::string* text;
  bool* flag;
  int64_t* count;
  Fixture() {
    fs.SetOutput(&out);
    text = fs.String("platform", "linux/amd64", "image platform");
    fs.Alias("p", "platform", "alias for -platform");
    flag = fs.Bool("insecure", false, "allow HTTP");
    count = fs.Int("c", 0, "streams");
  }
};

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool flag;
    int64_t count;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "linux/amd64", false, 0, {}},
      {{"-platform", "linux/arm64"}, "linux/arm64", false, 0, {}},
      {{"--platform=linux/arm64"}, "linux/arm64", false, 0, {}},
      {{"-platform="}, "", false, 0, {}},
      {{"-p", "a", "-platform", "b"}, "b", false, 0, {}},
      {{"-platform", "b", "--p=a"}, "a", false, 0, {}},
      {{"-insecure", "x"}, "linux/amd64", true, 0, {"x"}},
      {{"-insecure=false"}, "linux/amd64", false, 0, {}},
      {{"--insecure=T"}, "linux/amd64", true, 0, {}},
      {{"-c", "-3"}, "linux/amd64", false, -3, {}},
      {{"-c=0x10"}, "linux/amd64", false, 16, {}},
      {{"-c", "010"}, "linux/amd64", false, 8, {}},
      {{"-c", "1_000"}, "linux/amd64", false, 1000, {}},
      {{"-c", "0x_1f"}, "linux/amd64", false, 31, {}},
      {{"-c", "-9223372036854775808"}, "linux/amd64", false, INT64_MIN, {}},
      {{"-c", "9223372036854775807"}, "linux/amd64", false, INT64_MAX, {}},
      {{"-c", "0x7fffffffffffffff"}, "linux/amd64", false, INT64_MAX, {}},
      {{"-platform", "-c"}, "-c", false, 0, {}},
      {{"img", "-c", "3"}, "linux/amd64", false, 0, {"img", "-c", "3"}},
      {{"-c", "2", "--", "-c", "3"}, "linux/amd64", false, 2, {"-c", "3"}},
      {{"-", "-c", "3"}, "linux/amd64", false, 0, {"-", "-c", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    auto r = f.fs.Parse(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*f.text, c.text);
    EXPECT_EQ(*f.flag, c.flag);
    EXPECT_EQ(*f.count, c.count);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSetTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--V"}, "flag provided but not defined: -V"},
      {{"-c", "x"}, "invalid value \"x\" for flag -c: parse error"},
      {{"-c=1.5"}, "invalid value \"1.5\" for flag -c: parse error"},
      {{"-c", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -c: value out of range"},
      // One past the largest and smallest 64-bit values: only the last digit overflows.
      {{"-c", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -c: value out of range"},
      {{"-c", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -c: value out of range"},
      {{"-c", "0x8000000000000000"}, "invalid value \"0x8000000000000000\" for flag -c: value out of range"},
      {{"-c", "_1"}, "invalid value \"_1\" for flag -c: parse error"},
      {{"-c", "1__0"}, "invalid value \"1__0\" for flag -c: parse error"},
      {{"-c", "0x"}, "invalid value \"0x\" for flag -c: parse error"},
      {{"-insecure=maybe"}, "invalid boolean value \"maybe\" for -insecure: parse error"},
      {{"-platform"}, "flag needs an argument: -platform"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    auto r = f.fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(r.error().Is(kErrHelp));
    EXPECT_EQ(f.out.str(), c.message + "\nUsage of prog:\n" + f.fs.DefaultsText());
  }
}

TEST(FlagSetTest, HelpPrintsUsageUnlessDefined) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    int calls = 0;
    f.fs.SetUsage([&] { ++calls; });
    auto r = f.fs.Parse({"-c", "1", h, "-c", "2"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrHelp));
    EXPECT_EQ(r.error().message(), "flag: help requested");
    EXPECT_EQ(calls, 1);
  }
  Fixture f;
  bool* help = f.fs.Bool("h", false, "own help");
  ASSERT_TRUE(f.fs.Parse({"-h"}));
  EXPECT_TRUE(*help);
}

TEST(FlagSetTest, VisitLookupAndSet) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"-p", "x", "-insecure", "pos"}));
  std::vector<std::string> seen;
  f.fs.Visit([&](const Flag& fl) { seen.push_back(fl.name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"insecure", "p"})) << "by the name given, in name order";
  EXPECT_TRUE(f.fs.IsSet("p"));
  EXPECT_FALSE(f.fs.IsSet("platform"));
  ASSERT_NE(f.fs.Lookup("platform"), nullptr);
  EXPECT_EQ(f.fs.Lookup("platform")->value->String(), "x") << "alias shares the value";
  EXPECT_TRUE(f.fs.Lookup("insecure")->value->IsBool());
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
  ASSERT_TRUE(f.fs.Set("c", "7"));
  EXPECT_EQ(*f.count, 7);
  EXPECT_TRUE(f.fs.IsSet("c"));
  EXPECT_FALSE(f.fs.Set("c", "z"));
  EXPECT_FALSE(f.fs.Set("nope", "1"));
  std::vector<std::string> all;
  f.fs.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  EXPECT_EQ(all, (std::vector<std::string>{"c", "insecure", "p", "platform"}));
}

TEST(FlagSetTest, OptionListLayout) {
  FlagSet fs("x");
  fs.String("url", "http://secret@gw", "gateway URL(s).\nUse -url= to disable");
  fs.String("output", "", "output tar `path` or directory");
  fs.String("platform", "linux/amd64", "image platform");
  fs.Int("c", 0, "fixed streams");
  fs.Int("n", 20, "rows");
  fs.Bool("insecure", false, "allow HTTP");
  fs.Bool("v", true, "verbose");
  fs.HideDefault("url");
  fs.Alias("o", "output", "alias for -output");
  fs.Alias("O", "output", "alias for -output");
  fs.Alias("p", "platform", "alias for -platform");
  EXPECT_EQ(fs.DefaultsText(),
            "  -c int\n    \tfixed streams\n"
            "  -insecure\n    \tallow HTTP\n"
            "  -n int\n    \trows (default 20)\n"
            "  -O, -o, -output path\n    \toutput tar path or directory\n"
            "  -p, -platform string\n    \timage platform (default \"linux/amd64\")\n"
            "  -url string\n    \tgateway URL(s).\n    \tUse -url= to disable\n"
            "  -v\tverbose (default true)\n");
  EXPECT_TRUE(RoffOptions(fs).starts_with(".TP\n\\fB\\-c\\fR \\fIint\\fR\nfixed streams\n.TP\n\\fB\\-insecure\\fR\nallow HTTP\n"))
      << RoffOptions(fs);
  EXPECT_NE(RoffOptions(fs).find(".TP\n\\fB\\-O\\fR, \\fB\\-o\\fR, \\fB\\-output\\fR \\fIpath\\fR\n"), std::string::npos)
      << RoffOptions(fs);
  EXPECT_TRUE(fs.IsAlias("o"));
  EXPECT_FALSE(fs.IsAlias("output"));
}

}  // namespace
}  // namespace calvane::flags
