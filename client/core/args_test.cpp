#include "client/core/args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace aq {
namespace {

struct SplitCase {
  std::vector<std::string> words;
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
};

TEST(ParseArgs, SplitsWordsAndFlags) {
  const std::vector<SplitCase> cases = {
      {{"send", "--conversation-id", "c1", "--text", "hi"},
       {"send"},
       {{"conversation-id", "c1"}, {"text", "hi"}}},
      {{"--a=b=c", "x"}, {"x"}, {{"a", "b=c"}}},
      {{"--a=", "x"}, {"x"}, {{"a", ""}}},
      {{"--help", "--version", "--install"}, {}, {{"help", "true"}, {"version", "true"}, {"install", "true"}}},
      {{"--n", "-5", "-", "-x"}, {"-", "-x"}, {{"n", "-5"}}},
      {{"--", "value", "cmd"}, {"cmd"}, {{"", "value"}}},
      {{"--p", "1", "--p", "2"}, {}, {{"p", "2"}}},
      {{"--version=", "status"}, {"status"}, {{"version", ""}}},
  };
  for (const auto& c : cases) {
    auto r = parseArgs(c.words);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->positional, c.positional);
    EXPECT_EQ(r->flags, c.flags);
  }
}

TEST(ParseArgs, FlagWithoutValueFails) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"status", "--profile"}, "--profile needs a value"},
      {{"--server", "--profile", "x"}, "--server needs a value"},
      {{"--version", "--profile"}, "--profile needs a value"},
  };
  for (const auto& c : cases) {
    auto r = parseArgs(c.words);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace aq
