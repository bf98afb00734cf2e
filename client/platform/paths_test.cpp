/*
 * Runs one table of inputs through cleanPath, parentPath and baseName, then checks joins and
 * absolute paths, with '/' as the separator.
 */
#include "client/platform/paths.h"

#include <gtest/gtest.h>

namespace aq::platform {
namespace {

TEST(PathsTest, CleanJoinParentBase) {
  struct Case {
    const char* in;
    const char* clean;
    const char* parent;
    const char* base;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//a//b/", "/a/b", "/a", "b"},
      {"/a/./b/../c", "/a/c", "/a", "c"},
      {"/../a", "/a", "/", "a"},
      {"a/../..", "..", ".", ".."},
      {"a", "a", ".", "a"},
      {"./a/b", "a/b", "a", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // All three functions get the raw input, so the parent and base columns also show that each
    // tidies for itself.
    EXPECT_EQ(cleanPath(c.in), c.clean);
    EXPECT_EQ(parentPath(c.in), c.parent);
    EXPECT_EQ(baseName(c.in), c.base);
  }
  EXPECT_EQ(joinPath("/home/x/", "profiles/default"), "/home/x/profiles/default");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  // The joined text is tidied as a whole, so ".." in the second part removes the first.
  EXPECT_EQ(joinPath("a", "../b"), "b");
}

TEST(PathsTest, AbsolutePathUsesWorkingDirectory) {
  auto abs = absolutePath("x/../y");
  ASSERT_TRUE(abs.ok()) << abs.error().message();
  ASSERT_TRUE(isAbsolutePath(*abs));
  // The working directory varies between runs, so only the last component is compared.
  EXPECT_EQ(baseName(*abs), "y");
  auto same = absolutePath("/already//absolute/.");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, "/already/absolute");
}

}  // namespace
}  // namespace aq::platform
