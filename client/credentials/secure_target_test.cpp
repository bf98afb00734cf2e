/*
 * Exercises the target checks and runs real shell scripts in a scratch directory on a POSIX
 * system. The fixture writes a script that records what it was given in files whose names begin
 * with base, and pins its digest in a complete target. Tests then change a field, the file or the
 * run, and read the records back. A test that rewrites the script must pin the new digest before
 * the script can run.
 */
#include "client/credentials/secure_target.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "client/core/fixed_errors.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"
#include "testing/support/secure_input_fixtures.h"

namespace aq::credentials {
namespace {

using aq::testing::TempDir;

// A file that cannot be read gives an empty string; the child poll further down takes that as a
// process that has gone.
std::string slurp(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : std::string();
}

class SecureTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sha = aq::testing::writeRecordingTarget(exe, base);
    target.conversation_id = "conv-1";
    target.title = "t";
    target.purpose = "p";
    target.destination = "d";
    target.executable = exe;
    target.sha256 = sha;
  }
  // Declared before exe and base, whose initializers take their paths from it; members are built
  // in declaration order.
  TempDir tmp;
  std::string exe = tmp.sub("target.sh");
  std::string base = tmp.sub("rec");
  std::string sha;
  secureTarget target;
};

TEST_F(SecureTargetTest, ValidationPinsTheDigestAndTheFields) {
  EXPECT_TRUE(validateSecureTarget(target).ok());
  secureTarget upper = target;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file's digest comes out in lower case, so this passes only because the pinned one is
  // lowered before the two are compared.
  EXPECT_TRUE(validateSecureTarget(upper).ok());

  // Each row makes one change to a fresh copy of the valid target, so a refusal comes from that
  // change alone. Two rows sit on either side of the length limit for env_name: 1 + 100 = 101
  // characters pass, 1 + 101 = 102 do not.
  struct Case {
    const char* name;
    std::function<void(secureTarget&)> change;
    bool valid;
  } cases[] = {
      {"63 hex", [](secureTarget& t) { t.sha256.pop_back(); }, false},
      {"65 hex", [](secureTarget& t) { t.sha256 += "0"; }, false},
      {"other digest", [](secureTarget& t) { t.sha256[0] = t.sha256[0] == 'a' ? 'b' : 'a'; }, false},
      {"no title", [](secureTarget& t) { t.title.clear(); }, false},
      {"no conversation", [](secureTarget& t) { t.conversation_id.clear(); }, false},
      {"relative exe", [](secureTarget& t) { t.executable = "target.sh"; }, false},
      {"env one capital", [](secureTarget& t) { t.env_name = "A"; }, true},
      {"env 101", [](secureTarget& t) { t.env_name = "A" + std::string(100, 'B'); }, true},
      {"env 102", [](secureTarget& t) { t.env_name = "A" + std::string(101, 'B'); }, false},
      {"env lower", [](secureTarget& t) { t.env_name = "aB"; }, false},
      {"env digit", [](secureTarget& t) { t.env_name = "1B"; }, false},
  };
  for (const auto& c : cases) {
    secureTarget t = target;
    c.change(t);
    Status st = validateSecureTarget(t);
    EXPECT_EQ(st.ok(), c.valid) << c.name;
    if (!st.ok()) {
      EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable)) << c.name;
    }
  }
}

TEST_F(SecureTargetTest, ALinkOrAnIrregularFileIsRefusedEvenWithTheDigest) {
  // The copy keeps the right digest and the link leads to the right bytes, so only the link itself
  // can cause the refusal.
  secureTarget linked = target;
  linked.executable = tmp.sub("link.sh");
  ASSERT_EQ(::symlink(exe.c_str(), linked.executable.c_str()), 0);
  EXPECT_FALSE(validateSecureTarget(linked).ok());
  secureTarget fifo = target;
  // Nothing writes to this FIFO, so opening it to read could block; the refusal has to come from
  // the look at the path.
  fifo.executable = tmp.sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.executable.c_str(), 0600), 0);
  EXPECT_FALSE(validateSecureTarget(fifo).ok());
  secureTarget dir = target;
  dir.executable = tmp.path();
  EXPECT_FALSE(validateSecureTarget(dir).ok());
  // A replaced program is refused at its next use: nothing is cached.
  aq::testing::writeRecordingTarget(exe, base, "true");
  EXPECT_FALSE(validateSecureTarget(target).ok());
}

TEST_F(SecureTargetTest, ResolvingBindsTheConversation) {
  auto own = resolveSecureTarget("", target);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->conversation_id, "conv-1");
  EXPECT_TRUE(resolveSecureTarget("conv-1", target).ok());
  EXPECT_FALSE(resolveSecureTarget("conv-2", target).ok());

  secureTarget direct = target;
  direct.allow_current_human_direct = true;
  EXPECT_FALSE(resolveSecureTarget("conv-9", direct).ok());  // a policy conversation as well
  direct.conversation_id.clear();
  auto bound = resolveSecureTarget("conv-9", direct);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->conversation_id, "conv-9");
  // An empty caller stands for the policy's own conversation only with a plain entry. A direct one
  // needs a well-formed id, and neither a slash nor 129 characters will do.
  EXPECT_FALSE(resolveSecureTarget("", direct).ok());
  EXPECT_FALSE(resolveSecureTarget("bad/conv", direct).ok());
  EXPECT_FALSE(resolveSecureTarget(std::string(129, 'c'), direct).ok());
}

