/*
 * Covers what differs from POSIX paths: volumes, both kinds of slash, and paths that have a drive
 * or a root but not both.
 */
#include "client/platform/paths.h"

#include <gtest/gtest.h>

namespace aq::platform {
namespace {

TEST(WindowsPathsTest, CleanPathKeepsVolumesAndUsesBackslashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:/Users//me/./AppData", "C:\\Users\\me\\AppData"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\server\\share\\x\\..", "\\\\server\\share\\"},
      {"a/b/../c", "a\\c"},
      {"", "."},
      {"\\", "\\"},
  };
  // The two similar drive cases differ by the root: "C:\a\..\..\b" drops the second ".." at the
  // root, while "C:a\..\..\b" has none and keeps it, giving "C:..\b".
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(WindowsPathsTest, AbsoluteNeedsADriveAndARoot) {
  EXPECT_TRUE(isAbsolutePath("C:\\x"));
  EXPECT_TRUE(isAbsolutePath("c:/x"));
  EXPECT_TRUE(isAbsolutePath("\\\\server\\share\\x"));
  // "C:x" lacks a root and "\x" lacks a drive, so each still depends on a current directory or
  // drive.
  EXPECT_FALSE(isAbsolutePath("C:x"));
  EXPECT_FALSE(isAbsolutePath("\\x"));
  EXPECT_FALSE(isAbsolutePath("x"));
  auto abs = absolutePath("rel\\file");
  ASSERT_TRUE(abs.ok());
  EXPECT_TRUE(isAbsolutePath(*abs)) << *abs;
}

TEST(WindowsPathsTest, ParentAndBaseName) {
  EXPECT_EQ(joinPath("C:\\home", "profiles/default"), "C:\\home\\profiles\\default");
  EXPECT_EQ(parentPath("C:\\home\\x"), "C:\\home");
  // The parent of a top-level entry keeps its backslash, unlike "C:\home" above.
  EXPECT_EQ(parentPath("C:\\x"), "C:\\");
  EXPECT_EQ(parentPath("x"), ".");
  EXPECT_EQ(baseName("C:\\home\\x.json"), "x.json");
  EXPECT_EQ(baseName("C:\\"), "C:\\");
}

}  // namespace
}  // namespace aq::platform
