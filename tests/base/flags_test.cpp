#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace parlox {
namespace {

// The flags of a command like "connect": a string, a boolean and an int.
struct Parsed {
  Result<> result;
  std::string listen = "auto";
  bool json = false;
  int count = 5;
  std::vector<std::string> args;
  std::string output;
};

Parsed parse(std::vector<std::string> words) {
  Parsed p;
  FlagSet flags("connect", [&p](std::string_view text) { p.output += text; });
  flags.add("listen", &p.listen, "loopback `address` to listen on");
  flags.add("json", &p.json, "print JSON events");
  flags.add("count", &p.count, "round trips");
  p.result = flags.parse(words);
  p.args = flags.args();
  return p;
}

const char* const kFlagList =
    "Usage of connect:\n"
    "  -count int\n"
    "    \tround trips (default 5)\n"
    "  -json\n"
    "    \tprint JSON events\n"
    "  -listen address\n"
    "    \tloopback address to listen on (default \"auto\")\n";

TEST(Flags, AcceptsTheConventionalForms) {
  const struct {
    std::vector<std::string> words;
    std::string listen;
    bool json;
    int count;
    std::vector<std::string> args;
  } cases[] = {
      {{}, "auto", false, 5, {}},
      {{"--json", "T1"}, "auto", true, 5, {"T1"}},
      {{"-json", "--listen", "127.0.0.2", "T1"}, "127.0.0.2", true, 5, {"T1"}},
      {{"--listen=127.0.0.3", "-count=0x10"}, "127.0.0.3", false, 16, {}},
      {{"--json=false", "--count", "-3"}, "auto", false, -3, {}},
      {{"--json", "false"}, "auto", true, 5, {"false"}},  // a boolean never takes the next word
      {{"T1", "--json"}, "auto", false, 5, {"T1", "--json"}},  // flags stop at the first positional word
      {{"--", "--json"}, "auto", false, 5, {"--json"}},
      {{"-"}, "auto", false, 5, {"-"}},
      {{"--listen="}, "", false, 5, {}},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.words);
    ASSERT_TRUE(p.result) << p.output;
    EXPECT_EQ(p.listen, c.listen);
    EXPECT_EQ(p.json, c.json);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.args, c.args);
    EXPECT_EQ(p.output, "");
  }
}

TEST(Flags, ReportsEachErrorWithItsDiagnosticAndTheFlagList) {
  const struct {
    std::vector<std::string> words;
    std::string diagnostic;
  } cases[] = {
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"--count", "many"}, "invalid value \"many\" for flag -count: parse error"},
      {{"--count=99999999999"}, "invalid value \"99999999999\" for flag -count: value out of range"},
      {{"--json=maybe"}, "invalid value \"maybe\" for flag -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.words);
    ASSERT_FALSE(p.result) << c.diagnostic;
    EXPECT_EQ(p.result.error().message(), c.diagnostic);
    EXPECT_EQ(p.output, c.diagnostic + "\n" + kFlagList);
  }
}

TEST(Flags, HelpPrintsOnlyTheFlagList) {
  for (const std::string word : {"-h", "--help", "-help"}) {
    const Parsed p = parse({word});
    ASSERT_FALSE(p.result);
    EXPECT_TRUE(is(p.result.error(), ErrHelp));
    EXPECT_EQ(p.output, kFlagList);
  }
}

TEST(Flags, OneLetterBooleanSharesItsLine) {
  std::string output;
  bool v = true;
  std::string api = "";
  FlagSet flags("x", [&](std::string_view t) { output += t; });
  flags.add("v", &v, "verbose");
  flags.add("api", &api, "base URL");
  EXPECT_EQ(flags.usage_text(), "Usage of x:\n  -api string\n    \tbase URL\n  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace parlox
