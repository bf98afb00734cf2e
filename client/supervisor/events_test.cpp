/*
 * Checks the text, rotation and refusals of the event log through real files. The fixture fixes
 * the clock, state and health, so repeated calls to append() give identical lines and only the
 * files prepared beforehand differ between cases. Expected contents are compared in full where a
 * file must survive untouched.
 */
#include "client/supervisor/events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/platform/files.h"
#include "testing/support/manual_clock.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

using aq::testing::ManualClock;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

class SupervisorEvents : public ::testing::Test {
 protected:
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the time the line test expects.
  SupervisorEvents() : clock_(TimePoint(std::chrono::seconds(1700000000))) {
    state_.Schema = 1;
    state_.Profile = "default";
    state_.Phase = "blocked";
    state_.Code = "health_invalid";
    health_.Schema = 1;
    health_.RunID = "<run&>";
  }
  Status append() { return appendSupervisorEvent(dir_.path(), kEventFailureObserved, "health_invalid", state_, health_, clock_); }
  std::string log() const { return dir_.sub("events.jsonl"); }
  std::string previous() const { return dir_.sub("events.jsonl.1"); }
  // A file that cannot be read gives a marker text, so a comparison fails with a visible reason
  // instead of dereferencing an error.
  std::string read(const std::string& p) const {
    auto r = platform::readFile(p);
    return r.ok() ? *r : "<missing>";
  }

  TempDir dir_;
  ManualClock clock_;
  SupervisorState state_;
  bridges::BridgeHealthSnapshot health_;
};

TEST_F(SupervisorEvents, AppendsOneCompactEscapedLine) {
  ASSERT_TRUE(append().ok());
  ASSERT_TRUE(append().ok());
  const std::string text = read(log());
  const std::string line = text.substr(0, text.find('\n') + 1);
  // With clock and data fixed, two appends must give the same line twice; this also shows that the
  // second call did not overwrite the first.
  EXPECT_EQ(text, line + line);
  EXPECT_EQ(line.rfind(R"({"at":"2023-11-14T22:13:20Z","event":"failure_observed","code":"health_invalid",)"
                       R"("state":{"schema":1,"profile":"default",)",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(R"("health":{"schema":1,"run_id":"\u003crun\u0026\u003e","phase":"",)"), std::string::npos)
      << line;
  struct stat st;
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SupervisorEvents, RotatesAtOneMebibyteReplacingThePreviousLog) {
  // One byte below the limit: the line goes to the end of the same file and the previous log stays
  // "old".
  writeFileOrDie(log(), std::string(1048575, 'a'));
  writeFileOrDie(previous(), "old");
  ASSERT_TRUE(append().ok());
  EXPECT_EQ(read(previous()), "old");
  EXPECT_EQ(read(log()).substr(0, 1048575), std::string(1048575, 'a'));

  // Exactly at the limit the log moves, so the new log starts with the fresh line.
  writeFileOrDie(log(), std::string(1048576, 'b'));
  ASSERT_TRUE(append().ok());
  EXPECT_EQ(read(previous()), std::string(1048576, 'b'));
  EXPECT_EQ(read(log()).rfind(R"({"at":)", 0), 0u);
}

TEST_F(SupervisorEvents, RefusesLogsThatAreNotRegularFiles) {
  // The target is a regular file and would accept the line, so its staying empty shows that the
  // link was not followed.
  writeFileOrDie(dir_.sub("target"), "");
  ASSERT_EQ(::symlink(dir_.sub("target").c_str(), log().c_str()), 0);
  Status st = append();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid supervisor event log");
  EXPECT_EQ(read(dir_.sub("target")), "");

  ASSERT_TRUE(platform::removeFile(log()).ok());
  writeFileOrDie(log(), std::string(1048576, 'c'));
  // The log is full and regular, so the call gets as far as the previous log; a directory there
  // must stop it before the full log is moved.
  ASSERT_EQ(::mkdir(previous().c_str(), 0700), 0);
  st = append();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid supervisor previous log");
  EXPECT_EQ(read(log()), std::string(1048576, 'c'));
}

}  // namespace
}  // namespace aq::supervisor
