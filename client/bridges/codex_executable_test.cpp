/*
 * Checks the search against real files in a temporary tree, with fixed platforms passed in so that
 * Linux, macOS and Windows rules run on one host. The fixture plants stub images that hold a magic
 * number and zeros, and scripts that would create a marker file if run; tests that plant scripts
 * check that the marker is absent. ScopedEnv replaces PATH and LOCALAPPDATA, so a Codex installed
 * on the machine does not affect the results. Where the host cannot make links, the cases that
 * need them are left out and the test reports itself as skipped.
 */
#include "client/bridges/codex_executable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/links.h"
#include "testing/support/scratch.h"

namespace aq::bridges {
namespace {

using aq::testing::ScopedEnv;
using aq::testing::TempDir;
namespace fs = std::filesystem;

// The functions default to the host's platform; passing these instead gives a case the same
// expected answer on each host.
const CodexPlatform kLinux{"linux", "amd64"};
const CodexPlatform kWindows{"windows", "amd64"};
const CodexPlatform kMac{"darwin", "arm64"};

// Stub images of 64 bytes. nativeExecutable reads just the first four, so these pass although no
// system could load them.
const std::string kELF = std::string("\x7F" "ELF", 4) + std::string(60, '\0');
// The padding matters here: the magic has two bytes, and a file shorter than four is refused.
const std::string kMZ = "MZ" + std::string(62, '\0');
// The magic as it lies on disk in a little-endian 64-bit image; the check reads it as 0xCFFAEDFE.
const std::string kMachO = std::string("\xCF\xFA\xED\xFE", 4) + std::string(60, '\0');

// GoogleTest builds a new fixture for each test, so the tree, the marker and the record of failed
// links start empty.
class CodexExecutableTest : public ::testing::Test {
 protected:
  // Writes bytes at dir/rel (parents made) and returns the path.
  std::string put(const std::string& rel, const std::string& bytes) {
    std::string path = tmp_.sub(rel);
    fs::create_directories(fs::path(path).parent_path());
    aq::testing::writeFileOrDie(path, bytes);
    return path;
  }
  // A script that leaves a mark when anything runs it.
  std::string script(const std::string& rel) {
    std::string path = put(rel, "#!/bin/sh\ntouch " + marker() + "\n");
    // Without execute permission an attempt to run the script would fail and leave no mark, and
    // expectNothingRan would prove nothing.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A link at rel; where the host makes none, linkWhy_ says why and the
  // path stays missing.
  std::string link(const std::string& rel, const std::string& target) {
    std::string path = tmp_.sub(rel);
    fs::create_directories(fs::path(path).parent_path());
    std::string why = aq::testing::makeLink(target, path);
    // A failed link is recorded and does not fail the test, so a table can leave out just the rows
    // whose path is in missingLinks_.
    if (!why.empty()) {
      linkWhy_ = why;
      missingLinks_.insert(path);
    }
    return path;
  }
  // PATH made of the entries, in the host's list syntax.
  static std::string pathList(const std::vector<std::string>& entries) {
    // The code under test splits PATH by the host's rules even when another platform is passed in,
    // so the separator comes from the host too.
    const std::string separator = platform::pathSeparator() == '\\' ? ";" : ":";
    std::string out;
    // Empty entries are kept: "", "" and "x" become "::x" where the separator is a colon.
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? separator : "") + entries[i];
    return out;
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(tmp_.sub(rel));
    return tmp_.sub(rel);
  }
  // The fixture itself does not create this file, so its existence means that a planted script
  // ran.
  std::string marker() const { return tmp_.sub("ran"); }
  void expectNothingRan() const { EXPECT_FALSE(fs::exists(marker())) << "a file was executed"; }

