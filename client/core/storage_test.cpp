/*
 * Checks the storage functions against real files in a temporary directory, reading back modes,
 * contents and directory listings instead of trusting the returned status alone. The write tests
 * look at both sides of a failure: the target keeps what it held, and no temporary stays beside
 * it. Environment variables are changed only through scoped guards, because the agent home is
 * looked up anew on each call. Forked processes stand in for other writers, living and killed, and
 * some cases are skipped where the user's rights would make them meaningless.
 */
#include "client/core/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <vector>

#include "client/platform/files.h"
#include "client/platform/locks.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::ScopedEnv;
using aq::testing::modeOf;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// Lists everything but the two dot entries, in whatever order the directory yields them; a
// directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// rfind with position 0 can only match at the start, so a name that merely contains the prefix
// does not count.
bool hasTempFile(const std::string& dir) {
  for (const auto& n : entries(dir)) {
    if (n.rfind(".write-", 0) == 0) return true;
  }
  return false;
}

std::string contents(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : "<unreadable>";
}

TEST(ProfileDirTest, NamesMatchThePattern) {
  ScopedEnv home(std::string(kHomeEnvVar), "/agent/home");
  struct Case {
    std::string name;
    bool ok;
  };
  // The pattern takes one first character and up to 31 more, so 32 pass and 33 do not. The name
  // ending in a newline guards against a match that stops before a final line end, and the
  // accented one against bytes outside ASCII.
  const Case cases[] = {
      {"default", true},
      {"a", true},
      {"9", true},
      {"Work_bot-2", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"_x", false},
      {"-x", false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"abc\n", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = profileDir(c.name);
    if (c.ok) {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      // The home does not exist on disk and need not: the path is only computed.
      EXPECT_EQ(*dir, "/agent/home/profiles/" + c.name);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_TRUE(dir.error().is(kInvalidProfileName));
      EXPECT_EQ(dir.error().message(), "profile must match [A-Za-z0-9][A-Za-z0-9_-]{0,31}");
    }
  }
}

TEST(ProfileDirTest, HomeComesFromEnvironment) {
  auto cwd = platform::currentDirectory();
  ASSERT_TRUE(cwd.ok());
  struct Case {
    const char* name;
    std::optional<std::string> agentHome, xdg, home;
    std::optional<std::string> want;  // nullopt: the lookup error
  };
  // An empty variable and an unset one (nullopt) must lead to the same fallback. A relative home
  // is resolved against the working directory and its "." dropped, so "rel/./ah" ends as "rel/ah"
  // below it.
  const Case cases[] = {
      {"agent home wins", "/ah", "/xdg", "/u", "/ah/profiles/p"},
      {"agent home made absolute", "rel/./ah", "/xdg", "/u", *cwd + "/rel/ah/profiles/p"},
      {"empty agent home is unset", "", "/xdg", "/u", "/xdg/agent-quorvel/profiles/p"},
      {"unset agent home", std::nullopt, std::nullopt, "/u", "/u/.config/agent-quorvel/profiles/p"},
      {"no home at all", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv a(std::string(kHomeEnvVar), c.agentHome);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    auto dir = profileDir("p");
    if (c.want) {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_EQ(*dir, *c.want);
      // The agent home is recovered from a profile directory this way.
      auto home = agentHome();
      ASSERT_TRUE(home.ok());
      // Two steps up, for example from /ah/profiles/p over /ah/profiles to /ah.
      EXPECT_EQ(platform::parentPath(platform::parentPath(*dir)), *platform::absolutePath(*home));
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
}

class StorageTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(StorageTest, EnsurePrivateDirCreatesAndTightens) {
  // The agent home is not pointed at this directory, so "profiles" is here a parent like any other
  // and gets the default access.
  std::string dir = tmp.sub("home/profiles/default");
  ASSERT_TRUE(ensurePrivateDir(dir).ok());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(platform::verifyPrivate(dir, true).ok());
  // Only the named directory is made private.
  EXPECT_NE(modeOf(tmp.sub("home/profiles")) & 077, 0u);

  // Loosened by hand, to show that a directory which already exists is tightened as well.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(ensurePrivateDir(dir).ok());
  EXPECT_EQ(modeOf(dir), 0700u);
}

// Only profiles live in the agent home's "profiles", and a credential host
// trusts its profile only under a private parent: a missing one is made
// private, while one that exists is left as the operator has it.
TEST_F(StorageTest, TheAgentHomesProfilesDirectoryIsMadePrivate) {
  ScopedEnv home(std::string(kHomeEnvVar), tmp.sub("home"));
  // The target lies two levels below "profiles", so the search for that parent has to climb past
  // "default" before it finds it. The home above is created with default access.
  ASSERT_TRUE(ensurePrivateDir(tmp.sub("home/profiles/default/outbox")).ok());
  EXPECT_EQ(modeOf(tmp.sub("home/profiles")), 0700u);
  EXPECT_NE(modeOf(tmp.sub("home")) & 077, 0u);

  ScopedEnv other(std::string(kHomeEnvVar), tmp.sub("old"));
  ASSERT_EQ(::mkdir(tmp.sub("old").c_str(), 0755), 0);
  // An existing "profiles" ends the check early, which is why its 0755 must survive the call.
  ASSERT_EQ(::mkdir(tmp.sub("old/profiles").c_str(), 0755), 0);
  ASSERT_TRUE(ensurePrivateDir(tmp.sub("old/profiles/default")).ok());
  EXPECT_EQ(modeOf(tmp.sub("old/profiles")), 0755u);
}

TEST_F(StorageTest, EnsurePrivateDirRefusesLinksAndFiles) {
  ASSERT_EQ(::mkdir(tmp.sub("real").c_str(), 0755), 0);
  // The link leads to a real directory, so only a look at the link itself can tell the two apart.
  ASSERT_EQ(::symlink(tmp.sub("real").c_str(), tmp.sub("link").c_str()), 0);
  writeFileOrDie(tmp.sub("file"), "x");
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    auto st = ensurePrivateDir(tmp.sub(name));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kNotRealDirectory));
    EXPECT_EQ(st.error().message(), "profile path must be a real directory");
  }
  // The link's target was left as it was.
  EXPECT_EQ(modeOf(tmp.sub("real")), 0755u);
}

TEST_F(StorageTest, PrivatePermissionsOnFilesAndItsFailure) {
  writeFileOrDie(tmp.sub("f"), "x");
  ASSERT_EQ(::chmod(tmp.sub("f").c_str(), 0666), 0);
  ASSERT_TRUE(privatePermissions(tmp.sub("f"), false).ok());
  EXPECT_EQ(modeOf(tmp.sub("f")), 0600u);

  auto missing = privatePermissions(tmp.sub("missing"), false);
  ASSERT_FALSE(missing.ok());
  // The prefix is put before the cause without hiding it: the error must still be recognised as
  // "not found" below.
  EXPECT_EQ(missing.error().message().rfind("set private ACL: ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(platform::isNotFound(missing.error()));
}

TEST_F(StorageTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  std::string path = tmp.sub("state.json");
  ASSERT_TRUE(atomicWrite(path, "first", 0600).ok());
  EXPECT_EQ(contents(path), "first");
  // The new mode differs from the old one, which shows that the replacement does not take over the
  // mode of the file it replaces.
  ASSERT_TRUE(atomicWrite(path, "second", 0640).ok());
  EXPECT_EQ(contents(path), "second");
  EXPECT_EQ(modeOf(path), 0640u);  // the mode asked for, whatever the umask
  ASSERT_TRUE(atomicWrite(path, "", 0600).ok());
  EXPECT_EQ(contents(path), "");
  // The whole listing is compared, so a leftover under any name would show, not just one with the
  // known prefix.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"state.json"});
}

// A process that waits to be killed, and its start time.
struct Sleeper {
  pid_t pid = -1;
  std::uint64_t started = 0;
  Sleeper() {
    pid = ::fork();
    // The child must never leave this loop, or it would go on running the test as a second copy.
    if (pid == 0) {
      for (;;) ::pause();
    }
    // Read while the child lives; once it is gone its start time can no longer be asked for.
    auto t = platform::processStartTime(pid);
    if (t.ok()) started = *t;
  }
  // Ends the child and collects it. Without waitpid the killed process would remain as a zombie
  // that still holds its identifier, and its temporary might not be judged a dead writer's.
  // Setting pid to -1 makes a second call, such as the destructor's, do nothing.
  void end() {
    // Also covers a failed fork: kill with -1 would signal every process the user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Sleeper() { end(); }
};

TEST_F(StorageTest, AtomicWriteRemovesOnlyTemporariesOfDeadWriters) {
  const int self = platform::currentProcessId();
  auto selfStart = platform::processStartTime(self);
  ASSERT_TRUE(selfStart.ok()) << selfStart.error().message();
  Sleeper killed, living;
  ASSERT_GT(killed.pid, 0);
  ASSERT_GT(living.pid, 0);
  // Start time and identifier are copied first, because end() resets pid.
  const std::uint64_t killedStart = killed.started;
  const int killedPid = killed.pid;
  killed.end();
  // Builds a temporary's name as a writer would. The last part is arbitrary, since only the
  // identifier and the start time are read when an owner is judged.
  auto name = [](long long pid, std::uint64_t start) {
    return ".write-" + std::to_string(pid) + "-" + std::to_string(start) + "-4242";
  };
  // A file may go only if its name yields both numbers and they match no living process.
  // ".write-123" has no "-" after its number and ".write-x-1-2" no number at all, so neither names
  // an owner and both stay.
  const struct {
    std::string file;
    bool removed;
  } cases[] = {
      {name(killedPid, killedStart), true},          // its writer was killed
      {name(self, *selfStart + 1), true},             // the identifier is another process's now
      {name(self, *selfStart), false},                // this process, writing
      {name(living.pid, living.started), false},      // another living writer
      {".write-123", false},                          // no owner to judge by
      {".write-x-1-2", false},
  };
  // The files must be there before the first atomicWrite into this directory: a process sweeps
  // each directory only once, so later ones would be left alone whoever wrote them.
  for (const auto& c : cases) writeFileOrDie(tmp.sub(c.file), "token");
  ASSERT_TRUE(atomicWrite(tmp.sub("state.json"), "new", 0600).ok());
  for (const auto& c : cases) {
    EXPECT_EQ(platform::isRegularFile(tmp.sub(c.file)), !c.removed) << c.file;
  }
  EXPECT_EQ(contents(tmp.sub("state.json")), "new");
}

TEST_F(StorageTest, AtomicWriteFailureKeepsTargetAndRemovesTemporary) {
  // A directory in the target's place makes the rename fail after the
  // temporary file was written.
  std::string dirTarget = tmp.sub("occupied");
  ASSERT_EQ(::mkdir(dirTarget.c_str(), 0700), 0);
  // The file inside shows that the directory was neither replaced nor emptied.
  writeFileOrDie(dirTarget + "/inside", "kept");
  auto st = atomicWrite(dirTarget, "new", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(platform::isRealDirectory(dirTarget));
  EXPECT_EQ(contents(dirTarget + "/inside"), "kept");
  EXPECT_FALSE(hasTempFile(tmp.path()));

  // atomicWrite does not create the parent directory, so it already fails at making the temporary.
  auto noDir = atomicWrite(tmp.sub("absent/state.json"), "new", 0600);
  ASSERT_FALSE(noDir.ok());
  EXPECT_TRUE(platform::isNotFound(noDir.error()));
}

TEST_F(StorageTest, AtomicWriteOverAnUnreplaceableFileKeepsOldContent) {
  std::string path = tmp.sub("state.json");
  writeFileOrDie(path, "old");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  long flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  long immutable = flags | FS_IMMUTABLE_FL;
  // The descriptor is closed by hand on this path, as the guard that does so otherwise is only set
  // up below.
  if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    int err = errno;
    ::close(fd);
    GTEST_SKIP() << "cannot mark a file immutable here (needs CAP_LINUX_IMMUTABLE): " << std::strerror(err);
  }
  // Takes the flag away again on every way out, a failed ASSERT included. It runs before the
  // fixture removes its directory, which could not delete an immutable file.
  struct Restore {
    int fd;
    long flags;
    ~Restore() {
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      ::close(fd);
    }
  } restore{fd, flags};

  auto st = atomicWrite(path, "new", 0600);
  ASSERT_FALSE(st.ok());
  // The temporary can be written beside the file, and only the rename over it is refused, so the
  // system's own error number has to come through.
  EXPECT_EQ(st.error().sysErrno(), EPERM);
  EXPECT_EQ(contents(path), "old");
  EXPECT_FALSE(hasTempFile(tmp.path()));
}

TEST_F(StorageTest, AtomicWriteInReadOnlyDirectoryKeepsOldContent) {
  // The superuser is not held back by directory modes, so the write would succeed.
  if (platform::currentUserIsSuperuser()) GTEST_SKIP() << "root writes into read-only directories";
  std::string dir = tmp.sub("ro");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  writeFileOrDie(dir + "/state.json", "old");
  // Without write permission on the directory no temporary can be created, and the target is never
  // touched.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  auto st = atomicWrite(dir + "/state.json", "new", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(contents(dir + "/state.json"), "old");
  EXPECT_FALSE(hasTempFile(dir));
}

TEST_F(StorageTest, SaveJSONExactText) {
  // An object is written with its keys sorted and a record in the order they were set: "z" is set
  // before "a" here but comes out after it, while "text" stays first in the record below.
  json::Value inner = json::Value::object();
  inner.set("z", 1);
  inner.set("a", json::Value::array());
  json::Value v = json::Value::record();
  v.set("text", "<b> & </b>");
  v.set("list", json::Value::array({1, "two"}));
  v.set("map", inner);
  v.set("empty", json::Value::object());
  std::string path = tmp.sub("out.json");
  ASSERT_TRUE(saveJSON(path, v).ok());
  EXPECT_EQ(contents(path),
            "{\n"
            "  \"text\": \"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\"\n"
            "  ],\n"
            "  \"map\": {\n"
            "    \"a\": [],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

// A small record for the JSON mapping. Count is left out of the text when it is 0, so a file
// without "count" is normal.
struct Sample {
  std::string Name;
  int Count = 0;
  static const json::FieldTable<Sample>& jsonFields() {
    static const json::FieldTable<Sample> t{
        json::field("name", &Sample::Name),
        json::field("count", &Sample::Count, json::Omit::Empty),
    };
    return t;
  }
};

TEST_F(StorageTest, SaveJSONTakesRecords) {
  std::string path = tmp.sub("rec.json");
  // Goes through the template overload, as Sample does not convert to a JSON value. The count of 0
  // must not appear in the text.
  ASSERT_TRUE(saveJSON(path, Sample{"a>b", 0}).ok());
  EXPECT_EQ(contents(path), "{\n  \"name\": \"a\\u003eb\"\n}\n");
}

const ErrorIdentity kTestRefused{"test file refused"};
const ErrorIdentity kTestInvalid{"test file invalid"};

TEST_F(StorageTest, LoadJSONReadsBackWhatSaveJSONWrote) {
  std::string path = tmp.sub("rec.json");
  // A count other than 0, so that it is written and really read back.
  ASSERT_TRUE(saveJSON(path, Sample{"a>b", 3}).ok());
  Sample back;
  ASSERT_TRUE(loadJSON(path, 1024, back).ok());
  EXPECT_EQ(back.Name, "a>b");
  EXPECT_EQ(back.Count, 3);
}

TEST_F(StorageTest, LoadJSONRefusesAndTellsMissingApart) {
  const std::string path = tmp.sub("rec.json");
  // The two errors differ, so each case shows whether the file was refused before decoding or
  // failed in it.
  const LoadOptions own{.refused = &kTestRefused, .invalid = &kTestInvalid};
  struct Case {
    const char* name;
    std::function<void()> make;  // what stands at path
    std::size_t maxBytes;
    LoadOptions options;
    bool ok;
    const ErrorIdentity* want;  // with own errors; nullptr: not found
  };
  // The text {"name":"xy"} is 13 bytes long, so a cap of 13 lets it through and 12 refuses it.
  // What follows the first value is an error unless firstValue is set, and an unknown key only
  // under strict decoding.
  const std::vector<Case> cases = {
      {"missing", [] {}, 64, own, false, nullptr},
      {"a link to a good file",
       [&] {
         writeFileOrDie(tmp.sub("target.json"), R"({"name":"x"})");
         ASSERT_EQ(::symlink(tmp.sub("target.json").c_str(), path.c_str()), 0);
       },
       64, own, false, &kTestRefused},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, 64, own, false, &kTestRefused},
      {"one byte over the cap", [&] { writeFileOrDie(path, R"({"name":"xy"})"); }, 12, own, false, &kTestRefused},
      {"exactly the cap", [&] { writeFileOrDie(path, R"({"name":"xy"})"); }, 13, own, true, nullptr},
      {"a second value", [&] { writeFileOrDie(path, R"({"name":"x"} {"name":"y"})"); }, 64, own, false,
       &kTestInvalid},
      {"the first value alone",
       [&] { writeFileOrDie(path, R"({"name":"x"} not JSON)"); },
       64,
       {.firstValue = true, .refused = &kTestRefused, .invalid = &kTestInvalid},
       true,
       nullptr},
      {"an unknown key, leniently", [&] { writeFileOrDie(path, R"({"name":"x","other":1})"); }, 64, own, true,
       nullptr},
      {"an unknown key, strictly",
       [&] { writeFileOrDie(path, R"({"name":"x","other":1})"); },
       64,
       {.decode = json::kStrict, .refused = &kTestRefused, .invalid = &kTestInvalid},
       false,
       &kTestInvalid},
  };
  // All cases share one path, so it is cleared before each: unlink removes a file or link, rmdir a
  // directory, and whichever does not fit fails without effect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    ::unlink(tmp.sub("target.json").c_str());
    c.make();
    // The starting name does not begin with "x", unlike the names in the files that load, so a
    // record that was never filled cannot pass.
    Sample out{"untouched", 0};
    Status st = loadJSON(path, c.maxBytes, out, c.options);
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(out.Name.substr(0, 1), "x");
      continue;
    }
    ASSERT_FALSE(st.ok());
    if (c.want == nullptr) {
      // Even with the reader's own errors set, a missing file is not turned into the refused one;
      // callers can still treat it as absent.
      EXPECT_TRUE(platform::isNotFound(st.error()));
    } else {
      EXPECT_TRUE(st.error().is(*c.want)) << st.error().message();
      EXPECT_EQ(st.error().message(), c.want->text);
    }
    // Invalid content is left out of this check, since decoding may have filled part of the record
    // before it failed.
    if (c.want != &kTestInvalid) {
      EXPECT_EQ(out.Name, "untouched") << "a refused file is never decoded";
    }
  }
  // Without the reader's own errors the causes come through as they are.
  writeFileOrDie(path, R"({"name":"far too long"})");
  Sample out;
  Status st = loadJSON(path, 4, out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(platform::kFileTooLarge)) << st.error().message();
}

TEST_F(StorageTest, NamedLockConflictsAndStays) {
  auto first = lockNamed(tmp.path(), kBridgeLock, true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Held locks conflict within one process too. This call must not be a waiting one: first is held
  // by the same thread, so it would never return.
  auto second = lockNamed(tmp.path(), kBridgeLock, true);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(platform::isLockConflict(second.error()));
  // A different name is a different lock.
  EXPECT_TRUE(lockNamed(tmp.path(), kProfileLock, true).ok());
  first->unlock();
  // Releasing leaves the lock file in place, and the next taker uses it again.
  EXPECT_TRUE(platform::isRegularFile(tmp.sub(".bridge.lock")));
  EXPECT_TRUE(lockNamed(tmp.path(), kBridgeLock, true).ok());
  // Asked to wait, yet it returns an error: the directory is missing and is not created, so there
  // is no lock to wait for.
  EXPECT_FALSE(lockNamed(tmp.sub("absent"), kProfileLock, false).ok());
}

TEST(LockNamesTest, EighteenDistinctLockFiles) {
  // A new lock name has to be added here by hand, along with the count below. Two locks with the
  // same text would shut each other out when used in one directory.
  const std::string_view names[] = {
      kProfileLock,      kBridgeLock,           kImageArchiveLock,  kMediaSendLock,     kUpdateLock,
      kCodexConfigLock,  kMcpInstallLock,       kSelfTestLock,      kVoiceLock,         kSecureLock,
      kVaultUseLock,     kSecureBrokerLock,     kCredentialBrokerLock, kAuthorizationLock, kVaultLock,
      kSupervisorLock,   kControlLock,          kServiceInstallLock,
  };
  std::set<std::string_view> distinct(std::begin(names), std::end(names));
  EXPECT_EQ(distinct.size(), 18u);
  for (auto n : names) {
    EXPECT_EQ(n.front(), '.') << n;
    // The length is tested first because the subtraction would wrap round for a shorter name.
    // ".lock" itself is exactly 5 long and passes.
    EXPECT_TRUE(n.size() >= 5 && n.substr(n.size() - 5) == ".lock") << n;
  }
  EXPECT_EQ(kProfileLock, ".lock");
  EXPECT_EQ(kMcpInstallLock, ".orvane-mcp-install.lock");
}

TEST(SecretIDTest, FortyThreeUrlSafeCharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = secretID();
    // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one more for
    // the 4 bits left, without padding.
    ASSERT_EQ(id.size(), 43u) << id;
    for (char c : id) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      ASSERT_TRUE(ok) << id;
    }
    seen.insert(id);
  }
  // The set keeps equal identifiers once, so a single repeat would make it smaller than 500.
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace aq
