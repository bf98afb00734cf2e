/*
 * Exercises the platform file functions against a real file system, with each test working inside
 * its fixture's own temporary directory. Raw system calls set up modes, links, pipes and access
 * lists, so the function under test is not also the one that prepares its input. Results are
 * checked through the returned errors and by looking at the disk again. Tests that need root or
 * access list support skip themselves where those are lacking.
 */
#include "client/platform/files.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::modeOf;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// Sets the process umask for one test.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, so one call both saves and sets.
  // The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FilesTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so names such as "file" and "link" can be reused
  // without clashes.
  TempDir tmp;
};

TEST_F(FilesTest, CreateDirectoriesGivesOnlyTheLastItsMode) {
  // The expected modes depend on this mask: parents are made with 0777, and 0777 without 022 is
  // 0755, while 0700 loses nothing.
  ScopedUmask mask(022);
  std::string leaf = tmp.sub("a/b/leaf");
  ASSERT_TRUE(createDirectories(leaf, 0700).ok());
  EXPECT_EQ(modeOf(tmp.sub("a")), 0755u);
  EXPECT_EQ(modeOf(tmp.sub("a/b")), 0755u);
  EXPECT_EQ(modeOf(leaf), 0700u);
  // Existing paths of any type are left for the caller to judge.
  EXPECT_TRUE(createDirectories(leaf, 0700).ok());
  writeFileOrDie(tmp.sub("file"), "x");
  EXPECT_TRUE(createDirectories(tmp.sub("file"), 0700).ok());
  // A parent that is a file cannot hold a directory.
  auto under = createDirectories(tmp.sub("file/sub"), 0700);
  ASSERT_FALSE(under.ok());
  // mkdir reports ENOTDIR, not ENOENT, so createDirectories stops at once and does not try to make
  // parents.
  EXPECT_EQ(under.error().sysErrno(), ENOTDIR);
}

TEST_F(FilesTest, CreateDirectoryTellsWhetherItMadeThePath) {
  ScopedUmask mask(022);
  auto made = createDirectory(tmp.sub("one"), 0700);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(tmp.sub("one")), 0700u);
  auto again = createDirectory(tmp.sub("one"), 0700);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // A plain file in the way also gives false, not an error, so false alone does not promise a
  // directory.
  writeFileOrDie(tmp.sub("file"), "x");
  auto onFile = createDirectory(tmp.sub("file"), 0700);
  ASSERT_TRUE(onFile.ok());
  EXPECT_FALSE(*onFile);
  // Only the one directory: a missing parent is an error, not created.
  auto deep = createDirectory(tmp.sub("missing/leaf"), 0700);
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(isNotFound(deep.error()));
  EXPECT_FALSE(isRealDirectory(tmp.sub("missing")));
}

