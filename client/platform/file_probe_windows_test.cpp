/*
 * Covers the file probes, search-list splitting, executable lookup and the standard input of a
 * child process on Windows. Paths are compared without regard to case where the system may answer
 * in its own spelling. PATH, PATHEXT and USERPROFILE are replaced through ScopedEnv for the checks
 * that depend on them.
 */
#include "client/platform/file_probe.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"
#include "testing/fakes/windows_helper.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using aq::testing::ScopedEnv;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;
namespace fs = std::filesystem;

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF, and
// a plain char may be negative.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Wine cannot make symbolic links, so what is followed here is the path
// itself; the probes must still see the file the path names.
TEST(WindowsFileProbeTest, ProbesSeeWhatThePathNames) {
  TempDir tmp;
  writeFileOrDie(tmp.sub("file"), "0123456789");
  fs::create_directory(tmp.sub("dir"));

  EXPECT_EQ(*followedType(tmp.sub("file")), FileType::Regular);
  EXPECT_EQ(*followedType(tmp.sub("dir")), FileType::Directory);
  EXPECT_TRUE(isNotFound(followedType(tmp.sub("missing")).error()));
  EXPECT_FALSE(resolveLinks(tmp.sub("missing")).ok());

  // The long "\\?\" form the system answers in never shows.
  auto resolved = resolveLinks(tmp.sub("dir\\..\\file"));
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(resolved->rfind("\\\\?\\", 0), std::string::npos) << *resolved;
  EXPECT_TRUE(isAbsolutePath(*resolved)) << *resolved;
  // Resolving also removes the "dir\..", so the result must match the direct path.
  EXPECT_EQ(lower(*resolved), lower(*absolutePath(tmp.sub("file"))));

  EXPECT_EQ(*readFilePrefix(tmp.sub("file"), 4), "0123");
  EXPECT_EQ(*readFilePrefix(tmp.sub("file"), 64), "0123456789");
  EXPECT_FALSE(readFilePrefix(tmp.sub("missing"), 4).ok());

  // A time far from now and from the epoch, to the second.
  const auto older = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(tmp.sub("file"), older);
  auto nanos = followedModifiedNanos(tmp.sub("file"));
  ASSERT_TRUE(nanos.ok());
  // The file clock may have another epoch than the system clock, so the expected time is worked
  // out afresh from the system clock.
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(3));
  // Allows a minute for the time that passes between the two clock readings and for rounding.
  EXPECT_NEAR(static_cast<double>(*nanos / 1000000000), static_cast<double>(expected.count()), 60.0);
}

TEST(WindowsFileProbeTest, SearchListsQuotesAndTheHomeDirectory) {
  struct Case {
    const char* list;
    std::vector<std::string> want;
  };
  // Quotes protect a semicolon and are dropped from the result, empty elements are kept, and a
  // colon does not separate because drive letters use it.
  const Case cases[] = {
      {"", {}},
      {"C:\\a", {"C:\\a"}},
      {"C:\\a;;b;", {"C:\\a", "", "b", ""}},
      {"\"C:\\with;semicolon\";D:\\x", {"C:\\with;semicolon", "D:\\x"}},
      {"C:\\a:b", {"C:\\a:b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitPathList(c.list), c.want) << c.list;

  {
    ScopedEnv home("USERPROFILE", "C:\\Users\\someone");
    EXPECT_EQ(*userHomeDir(), "C:\\Users\\someone");
  }
  EXPECT_EQ(architectureName(), "amd64");
}

TEST(WindowsFileProbeTest, ExecutablesAreFoundWithTheirEndings) {
  TempDir tmp;
  fs::create_directory(tmp.sub("bin; odd"));
  fs::create_directory(tmp.sub("empty"));
  writeFileOrDie(tmp.sub("bin; odd\\tool.exe"), "MZ");
  writeFileOrDie(tmp.sub("bin; odd\\script.cmd"), "@exit 0");
  writeFileOrDie(tmp.sub("bin; odd\\plain"), "no ending");
  fs::create_directory(tmp.sub("empty\\dirtool.exe"));
  // The directory with the semicolon in its name has to be quoted, or it would be split in two.
  // The empty one comes first, so the search must go on past it.
  ScopedEnv path("PATH", tmp.sub("empty") + ";\"" + tmp.sub("bin; odd") + "\"");
  // Fixed here so the result does not depend on the endings set up on the machine.
  ScopedEnv ext("PATHEXT", ".COM;.EXE;.CMD");

  struct Case {
    const char* name;
    std::string want;  // empty: not found
  };
  // "tool" gets its ending from PATHEXT, while "TOOL.EXE" already has one and matches whatever its
  // case.
  const Case cases[] = {
      {"tool", tmp.sub("bin; odd\\tool.exe")},
      {"TOOL.EXE", tmp.sub("bin; odd\\TOOL.EXE")},
      {"script", tmp.sub("bin; odd\\script.cmd")},
      {"plain", ""},        // no executable ending
      {"dirtool", ""},      // a directory, whatever it is called
      {"missing", ""},
  };
  for (const Case& c : cases) {
    auto got = findExecutable(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name << " found as " << *got;
      EXPECT_TRUE(isNotFound(got.error())) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(lower(*got), lower(c.want)) << c.name;
    }
  }
  // A name with a separator is taken as it is, never searched for.
  EXPECT_EQ(*findExecutable("sub\\tool"), "sub\\tool");
  // The colon of a drive counts as a separator too.
  EXPECT_EQ(*findExecutable("C:tool"), "C:tool");
}

// Sends 5022 bytes to the helper's standard input and compares the hex dump it prints, so a lost,
// added or changed byte shows.
TEST(WindowsFileProbeTest, StandardInputArrivesWholeThroughSmallReads) {
  std::string bytes = "first line\r\nsecond\n";
  // The length is given because the string would otherwise end at the zero byte. 0x1a ends the
  // input in the C library's text mode, and the "\r\n" above would shrink to "\n" there.
  bytes += std::string("\0\x1a\xff", 3);
  bytes += std::string(5000, 'z');
  SpawnOptions spawn;
  spawn.executable = aq::testing::windowsHelperPath();
  spawn.args = {"input"};
  RunOptions run;
  run.input = bytes;
  run.timeout = std::chrono::seconds(60);
  auto got = runProcess(spawn, run);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->exit.code, 0);
  std::string hex;
  for (unsigned char c : bytes) {
    static const char* digits = "0123456789abcdef";
    // High half first, so 0x1a becomes "1a".
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // The helper ends its dump with a line break, which is not part of the input.
  EXPECT_EQ(got->output, hex + "\r\n");
}

}  // namespace
}  // namespace aq::platform
