/*
 * Runs real shell processes under startSupervisorProcess and checks how they start, end and are
 * cleaned up. Scripts write their pids into the scratch directory, pidFile() waits for them, and
 * gone() then asks /proc whether those processes still run. Where real processes cannot give the
 * case, a replaced killTree or a manual clock does. The last test needs no process and checks only
 * the environment list.
 */
#include "client/supervisor/host_process.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "client/core/fixed_errors.h"
#include "client/platform/files.h"
#include "client/platform/process.h"
#include "testing/support/manual_clock.h"
#include "testing/support/scratch.h"
#include "testing/support/supervisor_fixtures.h"

namespace aq::supervisor {
namespace {

using namespace std::chrono_literals;
using aq::testing::ManualClock;
using aq::testing::TempDir;

// An upper limit for waiting on a script, not a delay: pidFile() returns as soon as the pid is
// there.
constexpr auto kGenerous = 30s;

std::string messageOf(const Status& st) { return st.ok() ? "ok" : st.error().message(); }

// The fields of /proc/<pid>/stat after the name: state, parent, group, session.
struct ProcStat {
  bool exists = false;
  char state = '?';
  int ppid = 0, pgrp = 0, session = 0;
};

ProcStat procStat(int pid) {
  ProcStat out;
  auto text = platform::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return out;
  // The name in parentheses may itself hold spaces or ")", so the search runs from the end. In "42
  // (a) b) S 1 42 42" the last ")" is the one before the state, and two characters further on the
  // state begins.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return out;
  out.exists = true;
  std::sscanf(text->c_str() + close + 2, "%c %d %d %d", &out.state, &out.ppid, &out.pgrp, &out.session);
  return out;
}

// A zombie has ended and merely waits to be collected, so it counts as gone, as does a pid without
// a readable stat file.
bool gone(int pid) {
  ProcStat st = procStat(pid);
  return !st.exists || st.state == 'Z';
}

// The pid a script wrote into dir/name, once it is there.
int pidFile(const TempDir& dir, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = platform::readFile(dir.sub(name));
    // The shell creates the file before echo fills it, so an existing file may still be empty. The
    // final newline shows that the whole number has arrived.
    if (text.ok() && !text->empty() && text->back() == '\n') return std::atoi(text->c_str());
    std::this_thread::sleep_for(10ms);
  }
  // Zero is never the pid of a script, so callers check for a value above it before they use the
  // result.
  return 0;
}

// Holds the context that start() passes on, so a test can cancel it to end the child, and the
// scratch directory that serves as working directory and as the meeting place for pid files.
class HostProcess : public ::testing::Test {
 protected:
  // Runs script with "$1" the scratch directory.
  Result<std::unique_ptr<SupervisorProcess>> start(const std::string& script, ContainmentOptions options = {}) {
    // With "sh -c", the first argument after the script becomes $0, so the extra "sh" is needed to
    // make the directory "$1".
    return startSupervisorProcess(ctx_, "/bin/sh", {"-c", script, "sh", dir_.path()}, dir_.path(),
                                  platform::currentEnvironment(), std::move(options));
  }

  std::shared_ptr<CancelToken> ctx_ = std::make_shared<CancelToken>();
  TempDir dir_;
};

// A shell child, a grandchild that leaves for a session of its own and a
// great-grandchild below it.
constexpr const char* kTree = R"(
  setsid /bin/sh -c 'sleep 300 & echo $! > "$1/great"; echo $$ > "$1/grand"; wait' sh "$1" &
  echo $$ > "$1/child"
  wait
)";

TEST_F(HostProcess, StopEndsTheWholeTreeAndConfirmsIt) {
  auto p = start(kTree);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Waiting for three pids makes sure that the whole tree exists before it is stopped; otherwise
  // the stop could pass with nothing to find.
  const int child = pidFile(dir_, "child"), grand = pidFile(dir_, "grand"), great = pidFile(dir_, "great");
  ASSERT_TRUE(child > 0 && grand > 0 && great > 0);
  EXPECT_EQ(child, (*p)->pid());
  // The grandchild really escaped the child's group and session.
  EXPECT_EQ(procStat(child).pgrp, child);
  // A signal to the child's group would miss this process, so its end below depends on the sweep
  // of the tree.
  EXPECT_NE(procStat(grand).session, procStat(child).session);
  EXPECT_NE(procStat(grand).pgrp, child);

  EXPECT_TRUE((*p)->stop().ok());
  for (int pid : {child, grand, great}) EXPECT_TRUE(gone(pid)) << pid;
  // 137 is 128 + 9, the number of SIGKILL.
  EXPECT_EQ(messageOf((*p)->wait()), "supervisor child exited with code 137");
  EXPECT_TRUE((*p)->stop().ok());  // the one result, again
}

