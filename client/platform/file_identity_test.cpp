/*
 * Checks that a file's identity belongs to the file and not to its name, and that removal by
 * identity relies on this. Both tests use replaceFile to move files between names.
 */
#include <gtest/gtest.h>

#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

TEST(FileIdentityTest, SameFileSameIdentityAcrossRenames) {
  TempDir dir;
  const std::string a = joinPath(dir.path(), "a"), b = joinPath(dir.path(), "b");
  writeFileOrDie(a, "1");
  writeFileOrDie(b, "2");
  auto ia = fileIdentity(a), ib = fileIdentity(b);
  ASSERT_TRUE(ia.ok()) << ia.error().message();
  ASSERT_TRUE(ib.ok());
  EXPECT_NE(*ia, *ib);
  const std::string moved = joinPath(dir.path(), "moved");
  ASSERT_TRUE(replaceFile(a, moved).ok());
  // The identity taken under the old name must still hold under the new one.
  EXPECT_EQ(*fileIdentity(moved), *ia);
  // The old name leads nowhere after the move, which must read as "not found".
  auto missing = fileIdentity(a);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST(FileIdentityTest, RemovesOnlyTheFileItWasGiven) {
  TempDir dir;
  const std::string path = joinPath(dir.path(), "marker"), other = joinPath(dir.path(), "other");
  writeFileOrDie(path, "first");
  auto first = fileIdentity(path);
  ASSERT_TRUE(first.ok());
  // Another file put in its place is refused and left alone.
  writeFileOrDie(other, "second");
  ASSERT_TRUE(replaceFile(other, path).ok());
  // The path is the same, but the file behind it is now the one that was called "other", so the
  // earlier identity no longer fits.
  Status refused = removeFileIfSame(path, *first);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kFileReplaced));
  EXPECT_EQ(*readFile(path), "second");

  auto second = fileIdentity(path);
  ASSERT_TRUE(second.ok());
  // With the current identity the same call goes through.
  Status removed = removeFileIfSame(path, *second);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(isRegularFile(path));
}

}  // namespace
}  // namespace aq::platform