  TempDir tmp_;
  // Holds the reason for the latest failed link; empty means that all links asked for were made.
  std::string linkWhy_;
  std::set<std::string> missingLinks_;
  // Keeps the real user's installations out of the Windows searches. PerUserInstallationsOnWindows
  // sets its own value over this one.
  ScopedEnv noLocalAppData_{"LOCALAPPDATA", std::nullopt};
};

TEST_F(CodexExecutableTest, PlatformTables) {
  EXPECT_EQ(codexTargetTriple(kLinux), "x86_64-unknown-linux-musl");
  EXPECT_EQ(codexPlatformPackage(kLinux), "codex-linux-x64");
  EXPECT_EQ(codexNativeFileName(kLinux), "codex");
  EXPECT_EQ(codexTargetTriple(kWindows), "x86_64-pc-windows-msvc");
  EXPECT_EQ(codexPlatformPackage(kWindows), "codex-win32-x64");
  EXPECT_EQ(codexNativeFileName(kWindows), "codex.exe");
  EXPECT_EQ(codexTargetTriple({"windows", "arm64"}), "aarch64-pc-windows-msvc");
  EXPECT_EQ(codexTargetTriple(kMac), "aarch64-apple-darwin");
  EXPECT_EQ(codexPlatformPackage(kMac), "codex-darwin-arm64");
  EXPECT_EQ(codexTargetTriple({"darwin", "amd64"}), "x86_64-apple-darwin");
  EXPECT_EQ(codexTargetTriple({"linux", "arm64"}), "aarch64-unknown-linux-musl");
  // The two functions fail for different reasons: no row names freebsd, while 386 has no npm
  // architecture name.
  EXPECT_EQ(codexTargetTriple({"freebsd", "amd64"}), "");
  EXPECT_EQ(codexPlatformPackage({"linux", "386"}), "");
}

TEST_F(CodexExecutableTest, NativeCheck) {
  struct Case {
    const char* what;
    std::string path;
    CodexPlatform platform;
    bool native;
  };
  std::string elf = put("a/codex", kELF);
  // Kept out of the table because the answer depends on who runs the test: a superuser can read
  // the file despite its permissions.
  std::string unreadable = put("u/codex", kELF);
  fs::permissions(unreadable, fs::perms::none);
  // Building the table also writes the files. The refused rows differ from a good one in type,
  // name, length or magic, and elf appears twice so that only the platform changes between its two
  // rows.
  const Case cases[] = {
      {"ELF named codex", elf, kLinux, true},
      {"name in capitals", put("b/CODEX", kELF), kLinux, true},
      {"link named codex to an ELF file", link("c/codex", put("c/real-binary", kELF)), kLinux, true},
      {"ELF under another name", put("d/codex-real", kELF), kLinux, false},
      {"script named codex", script("e/codex"), kLinux, false},
      {"shorter than four bytes", put("f/codex", std::string("\x7F" "EL", 3)), kLinux, false},
      {"directory named codex", dir("g/codex"), kLinux, false},
      {"broken link", link("h/codex", tmp_.sub("missing")), kLinux, false},
      {"link loop", link("i/codex", tmp_.sub("i/codex")), kLinux, false},
      {"missing", tmp_.sub("j/codex"), kLinux, false},
      {"Windows executable", put("k/codex.exe", kMZ), kWindows, true},
      {"Windows extension in capitals", put("l/Codex.EXE", kMZ), kWindows, true},
      {"Windows script named codex.exe", put("m/codex.exe", "@echo off\r\nnode codex.js\r\n"), kWindows, false},
      {"MZ and nothing more", put("n/codex.exe", "MZ"), kWindows, false},
      {"MZ without the extension", put("o/codex", kMZ), kWindows, false},
      {"ELF is not native on Windows", put("p/codex.exe", kELF), kWindows, false},
      {"Mach-O on macOS", put("q/codex", kMachO), kMac, true},
      {"ELF is not native on macOS", elf, kMac, false},
  };
  for (const Case& c : cases) {
    // Without its link the path is missing: the good link would fail, and the broken link and the
    // loop would pass for the wrong reason.
    if (missingLinks_.count(c.path)) continue;
    EXPECT_EQ(nativeExecutable(c.path, c.platform), c.native) << c.what;
  }
  if (!platform::currentUserIsSuperuser()) {
    EXPECT_FALSE(nativeExecutable(unreadable, kLinux)) << "unreadable file";
  }
  expectNothingRan();
  // The skip comes last because it leaves the test at once; the expectations above have already
  // counted by then.
  if (!linkWhy_.empty()) GTEST_SKIP() << "all but the cases of links checked: " << linkWhy_;
}

// Compares text only, since the candidates are built without looking at the disk and none of these
// paths has to exist.
TEST_F(CodexExecutableTest, SixCandidatesInOrder) {
  // Compared with '/' between components, whatever the host writes.
  auto slashed = [](std::vector<std::string> paths) {
    for (std::string& p : paths) {
      for (char& c : p) {
        if (c == '\\') c = '/';
      }
    }
    return paths;
  };
  EXPECT_EQ(slashed(codexNPMNativeCandidates("/r/node_modules/@openai/codex", kLinux)),
            (std::vector<std::string>{
                "/r/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/"
                "x86_64-unknown-linux-musl/bin/codex",
                "/r/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/"
                "x86_64-unknown-linux-musl/codex/codex",
                "/r/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex",
                "/r/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex/codex",
                "/r/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/bin/codex",
                "/r/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/codex/codex",
            }));
  std::vector<std::string> win = slashed(codexNPMNativeCandidates("/p/node_modules/@openai/codex", kWindows));
  // Stops the test before win[2] could read past the end of a shorter list.
  ASSERT_EQ(win.size(), 6u);
  // Index 2 is the first place beside the root, where both the "win32" package name and the ".exe"
  // file name show.
  EXPECT_EQ(win[2], "/p/node_modules/@openai/codex-win32-x64/vendor/x86_64-pc-windows-msvc/bin/codex.exe");
  // 386 has neither a triple nor a package name; plan9 on amd64 lacks only the triple, and that is
  // enough for an empty list.
  EXPECT_TRUE(codexNPMNativeCandidates("/r", {"linux", "386"}).empty());
  EXPECT_TRUE(codexNPMNativeCandidates("/r", {"plan9", "amd64"}).empty());
}

// The npm launcher in a PATH directory finds the native executable at each of
// the six places below the package root, and the earlier place wins.
TEST_F(CodexExecutableTest, LauncherOnPathFindsEachCandidatePlace) {
  std::string prefix = dir("prefix");
  ScopedEnv path("PATH", prefix);
  // The launcher lies directly in prefix, which is not called "bin", so this is the one root
  // searched for it.
  std::string root = platform::joinPath(prefix, "node_modules/@openai/codex");
  std::vector<std::string> places = codexNPMNativeCandidates(root, kLinux);
  // Asking for "codex" reaches this file through the added ".cmd" suffix, since prefix holds
  // neither codex nor codex.exe.
  script("prefix/codex.cmd");
  for (std::size_t i = 0; i < places.size(); ++i) {
    fs::create_directories(fs::path(places[i]).parent_path());
    aq::testing::writeFileOrDie(places[i], kELF);
    // With the next place filled as well, a hit at place i shows that it beats place i + 1. The
    // last round has place 5 alone.
    if (i + 1 < places.size()) {
      fs::create_directories(fs::path(places[i + 1]).parent_path());
      aq::testing::writeFileOrDie(places[i + 1], kELF);
    }
    auto got = resolveCodexExecutable("codex", kLinux);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
    EXPECT_EQ(*got, places[i]) << "place " << i;
    // Left in place, this file would win the next round, because earlier places are tried first.
    fs::remove(places[i]);
  }
  expectNothingRan();
}

TEST_F(CodexExecutableTest, NpmLayoutThroughBinLink) {
  // What npm installs: .bin/codex links to the package's bin/codex.js, and the
  // platform package lies beside the package.
  script("nm/node_modules/@openai/codex/bin/codex.js");
  std::string launcher = link("nm/node_modules/.bin/codex", "../@openai/codex/bin/codex.js");
  // The layout rests on the link, so nothing below could be checked without it.
  if (!linkWhy_.empty()) GTEST_SKIP() << linkWhy_;
  // Reached through the link's target: codex.js lies in "bin", so the root is @openai/codex, and
  // the platform package is found beside that root.
  std::string native =
      put("nm/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex", kELF);
  EXPECT_EQ(codexNativeOrNPM(launcher, kLinux), native);
  // The launcher path contains separators, so it is used directly and PATH plays no part.
  auto got = resolveCodexExecutable(launcher, kLinux);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, native);

