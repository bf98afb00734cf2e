#include "client/platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "client/platform/files.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using namespace std::chrono_literals;
using aq::testing::TempDir;

constexpr const char* kShell = "/bin/sh";
constexpr auto kGenerous = 30s;

SpawnOptions command(std::string executable, std::vector<std::string> args = {}) {
  SpawnOptions opts;
  opts.executable = std::move(executable);
  opts.args = std::move(args);
  return opts;
}

// When the test program is started with this variable set, it does not run
// the tests: it starts a child tied to its own life, writes the child's
// identifier into the named file and ends at once, so the test that started
// it can see the child go with it.
constexpr const char* kHelperVar = "AQ_PROCESS_TEST_END_WITH_PARENT";
const int kHelper = [] {
  const char* file = std::getenv(kHelperVar);
  if (file == nullptr) return 0;
  SpawnOptions opts = command("/bin/sleep", {"300"});
  opts.endWithParent = true;
  auto child = spawnProcess(opts);
  if (!child.ok()) ::_exit(3);
  std::ofstream(file) << (*child)->pid() << "\n";
  ::_exit(0);  // no clean-up of any kind: the child must go because we did
}();

SpawnOptions shell(const std::string& script) { return command(kShell, {"-c", script}); }

// With this variable set, the test program starts a guarded group (a shell
// and a process it leaves in its group), writes "<leader> <member>" into the
// named file and kills itself, so that the test can see the whole group go.
constexpr const char* kGuardedVar = "AQ_PROCESS_TEST_GUARDED_GROUP";
const int kGuardedHelper = [] {
  const char* file = std::getenv(kGuardedVar);
  if (file == nullptr) return 0;
  const std::string member = std::string(file) + ".member";
  SpawnOptions opts = shell("sleep 300 & echo $! > '" + member + "'; exec sleep 300");
  opts.endWithParent = true;
  opts.endGroupWithParent = true;
  auto child = spawnProcess(opts);
  if (!child.ok()) ::_exit(3);
  for (int i = 0; i < 3000; ++i) {
    auto text = readFile(member);
    if (text.ok() && text->find('\n') != std::string::npos) {
      std::ofstream(file) << (*child)->pid() << " " << std::atoi(text->c_str()) << "\n";
      ::raise(SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::_exit(4);
}();

RunOptions withInput(std::string input) {
  RunOptions run;
  run.input = std::move(input);
  return run;
}

// Gone, or ended and waiting to be released by whoever adopted it.
bool processGone(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

bool eventuallyGone(int pid) {
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < deadline) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    ExitStatus want;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 255", {255, 0}},
      {"kill -TERM $$", {128 + SIGTERM, SIGTERM}},
      {"kill -KILL $$", {128 + SIGKILL, SIGKILL}},
  };
  for (const Case& c : cases) {
    auto r = runProcess(shell(c.script));
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().message();
    EXPECT_EQ(r->exit, c.want) << c.script;
    EXPECT_EQ(r->exit.success(), c.want.code == 0) << c.script;
  }
}

TEST(RunProcess, FeedsInputAndCapturesBothStreams) {
  // More than a pipe holds in either direction, so a runner that writes
  // everything before reading would stall.
  std::string input(3 << 20, 'x');
  input += "end";
  RunOptions run = withInput(input);
  run.outputLimit = 8u << 20;
  auto r = runProcess(shell("cat; echo oops >&2"), run);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output, input);
  EXPECT_EQ(r->errorOutput, "oops\n");
  EXPECT_FALSE(r->outputTruncated);
  EXPECT_TRUE(r->exit.success());
}

TEST(RunProcess, HandsOutputToTheSinkInsteadOfKeepingIt) {
  std::string input(3 << 20, 'x');
  input += "end";
  RunOptions run = withInput(input);
  run.outputLimit = 10;  // ignored once there is a sink
  std::string seen;
  std::size_t pieces = 0;
  run.outputSink = [&](std::string_view bytes) {
    seen.append(bytes);
    ++pieces;
  };
  auto r = runProcess(shell("cat; echo oops >&2"), run);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(seen, input);
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(r->output.empty());
  EXPECT_FALSE(r->outputTruncated);
  EXPECT_EQ(r->errorOutput, "oops\n");
}

TEST(RunProcess, KeepsOnlyTheCappedOutputButDrainsTheRest) {
  RunOptions run;
  run.outputLimit = 10;
  run.errorOutputLimit = 2;
  auto r = runProcess(shell("head -c 1000000 /dev/zero; echo done >&2"), run);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output, std::string(10, '\0'));
  EXPECT_TRUE(r->outputTruncated);
  EXPECT_EQ(r->errorOutput, "do");
  EXPECT_TRUE(r->errorOutputTruncated);
  EXPECT_TRUE(r->exit.success());
}

