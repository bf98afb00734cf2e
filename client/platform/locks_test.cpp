#include "client/platform/locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "client/platform/files.h"
#include "testing/support/scratch.h"
#include "testing/support/transfer_fixtures.h"

namespace aq::platform {
namespace {

using namespace std::chrono_literals;
using aq::testing::contentsOf;
using aq::testing::pathExists;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

constexpr auto kGenerous = 30s;

// A child process that holds an flock on path until told to go (or its parent
// goes). It uses only raw system calls after fork.
class LockHolderChild {
 public:
  explicit LockHolderChild(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      char byte;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char ok = 'n';
    if (::read(ready[0], &ok, 1) != 1) ok = 'n';
    ::close(ready[0]);
    locked_ = ok == 'y';
  }
  ~LockHolderChild() { exit(); }

  bool locked() const { return locked_; }
  // Lets the child end; its lock goes with it.
  void exit() {
    if (releaseFd_ >= 0) {
      ::close(releaseFd_);
      releaseFd_ = -1;
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool locked_ = false;
};

class LocksTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string path = tmp.sub(".test.lock");
};

TEST_F(LocksTest, SecondHandleInOneProcessConflicts) {
  auto first = lockFile(path, true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = lockFile(path, true);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(isLockConflict(second.error())) << second.error().message();
  EXPECT_EQ(second.error().sysErrno(), EWOULDBLOCK);
  first->unlock();
  EXPECT_FALSE(first->held());
  first->unlock();  // a second unlock does nothing
  auto again = lockFile(path, true);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->held());
}

TEST_F(LocksTest, DroppingOrMovingKeepsOneRelease) {
  {
    auto held = lockFile(path, true);
    ASSERT_TRUE(held.ok());
    FileLock moved = std::move(held.value());
    EXPECT_FALSE(held->held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lockFile(path, true).ok());
  }
  EXPECT_TRUE(lockFile(path, true).ok());
  EXPECT_TRUE(isRegularFile(path));  // the file stays after unlocking
}

TEST_F(LocksTest, OtherProcessHoldingFailsAtOnce) {
  LockHolderChild child(path);
  ASSERT_TRUE(child.locked());
  auto attempt = lockFile(path, true);
  ASSERT_FALSE(attempt.ok());
  EXPECT_TRUE(isLockConflict(attempt.error()));
  child.exit();
  EXPECT_TRUE(lockFile(path, true).ok());
}

TEST_F(LocksTest, WaitingLockBlocksUntilOtherProcessEnds) {
  LockHolderChild child(path);
  ASSERT_TRUE(child.locked());
  auto waiter = std::async(std::launch::async, [&] { return lockFile(path, false); });
  // Still waiting a while later: a lock taken now would be a real fault.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  child.exit();
  ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->held());
}

TEST_F(LocksTest, WaitingLockBlocksUntilOtherHandleUnlocks) {
  auto holder = lockFile(path, false);
  ASSERT_TRUE(holder.ok());
  auto waiter = std::async(std::launch::async, [&] { return lockFile(path, false); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  holder->unlock();
  ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->held());
}

TEST_F(LocksTest, MissingDirectoryIsNotCreated) {
  auto r = lockFile(tmp.sub("absent/.lock"), false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isNotFound(r.error()));
  EXPECT_FALSE(isLockConflict(r.error()));
  EXPECT_FALSE(isRealDirectory(tmp.sub("absent")));
}

// A lock path is never followed and never anything but a regular file: a
// dangling link would otherwise create its target wherever it points, a FIFO
// would stall the open, and a link to a file would lock that file instead.
TEST_F(LocksTest, LinksAndNonFilesAreRefusedWithoutFollowing) {
  writeFileOrDie(tmp.sub("elsewhere"), "kept");
  ASSERT_EQ(::symlink(tmp.sub("created-through-link").c_str(), tmp.sub("dangling.lock").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), tmp.sub("file-link.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.sub("fifo.lock").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tmp.sub("dir.lock").c_str(), 0700), 0);
  for (const char* name : {"dangling.lock", "file-link.lock", "fifo.lock", "dir.lock"}) {
    auto r = lockFile(tmp.sub(name), false);
    ASSERT_FALSE(r.ok()) << name;
    if (std::string_view(name) != "dir.lock") {
      EXPECT_TRUE(r.error().is(kNotRegularFile)) << r.error().message();
      EXPECT_EQ(r.error().message(), "lock " + tmp.sub(name) + ": not a regular file");
    }
  }
  EXPECT_FALSE(pathExists(tmp.sub("created-through-link")));
  EXPECT_EQ(contentsOf(tmp.sub("elsewhere")), "kept");
}

}  // namespace
}  // namespace aq::platform
