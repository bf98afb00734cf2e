#include "client/base/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aq {
namespace {

using namespace std::string_literals;

struct PatternCase {
  Pattern pattern;
  const char* name;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

std::string rep(char c, size_t n) { return std::string(n, c); }

const std::vector<PatternCase>& cases() {
  static const std::vector<PatternCase> kCases = {
      {Pattern::kProfileName, "ProfileName",
       {"a", "default", "Work_2-b", "9", "a" + rep('b', 31)},
       {"", "_a", "-a", "a.b", "a b", "a" + rep('b', 32), "abc\n", "abc\r", "\nabc", "caf\xc3\xa9"}},
      {Pattern::kRuntimeID, "RuntimeID",
       {rep('a', 16), rep('Z', 128), "abc_DEF-123_4567"},
       {"", rep('a', 15), rep('a', 129), rep('a', 15) + ".", rep('a', 16) + "\n"}},
      {Pattern::kBrokerID, "BrokerID",
       {"a", "_", "-", rep('x', 128)},
       {"", rep('x', 129), "a/b", "a:b", "a\n"}},
      {Pattern::kVaultID, "VaultID",
       {"v", "vault_1-X", rep('x', 64)},
       {"", rep('x', 65), "a.b", "v\n"}},
      {Pattern::kProtocolID, "ProtocolID",
       {rep('a', 32), "0123456789abcdef0123456789abcdef"},
       {rep('a', 31), rep('a', 33), "0123456789ABCDEF0123456789abcdef", rep('g', 32), rep('a', 32) + "\n"}},
      {Pattern::kSecureVariable, "SecureVariable",
       {"A", "API_KEY", "X9_", "A" + rep('B', 100)},
       {"", "a", "1A", "_A", "API-KEY", "api_key", "A" + rep('B', 101), "KEY\n"}},
      {Pattern::kSelfTestCode, "SelfTestCode",
       {"a", "config_ok", "0", "_", rep('a', 80)},
       {"", "Config", "a-b", rep('a', 81), "ok\n"}},
      {Pattern::kSelfTestRuntime, "SelfTestRuntime",
       {"a", "Node18", "py_3-x", "a" + rep('b', 47)},
       {"", "1a", "_a", "a" + rep('b', 48), "a.b", "a\n"}},
      {Pattern::kLaunchdTarget, "LaunchdTarget",
       {"system/cn.kq.orvane.supervisor.main", "gui/501/cn.kq.orvane.supervisor.a.b-c",
        "gui/0/cn.kq.orvane.supervisor.X9"},
       {"system/cn.kq.orvane.supervisor.", "gui/cn.kq.orvane.supervisor.x", "gui/50a/cn.kq.orvane.supervisor.x",
        "user/501/cn.kq.orvane.supervisor.x", "system/cnXkq.orvane.supervisor.x",
        "system/cn.kq.orvane.supervisor.a_b", "system/cn.kq.orvane.supervisor.x\n",
        "xsystem/cn.kq.orvane.supervisor.x", "system/cn.kq.orvane.supervisor.x/y"}},
      {Pattern::kUpdateVersion, "UpdateVersion",
       {"0.0.0", "1.2.3", "10.20.30", "1.2.3-rc.1", "1.2.3-0.alpha-x", "1.2.3+build.5", "1.2.3-beta+exp.sha.5114f85",
        "1.0.0-01"},
       {"", "1", "1.2", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3+", "1.2.3-a_b",
        "1.2.3\n", " 1.2.3", "1.2.3.4"}},
      {Pattern::kArtifactDigest, "ArtifactDigest",
       {rep('0', 64), rep('f', 64)},
       {rep('0', 63), rep('0', 65), rep('F', 64), rep('0', 64) + "\n"}},
      {Pattern::kArtifactName, "ArtifactName",
       {"a", "agent-quorvel_1.2.3.tar.gz", "A" + rep('.', 127)},
       {"", ".hidden", "-x", "_x", "a/b", "a b", "A" + rep('.', 128), "a\n", "a\0b"s}},
  };
  return kCases;
}

TEST(PatternsTest, AcceptsAndRefusesPerPattern) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& text : c.accepted) EXPECT_TRUE(matches(c.pattern, text)) << text;
    for (const auto& text : c.refused) EXPECT_FALSE(matches(c.pattern, text)) << text;
  }
}

TEST(PatternsTest, EveryPatternCoveredAndWrittenAnchored) {
  EXPECT_EQ(cases().size(), 12u);
  for (const auto& c : cases()) {
    std::string_view text = patternText(c.pattern);
    EXPECT_EQ(text.front(), '^') << c.name;
    EXPECT_EQ(text.back(), '$') << c.name;
  }
  EXPECT_EQ(patternText(Pattern::kProfileName), "^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$");
}

TEST(PatternsTest, HugeInputsAreRefusedWithoutTrouble) {
  const std::string huge = rep('a', 40 * 1024);
  for (const auto& c : cases()) EXPECT_FALSE(matches(c.pattern, huge)) << c.name;
  EXPECT_FALSE(matches(Pattern::kUpdateVersion, "1.2.3-" + rep('a', 40 * 1024) + "!"));
  EXPECT_FALSE(matchUpdateVersion("1.2.3-" + rep('.', 40 * 1024)).has_value());
  // A long but well-formed pre-release still matches.
  std::string longPre = "1.2.3-a";
  for (int i = 0; i < 8000; ++i) longPre += ".b";
  EXPECT_TRUE(matches(Pattern::kUpdateVersion, longPre));
}

TEST(PatternsTest, UpdateVersionCapturesParts) {
  struct Case {
    const char* text;
    const char* major;
    const char* minor;
    const char* patch;
    const char* prerelease;
  };
  const Case cases[] = {
      {"1.2.3", "1", "2", "3", ""},
      {"10.0.7-rc.1", "10", "0", "7", "rc.1"},
      {"0.7.13-beta-2+build.9", "0", "7", "13", "beta-2"},
      {"1.2.3+meta-data", "1", "2", "3", ""},
  };
  for (const auto& c : cases) {
    auto parts = matchUpdateVersion(c.text);
    ASSERT_TRUE(parts.has_value()) << c.text;
    EXPECT_EQ(parts->major, c.major);
    EXPECT_EQ(parts->minor, c.minor);
    EXPECT_EQ(parts->patch, c.patch);
    EXPECT_EQ(parts->prerelease, c.prerelease) << c.text;
  }
  EXPECT_FALSE(matchUpdateVersion("1.2").has_value());
  EXPECT_FALSE(matchUpdateVersion("1.2.3\n").has_value());
}

}  // namespace
}  // namespace aq