TEST(RunProcess, ChildThatIgnoresItsInputIsNoFailure) {
  auto r = runProcess(shell("exit 0"), withInput(std::string(4 << 20, 'y')));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->exit.success());
}

TEST(RunProcess, GivesExactlyTheEnvironmentAndDirectoryAsked) {
  TempDir dir;
  SpawnOptions opts = shell("pwd; /usr/bin/env");
  opts.environment = std::vector<std::string>{"ONLY=this one", "ALSO="};
  opts.workingDirectory = dir.path();
  auto r = runProcess(opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The shell adds PWD (and may add a few of its own) but nothing of ours.
  EXPECT_EQ(r->output.substr(0, r->output.find('\n')), dir.path());
  EXPECT_NE(r->output.find("\nONLY=this one\n"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("\nALSO=\n"), std::string::npos) << r->output;
  EXPECT_EQ(r->output.find("HOME="), std::string::npos) << r->output;
}

TEST(RunProcess, DeadlineAndCancelKillTheWholeGroup) {
  for (bool viaCancel : {false, true}) {
    RunOptions run;
    run.outputLimit = 1024;
    auto token = std::make_shared<CancelToken>();
    if (viaCancel) {
      run.cancel = token;
    } else {
      run.timeout = 300ms;
    }
    std::thread canceller([&] {
      if (viaCancel) {
        std::this_thread::sleep_for(300ms);
        token->cancel();
      }
    });
    // The background sleep holds the output pipe open: only killing the
    // group, not just the shell, lets the run end before the sleeps do.
    auto r = runProcess(shell("sleep 60 & echo $!; sleep 60"), run);
    canceller.join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->timedOut, !viaCancel);
    EXPECT_EQ(r->cancelled, viaCancel);
    EXPECT_EQ(r->exit, (ExitStatus{128 + SIGKILL, SIGKILL}));
    int background = std::atoi(r->output.c_str());
    ASSERT_GT(background, 0) << r->output;
    EXPECT_TRUE(eventuallyGone(background));
  }
}

TEST(SpawnProcess, FailedStartsLeaveNothingAndSayWhy) {
  TempDir dir;
  for (bool endWithParent : {false, true}) {
    SpawnOptions missing = command(dir.sub("no-such-program"));
    SpawnOptions badDir = shell("exit 0");
    badDir.workingDirectory = dir.sub("no-such-dir");
    SpawnOptions nul = shell(std::string("echo a\0b", 8));
    for (SpawnOptions* opts : {&missing, &badDir, &nul}) {
      opts->endWithParent = endWithParent;
      auto p = spawnProcess(*opts);
      ASSERT_FALSE(p.ok()) << opts->executable;
      EXPECT_FALSE(p.error().message().empty());
    }
    auto p = spawnProcess(missing);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find("no-such-program"), std::string::npos) << p.error().message();
  }
}

TEST(SpawnProcess, PipesWaitAndKillFromSeveralThreads) {
  for (bool endWithParent : {false, true}) {
    SpawnOptions opts = shell("read line; echo \"got $line\"; exec sleep 60");
    opts.input = opts.output = StreamMode::Pipe;
    opts.endWithParent = endWithParent;
    auto spawned = spawnProcess(opts);
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    Process& p = **spawned;
    ASSERT_TRUE(p.input().write("hello\n").ok());
    char buf[64];
    std::string got;
    while (got.find('\n') == std::string::npos) {
      auto n = p.output().read(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "got hello\n");

    auto running = p.waitFor(0ms);
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());

    std::vector<std::thread> waiters;
    std::atomic<int> killed{0};
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        auto st = p.wait();
        if (st.ok() && st->signal == SIGKILL) ++killed;
      });
    }
    ASSERT_TRUE(p.kill().ok());
    for (auto& t : waiters) t.join();
    EXPECT_EQ(killed.load(), 4);
    // Killing an ended child is no error.
    EXPECT_TRUE(p.kill().ok());
  }
}

TEST(SpawnProcess, DroppingTheHandleEndsTheChild) {
  int pid;
  {
    auto p = spawnProcess(command("/bin/sleep", {"60"}));
    ASSERT_TRUE(p.ok()) << p.error().message();
    pid = (*p)->pid();
  }
  EXPECT_TRUE(processGone(pid));
}

TEST(SpawnProcess, EndWithParentChildGoesWhenTheParentEnds) {
  TempDir dir;
  // The executable as the child sees it at exec: a copy of this program.
  SpawnOptions helper = command("/proc/self/exe");
  helper.environment = currentEnvironment();
  helper.environment->push_back(std::string(kHelperVar) + "=" + dir.sub("pid"));
  auto r = runProcess(helper);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->exit.success()) << r->exit.code << r->errorOutput;
  auto text = readFile(dir.sub("pid"));
  ASSERT_TRUE(text.ok());
  int pid = std::atoi(text->c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventuallyGone(pid));
}

