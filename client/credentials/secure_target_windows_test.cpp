// The Windows form of a target's run, against the platform tests' helper: the
// command line quoted so the program gets its arguments back unchanged, an
// environment of the passed names alone, the secret on standard input or in
// its variable, and the kill of the whole job at the deadline.
#include "client/credentials/secure_target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/platform/files.h"
#include "testing/fakes/windows_helper.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

std::string slurp(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : std::string();
}

secureTarget helperTarget(std::vector<std::string> args) {
  secureTarget t;
  t.conversation_id = "conv-1";
  t.title = t.purpose = t.destination = "x";
  t.executable = aq::testing::windowsHelperPath();
  t.sha256 = sha256Hex(slurp(t.executable));
  t.args = std::move(args);
  return t;
}

TEST(SecureTargetWindowsTest, ArgumentsEnvironmentAndInputReachTheProgramAsGiven) {
  aq::testing::TempDir tmp;
  const std::string record = tmp.sub("record.txt");
  aq::testing::ScopedEnv leak("AQ_SECURE_TEST_LEAK", "host-only");
  const std::vector<std::string> words = {"a b", "say \"hi\"", "back\\slash\\", ""};
  std::vector<std::string> args = {"secure-record", record};
  args.insert(args.end(), words.begin(), words.end());
  EXPECT_EQ(executeSecureTarget("s3cret", helperTarget(args)), kSecureCompleted);
  const std::string text = slurp(record);
  std::string expected = "run\n";
  for (const std::string& w : words) expected += hexEncode(w) + "\n";
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  EXPECT_EQ(text.find("AQ_SECURE_TEST_LEAK"), std::string::npos);
  EXPECT_NE(text.find("input\n" + hexEncode("s3cret") + "\n"), std::string::npos) << text;

  secureTarget variable = helperTarget({"secure-record", record});
  variable.env_name = "DEPLOY_KEY";
  EXPECT_EQ(executeSecureTarget("v4lue", variable), kSecureCompleted);
  EXPECT_NE(slurp(record).find("DEPLOY_KEY=v4lue\n"), std::string::npos);
}

TEST(SecureTargetWindowsTest, TheWholeJobIsKilledAtTheDeadline) {
  aq::testing::TempDir tmp;
  const std::string pidFile = tmp.sub("child.pid");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(executeSecureTarget("x", helperTarget({"tree", pidFile}), std::chrono::milliseconds(1500)),
            kSecureFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const std::string pid = slurp(pidFile);
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !aq::testing::processRuns(std::stoul(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace aq::credentials