  // The launcher's own directory comes before its link target's.
  std::string own =
      put("nm/node_modules/.bin/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/bin/codex",
          kELF);
  EXPECT_EQ(codexNativeOrNPM(launcher, kLinux), own);
  expectNothingRan();
}

TEST_F(CodexExecutableTest, LauncherNamesIgnoreCase) {
  std::string launcher = script("pkg/BIN/Codex.JS");
  std::string native =
      put("codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex/codex", kELF);
  // BIN's parent is the root "pkg", whose parent holds the platform package.
  EXPECT_EQ(codexNativeOrNPM(launcher, kLinux), native);
  // The package is still in place, so the empty result comes from the name codex.sh, which is not
  // a launcher name.
  EXPECT_EQ(codexNativeOrNPM(script("pkg/BIN/codex.sh"), kLinux), "");
  expectNothingRan();
}

TEST_F(CodexExecutableTest, BadExplicitPathsAreRefusedWithoutRunningAnything) {
  std::string shell = script("s/codex");
  std::string wrapper = script("w/codex.cmd");
  std::string loop = link("l/codex", tmp_.sub("l/codex"));
  std::string unreadable = put("u/codex", kELF);
  fs::permissions(unreadable, fs::perms::none);
  // A bare "codex" thus meets the script in s and, through the ".cmd" suffix, the wrapper in w;
  // neither has a package behind it.
  ScopedEnv path("PATH", pathList({tmp_.sub("s"), tmp_.sub("w")}));

  // The strings with a NUL need explicit lengths, or they would end before it. The last one names
  // an existing file up to the NUL, so it must be refused before any file lookup.
  for (const std::string& bad : {std::string("codex\0x", 7), std::string("/bin/codex\r"),
                                 std::string("codex\n"), shell + std::string(1, '\0')}) {
    auto got = resolveCodexExecutable(bad, kLinux);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(kErrInvalidCodexPath));
    EXPECT_EQ(got.error().message(), "invalid Codex executable path");
  }
  struct Case {
    const char* what;
    std::string path;
  };
  // These are well-formed paths that lead to nothing native, so they share the second error, a
  // missing file included.
  std::vector<Case> cases = {
      {"shell script named codex", shell},
      {"shell script found by name on PATH", "codex"},
      {".cmd launcher without its package", wrapper},
      {"symlink loop", loop},
      {"missing file", tmp_.sub("nothing/codex")},
      {"relative path to a script", fs::relative(shell).string()},
  };
  if (!platform::currentUserIsSuperuser()) cases.push_back({"unreadable file", unreadable});
  for (const Case& c : cases) {
    if (missingLinks_.count(c.path)) continue;
    auto got = resolveCodexExecutable(c.path, kLinux);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().is(kErrCodexPathNotNative)) << c.what;
    EXPECT_EQ(got.error().message(),
              "--codex-path must resolve to a native Codex executable; shell wrappers are not executed");
  }
  expectNothingRan();
  if (!linkWhy_.empty()) GTEST_SKIP() << "all but the symlink loop checked: " << linkWhy_;
}

