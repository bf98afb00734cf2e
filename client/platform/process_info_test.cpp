/*
 * Runs the process facts and the environment helpers against the real host. Answers that differ by
 * machine are checked only for their form, such as an absolute path or a non-empty name. Where
 * environment variables decide the answer, ScopedEnv sets them first and the exact result is
 * compared.
 */
#include "client/platform/process_info.h"

#include <gtest/gtest.h>

#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::ScopedEnv;

#ifdef _WIN32
// The roaming application data: %AppData% when set, else the known folder.
TEST(ProcessInfoTest, UserConfigDirFromEnvironment) {
  {
    ScopedEnv appData("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
    auto dir = userConfigDir();
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, "C:\\Users\\u\\AppData\\Roaming");
  }
  // Without the variable the answer comes from the system and differs by machine, so only its form
  // can be checked.
  ScopedEnv appData("APPDATA", std::nullopt);
  auto dir = userConfigDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(isAbsolutePath(*dir)) << *dir;
}
#else
TEST(ProcessInfoTest, UserConfigDirFromEnvironment) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> want;  // nullopt: an error
  };
  // The last two rows differ only in HOME being empty or unset; both must fail, because
  // userConfigDir treats the two alike.
  const Case cases[] = {
      {"/xdg/conf", "/home/u", "/xdg/conf"},
      {"relative/conf", "/home/u", "/home/u/.config"},  // a relative value is ignored
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " / " + c.home.value_or("<unset>"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = userConfigDir();
    if (c.want) {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_EQ(*dir, *c.want);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
}
#endif

TEST(ProcessInfoTest, ExecutableAndIdentity) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(isAbsolutePath(*exe)) << *exe;
  EXPECT_TRUE(isRegularFile(*exe));

  auto host = hostName();
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_FALSE(host->empty());

  EXPECT_FALSE(currentUserId().empty());
#ifndef _WIN32
  // Both sides derive from the effective uid, so they must agree whether or not the tests run as
  // root.
  EXPECT_EQ(currentUserIsSuperuser(), currentUserId() == "0");
#endif

  auto cwd = currentDirectory();
  ASSERT_TRUE(cwd.ok());
  EXPECT_TRUE(isRealDirectory(*cwd));
}

TEST(EnvTest, UnsetAndEmptyDiffer) {
  ScopedEnv restore("AQ_ENV_TEST_VALUE", std::nullopt);
  EXPECT_FALSE(getEnv("AQ_ENV_TEST_VALUE").has_value());
  EXPECT_EQ(getEnvOr("AQ_ENV_TEST_VALUE", "fallback"), "fallback");
  // An empty value still counts as set: getEnv must give an optional holding an empty string, not
  // nullopt.
  ASSERT_TRUE(setEnv("AQ_ENV_TEST_VALUE", "").ok());
  EXPECT_EQ(getEnv("AQ_ENV_TEST_VALUE"), std::optional<std::string>(""));
  // The value holds a '=' of its own and must come back whole, not cut to "v" or "1".
  ASSERT_TRUE(setEnv("AQ_ENV_TEST_VALUE", "v=1").ok());
  EXPECT_EQ(getEnvOr("AQ_ENV_TEST_VALUE"), "v=1");
  ASSERT_TRUE(unsetEnv("AQ_ENV_TEST_VALUE").ok());
  EXPECT_FALSE(getEnv("AQ_ENV_TEST_VALUE").has_value());
  // A NAME=value entry ends its name at the first '=', so a name holding one could not be read
  // back and must be refused.
  EXPECT_FALSE(setEnv("BAD=NAME", "x").ok());
}

}  // namespace
}  // namespace aq::platform
