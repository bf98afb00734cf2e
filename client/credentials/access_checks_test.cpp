/*
 * Runs the vault's permission checks against real files and directories in a scratch directory,
 * with real owners, modes, links and access lists. A table drives verifyVaultACL in its strict and
 * lax forms; later tests take the path check and the directory check, which combines both forms
 * along a path. Strict refusals and those of the path checks go through one helper that also pins
 * the error. The tests need root, and the access-list cases need setfacl as well.
 */
#include "client/credentials/access_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "client/core/fixed_errors.h"
#include "client/platform/paths.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// Stands for a user other than the one running the tests. The access-list specs repeat the number
// as text and do not follow a change here.
constexpr uid_t kOtherUser = 65534;

// Only the exit status of the shell's lookup counts; its output is discarded.
bool haveAclTools() { return std::system("command -v setfacl >/dev/null 2>&1") == 0; }

// The ASSERT returns from this helper alone, so after a failed command the caller carries on in a
// test already marked as failed.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Every refusal is the one opaque error, never a system error with detail.
void expectRefused(const Status& st, const std::string& what) {
  // Has to stop here on an ok status, because the lines below read its error.
  ASSERT_FALSE(st.ok()) << what;
  EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable)) << what << ": " << st.error().message();
  // The whole text is compared, so a path or system detail added to the message fails here.
  EXPECT_EQ(st.error().message(),
            "secure input unavailable; inspect host policy or request state (no input or adapter output is "
            "returned)")
      << what;
}

class AccessChecksTest : public ::testing::Test {
 protected:
  // The skip returns from this function only. GoogleTest then leaves out the test body, but a
  // derived SetUp has to ask IsSkipped() itself.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the owner cases give files to another user, which needs root";
  }
  TempDir tmp;
};

// One row of the table: prepare gets the path of a newly made object and sets its final owner,
// mode or list; the two flags are the results expected of each form.
struct AclCase {
  const char* name;
  bool directory;
  std::function<void(const std::string&)> prepare;
  bool strictPasses;
  bool laxPasses;
  bool needsAcl = false;
};

// The rows show the split. Strict refuses access for others in every form; lax lets others read
// but refuses a foreign owner or a second writer, except that a sticky directory of one's own may
// be world-writable.
TEST_F(AccessChecksTest, StrictAndLaxOnModesOwnersAndAccessLists) {
  // chmod ignores the umask, so the object ends with exactly these bits whatever mode it was
  // created with.
  auto mode = [](unsigned m) { return [m](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), m), 0); }; };
  auto owner = [](uid_t uid, unsigned m) {
    return [uid, m](const std::string& p) {
      // A group of -1 leaves the group as it is, so only the user changes.
      ASSERT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(::chmod(p.c_str(), m), 0);
    };
  };
  auto acl = [](const std::string& spec, unsigned m) {
    return [spec, m](const std::string& p) {
      // The mode comes first: on a file with named entries, chmod's group bits set the list's
      // mask, so a 0600 applied afterwards would cancel what the entry grants.
      ASSERT_EQ(::chmod(p.c_str(), m), 0);
      run("setfacl " + spec + " '" + p + "'");
    };
  };
  // Mode 0000 fails the strict form although it opens nothing to others, while 0400 passes: the
  // owner must hold some access. A default list (-d) grants nothing on the directory itself but is
  // handed to new entries, and strict refuses that too.
  const AclCase cases[] = {
      {"private file", false, mode(0600), true, true},
      {"owner read only", false, mode(0400), true, true},
      {"owner holds nothing", false, mode(0000), false, true},
      {"group may read", false, mode(0640), false, true},
      {"others may read", false, mode(0604), false, true},
      {"group may write", false, mode(0620), false, false},
      {"another user's file", false, owner(kOtherUser, 0600), false, false},
      {"named user reads", false, acl("-m u:65534:r", 0600), false, true, true},
      {"named group reads", false, acl("-m g:65534:r", 0600), false, true, true},
      {"named user writes", false, acl("-m u:65534:rw", 0600), false, false, true},
      {"private directory", true, mode(0700), true, true},
      {"shared readable directory", true, mode(0755), false, true},
      {"group-writable directory", true, mode(0775), false, false},
      {"world-writable directory", true, mode(0777), false, false},
      {"sticky world-writable directory", true, mode(01777), false, true},
      {"sticky directory of another user", true, owner(kOtherUser, 01777), false, false},
      {"another user's readable directory", true, owner(kOtherUser, 0755), false, false},
      {"directory handing a named user entries", true, acl("-d -m u:65534:rwx", 0700), false, true, true},
      {"directory with a named writer", true, acl("-m u:65534:rwx", 0755), false, false, true},
  };
  const bool aclTools = haveAclTools();
  int n = 0;
  for (const auto& c : cases) {
    // A missing tool fails the row instead of skipping it, and the rows without access lists still
    // run.
    if (c.needsAcl && !aclTools) {
      ADD_FAILURE() << c.name << ": setfacl is missing (scripts/install-deps.sh installs acl)";
      continue;
    }
    // Each case that runs gets a fresh name, so no owner, mode or list carries over from an
    // earlier row.
    const std::string path = tmp.sub("case" + std::to_string(n++));
    if (c.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      writeFileOrDie(path, "x");
    }
    c.prepare(path);
    // Both forms see the same object with no change in between, so a different result comes from
    // the flag alone.
    Status strict = verifyVaultACL(path, true);
    Status lax = verifyVaultACL(path, false);
    EXPECT_EQ(strict.ok(), c.strictPasses) << c.name << " (strict)";
    EXPECT_EQ(lax.ok(), c.laxPasses) << c.name << " (lax)";
    if (!strict.ok()) expectRefused(strict, c.name);
  }
}

