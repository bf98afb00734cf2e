#include "client/supervisor/host_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/platform/files.h"
#include "client/platform/process.h"
#include "testing/fakes/windows_helper.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

using aq::testing::TempDir;

// The identifier the helper writes once its own child runs; 0 when it never does.
unsigned long grandchildOf(const std::string& file) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    auto text = platform::readFile(file);
    if (text.ok() && !text->empty()) return std::stoul(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The contained child starts a grandchild of its own, which the system puts
// in the same job: however the child is stopped, both go.
TEST(WindowsHostProcess, StoppingEndsTheChildAndTheGrandchildItStarted) {
  struct Case {
    const char* how;
    bool cancel;  // through the context rather than stop()
  };
  for (const Case& c : {Case{"stop", false}, Case{"cancelled context", true}}) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    const std::string pidFile = dir.sub("grandchild");
    auto ctx = std::make_shared<CancelToken>();
    auto p = startSupervisorProcess(ctx, aq::testing::windowsHelperPath(), {"tree", pidFile}, dir.path(),
                                    platform::currentEnvironment());
    ASSERT_TRUE(p.ok()) << p.error().message();
    const unsigned long grandchild = grandchildOf(pidFile);
    ASSERT_NE(grandchild, 0u) << "the helper never started its child";
    ASSERT_TRUE(aq::testing::processRuns(grandchild));

    if (c.cancel) {
      ctx->cancel();
    } else {
      Status stopped = (*p)->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().message();
    }
    Status ended = (*p)->wait();
    EXPECT_FALSE(ended.ok()) << "a stopped child did not exit by itself";
    EXPECT_FALSE(aq::testing::processRuns(static_cast<unsigned long>((*p)->pid())));
    EXPECT_FALSE(aq::testing::processRuns(grandchild));
    EXPECT_TRUE((*p)->stop().ok()) << "the one result, again";
  }
}

TEST(WindowsHostProcess, MissingProgramStartsNothing) {
  TempDir dir;
  auto p = startSupervisorProcess(nullptr, dir.sub("missing.exe"), {}, dir.path(), platform::currentEnvironment());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().is(kErrStartFailed)) << p.error().message();
}

}  // namespace
}  // namespace aq::supervisor