TEST_F(SecureTargetTest, TheJSONOrderAndOmissions) {
  // The false flag and the empty env_name are left out, while absent args still appear as null.
  // The path is spliced in as it is, so the scratch path must need no JSON escapes.
  EXPECT_EQ(secureTargetJSON(target),
            R"({"conversation_id":"conv-1","title":"t","purpose":"p","destination":"d","executable":")" + exe +
                R"(","sha256":")" + sha + R"(","args":null})");
  secureTarget t = target;
  t.allow_current_human_direct = true;
  t.args = std::vector<std::string>{"<a>"};
  t.env_name = "X";
  EXPECT_EQ(secureTargetJSON(t),
            R"({"conversation_id":"conv-1","allow_current_human_direct":true,"title":"t","purpose":"p",)"
            R"("destination":"d","executable":")" +
                exe + R"(","sha256":")" + sha + R"(","args":["\u003ca\u003e"],"env_name":"X"})");
}

TEST_F(SecureTargetTest, ThePolicyFileIsCappedAndLenient) {
  const std::string dir = tmp.path();
  EXPECT_FALSE(securePolicy(dir).ok());  // missing
  // Has no executable or digest, and one unknown key: loading ignores such a key and leaves
  // completeness to validateSecureTarget.
  const std::string entry = R"("x":{"conversation_id":"c","unknown":1,"title":"T"})";
  std::string text = "{" + entry + "}";
  // Trailing spaces are valid JSON, so only the size differs: 65,536 bytes load and 65,537 do not.
  // A size below the text's own length would wrap around.
  auto padded = [&](std::size_t size) { return text + std::string(size - text.size(), ' '); };
  aq::testing::writeFileOrDie(dir + "/secure-targets.json", padded(65536));
  auto policy = securePolicy(dir);
  ASSERT_TRUE(policy.ok());
  ASSERT_NE(findSecureTarget(*policy, "x"), nullptr);
  EXPECT_EQ(findSecureTarget(*policy, "x")->title, "T");
  aq::testing::writeFileOrDie(dir + "/secure-targets.json", padded(65537));
  EXPECT_FALSE(securePolicy(dir).ok());
  // An array, a number, two values in a row and a cut-off object: the file must hold one whole
  // object or null.
  for (const char* bad : {"[]", "1", "{} {}", "{"}) {
    aq::testing::writeFileOrDie(dir + "/secure-targets.json", bad);
    EXPECT_FALSE(securePolicy(dir).ok()) << bad;
  }
  aq::testing::writeFileOrDie(dir + "/secure-targets.json", "null");
  ASSERT_TRUE(securePolicy(dir).ok());
  EXPECT_TRUE(securePolicy(dir)->empty());
  aq::testing::writeFileOrDie(dir + "/secure-targets.json", R"({"bad id":{},"ok":{}})");
  policy = securePolicy(dir);
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(findSecureTarget(*policy, "bad id"), nullptr);
  EXPECT_NE(findSecureTarget(*policy, "ok"), nullptr);
}

TEST_F(SecureTargetTest, TheSigningKeyIsExactlySixtyFourBytesOfARegularFile) {
  const std::string dir = tmp.path();
  const std::string key = dir + "/secure-broker-signing.key";
  EXPECT_FALSE(brokerPrivate(dir).ok());
  aq::testing::writeFileOrDie(key, std::string(63, 'k'));
  EXPECT_FALSE(brokerPrivate(dir).ok());
  aq::testing::writeFileOrDie(key, std::string(65, 'k'));
  EXPECT_FALSE(brokerPrivate(dir).ok());
  aq::testing::writeFileOrDie(key, std::string(64, 'k'));
  ASSERT_TRUE(brokerPrivate(dir).ok());
  EXPECT_EQ(brokerPrivate(dir)->size(), 64u);
  // The key has just loaded from its own directory, so the link is the one reason left for this
  // refusal.
  const std::string other = tmp.sub("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(key.c_str(), (other + "/secure-broker-signing.key").c_str()), 0);
  EXPECT_FALSE(brokerPrivate(other).ok());
}

TEST_F(SecureTargetTest, TheProgramGetsTheSecretOnceAndNothingElseOfTheEnvironment) {
  aq::testing::ScopedEnv leak("AQ_SECURE_TEST_LEAK", "host-only");
  aq::testing::ScopedEnv home("HOME", "/home/someone");
  target.args = std::vector<std::string>{"a b", "<&>"};
  // The shell's printf repeats its format for each argument, so the record reads "a b|<&>|", which
  // shows that the space did not split the first one.
  aq::testing::writeRecordingTarget(exe, base, "printf '%s|' \"$@\" > '" + base + ".args'");
  target.sha256 = aq::testing::fileSha256(exe);
  EXPECT_EQ(executeSecureTarget("s3cret-value", target), kSecureCompleted);
  EXPECT_EQ(slurp(base + ".runs"), "run\n");
  EXPECT_EQ(slurp(base + ".stdin"), "s3cret-value");
  EXPECT_EQ(slurp(base + ".args"), "a b|<&>|");
  const std::string env = slurp(base + ".env");
  EXPECT_EQ(env.find("AQ_SECURE_TEST_LEAK"), std::string::npos);
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  EXPECT_NE(env.find("HOME=/home/someone\n"), std::string::npos);
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const std::string name = line.substr(0, line.find('='));
    // The shell adds PWD (and may add SHLVL, _) itself.
    EXPECT_TRUE(name == "HOME" || name == "PATH" || name == "TMP" || name == "TEMP" || name == "PWD" ||
                name == "SHLVL" || name == "_")
        << line;
  }
}