TEST_F(HostProcess, ChildIgnoringTerminationIsStoppedAllTheSame) {
  // The shell ignores SIGTERM, so the stop can succeed only with a signal that cannot be ignored,
  // which code 137 below confirms.
  auto p = start(R"(trap '' TERM; echo $$ > "$1/child"; while :; do sleep 1; done)");
  ASSERT_TRUE(p.ok()) << p.error().message();
  const int child = pidFile(dir_, "child");
  ASSERT_GT(child, 0);
  ASSERT_TRUE((*p)->stop().ok());
  EXPECT_TRUE(gone(child)) << procStat(child).state << " ppid " << procStat(child).ppid << " self " << getpid();
  EXPECT_EQ(messageOf((*p)->wait()), "supervisor child exited with code 137");
}

TEST_F(HostProcess, ConcurrentStopsShareOneStop) {
  std::atomic<int> treeKills{0};
  ContainmentOptions options;
  // The replacement only counts and reports an empty tree. The child still ends, because the kill
  // of its group comes first and does not pass through this function.
  options.killTree = [&](const platform::Process&) -> Result<std::size_t> {
    ++treeKills;
    std::this_thread::sleep_for(50ms);  // keep the others waiting on the one stop
    return std::size_t{0};
  };
  auto p = start("exec sleep 300", options);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::vector<std::thread> stoppers;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    stoppers.emplace_back([&, i] { results[i] = messageOf((*p)->stop()); });
  }
  for (auto& t : stoppers) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "ok");
  (void)(*p)->wait();  // the waiter's own stop is the same one
  // Eight callers and the waiter asked for a stop, yet the tree was swept once.
  EXPECT_EQ(treeKills.load(), 1);
}

TEST_F(HostProcess, WaitReportsHowTheChildEnded) {
  // A child ended by a signal reports 128 plus its number: 128 + 9 = 137 for SIGKILL and 128 + 11
  // = 139 for SIGSEGV.
  struct Case {
    const char* script;
    std::string want;
  } cases[] = {
      {"exit 0", "ok"},
      {"exit 3", "supervisor child exited with code 3"},
      {"kill -KILL $$", "supervisor child exited with code 137"},
      {"kill -SEGV $$", "supervisor child exited with code 139"},
  };
  for (const Case& c : cases) {
    auto p = start(c.script);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(messageOf((*p)->wait()), c.want) << c.script;
  }
}

TEST_F(HostProcess, WhatAChildLeavesBehindEndsWithIt) {
  // The script exits only after the grandchild has written its pid, so there is surely a process
  // left over in a session of its own.
  auto p = start(R"(
    setsid /bin/sh -c 'echo $$ > "$1/grand"; exec sleep 300' sh "$1" &
    while [ ! -s "$1/grand" ]; do sleep 0.01; done
    exit 0)");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Killing the leftover does not spoil the result: the child's own exit status of 0 still counts
  // as success.
  EXPECT_TRUE((*p)->wait().ok());
  const int grand = pidFile(dir_, "grand");
  ASSERT_GT(grand, 0);
  EXPECT_TRUE(gone(grand));
}

TEST_F(HostProcess, EndOfTheContextStopsTheChild) {
  auto p = start(kTree);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const int grand = pidFile(dir_, "grand"), great = pidFile(dir_, "great");
  ASSERT_TRUE(grand > 0 && great > 0);
  // The test itself asks for no stop before wait() returns, so the child's end must come from the
  // cancel: hook, then watcher, then stop.
  ctx_->cancel();
  EXPECT_EQ(messageOf((*p)->wait()), "supervisor child exited with code 137");
  EXPECT_TRUE((*p)->stop().ok());
  EXPECT_TRUE(gone(grand));
  EXPECT_TRUE(gone(great));
}

TEST_F(HostProcess, TreeThatWillNotGoIsReportedUnconfirmedAfterTheBound) {
  // The stop's sleeps advance this clock instead of taking real time, so the bound of 10 s passes
  // quickly.
  ManualClock clock(TimePoint(std::chrono::seconds(1700000000)));
  ContainmentOptions options;
  options.clock = &clock;
  options.killTree = [](const platform::Process&) -> Result<std::size_t> { return std::size_t{1}; };
  auto p = start("exec sleep 300", options);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Status st = (*p)->stop();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrSupervisedCleanupUnconfirmed));
  EXPECT_GE(clock.slept(), 10s);
  // The stop gives up at the first look past the bound. With a poll of 10 ms that is at 10.01 s,
  // and the margin of 20 ms leaves room for one more step.
  EXPECT_LE(clock.slept(), 10s + 20ms);
  // The child itself has gone, but its exit tells nothing once cleanup is in doubt.
  Status waited = (*p)->wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().is(kErrSupervisedCleanupUnconfirmed));

  // A tree that cannot even be looked at is no better.
  options.killTree = [](const platform::Process&) -> Result<std::size_t> { return Error::plain("no /proc"); };
  auto q = start("exec sleep 300", options);
  ASSERT_TRUE(q.ok());
  // An error from the sweep ends the stop at once, without polling until the bound.
  EXPECT_TRUE((*q)->stop().error().is(kErrSupervisedCleanupUnconfirmed));
}

