/*
 * Exercises the file functions against real files in a scratch directory, with expectations on
 * both contents and error identities. The two replace tests start a helper process that holds the
 * target open until its input closes, which sets whether the rename retries can succeed. The
 * access list test applies the private list everywhere but reads it back only where the system
 * stores it.
 */
#include "client/platform/files.h"

#include <gtest/gtest.h>

#include "client/platform/paths.h"
#include "client/platform/windows_support.h"
#include "testing/fakes/windows_helper.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

TEST(WindowsFilesTest, ReplaceWaitsForATargetHeldOpenBriefly) {
  TempDir dir;
  const std::string target = dir.sub("state.json"), source = dir.sub(".write-1");
  writeFileOrDie(target, "old");
  writeFileOrDie(source, "new");
  auto helper = aq::testing::startHelper({"hold", target});
  // The rename must not start before the helper has the target open, or the test would pass
  // without meeting the conflict.
  ASSERT_EQ(aq::testing::readLine(helper->output()), "ready");
  // The holder lets go as soon as its input ends; the retries bridge the gap.
  helper->input().close();
  Status st = replaceFile(source, target);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*readFile(target), "new");
  ASSERT_TRUE(helper->wait().ok());
}

TEST(WindowsFilesTest, ReplaceOverATargetHeldOpenFailsWithTheSharingError) {
  TempDir dir;
  const std::string target = dir.sub("state.json"), source = dir.sub(".write-1");
  writeFileOrDie(target, "old");
  writeFileOrDie(source, "new");
  auto helper = aq::testing::startHelper({"hold", target});
  ASSERT_EQ(aq::testing::readLine(helper->output()), "ready");
  // The helper's input is still open here, so the target stays held through every retry and the
  // last error comes back.
  Status st = replaceFile(source, target);
  // The helper is released and waited for before the checks, so a failed assertion does not leave
  // it holding the file and the target can be read again below.
  helper->input().close();
  ASSERT_TRUE(helper->wait().ok());
  ASSERT_FALSE(st.ok());
  const Error* sys = st.error().find(Error::Kind::System);
  ASSERT_NE(sys, nullptr);
  // These are the three codes that retryableRename accepts.
  EXPECT_TRUE(sys->sysErrno() == 5 || sys->sysErrno() == 32 || sys->sysErrno() == 33) << sys->sysErrno();
  // A failed replace must leave both files as they were.
  EXPECT_EQ(*readFile(target), "old");
  EXPECT_EQ(*readFile(source), "new");
}

TEST(WindowsFilesTest, MissingFilesAreNotFound) {
  TempDir dir;
  auto r = readFile(dir.sub("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isNotFound(r.error()));
  // Here the parent is missing too, which Windows reports as path not found instead of file not
  // found; isNotFound has to accept both.
  auto t = linkType(dir.sub("missing\\deeper"));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(isNotFound(t.error()));
}

TEST(WindowsFilesTest, ReadRespectsTheSizeLimit) {
  TempDir dir;
  writeFileOrDie(dir.sub("f"), "0123456789");
  // The limit is inclusive: ten bytes pass with maxBytes 10 and fail with 9.
  EXPECT_EQ(*readFile(dir.sub("f"), {.maxBytes = 10, .regularOnly = true}), "0123456789");
  auto big = readFile(dir.sub("f"), {.maxBytes = 9});
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(kFileTooLarge));
  auto notFile = readFile(dir.path(), {.regularOnly = true});
  ASSERT_FALSE(notFile.ok());
  EXPECT_TRUE(notFile.error().is(kNotRegularFile));
}

TEST(WindowsFilesTest, CreatesNestedDirectoriesAndTemporaryFiles) {
  TempDir dir;
  const std::string deep = joinPath(dir.path(), "a\\b\\c");
  // None of a, a\b and a\b\c exists yet, so this goes through the recursion.
  ASSERT_TRUE(createDirectories(deep).ok());
  EXPECT_TRUE(isRealDirectory(deep));
  auto f = createTempFile(deep, ".write-");
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->write("abc").ok());
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->close().ok());
  // path() still gives the generated name after close.
  EXPECT_EQ(*readFile(f->path()), "abc");
  ASSERT_TRUE(appendFile(f->path(), "def").ok());
  EXPECT_EQ(*readFile(f->path()), "abcdef");
  ASSERT_TRUE(removeFile(f->path()).ok());
  EXPECT_FALSE(isRegularFile(f->path()));
}

// The private access list: applied through the system on any Windows; read
// back only where the system stores it (Wine keeps no access lists).
TEST(WindowsFilesTest, PrivateAccessListAllowsOnlyTheUser) {
  TempDir dir;
  const std::string sub = joinPath(dir.path(), "profile");
  ASSERT_TRUE(createDirectories(sub).ok());
  writeFileOrDie(joinPath(sub, "f"), "x");
  Status dirSet = setPrivateAccess(sub);
  ASSERT_TRUE(dirSet.ok()) << dirSet.error().message();
  // The file needs its own call: an entry inherited from the directory would leave its list
  // unprotected, and verifyPrivate refuses that.
  Status fileSet = setPrivateAccess(joinPath(sub, "f"));
  ASSERT_TRUE(fileSet.ok()) << fileSet.error().message();
  // The skip comes after both set calls, so those are tested under Wine as well.
  if (win::runningUnderWine()) GTEST_SKIP() << "Wine does not store access lists";
  Status dirOk = verifyPrivate(sub, true);
  EXPECT_TRUE(dirOk.ok()) << dirOk.error().message();
  Status fileOk = verifyPrivate(joinPath(sub, "f"), false);
  EXPECT_TRUE(fileOk.ok()) << fileOk.error().message();
  // The path is private but a directory; the type is checked before the access list, so that is
  // the error reported.
  Status wrongType = verifyPrivate(sub, false);
  ASSERT_FALSE(wrongType.ok());
  EXPECT_TRUE(wrongType.error().is(kWrongFileType));
  // A fresh directory inherits its parent's open entries.
  const std::string open = joinPath(dir.path(), "open");
  ASSERT_TRUE(createDirectories(open).ok());
  EXPECT_FALSE(verifyPrivate(open, true).ok());
}

TEST(WindowsFilesTest, SystemProceduresAreBoundByName) {
  for (const win::Procedure* p :
       {&win::procs::LockFileEx, &win::procs::UnlockFileEx, &win::procs::SetNamedSecurityInfoW,
        &win::procs::GetNamedSecurityInfoW, &win::procs::ConvertStringSecurityDescriptorToSecurityDescriptorW,
        &win::procs::CreateJobObjectW, &win::procs::TerminateJobObject, &win::procs::QueryInformationJobObject,
        &win::procs::SetFileInformationByHandle}) {
    // A null address means the procedure was not found by name; privatePermissions, for one, turns
    // that into ERROR_PROC_NOT_FOUND.
    EXPECT_NE(p->address(), nullptr) << p->name();
  }
}

}  // namespace
}  // namespace aq::platform
