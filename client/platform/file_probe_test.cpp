/*
 * Probes files, directories and symbolic links in a temporary tree, then checks path-list
 * splitting and the home directory under a changed environment. Broken and looping links must fail
 * like missing paths.
 */
#include "client/platform/file_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::ScopedEnv;
using aq::testing::TempDir;
namespace fs = std::filesystem;

TEST(FileProbeTest, FollowsLinksToWhatTheyLeadTo) {
  TempDir tmp;
  aq::testing::writeFileOrDie(tmp.sub("file"), "0123456789");
  fs::create_directory(tmp.sub("dir"));
  fs::create_symlink(tmp.sub("file"), tmp.sub("to-file"));
  // A relative target is resolved from the directory that holds the link, not from the working
  // directory.
  fs::create_symlink("dir", tmp.sub("to-dir"));
  // A link to itself can never be resolved.
  fs::create_symlink(tmp.sub("loop"), tmp.sub("loop"));
  fs::create_symlink(tmp.sub("gone"), tmp.sub("broken"));

  EXPECT_EQ(*followedType(tmp.sub("to-file")), FileType::Regular);
  EXPECT_EQ(*followedType(tmp.sub("to-dir")), FileType::Directory);
  for (const char* bad : {"loop", "broken", "missing"}) {
    EXPECT_FALSE(followedType(tmp.sub(bad)).ok()) << bad;
    EXPECT_FALSE(resolveLinks(tmp.sub(bad)).ok()) << bad;
  }
  // The temporary directory may itself lie behind a link, so the expected paths are built from its
  // canonical form.
  const std::string real = fs::canonical(tmp.path()).string();
  EXPECT_EQ(*resolveLinks(tmp.sub("to-dir")), real + "/dir");
  // The link is followed before ".." is applied, so this goes up from the real dir.
  EXPECT_EQ(*resolveLinks(tmp.sub("to-dir/../file")), real + "/file");

  EXPECT_EQ(*readFilePrefix(tmp.sub("to-file"), 4), "0123");
  EXPECT_EQ(*readFilePrefix(tmp.sub("file"), 64), "0123456789");
  EXPECT_FALSE(readFilePrefix(tmp.sub("missing"), 4).ok());

  // An older time tells the file's timestamp from that of the link, which was made just now.
  auto older = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(tmp.sub("file"), older);
  auto viaLink = followedModifiedNanos(tmp.sub("to-file"));
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(*viaLink, *followedModifiedNanos(tmp.sub("file")));
  EXPECT_FALSE(followedModifiedNanos(tmp.sub("broken")).ok());
}

TEST(FileProbeTest, SearchPathListsAndTheHomeDirectory) {
  EXPECT_TRUE(splitPathList("").empty());
  EXPECT_EQ(splitPathList("/a"), std::vector<std::string>{"/a"});
  // Empty elements are kept, also after the final colon, but an empty list has no elements at all.
  EXPECT_EQ(splitPathList("/a::b:"), (std::vector<std::string>{"/a", "", "b", ""}));
  {
    // The inner scope ends this override before HOME is unset below.
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*userHomeDir(), "/home/someone");
  }
  ScopedEnv none("HOME", std::nullopt);
  EXPECT_FALSE(userHomeDir().ok());
  EXPECT_FALSE(architectureName().empty());
}

}  // namespace
}  // namespace aq::platform