TEST_F(AccessChecksTest, AnAccessListWithOnlyTheBaseEntriesIsNoWider) {
  if (!haveAclTools()) GTEST_SKIP() << "setfacl is missing (scripts/install-deps.sh installs acl)";
  const std::string path = tmp.sub("file");
  writeFileOrDie(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // These three entries say the same as mode 0600, so the strict form has to accept them.
  run("setfacl -m u::rw,g::-,o::- '" + path + "'");
  EXPECT_TRUE(verifyVaultACL(path, true).ok());
}

TEST_F(AccessChecksTest, ALinkIsNeverTheObjectItNames) {
  const std::string target = tmp.sub("target"), link = tmp.sub("link");
  writeFileOrDie(target, "x");
  // The target alone would meet the strict rule, so the refusal below is due to the link.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  expectRefused(verifyVaultACL(link, true), "link");
  expectRefused(verifyVaultACL(tmp.sub("missing"), true), "missing");
}

TEST_F(AccessChecksTest, PathCheckWantsTheDirectoryItselfSpelledAsStored) {
  const std::string dir = tmp.sub("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.sub("dir/inner").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.c_str(), tmp.sub("dirlink").c_str()), 0);
  writeFileOrDie(tmp.sub("file"), "x");
  // Opening a FIFO for reading blocks while it has no writer, so a check that simply opened the
  // path would hang here.
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);

  EXPECT_TRUE(checkSecureVaultPath(dir).ok());
  // Cleaning is textual: the same directory through "." and ".." passes.
  EXPECT_TRUE(checkSecureVaultPath(dir + "/inner/.././/").ok());
  // The links lead to private directories, so only the link can be at fault. The last row swaps
  // the final "dir" for "DIR": where case matters that path is missing, and where it does not,
  // only the stored spelling tells the two apart.
  const struct {
    std::string path;
    const char* why;
  } refused[] = {
      {"relative/dir", "relative"},
      {tmp.sub("dirlink"), "link at the end"},
      {tmp.sub("dirlink") + "/inner", "link inside"},
      {tmp.sub("file"), "a file"},
      {tmp.sub("fifo"), "a FIFO"},
      {"/dev/null", "a device"},
      {tmp.sub("missing"), "missing"},
      {dir.substr(0, dir.size() - 3) + "DIR", "other letter case"},
  };
  for (const auto& r : refused) expectRefused(checkSecureVaultPath(r.path), r.why);
}

// tmp/a/b/vault: the vault and its parent strict, every ancestor above lax.
class SecureDirectoryTest : public AccessChecksTest {
 protected:
  void SetUp() override {
    AccessChecksTest::SetUp();
    // Without this the directories would be made, and their asserts run, in a test that is already
    // skipped.
    if (IsSkipped()) return;
    for (const char* d : {"a", "a/b", "a/b/vault"}) ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
    vault = tmp.sub("a/b/vault");
  }
  std::string vault;
};

// One level is changed at a time and put back before the next, so each refusal has a single cause.
TEST_F(SecureDirectoryTest, StrictDirectoryAndParentLaxAncestors) {
  EXPECT_TRUE(checkSecureVaultDirectory(vault).ok());
  // An ancestor above the parent may be shared, or world-writable when sticky.
  ASSERT_EQ(::chmod(tmp.sub("a").c_str(), 0755), 0);
  EXPECT_TRUE(checkSecureVaultDirectory(vault).ok());
  ASSERT_EQ(::chmod(tmp.sub("a").c_str(), 01777), 0);
  EXPECT_TRUE(checkSecureVaultDirectory(vault).ok());
  ASSERT_EQ(::chmod(tmp.sub("a").c_str(), 0777), 0);
  expectRefused(checkSecureVaultDirectory(vault), "non-sticky world-writable ancestor");
  ASSERT_EQ(::chmod(tmp.sub("a").c_str(), 0700), 0);
  // The parent itself must be private.
  ASSERT_EQ(::chmod(tmp.sub("a/b").c_str(), 0755), 0);
  expectRefused(checkSecureVaultDirectory(vault), "shared parent");
  expectRefused(verifyVaultDirectoryPermissions(vault), "shared parent");
  // Above the directory itself every ancestor is only held to the lax test.
  EXPECT_TRUE(verifyVaultParentPermissions(vault).ok());
  // If the parent stayed shared, it would go on causing the refusal and the vault's own 0750 would
  // prove nothing.
  ASSERT_EQ(::chmod(tmp.sub("a/b").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(vault.c_str(), 0750), 0);
  expectRefused(checkSecureVaultDirectory(vault), "shared vault");
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  // The owner is not put back, so this step has to stay last.
  ASSERT_EQ(::chown(tmp.sub("a").c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  expectRefused(checkSecureVaultDirectory(vault), "ancestor owned by another user");
}

// The same directories reached without links pass in the test above; only the position of the link
// varies here.
TEST_F(SecureDirectoryTest, ALinkAtAnyLevelIsRefused) {
  ASSERT_EQ(::symlink(tmp.sub("a").c_str(), tmp.sub("la").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.sub("a/b").c_str(), tmp.sub("a/lb").c_str()), 0);
  ASSERT_EQ(::symlink(vault.c_str(), tmp.sub("a/b/lv").c_str()), 0);
  expectRefused(checkSecureVaultDirectory(tmp.sub("la/b/vault")), "link two levels up");
  expectRefused(checkSecureVaultDirectory(tmp.sub("a/lb/vault")), "link as parent");
  expectRefused(checkSecureVaultDirectory(tmp.sub("a/b/lv")), "link as the vault");
}

}  // namespace
}  // namespace aq::credentials