TEST_F(CodexExecutableTest, ExplicitBareNameOnPath) {
  std::string first = put("one/codex", kELF);
  put("two/codex", kELF);
  // A relative entry is taken against the current directory.
  std::string relative = fs::relative(tmp_.sub("one")).string();
  {
    // The empty entries are skipped and "empty" was never created, so the first hit is in one,
    // ahead of two.
    ScopedEnv path("PATH", pathList({"", "", tmp_.sub("empty"), tmp_.sub("one"), tmp_.sub("two")}));
    auto got = resolveCodexExecutable("codex", kLinux);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, first);
  }
  {
    // The entry is relative, yet the result must equal the absolute path, because codexNativeOrNPM
    // makes candidates absolute before checking them.
    ScopedEnv path("PATH", relative);
    auto got = resolveCodexExecutable("codex", kLinux);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, first);
    // The default search skips relative entries.
    EXPECT_TRUE(resolveCodexExecutable("", kLinux).error().is(kErrCodexNotFound));
  }
  // Windows: a name without a dot also tries ".exe" and ".cmd"; a dotted one does not.
  put("win/codexv2.exe", kMZ);
  // Planted so that the refusal of "codex.v2" comes from its dot and not from a missing file.
  put("win/codex.v2.exe", kMZ);
  ScopedEnv path("PATH", tmp_.sub("win"));
  EXPECT_TRUE(resolveCodexExecutable("codexv2", kWindows).ok());
  EXPECT_TRUE(resolveCodexExecutable("codex.v2", kWindows).error().is(kErrCodexPathNotNative));
}

