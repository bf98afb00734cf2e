// The vault commands as an operator runs them: secure-vault-init and
// secure-vault-put through the built executable, two writers at once, and
// writers killed at random moments. After each test every byte the program
// printed is searched for the stored values and the master key.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "client/base/encoding.h"
#include "client/core/storage.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::runProgram;

const std::string kOpaque =
    "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)";

class SecureVaultCommandTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Secrets never reach output, in any spelling.
    auto key = platform::readFile(vault + "/.vault-master");
    std::vector<std::string> secrets = values;
    if (key.ok() && key->size() == 32) {
      secrets.push_back(*key);
      secrets.push_back(base64Encode(*key));
      secrets.push_back(hexEncode(*key));
    }
    for (const auto& s : secrets) {
      if (s.empty()) continue;
      EXPECT_EQ(seen.find(s), std::string::npos) << "a secret reached the output";
    }
  }

  ProgramResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    ProgramOptions opts;
    opts.input = input;
    // No profile or home is needed; a home that does not exist proves it.
    opts.env["AGENT_QUORVEL_HOME"] = tmp.sub("no-home");
    ProgramResult r = runProgram(AQ_EXECUTABLE, args, opts);
    seen += r.out + r.err;
    return r;
  }
  ProgramResult put(const std::string& slot, const std::string& value) {
    values.push_back(value);
    return cli({"secure-vault-put", "--vault-dir", vault, "--slot", slot}, value);
  }
  // A put whose value waits in a file, so the program has its input at once
  // and can be raced or killed while it works.
  aq::testing::RunningProgram startPut(const std::string& value) {
    const std::string input = tmp.sub("input-" + std::to_string(inputs++));
    aq::testing::writeFileOrDie(input, value);
    return aq::testing::startProgram(
        "/bin/sh", {"-c", "exec \"$0\" secure-vault-put --vault-dir \"$1\" --slot s < \"$2\"", AQ_EXECUTABLE,
                    vault, input});
  }
  std::string open(const std::string& slot) {
    auto v = credentials::openSecureVault(vault, slot);
    return v.ok() ? v->bytes() : "<refused>";
  }

  aq::testing::TempDir tmp;
  std::string vault = tmp.sub("vault");
  std::vector<std::string> values;
  std::string seen;
  int inputs = 0;
};

TEST_F(SecureVaultCommandTest, InitAndPutPrintOneLineAndNeedNoProfile) {
  ProgramResult init = cli({"secure-vault-init", "--vault-dir", vault});
  EXPECT_EQ(init.exitCode, 0) << init.err;
  EXPECT_EQ(init.out, "{\"initialized\":true}\n");
  EXPECT_EQ(init.err, "");
  ProgramResult stored = put("mail", "s3cret-value\n");
  EXPECT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(stored.out, "{\"stored\":true}\n");
  EXPECT_EQ(open("mail"), "s3cret-value\n");
  EXPECT_FALSE(platform::isRealDirectory(tmp.sub("no-home")));
}

TEST_F(SecureVaultCommandTest, FailuresAreTheOpaqueErrorWithStatusOne) {
  ASSERT_EQ(cli({"secure-vault-init", "--vault-dir", vault}).exitCode, 0);
  const std::vector<std::vector<std::string>> calls = {
      {"secure-vault-init", "--vault-dir", vault},
      {"secure-vault-init"},
      {"secure-vault-init", "--vault-dir", "relative"},
      {"secure-vault-put", "--vault-dir", vault, "--slot", "bad.slot"},
      {"secure-vault-put", "--vault-dir", vault},
      {"secure-vault-put", "--vault-dir", tmp.sub("other"), "--slot", "s"},
  };
  for (const auto& args : calls) {
    values.push_back("value-for-a-refused-put");
    ProgramResult r = cli(args, "value-for-a-refused-put");
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kOpaque + "\n");
  }
  EXPECT_EQ(put("s", "").exitCode, 1);
  EXPECT_EQ(put("s", std::string(16385, 'x')).exitCode, 1);
  EXPECT_EQ(put("s", std::string(16384, 'x')).exitCode, 0);
}

// The second writer waits on the vault's lock; both land, one after the other.
TEST_F(SecureVaultCommandTest, TwoConcurrentPutsBothLandWhole) {
  ASSERT_EQ(cli({"secure-vault-init", "--vault-dir", vault}).exitCode, 0);
  const std::string a(9000, 'a'), b(9000, 'b');
  values = {a, b};
  auto held = lockNamed(vault, kVaultLock, false);
  ASSERT_TRUE(held.ok());
  auto first = startPut(a);
  auto second = startPut(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Both are waiting for the lock: the slot does not exist yet.
  EXPECT_FALSE(platform::isRegularFile(credentials::vaultSlotPath(vault, "s")));
  held->unlock();
  ProgramResult r1 = first.wait(), r2 = second.wait();
  seen += r1.out + r1.err + r2.out + r2.err;
  EXPECT_EQ(r1.exitCode, 0) << r1.err;
  EXPECT_EQ(r2.exitCode, 0) << r2.err;
  const std::string now = open("s");
  EXPECT_TRUE(now == a || now == b);
}

// However a writer dies, the slot holds the old or the new value, never a
// torn one; at most a temporary file is left behind.
TEST_F(SecureVaultCommandTest, AKilledPutLeavesTheOldOrTheNewSlot) {
  ASSERT_EQ(cli({"secure-vault-init", "--vault-dir", vault}).exitCode, 0);
  ASSERT_EQ(put("s", "value-0").exitCode, 0);
  std::string current = "value-0";
  std::mt19937 rng(std::random_device{}());
  int landed = 0, killed = 0;
  for (int i = 1; i <= 40; ++i) {
    const std::string next = "value-" + std::to_string(i) + std::string(i * 300, 'z');
    values.push_back(next);
    auto running = startPut(next);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 25000)(rng)));
    ::kill(running.pid(), SIGKILL);
    ProgramResult r = running.wait();
    seen += r.out + r.err;
    const std::string now = open("s");
    ASSERT_TRUE(now == current || now == next) << "torn slot after kill " << i;
    if (now == next) ++landed;
    if (r.signal == SIGKILL) ++killed;
    current = now;
  }
  std::printf("kills: %d of 40 killed mid-run, %d writes landed\n", killed, landed);
  EXPECT_GT(killed, 0);
  EXPECT_GT(landed, 0);
}

}  // namespace
}  // namespace aq
