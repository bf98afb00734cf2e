/*
 * Drives the supervisor command end to end against a scratch profile: a test feeds command words
 * to runSupervisorCommand, then compares the printed line, the error message and the files left in
 * the profile's supervisor directory. The tests of status, pause, resume, service-plan and install
 * call init first, because a configuration has to load before a verb acts. State and control files
 * are then written, damaged or removed directly, so no supervisor process has to run. The install
 * test puts a recording script in place of systemctl and points HOME into the scratch tree, which
 * keeps the user's own services out of it.
 */
#include "client/supervisor/command.h"

#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/core/storage.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/supervisor/config.h"
#include "client/supervisor/control.h"
#include "client/supervisor/state.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

using testing::TempDir;
using testing::writeFileOrDie;

// Folds a read failure into an empty string, so contents can be compared without unwrapping a
// result; a missing file and an empty one look the same here.
std::string readOrEmpty(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : std::string();
}

// GoogleTest builds a new fixture object for each test, so the scratch tree and the captured
// output are not shared between tests.
class SupervisorCommandTest : public ::testing::Test {
 protected:
  // The work directory is created up front because minimalInput names it as working_directory. The
  // supervisor directory is only named, so that init meets a profile without one. EXPECT is used
  // since the ASSERT macros return from the function, which a constructor does not permit.
  SupervisorCommandTest() {
    profileDir_ = tmp_.sub("home/profiles/default");
    dir_ = profileDir_ + "/supervisor";
    EXPECT_TRUE(platform::createDirectories(tmp_.sub("work")).ok());
  }

  // Runs the command; out_ holds what it printed.
  Status run(std::vector<std::string> words) {
    // The command word goes in front, so run({"status"}) is parsed as "supervisor status".
    words.insert(words.begin(), "supervisor");
    auto args = parseArgs(words);
    EXPECT_TRUE(args.ok());
    // Emptied before the command runs; expectError depends on this to show that a failing verb
    // printed nothing, whatever the run before it printed.
    out_.str("");
    return runSupervisorCommand(profileDir_, "default", *args, out_);
  }
  // Pass at least one word, as words.at(0) names the verb in a failure message. The ASSERT returns
  // before error() is read on a success, but it leaves only this helper and the calling test goes
  // on.
  void expectError(std::vector<std::string> words, const std::string& message) {
    Status st = run(words);
    ASSERT_FALSE(st.ok()) << words.at(0);
    EXPECT_EQ(st.error().message(), message) << words.at(0);
    EXPECT_EQ(out_.str(), "") << "nothing is printed on failure";
  }
  // Each call overwrites the same input.json, so use the returned path before calling again.
  std::string input(const std::string& json) {
    const std::string path = tmp_.sub("input.json");
    writeFileOrDie(path, json);
    return path;
  }
  // Leaves out schema, profile, agent_home and all timings, so init has to supply them from the
  // selected profile and the defaults.
  std::string minimalInput() {
    return input(R"({"executable":"/bin/sh","args":["-c","true"],"working_directory":")" + tmp_.sub("work") + R"("})");
  }
  // A failed ASSERT marks the test as failed but returns from this helper only; the test body
  // still continues.
  void init() { ASSERT_TRUE(run({"init", "--json-file", minimalInput()}).ok()); }

  TempDir tmp_;
  std::string profileDir_;
  std::string dir_;
  std::ostringstream out_;
};

// Shows the order of the checks. A wrong number of words is refused before the configuration is
// loaded, and the verb is looked at after loading: "frobnicate" first reports the missing
// configuration and is called unknown only once init has written one.
TEST_F(SupervisorCommandTest, WordsAndUnknownVerbs) {
  Status alone = runSupervisorCommand(profileDir_, "default", *parseArgs({"supervisor"}), out_);
  ASSERT_FALSE(alone.ok());
  EXPECT_TRUE(alone.error().is(kErrSupervisorUsage));
  expectError({"status", "extra"}, "supervisor requires init, run, status, pause, resume, service-plan or install");
  expectError({"frobnicate"}, "supervisor configuration unavailable or invalid");
  init();
  expectError({"frobnicate"}, "unknown supervisor action");
}