TEST_F(HostProcess, ChildGetsNullStreamsItsDirectoryAndExactlyItsEnvironment) {
  // The script asks for /proc/$$ because $$ stays the main shell's pid inside $( ), where a
  // process's own standard output would be the pipe of the substitution.
  auto p = startSupervisorProcess(
      ctx_, "/bin/sh",
      {"-c", R"sh(fds="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
          echo "$fds" > "$1/fds"; env > "$1/env"; pwd > "$1/pwd")sh", "sh",
       dir_.path()},
      "/", {"ONLY=1", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->wait().ok());
  EXPECT_EQ(*platform::readFile(dir_.sub("fds")), "/dev/null /dev/null /dev/null\n");
  EXPECT_EQ(*platform::readFile(dir_.sub("pwd")), "/\n");
  auto env = *platform::readFile(dir_.sub("env"));
  EXPECT_NE(env.find("ONLY=1\n"), std::string::npos) << env;
  // A variable that was not passed must not leak in from this process. The shell may add some of
  // its own, so single entries are looked for instead of comparing the whole text.
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(HostProcess, RefusedStartsLeaveNothingRunning) {
  // Texts with a NUL are built with an explicit length, or they would end at that byte and the
  // case would test a valid value. The last two cases pass those checks and fail only at the start
  // itself.
  struct Case {
    const char* what;
    std::string executable;
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"NUL in the executable", std::string("/bin/s\0h", 8), {"-c", "exit 0"}, "/", {}, "invalid supervisor host executable"},
      {"NUL in an argument", "/bin/sh", {"-c", std::string("exit\0 0", 7)}, "/", {}, "invalid supervisor host arguments"},
      {"NUL in the directory", "/bin/sh", {"-c", "exit 0"}, std::string("/\0x", 3), {}, "invalid supervisor working directory"},
      {"NUL in the environment", "/bin/sh", {"-c", "exit 0"}, "/", {std::string("A=\0B", 4)},
       "invalid supervisor host environment"},
      {"missing program", "/no/such/program", {"x"}, "/", {}, "supervisor could not start contained host process"},
      {"missing directory", "/bin/sh", {"-c", "exit 0"}, "/no/such/dir", {}, "supervisor could not start contained host process"},
  };
  for (const Case& c : cases) {
    auto p = startSupervisorProcess(ctx_, c.executable, c.args, c.dir, c.env);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().message(), c.want) << c.what;
  }
  ctx_->cancel();
  auto p = start("echo started > \"$1/started\"");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "context canceled");
  // The script would have created this file, so its absence shows that a cancelled context
  // prevents the start and does not merely end the child early.
  EXPECT_FALSE(platform::readFile(dir_.sub("started")).ok());
}

TEST(SupervisorEnvironment, ReplacesTheThreeVariablesWhateverTheirCase) {
  SupervisorConfig config = aq::testing::minimalSupervisorConfig();
  config.Profile = "work";
  config.AgentHome = "/agents//home/";
  // validate() also cleans the agent home in place: "/agents//home/" shows up as "/agents/home" in
  // the expected entries, which supervisorEnvironment copies as it finds them.
  ASSERT_TRUE(config.validate().ok());
  const std::vector<std::string> parent = {
      "PATH=/bin",
      "agent_quorvel_home=/elsewhere",
      "AGENT_QUORVEL_HOME=/mine",
      "Agent_Quorvel_Supervisor_Run_Id=old",
      "AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE",
      "=C:=C:\\work",
      "AGENT_QUORVEL_HOMES=kept",
      "NO_VALUE",
  };
  // Four entries go: three spellings with a value and one bare name without "=". The rest keep
  // their order, and the three new values follow them.
  EXPECT_EQ(supervisorEnvironment(parent, "run-0123456789abcdef", config),
            (std::vector<std::string>{
                "PATH=/bin",
                "=C:=C:\\work",
                "AGENT_QUORVEL_HOMES=kept",
                "NO_VALUE",
                "AGENT_QUORVEL_HOME=/agents/home",
                "AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE=/agents/home/profiles/work/supervisor/health.json",
                "AGENT_QUORVEL_SUPERVISOR_RUN_ID=run-0123456789abcdef",
            }));
}

}  // namespace
}  // namespace aq::supervisor