TEST_F(SecureTargetTest, AVariableTargetGetsTheSecretInItsVariableAndNullInput) {
  // PATH as the variable: the secret takes the copied PATH's place.
  aq::testing::writeFileOrDie(exe, "#!/bin/sh\necho \"$PATH\" > '" + base + ".path'\n");
  // The script needs no PATH search, as its interpreter has a full path and echo is built into the
  // shell. It therefore still runs with PATH set to "/s3cret".
  target.env_name = "PATH";
  target.sha256 = aq::testing::fileSha256(exe);
  EXPECT_EQ(executeSecureTarget("/s3cret", target), kSecureCompleted);
  EXPECT_EQ(slurp(base + ".path"), "/s3cret\n");
  aq::testing::writeRecordingTarget(exe, base, "", 0);
  target.env_name = "DEPLOY_KEY";
  target.sha256 = aq::testing::fileSha256(exe);
  ::unlink((base + ".runs").c_str());
  EXPECT_EQ(executeSecureTarget("s3cret-var", target), kSecureCompleted);
  EXPECT_EQ(slurp(base + ".stdin"), "");
  EXPECT_NE(slurp(base + ".env").find("DEPLOY_KEY=s3cret-var\n"), std::string::npos);
}

TEST_F(SecureTargetTest, FailuresAreFailed) {
  // The last argument is the script's exit status. The run recorded below shows that it did start,
  // so the failure comes from status 3.
  aq::testing::writeRecordingTarget(exe, base, "", 3);
  target.sha256 = aq::testing::fileSha256(exe);
  EXPECT_EQ(executeSecureTarget("x", target), kSecureFailed);
  EXPECT_EQ(slurp(base + ".runs"), "run\n");
  // A changed digest never starts the program.
  aq::testing::writeRecordingTarget(exe, base, "", 0);
  EXPECT_EQ(executeSecureTarget("x", target), kSecureFailed);
  EXPECT_EQ(slurp(base + ".runs"), "run\n");
}

TEST_F(SecureTargetTest, AProgramOutlivingTheDeadlineIsKilledWithItsChildren) {
  // The program leaves a child holding its output open and sleeps on.
  const std::string pidFile = base + ".child";
  // $! is the process id of the background sleep. The second sleep keeps the script itself alive
  // past the deadline.
  aq::testing::writeRecordingTarget(exe, base,
                                    "sleep 30 & echo $! > '" + pidFile + "'\nsleep 30");
  target.sha256 = aq::testing::fileSha256(exe);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(executeSecureTarget("x", target, std::chrono::milliseconds(500)), kSecureFailed);
  // Both sleeps last 30 seconds, so ending within 5 shows the kill at 500 ms and not a natural
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string pidText = slurp(pidFile);
  ASSERT_FALSE(pidText.empty());
  const pid_t child = static_cast<pid_t>(std::stol(pidText));
  // Killed processes may linger unreaped for a moment.
  bool gone = false;
  // Polls up to 100 times, 20 ms apart, so about 2 seconds at most.
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
    // In /proc stat the state letter follows the closing parenthesis of the command name. Z marks
    // a process that has ended but is not yet reaped, which counts as gone.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "child " << child << " still runs";
}

TEST_F(SecureTargetTest, AGrandchildHoldingStandardOutputDoesNotHoldTheStep) {
  // A child that keeps the streams open and leaves the group outlives the
  // program; the step still ends when the program does.
  aq::testing::writeRecordingTarget(exe, base, "setsid sleep 5 &");
  target.sha256 = aq::testing::fileSha256(exe);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(executeSecureTarget("x", target), kSecureCompleted);
  // setsid gives the sleep a session and process group of its own. It holds the streams for 5
  // seconds, so ending within 3 shows that the run waits for the program and not for them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace aq::credentials
