/*
 * Exercises the supervisor's control record in a scratch directory. The first test writes with
 * setSupervisorControl and reads back with readSupervisorControl, the second plants raw JSON in
 * control.json to find where reading refuses it, and the third holds the supervisor lock by hand
 * while supervisorRunning probes it. The manual clock starts at kNow, so the stored time can be
 * compared exactly.
 */
#include "client/supervisor/control.h"

#include <gtest/gtest.h>

#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/locks.h"
#include "testing/support/manual_clock.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

using aq::testing::ManualClock;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

const TimePoint kNow = TimePoint(std::chrono::seconds(1700000000));

TEST(SupervisorControl, EveryWriteCarriesAFreshRevision) {
  TempDir dir;
  ManualClock clock(kNow);
  ASSERT_TRUE(setSupervisorControl(dir.path(), true, "", clock).ok());
  auto first = readSupervisorControl(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->Paused);
  EXPECT_EQ(first->UpdatedAt, kNow);
  EXPECT_EQ(first->Revision.size(), 43u);
  auto text = platform::readFile(dir.sub("control.json"));
  // The key is absent from the file here, while the second write below supplies an id and reads it
  // back.
  EXPECT_EQ(text->find("cleanup_run_id"), std::string::npos) << *text;

  ASSERT_TRUE(setSupervisorControl(dir.path(), false, "run-1234567890abcdef", clock).ok());
  auto second = readSupervisorControl(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->Paused);
  EXPECT_EQ(second->CleanupRunID, "run-1234567890abcdef");
  // Nothing moves the clock between the two writes, so their time alone could not tell them apart;
  // the revision has to.
  EXPECT_NE(second->Revision, first->Revision);
  EXPECT_TRUE(platform::isRegularFile(dir.sub(".control.lock")));
}

TEST(SupervisorControl, IncompleteRecordsAreInvalidAndStayInPlace) {
  TempDir dir;
  // Reading must not repair or delete what it refuses, so the helper compares the file with the
  // planted text after every read.
  auto read = [&](const std::string& text) {
    writeFileOrDie(dir.sub("control.json"), text);
    auto r = readSupervisorControl(dir.path());
    EXPECT_EQ(*platform::readFile(dir.sub("control.json")), text);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  const std::string at = R"("updated_at":"2024-01-01T00:00:00Z")";
  // The revision here has 16 characters and passes; the next record has 15 and is refused.
  EXPECT_EQ(read(R"({"schema":1,"revision":"0123456789abcdef","paused":false,)" + at + "}"), "ok");
  EXPECT_EQ(read(R"({"schema":1,"revision":"0123456789abcde","paused":false,)" + at + "}"),
            "invalid supervisor control");
  EXPECT_EQ(read(R"({"schema":2,"revision":"0123456789abcdef",)" + at + "}"), "invalid supervisor control");
  EXPECT_EQ(read(R"({"schema":1,"revision":"0123456789abcdef","updated_at":"0001-01-01T00:00:00Z"})"),
            "invalid supervisor control");
  // A wrong type already fails while decoding, hence the JSON message and not the one for a
  // decoded record that breaks a rule.
  EXPECT_EQ(read(R"({"schema":1,"revision":"0123456789abcdef","paused":"no",)" + at + "}"),
            "invalid supervisor JSON");

  ASSERT_TRUE(platform::removeFile(dir.sub("control.json")).ok());
  auto missing = readSupervisorControl(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::isNotFound(missing.error()));
}

TEST(SupervisorControl, RunningProbeFollowsTheSupervisorLock) {
  TempDir dir;
  EXPECT_FALSE(supervisorRunning(dir.path()));
  // The probe leaves an empty lock file behind, and releases it.
  auto st = platform::linkStatus(dir.sub(".supervisor.lock"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 0u);
  EXPECT_FALSE(supervisorRunning(dir.path()));

  // This same process takes the lock, so the probe has to notice a holder inside its own process
  // too.
  auto held = lockNamed(dir.path(), kSupervisorLock, true);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(supervisorRunning(dir.path()));
  held->unlock();
  EXPECT_FALSE(supervisorRunning(dir.path()));
  // A directory where the lock file cannot even be opened counts as running.
  EXPECT_TRUE(supervisorRunning(dir.sub("missing")));
}

}  // namespace
}  // namespace aq::supervisor