TEST_F(FilesTest, ListDirectoryNamesEveryEntryButDots) {
  // The later exact comparison of names needs a directory that starts out empty.
  auto empty = listDirectory(tmp.path());
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  writeFileOrDie(tmp.sub(".hidden"), "x");
  writeFileOrDie(tmp.sub("file"), "x");
  ASSERT_EQ(::mkdir(tmp.sub("dir").c_str(), 0700), 0);
  auto names = listDirectory(tmp.path());
  ASSERT_TRUE(names.ok());
  // readdir promises no order, so the names are sorted; the dot sorts before letters and puts
  // .hidden first.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "dir", "file"}));
  auto missing = listDirectory(tmp.sub("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_F(FilesTest, LinkTypes) {
  ASSERT_EQ(::mkdir(tmp.sub("dir").c_str(), 0700), 0);
  writeFileOrDie(tmp.sub("file"), "x");
  ASSERT_EQ(::symlink(tmp.sub("dir").c_str(), tmp.sub("link").c_str()), 0);
  EXPECT_TRUE(isRealDirectory(tmp.sub("dir")));
  // The link leads to a real directory, yet the answer is false because the link itself is
  // examined.
  EXPECT_FALSE(isRealDirectory(tmp.sub("link")));
  EXPECT_TRUE(isSymlink(tmp.sub("link")));
  EXPECT_TRUE(isRegularFile(tmp.sub("file")));
  // The same missing path gives plain false here and an error from linkType below.
  EXPECT_FALSE(isRegularFile(tmp.sub("missing")));
  auto missing = linkType(tmp.sub("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_F(FilesTest, SetPrivateAccessThenVerify) {
  ASSERT_EQ(::mkdir(tmp.sub("dir").c_str(), 0755), 0);
  writeFileOrDie(tmp.sub("dir/file"), "secret");
  // chmod sets the mode whatever the umask took away when the file was written.
  ASSERT_EQ(::chmod(tmp.sub("dir/file").c_str(), 0644), 0);

  auto before = verifyPrivate(tmp.sub("dir"), true);
  ASSERT_FALSE(before.ok());
  // 0755 & 077 leaves 055, so the group and other bits cause the refusal.
  EXPECT_TRUE(before.error().is(kOpenToOthers)) << before.error().message();

  ASSERT_TRUE(setPrivateAccess(tmp.sub("dir")).ok());
  // The call for the directory changes that directory alone, so the file needs one of its own.
  ASSERT_TRUE(setPrivateAccess(tmp.sub("dir/file")).ok());
  EXPECT_EQ(modeOf(tmp.sub("dir")), 0700u);
  EXPECT_EQ(modeOf(tmp.sub("dir/file")), 0600u);
  EXPECT_TRUE(verifyPrivate(tmp.sub("dir"), true).ok());
  EXPECT_TRUE(verifyPrivate(tmp.sub("dir/file"), false).ok());
}

TEST_F(FilesTest, VerifyPrivateRefusals) {
  ASSERT_EQ(::mkdir(tmp.sub("real").c_str(), 0700), 0);
  writeFileOrDie(tmp.sub("real/file"), "x");
  ASSERT_EQ(::chmod(tmp.sub("real/file").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp.sub("real").c_str(), tmp.sub("link").c_str()), 0);

  struct Case {
    const char* name;
    const char* path;
    bool isDir;
    unsigned mode;  // applied to path first; 0 keeps it
    const ErrorIdentity* want;
  };
  // Each row breaks one rule. The fourth row's file is private, so only its type can refuse it,
  // and "link/file" is refused at the prefix "link" before the file is looked at.
  const Case cases[] = {
      {"group read on a file", "real/file", false, 0640, &kOpenToOthers},
      {"group search on a dir", "real", true, 0710, &kOpenToOthers},
      {"other write", "real/file", false, 0602, &kOpenToOthers},
      {"file taken for a dir", "real/file", true, 0, &kWrongFileType},
      {"dir taken for a file", "real", false, 0, &kWrongFileType},
      {"symlinked component", "link/file", false, 0, &kReachedThroughLink},
      {"symlink itself", "link", true, 0, &kReachedThroughLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.sub(c.path);
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    auto st = verifyPrivate(path, c.isDir);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(*c.want)) << st.error().message();
    // Both modes are put back after each row; otherwise the 0640 of the first row would still be
    // in force for later ones.
    ASSERT_EQ(::chmod(tmp.sub("real").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp.sub("real/file").c_str(), 0600), 0);
  }
  // Setting access through a link is refused too: it would change the target.
  auto viaLink = setPrivateAccess(tmp.sub("link"));
  ASSERT_FALSE(viaLink.ok());
  EXPECT_TRUE(viaLink.error().is(kReachedThroughLink));
  // A pipe is neither a directory nor a regular file, so it is refused before its mode is touched.
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0644), 0);
  auto fifo = setPrivateAccess(tmp.sub("fifo"));
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(fifo.error().is(kWrongFileType));
}

TEST_F(FilesTest, ForeignOwnerIsRefused) {
  // The test process then runs as user 0, so a file given to 54321 is certain to belong to someone
  // else.
  if (!currentUserIsSuperuser()) GTEST_SKIP() << "giving a file to another user needs root";
  std::string path = tmp.sub("theirs");
  writeFileOrDie(path, "x");
  // The mode is already private, so ownership is the one thing left to refuse.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
  auto verified = verifyPrivate(path, false);
  ASSERT_FALSE(verified.ok());
  EXPECT_TRUE(verified.error().is(kNotOwnedByUser));
  // root could chmod it, but it would still not be ours alone.
  auto set = setPrivateAccess(path);
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().is(kNotOwnedByUser));
}

TEST_F(FilesTest, ExtendedAccessListIsFoundAndRemoved) {
  std::string path = tmp.sub("acl");
  writeFileOrDie(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // user::rw-, user:54321:rwx, group::---, mask::---, other::---. The zero mask
  // keeps the mode at 0600, so only the named entry gives the file away.
  auto entry = [](unsigned tag, unsigned perm, uint32_t id) {
    std::string e(8, '\0');
    e[0] = static_cast<char>(tag & 0xff);
    e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm);
    for (int i = 0; i < 4; ++i) e[4 + i] = static_cast<char>((id >> (8 * i)) & 0xff);
    return e;
  };
  // The length 4 is given explicitly because the header contains zero bytes that would end a C
  // string. Five entries make 4 + 5 * 8 = 44 bytes, sorted by tag as the kernel requires;
  // 0xffffffff fills the id of entries that name nobody.
  std::string acl = std::string("\x02\x00\x00\x00", 4) + entry(0x01, 6, 0xffffffff) + entry(0x02, 7, 54321) +
                    entry(0x04, 0, 0xffffffff) + entry(0x10, 0, 0xffffffff) + entry(0x20, 0, 0xffffffff);
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "file system takes no POSIX ACLs here: " << std::strerror(errno);
  }
  // With a mask present, the group bits of the mode show the mask, here 0. The mode test in
  // verifyPrivate therefore passes, and the refusal has to come from the named user entry.
  ASSERT_EQ(modeOf(path), 0600u);
  auto verified = verifyPrivate(path, false);
  ASSERT_FALSE(verified.ok());
  EXPECT_TRUE(verified.error().is(kExtendedAccessList)) << verified.error().message();
  ASSERT_TRUE(setPrivateAccess(path).ok());
  EXPECT_TRUE(verifyPrivate(path, false).ok());
}