TEST_F(SupervisorCommandTest, InitWritesDefaultsOnceAndPrintsOneLine) {
  ASSERT_TRUE(run({"init", "--json-file", minimalInput()}).ok());
  const std::string config = dir_ + "/config.json";
  EXPECT_EQ(out_.str(), "{\"config\":\"" + config +
                            "\",\"configured\":true,\"started\":false,\"startup_installed\":false}\n");
  // Read back through loadSupervisorConfig, so the written file must parse strictly and pass
  // validate(); the timings compared below are the values after validation.
  auto loaded = loadSupervisorConfig(config);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Schema, 1);
  EXPECT_EQ(loaded->Profile, "default");
  // The profile directory is home/profiles/default, so agent_home is that path without its last
  // two parts; the input did not give it.
  EXPECT_EQ(loaded->AgentHome, tmp_.sub("home"));
  EXPECT_EQ(loaded->StartupTimeoutSeconds, kDefaultStartupTimeout);
  EXPECT_EQ(loaded->RestartDelaysSeconds, (std::vector<int64_t>{65, 90, 120}));
  auto control = readSupervisorControl(dir_);
  ASSERT_TRUE(control.ok());
  EXPECT_FALSE(control->Paused);

  // Both files are captured so that the refused second init can be shown to leave them byte for
  // byte. A rewritten control record would carry a fresh revision and therefore differ.
  const std::string configBytes = readOrEmpty(config);
  const std::string controlBytes = readOrEmpty(dir_ + "/control.json");
  expectError({"init", "--json-file", minimalInput()}, "supervisor configuration already exists or cannot be inspected");
  EXPECT_EQ(readOrEmpty(config), configBytes);
  EXPECT_EQ(readOrEmpty(dir_ + "/control.json"), controlBytes);
}

// None of these refusals may leave a config.json behind, which the check at the end confirms for
// all of them together.
TEST_F(SupervisorCommandTest, InitRefusals) {
  expectError({"init"}, "supervisor init requires --json-file with an explicit host command");
  expectError({"init", "--json-file", tmp_.sub("missing.json")}, "invalid supervisor input configuration");
  // An unknown key and a second JSON value after the first both count as invalid input, with the
  // same message as a missing file.
  expectError({"init", "--json-file", input(R"({"executable":"/bin/sh","surprise":1})")},
              "invalid supervisor input configuration");
  expectError({"init", "--json-file", input(R"({"executable":"/bin/sh"} {})")}, "invalid supervisor input configuration");
  // The input may omit profile and agent_home, as minimalInput does, but a value that differs from
  // the selected profile is refused rather than overridden.
  expectError({"init", "--json-file",
               input(R"({"profile":"other","executable":"/bin/sh","args":["x"],"working_directory":"/"})")},
              "configuration must match the selected private profile");
  expectError({"init", "--json-file",
               input(R"({"agent_home":"/elsewhere","executable":"/bin/sh","args":["x"],"working_directory":"/"})")},
              "configuration must match the selected private profile");
  expectError({"init", "--json-file", minimalInput(), "--config", tmp_.sub("outside.json")},
              "initialize the configuration inside the selected private supervisor directory");
  {
    // The directory must exist before a lock file can be opened in it, and no init has succeeded
    // yet. The lock in "held" lasts until the closing brace, so init meets it just as it would
    // meet a running supervisor.
    ASSERT_TRUE(ensurePrivateDir(dir_).ok());
    auto held = lockNamed(dir_, ".supervisor.lock", true);
    ASSERT_TRUE(held.ok());
    expectError({"init", "--json-file", minimalInput()},
                "supervisor is running; pause and stop it before changing configuration");
  }
  EXPECT_FALSE(platform::isRegularFile(dir_ + "/config.json"));
}

TEST_F(SupervisorCommandTest, StatusPauseAndResume) {
  init();
  ASSERT_TRUE(run({"status"}).ok());
  // Before any run: an empty state record, times as the zero time.
  EXPECT_NE(out_.str().find("\"next_retry_at\":\"0001-01-01T00:00:00Z\""), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\"paused\":false"), std::string::npos);
  EXPECT_NE(out_.str().find("\"supervisor_running\":false"), std::string::npos);

  // With no supervisor running, pause records the wish in control.json and reports
  // online_confirmed as false.
  ASSERT_TRUE(run({"pause"}).ok());
  EXPECT_EQ(out_.str(), "{\"action\":\"pause\",\"online_confirmed\":false,\"supervisor_running\":false}\n");
  EXPECT_TRUE(readSupervisorControl(dir_)->Paused);
  ASSERT_TRUE(run({"status"}).ok());
  EXPECT_NE(out_.str().find("\"paused\":true"), std::string::npos);

  // A state whose old worker was not confirmed gone needs the confirmation.
  SupervisorState state;
  state.Schema = 1;
  state.Profile = "default";
  // This id has to come back as CleanupRunID in the control record below, which ties the
  // confirmation to one particular run.
  state.RunID = "run-identifier-0123456789";
  state.Phase = "blocked";
  state.Code = "process_cleanup_required";
  state.CleanupUnconfirmed = true;
  ASSERT_TRUE(saveJSON(dir_ + "/state.json", state).ok());
  // The empty entry stands for resume without the flag; "True" shows that the value is compared
  // with its exact case.
  for (const char* bad : {"", "True", "yes"}) {
    std::vector<std::string> words{"resume"};
    if (*bad) words.insert(words.end(), {"--confirm-cleanup", bad});
    expectError(words,
                "old worker cleanup is unconfirmed; inspect and stop those workers, then resume with "
                "--confirm-cleanup true");
  }
  // The refused attempts must not have lifted the pause.
  EXPECT_TRUE(readSupervisorControl(dir_)->Paused);
  ASSERT_TRUE(run({"resume", "--confirm-cleanup", "true"}).ok());
  auto control = readSupervisorControl(dir_);
  EXPECT_FALSE(control->Paused);
  EXPECT_EQ(control->CleanupRunID, "run-identifier-0123456789");
}

