#include "client/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/platform/windows_support.h"
#include "testing/fakes/windows_helper.h"

namespace aq::platform {
namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

RunOptions within(std::chrono::milliseconds timeout) {
  RunOptions run;
  run.timeout = timeout;
  return run;
}

TEST(WindowsProcessTest, EachArgumentArrivesWhole) {
  const std::vector<std::string> args = {
      "C:\\Program Files\\dir with spaces\\",
      "say \"hi\"",
      "trailing\\\\",
      "",
      "back\\\"slash",
      "plain",
      "tab\there",
  };
  SpawnOptions spawn;
  spawn.executable = aq::testing::windowsHelperPath();
  spawn.args = {"args"};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  auto run = runProcess(spawn, within(std::chrono::seconds(60)));
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(run->exit.success()) << run->exit.code;
  std::string want;
  for (const auto& a : args) want += hex(a) + "\r\n";
  EXPECT_EQ(run->output, want);
}

TEST(WindowsProcessTest, GivenEnvironmentIsTheChildsWhole) {
  SpawnOptions spawn;
  spawn.executable = aq::testing::windowsHelperPath();
  spawn.args = {"env", "AQ_SECOND"};
  spawn.environment = std::vector<std::string>{"ZED=3", "aq_second=two words", "SYSTEMROOT=C:\\windows", "Alpha=1"};
  auto run = runProcess(spawn, within(std::chrono::seconds(60)));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exit.code, 0);
  EXPECT_EQ(run->output, "two words\r\n");

  spawn.args = {"env", "PATH"};
  run = runProcess(spawn, within(std::chrono::seconds(60)));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exit.code, 3) << "PATH leaked into the given environment";
}

TEST(WindowsProcessTest, StoppingTheJobEndsTheChildAndItsChild) {
  SpawnOptions spawn;
  spawn.executable = aq::testing::windowsHelperPath();
  spawn.args = {"spawn-child"};
  spawn.input = StreamMode::Pipe;
  spawn.output = StreamMode::Pipe;
  spawn.ownProcessGroup = true;
  spawn.endWithParent = true;
  auto started = spawnProcess(spawn);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& child = **started;
  std::string line = aq::testing::readLine(child.output());
  ASSERT_FALSE(line.empty());
  const unsigned long grandchild = std::stoul(line);
  ASSERT_TRUE(aq::testing::processRuns(grandchild));

  auto found = killProcessTree(child);
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The child and its child at least; Wine may count its console host too.
  EXPECT_GE(*found, 2u);
  auto ended = child.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->success());
  // The job's active count drains as the system tears the processes down.
  std::size_t left = 1;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       left != 0 && std::chrono::steady_clock::now() < deadline;) {
    auto again = killProcessTree(child);
    ASSERT_TRUE(again.ok());
    left = *again;
    if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(aq::testing::processRuns(grandchild));
}

TEST(WindowsProcessTest, DeadlineKillsTheChild) {
  SpawnOptions spawn;
  spawn.executable = aq::testing::windowsHelperPath();
  spawn.args = {"sleep"};
  auto run = runProcess(spawn, within(std::chrono::milliseconds(300)));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->timedOut);
  EXPECT_FALSE(run->exit.success());
}

TEST(WindowsProcessTest, MissingProgramNamesTheStep) {
  SpawnOptions spawn;
  spawn.executable = "C:\\no\\such\\program.exe";
  auto started = spawnProcess(spawn);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message().find("spawn C:\\no\\such\\program.exe"), std::string::npos)
      << started.error().message();
}

}  // namespace
}  // namespace aq::platform