TEST_F(FilesTest, ReadFileLimitsAndRefusals) {
  writeFileOrDie(tmp.sub("small"), "hello");
  ASSERT_EQ(::symlink(tmp.sub("small").c_str(), tmp.sub("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);

  auto whole = readFile(tmp.sub("small"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "hello");
  // The limit is inclusive: 5 bytes pass with maxBytes 5, and the table below shows them refused
  // with 4.
  EXPECT_EQ(*readFile(tmp.sub("small"), {.maxBytes = 5}), "hello");
  EXPECT_EQ(*readFile(tmp.sub("link")), "hello");  // links followed unless asked

  struct Case {
    const char* name;
    ReadOptions opts;
    const ErrorIdentity* want;
  };
  // name serves both as the trace label and as the file to read.
  const Case cases[] = {
      {"small", {.maxBytes = 4}, &kFileTooLarge},
      {"link", {.regularOnly = true}, &kNotRegularFile},
      {"fifo", {.regularOnly = true}, &kNotRegularFile},  // must not block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readFile(tmp.sub(c.name), c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
  }
  auto missing = readFile(tmp.sub("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
}

TEST_F(FilesTest, TempFileIsExclusiveAndReplaces) {
  writeFileOrDie(tmp.sub("target"), "old");
  auto a = createTempFile(tmp.path(), ".write-");
  // A second file with the same prefix in the same directory must get a name of its own.
  auto b = createTempFile(tmp.path(), ".write-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  // rfind with start 0 can match only at the beginning, so a result of 0 means the name starts
  // with the prefix.
  EXPECT_EQ(baseName(a->path()).rfind(".write-", 0), 0u);
  EXPECT_EQ(modeOf(a->path()), 0600u);
  ASSERT_TRUE(a->write("new").ok());
  ASSERT_TRUE(a->sync().ok());
  // A mode unlike the temporary file's 0600 lets the check after replaceFile show that the file
  // brings its own mode to the target.
  ASSERT_TRUE(a->setMode(0640).ok());
  ASSERT_TRUE(a->close().ok());
  // The first close set the handle to -1, so the second fails with an error and cannot hit a
  // descriptor reused elsewhere.
  EXPECT_FALSE(a->close().ok());
  ASSERT_TRUE(replaceFile(a->path(), tmp.sub("target")).ok());
  EXPECT_EQ(*readFile(tmp.sub("target")), "new");
  EXPECT_EQ(modeOf(tmp.sub("target")), 0640u);
  EXPECT_FALSE(isRegularFile(a->path()));

  ASSERT_TRUE(removeFile(b->path()).ok());
  EXPECT_TRUE(isNotFound(removeFile(b->path()).error()));
  EXPECT_FALSE(createTempFile(tmp.sub("no-such-dir"), ".write-").ok());
}

TEST_F(FilesTest, NewFileIsExclusiveEvenAgainstLinks) {
  ScopedUmask mask(0);
  auto f = createNewFile(tmp.sub("new"), 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(modeOf(tmp.sub("new")), 0600u);
  ASSERT_TRUE(f->write("bytes").ok());
  ASSERT_TRUE(f->close().ok());

  writeFileOrDie(tmp.sub("old"), "keep");
  ASSERT_EQ(::symlink(tmp.sub("nowhere").c_str(), tmp.sub("dangling").c_str()), 0);
  // "new" was made by this test, "old" by plain writing, and "dangling" leads nowhere; O_EXCL
  // refuses all three alike.
  for (const char* name : {"old", "new", "dangling"}) {
    SCOPED_TRACE(name);
    auto again = createNewFile(tmp.sub(name), 0600);
    ASSERT_FALSE(again.ok());
    const Error* sys = again.error().find(Error::Kind::System);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->sysErrno(), EEXIST);
    EXPECT_TRUE(isAlreadyExists(again.error()));
    EXPECT_FALSE(isNotFound(again.error()));
  }
  // A missing parent gives ENOENT, which must not be mistaken for an existing file.
  EXPECT_FALSE(isAlreadyExists(createNewFile(tmp.sub("missing/new"), 0600).error()));
  EXPECT_EQ(*readFile(tmp.sub("old")), "keep");
  // Had the open followed the dangling link, it would have created this file.
  EXPECT_FALSE(isRegularFile(tmp.sub("nowhere")));
}

TEST_F(FilesTest, InputFileReportsWhatIsOpenAndReadsToTheEnd) {
  writeFileOrDie(tmp.sub("data"), "0123456789");
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp.sub("data").c_str(), tmp.sub("link").c_str()), 0);

  auto f = openForReading(tmp.sub("link"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  // The open file keeps its identity when the path is replaced.
  ASSERT_EQ(::unlink(tmp.sub("data").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.sub("data").c_str(), 0700), 0);
  auto info = f->info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->type, FileType::Regular);
  EXPECT_EQ(info->size, 10u);
  std::string got;
  // Smaller than the 10 bytes of data, so the loop gets 4, 4 and 2 bytes and then 0 at the end.
  char buf[4];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(targetInfo(tmp.sub("data"))->type, FileType::Directory);

  auto fifo = openForReading(tmp.sub("fifo"));  // must not wait for a writer
  ASSERT_TRUE(fifo.ok());
  // The pipe opens without error and is recognised by its type, which is how a caller can refuse
  // it before reading.
  EXPECT_EQ(fifo->info()->type, FileType::Other);
  EXPECT_TRUE(isNotFound(openForReading(tmp.sub("missing")).error()));
  EXPECT_TRUE(isNotFound(targetInfo(tmp.sub("missing")).error()));
}

TEST_F(FilesTest, FileOpenForUpdateReadsAndFlushesWhatOthersWrote) {
  writeFileOrDie(tmp.sub("reply"), "written by another process");
  auto f = openForUpdate(tmp.sub("reply"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  // The bytes came through another descriptor, yet the flush covers them because fsync works on
  // the file, not on one handle's writes.
  EXPECT_TRUE(f->sync().ok());
  EXPECT_EQ(f->info()->type, FileType::Regular);
  char buf[64];
  auto n = f->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "written by another process");

  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
  auto fifo = openForUpdate(tmp.sub("fifo"));  // must not wait for a reader
  ASSERT_TRUE(fifo.ok());
  EXPECT_EQ(fifo->info()->type, FileType::Other);
  EXPECT_TRUE(isNotFound(openForUpdate(tmp.sub("missing")).error()));
  // The same directory would open with openForReading; asking for write access is what makes this
  // fail.
  EXPECT_FALSE(openForUpdate(tmp.path()).ok());  // a directory cannot be written
}

}  // namespace
}  // namespace aq::platform
