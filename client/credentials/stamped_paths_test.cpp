/*
 * Checks that an engine answering from memory still notices every kind of change on disk listed
 * here. The fixture carries one file.delete operation through to success. The tests then alter the
 * configuration or the journal and look at the very next step, in most cases after settle() has
 * proved that the kept answers are in use. Each round of a table puts the original back and
 * expects success again, so the next row starts from a good state. The last test uses
 * stampedVerdict alone, without an engine.
 */
#include "client/credentials/stamped_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "client/credentials/protected_engine.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/local_service/local_service.h"
#include "testing/support/protected_host.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

using aq::testing::hexID;
using aq::testing::LocalService;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;

// EXPECT is used because gtest's ASSERT macros only work in functions returning void. After a
// failure the empty text makes the later swapped call fail as well.
std::string readOrDie(const std::string& path) {
  auto text = platform::readFile(path);
  EXPECT_TRUE(text.ok()) << path;
  return text.ok() ? *text : std::string();
}

// Writes bytes over the file in place (same inode) and puts its modification
// time back: the hand edit that hides best.
void editInPlace(const std::string& path, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Only the access and modification times can be put back. The change time moves on with the
  // write and with futimens itself, and that is what gives the edit away.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Replaces the file by a new one through a rename, as an editor saves.
void replaceFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  // The new file lies in the same directory, so the rename stays on one file system and swaps it
  // in as one step. The mode is set before that, so the path does not show the new contents with
  // another mode in between.
  const std::string tmp = path + ".edit";
  aq::testing::writeFileOrDie(tmp, bytes);
  ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// Replaces the first match only. When there is none it records a failure and returns the text
// unchanged.
std::string swapped(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One file deleted through the engine: a settled operation whose every later
// step is answered from its journal.
class SettledStepTest : public ::testing::Test {
 public:
  // options() runs while host is being built and already uses files_, so files_ has to be declared
  // before host; svc must come before it too. The body begins the operation, has it decided and
  // takes the step that ends it, which leaves a finished journal on disk for the tests to alter.
  SettledStepTest() : host(svc.url(), svc.createInvitation(), options()) {
    engine = host.service(nullptr);
    protectedInvocation in;
    in.id = id;
    in.task_id = hexID(1001);
    in.thread_id = "thread-1";
    in.runtime_id = "runtime-1";
    in.action = "file.delete";
    in.file_id = "report";
    EXPECT_TRUE(engine->begin(in).status.ok());
    host.decide(id);
    EXPECT_EQ(step().result.state, "succeeded");
    configFile = host.dir + "/" + kCredentialHostFile;
    journalFile = engine->path(id);
  }

  ProtectedHostOptions options() {
    const std::string files = files_.path() + "/files";
    EXPECT_EQ(::mkdir(files.c_str(), 0700), 0);
    aq::testing::writeFileOrDie(files + "/report.txt", "report");
    EXPECT_EQ(::chmod((files + "/report.txt").c_str(), 0600), 0);
    ProtectedHostOptions o;
    o.protectedFiles = {{"report", files + "/report.txt"}};
    return o;
  }

  protectedStep step() { return engine->advanceLive(nullptr, id, true); }
  // The engine's own map is read under the engine's mutex; an entry for id means that the finished
  // answer is being kept.
  bool answeredFromMemory() {
    MutexLock lock(engine->settledMu);
    return engine->settled.count(id) == 1;
  }
  // A short margin, and files old enough for it, so that the kept answers
  // are in use when a test changes something.
  void settle() {
    // Sleeping 60 ms puts the files' times well over 20 ms into the past, so their stamps count as
    // settled. The checks at the end matter: if nothing were kept, the tests would pass without
    // ever trying a kept answer against a change.
    engine->configVerdict.margin = std::chrono::milliseconds(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(step().status.ok());
    ASSERT_TRUE(step().status.ok());
    ASSERT_TRUE(answeredFromMemory());
    ASSERT_TRUE(engine->configVerdict.holds());
  }

  // Members are built in this order and destroyed in reverse, so the engine goes before the host
  // and service it was made from.
  const std::string id = hexID(42);
  aq::testing::TempDir files_;
  LocalService svc;
  ProtectedHost host;
  std::unique_ptr<credentialService> engine;
  std::string configFile;
  std::string journalFile;
};

TEST_F(SettledStepTest, AConfigurationChangedOnDiskIsSeenOnTheVeryNextStep) {
  const std::string original = readOrDie(configFile);
  // Another configuration of the same size: another version.
  const std::string renamed = swapped(original, "\"work mail\"", "\"work mall\"");
  // One letter differs, so the file size cannot reveal the change.
  ASSERT_EQ(renamed.size(), original.size());
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // The rows separate what can give a change away: new contents in the same file, a new file, mode
  // bits alone, and the directories above. Where the contents stay the same, reading the file
  // again would find nothing wrong, so the refusal has to come from the mode.
  const std::vector<Change> changes = {
      {"edited in place, same size and modification time", [&] { editInPlace(configFile, renamed); }},
      {"replaced with other contents", [&] { replaceFile(configFile, renamed); }},
      {"replaced with the same contents but open to others", [&] { replaceFile(configFile, original, 0644); }},
      {"opened to others in place", [&] { ASSERT_EQ(::chmod(configFile.c_str(), 0640), 0); }},
      {"its directory opened to others", [&] { ASSERT_EQ(::chmod(host.dir.c_str(), 0750), 0); }},
      {"a directory above made writable by others",
       [&] { ASSERT_EQ(::chmod(platform::parentPath(host.home).c_str(), 0777), 0); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    settle();
    c.make();
    EXPECT_FALSE(step().status.ok());
    // The refusal must last: the verdict kept before the change may not answer again while the
    // change is still there.
    EXPECT_FALSE(step().status.ok()) << "and on the step after";
    // Both directory modes are reset whichever row ran, and replaceFile brings back the contents
    // with mode 0600. The step that follows shows that the same engine recovers without being
    // rebuilt.
    ASSERT_EQ(::chmod(platform::parentPath(host.home).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(host.dir.c_str(), 0700), 0);
    replaceFile(configFile, original);
    EXPECT_TRUE(step().status.ok());
  }
}

TEST_F(SettledStepTest, AChangeInTheSameSecondAsTheLastReadIsSeenWithTheDefaultMargin) {
  const std::string original = readOrDie(configFile);
  // The file is seconds too young for the default margin of two seconds, and settle() is
  // deliberately not called. The two steps succeed, but a stamp this fresh is not kept, so the
  // edit is met by a new read.
  replaceFile(configFile, original);
  ASSERT_TRUE(step().status.ok());
  ASSERT_TRUE(step().status.ok());
  editInPlace(configFile, swapped(original, "\"work mail\"", "\"work mall\""));
  EXPECT_FALSE(step().status.ok());
}

TEST_F(SettledStepTest, AJournalEditedOrReplacedByHandIsCaught) {
  const std::string original = readOrDie(journalFile);
  // Both words have nine letters, so the size stays the same here too.
  const std::string cancelled = swapped(original, "\"state\": \"succeeded\"", "\"state\": \"cancelled\"");
  ASSERT_EQ(cancelled.size(), original.size());
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* state;  // the answer after the change; empty: refused
  };
  // A journal that is still a plain file with its old mode is read again and its new state is the
  // answer. One with wider mode bits, one replaced by a link and one that is gone are refused.
  const std::vector<Change> changes = {
      {"edited in place, same size and modification time", [&] { editInPlace(journalFile, cancelled); },
       "cancelled"},
      {"replaced with other contents", [&] { replaceFile(journalFile, cancelled); }, "cancelled"},
      {"replaced with the same contents but open to others", [&] { replaceFile(journalFile, original, 0644); }, ""},
      {"opened to others in place", [&] { ASSERT_EQ(::chmod(journalFile.c_str(), 0640), 0); }, ""},
      {"replaced by a link to a copy",
       [&] {
         // The copy has the right contents and mode, so only the link itself can be the reason for
         // the refusal.
         const std::string copy = host.dir + "/copy.json";
         aq::testing::writeFileOrDie(copy, original);
         ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
         ASSERT_EQ(::unlink(journalFile.c_str()), 0);
         ASSERT_EQ(::symlink(copy.c_str(), journalFile.c_str()), 0);
       },
       ""},
      {"removed", [&] { ASSERT_EQ(::unlink(journalFile.c_str()), 0); }, ""},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    settle();
    c.make();
    protectedStep after = step();
    if (*c.state != '\0') {
      EXPECT_TRUE(after.status.ok());
      EXPECT_EQ(after.result.state, c.state);
    } else {
      EXPECT_FALSE(after.status.ok());
    }
    ::unlink(journalFile.c_str());
    // The result of the unlink is ignored because the last row has already removed the journal.
    replaceFile(journalFile, original);
    EXPECT_EQ(step().result.state, "succeeded");
  }
}

// Without time having passed since the last change nothing is kept: a file
// system whose times are coarse could not show the next change.
TEST(StampedVerdictTest, FreshFilesAreNeverKept) {
  aq::testing::TempDir tmp;
  const std::string file = tmp.path() + "/f";
  aq::testing::writeFileOrDie(file, "x");
  stampedVerdict verdict;
  // The file was written a moment ago and the margin is two seconds, so the draft is not usable
  // and keep stores nothing.
  auto draft = verdict.prepare({{file, stampCompare::Exact, {}}});
  verdict.keep(draft);
  EXPECT_FALSE(verdict.holds());
  EXPECT_FALSE(stampedVerdict().holds());
  // With no margin, age can no longer be the reason; the empty list alone makes the draft
  // unusable.
  verdict.margin = std::chrono::milliseconds(0);
  verdict.keep(verdict.prepare({}));
  EXPECT_FALSE(verdict.holds()) << "no paths, no verdict";
}

}  // namespace
}  // namespace aq::credentials