// "<leader> <member>" as the script printed them.
std::pair<int, int> twoPids(const std::string& text) {
  std::pair<int, int> out{0, 0};
  std::sscanf(text.c_str(), "%d %d", &out.first, &out.second);
  return out;
}

// The pids of the first line of the child's output.
std::pair<int, int> readPids(Process& p) {
  std::string got;
  char buf[64];
  while (got.find('\n') == std::string::npos) {
    auto n = p.output().read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  return twoPids(got);
}

TEST(SpawnProcess, GuardedGroupGoesWithTheHandleAndWithThisProcess) {
  // The handle dropped: what the child left in its group goes too.
  {
    // The child ends first, leaving a process of its group behind.
    SpawnOptions opts = shell("sleep 300 & echo $$ $!");
    opts.output = StreamMode::Pipe;
    opts.endGroupWithParent = true;
    auto spawned = spawnProcess(opts);
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    auto [leader, member] = readPids(**spawned);
    ASSERT_GT(member, 0);
    ASSERT_TRUE((*spawned)->wait().ok());
    EXPECT_FALSE(processGone(member));
    spawned->reset();
    EXPECT_TRUE(eventuallyGone(leader));
    EXPECT_TRUE(eventuallyGone(member));
  }
  // This process killed: nothing of the group is left for anyone to find.
  {
    TempDir dir;
    SpawnOptions helper = command("/proc/self/exe");
    helper.environment = currentEnvironment();
    helper.environment->push_back(std::string(kGuardedVar) + "=" + dir.sub("pids"));
    auto r = runProcess(helper);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit.signal, SIGKILL) << r->exit.code << r->errorOutput;
    auto text = readFile(dir.sub("pids"));
    ASSERT_TRUE(text.ok());
    auto [leader, member] = twoPids(*text);
    ASSERT_GT(member, 0) << *text;
    EXPECT_TRUE(eventuallyGone(leader));
    EXPECT_TRUE(eventuallyGone(member));
  }
  // A guard for a group that is not the child's own would be ours.
  SpawnOptions shared = shell("exit 0");
  shared.ownProcessGroup = false;
  shared.endGroupWithParent = true;
  EXPECT_FALSE(spawnProcess(shared).ok());
}

TEST(SpawnProcess, BeforeRunSeesTheChildBeforeItRunsAndCanRefuseIt) {
  TempDir dir;
  const std::string mark = dir.sub("ran");
  for (bool refuse : {false, true}) {
    SpawnOptions opts = shell("echo x > '" + mark + "'");
    int seen = 0;
    opts.beforeRun = [&](int pid) -> Status {
      seen = pid;
      // The child exists (so it can be recorded) but has not run anything.
      EXPECT_TRUE(processStartTime(pid).ok());
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(isRegularFile(mark));
      if (refuse) return Error::plain("not recorded");
      return Status::success();
    };
    auto spawned = spawnProcess(opts);
    if (refuse) {
      ASSERT_FALSE(spawned.ok());
      EXPECT_EQ(spawned.error().message(), "not recorded");
      EXPECT_TRUE(processGone(seen));
      EXPECT_FALSE(isRegularFile(mark));
      continue;
    }
    ASSERT_TRUE(spawned.ok()) << spawned.error().message();
    EXPECT_EQ(seen, (*spawned)->pid());
    ASSERT_TRUE((*spawned)->wait().ok());
    EXPECT_TRUE(isRegularFile(mark));
    ASSERT_TRUE(removeFile(mark).ok());
  }
}

TEST(KillProcessGroup, EndsTheRecordedGroupAndNothingElse) {
  SpawnOptions opts = shell("sleep 300 & echo $$ $!; exec sleep 300");
  opts.output = StreamMode::Pipe;
  auto group = spawnProcess(opts);
  ASSERT_TRUE(group.ok()) << group.error().message();
  auto [leader, member] = readPids(**group);
  ASSERT_GT(member, 0);
  auto leaderStart = processStartTime(leader);
  ASSERT_TRUE(leaderStart.ok());

  // Another start time: the identifier is taken to be someone else's.
  auto left = killProcessGroup(leader, *leaderStart + 1, 0ms);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0u);
  EXPECT_FALSE(processGone(leader));
  EXPECT_FALSE(processGone(member));
  // Nothing is ever a group of 0 or 1.
  EXPECT_EQ(killProcessGroup(0, 0, 0ms).value(), 0u);
  EXPECT_EQ(killProcessGroup(1, 0, 0ms).value(), 0u);

  left = killProcessGroup(leader, *leaderStart, 5s);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0u);
  EXPECT_TRUE(processGone(leader));
  EXPECT_TRUE(eventuallyGone(member));
}

}  // namespace
}  // namespace aq::platform