TEST_F(CodexExecutableTest, DefaultSearchOrder) {
  // An earlier PATH entry wins whatever it holds; a launcher without its
  // package is passed over.
  script("a/codex");
  std::string b = put("b/codex", kELF);
  put("c/codex", kELF);
  {
    // The script in a has a launcher's name but no package, so the search moves on to b and never
    // gets to c.
    ScopedEnv path("PATH", pathList({tmp_.sub("a"), tmp_.sub("b"), tmp_.sub("c")}));
    auto got = resolveCodexExecutable("", kLinux);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, b);
  }
  // Within one entry codex.exe comes before the launchers.
  std::string exe = put("w/codex.exe", kMZ);
  script("w/codex.cmd");
  // With this package codex.cmd would resolve on its own, so getting exe back proves the order of
  // names within one entry.
  put("w/node_modules/@openai/codex/vendor/x86_64-pc-windows-msvc/bin/codex.exe", kMZ);
  {
    ScopedEnv path("PATH", tmp_.sub("w"));
    auto got = resolveCodexExecutable("", kWindows);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, exe);
  }
  // With no PATH entries, and no per-user search on Linux, the default search has nowhere left to
  // look.
  ScopedEnv path("PATH", "");
  auto none = resolveCodexExecutable("", kLinux);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "native Codex executable not found; install Codex or supply --codex-path to codex.exe/codex");
  expectNothingRan();
}

TEST_F(CodexExecutableTest, PerUserInstallationsOnWindows) {
  ScopedEnv appData("LOCALAPPDATA", tmp_.path());
  ScopedEnv path("PATH", "");
  std::string older = put("OpenAI/Codex/bin/1.0/codex.exe", kMZ);
  // The directory names run against the ages: 1.0 is the older file and 0.9 the newer, so choosing
  // by name would give the wrong one.
  std::string newer = put("OpenAI/Codex/bin/0.9/codex.exe", kMZ);
  // The newest of the three but without the magic, so it must be passed over and not end the
  // search. The variable hides the fixture's script method here.
  std::string script = put("OpenAI/Codex/bin/2.0/codex.exe", "@echo off\r\n");
  auto now = fs::file_time_type::clock::now();
  // Times are set by hand because files written moments apart could carry equal ones, and then
  // name order would decide.
  fs::last_write_time(older, now - std::chrono::hours(2));
  fs::last_write_time(newer, now - std::chrono::hours(1));
  fs::last_write_time(script, now);
  auto got = resolveCodexExecutable("", kWindows);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, newer);
  // Not on other platforms, and never before a PATH hit.
  EXPECT_TRUE(resolveCodexExecutable("", kLinux).error().is(kErrCodexNotFound));
  std::string onPath = put("path/codex.exe", kMZ);
  // Older than both valid installations, so the hit shows that PATH comes first and ages are not
  // compared across the two sources.
  fs::last_write_time(onPath, now - std::chrono::hours(10));
  ScopedEnv pathHit("PATH", tmp_.sub("path"));
  EXPECT_EQ(*resolveCodexExecutable("", kWindows), onPath);
}

}  // namespace
}  // namespace aq::bridges
