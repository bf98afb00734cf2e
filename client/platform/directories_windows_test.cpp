/*
 * Exercises directory listing, entry information, bounded reads, tree removal and exclusive
 * creation against the real file system. Each test builds its files in its own TempDir and then
 * checks both the successes and the kind of error a refusal gives. Several checks compare two
 * routes to the same fact, such as a lookup by name and one by full path.
 */
#include "client/platform/directories.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/windows_support.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// The order of a listing is up to the file system, so names are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WindowsDirectoriesTest, OpenDirectoryListsExaminesAndReadsItsEntries) {
  TempDir tmp;
  writeFileOrDie(tmp.sub("a.txt"), "0123456789");
  writeFileOrDie(tmp.sub("b.txt"), "other");
  ASSERT_TRUE(createDirectories(tmp.sub("sub")).ok());

  auto dir = OpenDirectory::open(tmp.path());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(sorted(*dir->names()), (std::vector<std::string>{"a.txt", "b.txt", "sub"}));

  auto a = dir->info("a.txt");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->type, FileType::Regular);
  EXPECT_EQ(a->size, 10);
  // 1.5e18 nanoseconds lies in 2017. A raw FILETIME, which counts 100-nanosecond steps from 1601,
  // is about 1.3e17 and would fail here, as would a value in seconds or milliseconds.
  EXPECT_GT(a->modifiedNanos, int64_t{1500000000} * 1000000000);
  EXPECT_EQ(dir->info("sub")->type, FileType::Directory);
  // Another file is another identity, and so is a file replaced under the same name.
  EXPECT_NE(a->inode, dir->info("b.txt")->inode);
  // The lookup by full path and the one through the open directory must agree on the whole
  // EntryInfo.
  EXPECT_EQ(*entryInfo(tmp.sub("a.txt")), *a);
  // Moves b.txt over a.txt, so from here on the name a.txt leads to the file that holds "other".
  ASSERT_TRUE(replaceFile(tmp.sub("b.txt"), tmp.sub("a.txt")).ok());
  EXPECT_NE(dir->info("a.txt")->inode, a->inode);

  EntryInfo read;
  auto text = dir->readRegular("a.txt", 100, &read);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "other");
  // The info filled in by the read must equal that of a separate lookup, the new identity
  // included.
  EXPECT_EQ(read, *dir->info("a.txt"));
}

