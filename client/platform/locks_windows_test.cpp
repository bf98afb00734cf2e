/*
 * Checks the Windows file lock against a holder in a helper process and against a second handle in
 * the same process, and checks that a failed open is not taken for a lock conflict.
 */
#include "client/platform/locks.h"

#include <gtest/gtest.h>

#include "testing/fakes/windows_helper.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::TempDir;

TEST(WindowsLockTest, LockHeldByAnotherProcessFailsAtOnceWithLockViolation) {
  TempDir dir;
  const std::string path = dir.sub(".bridge.lock");
  auto helper = aq::testing::startHelper({"lock", path});
  // Reading this line first holds the attempt below back until the helper has reported.
  ASSERT_EQ(aq::testing::readLine(helper->output()), "ready");

  auto second = lockFile(path, true);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(isLockConflict(second.error()));
  const Error* sys = second.error().find(Error::Kind::System);
  ASSERT_NE(sys, nullptr);
  // 33 is ERROR_LOCK_VIOLATION, the code isLockConflict compares with.
  EXPECT_EQ(sys->sysErrno(), 33);

  // Once the holder ends, the lock is free and the file stays.
  helper->input().close();
  ASSERT_TRUE(helper->wait().ok());
  auto third = lockFile(path, true);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_TRUE(third->held());
}

TEST(WindowsLockTest, TwoHandlesInOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.sub("a.lock");
  auto first = lockFile(path, true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = lockFile(path, true);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(isLockConflict(second.error()));
  first->unlock();
  // Without failImmediately this call would wait without limit if unlock() had left the lock in
  // place.
  auto third = lockFile(path, false);
  ASSERT_TRUE(third.ok()) << third.error().message();
}

TEST(WindowsLockTest, MissingDirectoryIsAnOpenError) {
  TempDir dir;
  auto lock = lockFile(dir.sub("missing/a.lock"), true);
  ASSERT_FALSE(lock.ok());
  // OPEN_ALWAYS creates a missing file but not its directory, so CreateFileW fails before a lock
  // is tried.
  EXPECT_FALSE(isLockConflict(lock.error()));
}

}  // namespace
}  // namespace aq::platform