TEST_F(SupervisorCommandTest, UnreadableStateOrControl) {
  init();
  // A state file with an unknown key is an error, unlike an absent one, which status reports as an
  // empty record.
  writeFileOrDie(dir_ + "/state.json", "{\"schema\":1,\"unknown\":true}");
  expectError({"status"}, "supervisor state is invalid");
  expectError({"resume"}, "supervisor state is invalid");
  // With the bad state gone, status gets as far as the control record. After init that file is
  // required, while a missing state.json is normal before the first run.
  ASSERT_TRUE(platform::removeFile(dir_ + "/state.json").ok());
  ASSERT_TRUE(platform::removeFile(dir_ + "/control.json").ok());
  expectError({"status"}, "supervisor control is invalid");
  // The revision "short" has 5 bytes where a valid record needs at least 16, and updated_at is
  // absent as well.
  writeFileOrDie(dir_ + "/control.json", "{\"schema\":1,\"revision\":\"short\",\"paused\":false}");
  expectError({"status"}, "supervisor control is invalid");
}

TEST_F(SupervisorCommandTest, ServicePlanAndInstallFlags) {
  init();
  ASSERT_TRUE(run({"service-plan"}).ok());
  auto plan = json::parse(out_.str());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->find("platform")->asString(), "linux");  // the platform this runs on
  // A plan can be made for a platform other than the current one; installing such a plan is
  // refused, as the last check of this test shows.
  ASSERT_TRUE(run({"service-plan", "--platform", "darwin"}).ok());
  EXPECT_NE(out_.str().find("cn.kq.orvane.supervisor."), std::string::npos);
  // This machine's paths are no Windows paths.
  expectError({"service-plan", "--platform", "windows"},
              "supervisor service requires absolute paths without control characters");
  expectError({"service-plan", "--platform", "beos"}, "supervisor service platform must be windows, linux or darwin");
  for (const char* bad : {"yes", "TRUE", "1"}) {
    expectError({"install", "--retry", bad}, "--retry must be true or false");
  }
  // A refused flag value stops install before it writes its installation record.
  EXPECT_FALSE(platform::isRegularFile(dir_ + "/service-installation.json"));
  expectError({"install", "--platform", "darwin"}, "service installation requires an exact plan for the current platform");
}

TEST_F(SupervisorCommandTest, InstallThroughTheUserManager) {
  init();
  // A recording systemctl first on PATH and a home of our own.
  const std::string bin = tmp_.sub("bin");
  ASSERT_TRUE(platform::createDirectories(bin).ok());
  // The script appends its arguments to the log, answers a show request with not-found and exits
  // with 0. It tests the second argument because the verb comes after --user, as in "--user
  // daemon-reload".
  writeFileOrDie(bin + "/systemctl",
                 "#!/bin/sh\necho \"$*\" >> \"" + tmp_.sub("log") +
                     "\"\nif [ \"$2\" = show ]; then echo not-found; fi\nexit 0\n");
  ::chmod((bin + "/systemctl").c_str(), 0755);
  // The old PATH stays behind the scratch directory, so other programs are still found while
  // systemctl resolves to the script.
  testing::ScopedEnv path("PATH", bin + ":" + platform::getEnvOr("PATH"));
  testing::ScopedEnv home("HOME", tmp_.sub("user"));
  ASSERT_TRUE(run({"install", "--retry", "false"}).ok());
  const std::string printed = out_.str();
  EXPECT_NE(printed.find("\"installed\":true"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"requires_user_logon\":true"), std::string::npos);
  EXPECT_NE(printed.find("\"service_name\":\"orvane-supervisor-"), std::string::npos);
  EXPECT_NE(readOrEmpty(tmp_.sub("log")).find("--user daemon-reload"), std::string::npos);
  EXPECT_TRUE(platform::isRealDirectory(tmp_.sub("user/.config/systemd/user")));
  // The record written by the first install blocks a second one, even though the fake service
  // manager would accept it again.
  expectError({"install"}, "service installation record already exists or cannot be created; inspect it before retrying");
}

}  // namespace
}  // namespace aq::supervisor