TEST(WindowsDirectoriesTest, OpenDirectoryRefusals) {
  TempDir tmp;
  writeFileOrDie(tmp.sub("big"), std::string(100, 'x'));
  ASSERT_TRUE(createDirectories(tmp.sub("sub")).ok());
  auto dir = OpenDirectory::open(tmp.path());
  ASSERT_TRUE(dir.ok());

  // The results are computed while the array is built; the loop only inspects them.
  struct Case {
    const char* name;
    Result<std::string> got;
    const ErrorIdentity* identity;  // nullptr: a missing file
  };
  // The file has 100 bytes: a limit of 99 refuses it, and the read with 100 after the loop
  // succeeds, so the limit is inclusive.
  Case cases[] = {
      {"larger than the limit", dir->readRegular("big", 99), &kFileTooLarge},
      {"a directory", dir->readRegular("sub", 1000), &kNotRegularFile},
      {"missing", dir->readRegular("missing", 1000), nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    if (c.identity != nullptr) {
      EXPECT_TRUE(c.got.error().is(*c.identity)) << c.name << ": " << c.got.error().message();
    } else {
      EXPECT_TRUE(isNotFound(c.got.error())) << c.name << ": " << c.got.error().message();
    }
  }
  EXPECT_EQ(*dir->readRegular("big", 100), std::string(100, 'x'));

  auto missing = OpenDirectory::open(tmp.sub("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
  // Opening the path works for a file as well, so this rests on the directory check in open().
  EXPECT_FALSE(OpenDirectory::open(tmp.sub("big")).ok()) << "a file is no directory";
  auto fileListed = listDirectory(tmp.sub("big"));
  ASSERT_FALSE(fileListed.ok());
  // Callers may treat "not found" as "nothing there", so listing an existing file must fail with
  // some other error.
  EXPECT_FALSE(isNotFound(fileListed.error())) << "the file is there: " << fileListed.error().message();
  EXPECT_TRUE(isNotFound(listDirectory(tmp.sub("missing")).error()));
  EXPECT_TRUE(isNotFound(entryInfo(tmp.sub("missing")).error()));
}

TEST(WindowsDirectoriesTest, RemoveAllTakesTheWholeTreeReadOnlyFilesIncluded) {
  TempDir tmp;
  const std::string root = tmp.sub("tree");
  ASSERT_TRUE(createDirectories(tmp.sub("tree/a/b/c")).ok());
  writeFileOrDie(tmp.sub("tree/a/file"), "x");
  writeFileOrDie(tmp.sub("tree/a/b/c/locked"), "y");
  // Windows refuses to delete a read-only file, so removal succeeds only if the attribute is
  // cleared first. The file lies three directories down to show that this also works during the
  // recursion.
  ASSERT_TRUE(::SetFileAttributesW(win::widen(tmp.sub("tree/a/b/c/locked")).c_str(), FILE_ATTRIBUTE_READONLY));
  writeFileOrDie(tmp.sub("beside"), "stays");

  Status st = removeAll(root);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(isNotFound(linkType(root).error()));
  // A sibling of the removed tree must survive.
  EXPECT_EQ(*readFile(tmp.sub("beside")), "stays");
  EXPECT_TRUE(removeAll(root).ok()) << "a missing path is no error";
  // A plain file is accepted as the root too.
  EXPECT_TRUE(removeAll(tmp.sub("beside")).ok());
  EXPECT_FALSE(isRegularFile(tmp.sub("beside")));
}

TEST(WindowsDirectoriesTest, NewDirectoriesAndFilesAreMadeOnceOnly) {
  TempDir tmp;
  auto first = createTempDirectory(tmp.path(), "scratch-");
  auto second = createTempDirectory(tmp.path(), "scratch-");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(isRealDirectory(*first));
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(baseName(*first).rfind("scratch-", 0), 0u) << *first;
  // A missing parent is no name clash, so this fails at once and does not run through the retries.
  EXPECT_FALSE(createTempDirectory(tmp.sub("missing"), "scratch-").ok());

  // The value says whether this call made the directory: true the first time, false when it was
  // already there. Both are successes.
  EXPECT_EQ(*createDirectory(tmp.sub("one")), true);
  EXPECT_EQ(*createDirectory(tmp.sub("one")), false);
  auto deep = createDirectory(tmp.sub("missing/leaf"));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(isNotFound(deep.error()));

  auto made = createNewFile(tmp.sub("claim"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(made->write("mine").ok());
  ASSERT_TRUE(made->close().ok());
  // The second claim must fail without truncating the file, which is why the contents are read
  // back below.
  auto again = createNewFile(tmp.sub("claim"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(isAlreadyExists(again.error())) << again.error().message();
  EXPECT_FALSE(isNotFound(again.error()));
  EXPECT_EQ(*readFile(tmp.sub("claim")), "mine");
  // With the parent missing nothing exists yet, so the error must not look like a lost race for
  // the name.
  EXPECT_FALSE(isAlreadyExists(createNewFile(tmp.sub("missing/claim")).error()));
}

TEST(WindowsDirectoriesTest, OpenForReadingSaysWhatIsOpen) {
  TempDir tmp;
  writeFileOrDie(tmp.sub("file"), "abcdef");
  auto file = openForReading(tmp.sub("file"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto info = file->info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->type, FileType::Regular);
  EXPECT_EQ(info->size, 6u);
  char buf[4];
  // Six bytes through a buffer of four: reads of 4, then 2, then 0, which marks the end.
  EXPECT_EQ(*file->read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(*file->read(buf, sizeof buf), 2u);
  EXPECT_EQ(*file->read(buf, sizeof buf), 0u);
  EXPECT_EQ(targetInfo(tmp.sub("file"))->size, 6u);

  auto update = openForUpdate(tmp.sub("file"));
  ASSERT_TRUE(update.ok()) << update.error().message();
  // Writes by path while both handles are still open, so neither may lock out other writers.
  writeFileOrDie(tmp.sub("file"), "written by another");
  Status synced = update->sync();
  EXPECT_TRUE(synced.ok()) << synced.error().message();
  EXPECT_FALSE(file->sync().ok()) << "a handle only for reading cannot flush";

  auto dir = openForReading(tmp.path());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  // A directory can be opened the same way, and its info tells the caller what it got.
  EXPECT_EQ(dir->info()->type, FileType::Directory);
  EXPECT_TRUE(isNotFound(openForReading(tmp.sub("missing")).error()));
}

}  // namespace
}  // namespace aq::platform
