/*
 * Pins down the configuration record from two sides. The first tests start from a minimal record
 * in memory and call validate(), checking the defaults, the fingerprint, the cleaned paths and the
 * refusal messages at their limits. The file tests write JSON into a scratch directory and go
 * through loadSupervisorConfig. They separate files that cannot be read as a record, which share
 * one message, from files that read well but fail a check, and they confirm that a refused file
 * stays as it was.
 */
#include "client/supervisor/config.h"

#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "client/base/crypto.h"
#include "client/platform/files.h"
#include "client/supervisor/files.h"
#include "testing/support/scratch.h"
#include "testing/support/supervisor_fixtures.h"

namespace aq::supervisor {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// Carries no timings, so those have to come from the defaults. The text must end in the closing
// brace, because RefusedFilesStayInPlace cuts off the last character to append further keys.
constexpr const char* kMinimalJSON =
    R"({"schema":1,"profile":"default","agent_home":"/h/home","executable":"/usr/bin/agent",)"
    R"("args":["codex-bridge"],"working_directory":"/w"})";

// Gives "ok" on success, so accepted and refused cases can share one column of expected texts.
std::string messageOf(const Status& st) { return st.ok() ? "ok" : st.error().message(); }

TEST(SupervisorConfig, MinimalRecordGetsDefaultsAndAFingerprintOverThem) {
  SupervisorConfig c = aq::testing::minimalSupervisorConfig();
  // Brings in the three characters that the hashed JSON has to escape.
  c.Args.push_back("a<b&c>");
  ASSERT_TRUE(c.validate().ok());
  EXPECT_EQ(c.StartupTimeoutSeconds, 180);
  EXPECT_EQ(c.HeartbeatTimeoutSeconds, 20);
  EXPECT_EQ(c.ReceiveTimeoutSeconds, 30);
  EXPECT_EQ(c.RestartDelaysSeconds, (std::vector<int64_t>{65, 90, 120}));
  EXPECT_EQ(c.CooldownSeconds, 300);
  EXPECT_EQ(c.ModelCooldownSeconds, 1800);
  // Keys in their order, defaults included, the empty macOS target left out,
  // HTML characters escaped.
  const std::string filled =
      R"({"schema":1,"profile":"default","agent_home":"/h/home","executable":"/usr/bin/agent",)"
      R"("args":["codex-bridge","a\u003cb\u0026c\u003e"],"working_directory":"/w",)"
      R"("startup_timeout_seconds":180,"heartbeat_timeout_seconds":20,"receive_timeout_seconds":30,)"
      R"("restart_delays_seconds":[65,90,120],"cooldown_seconds":300,"model_cooldown_seconds":1800})";
  // Compared with a literal text rather than a second encoding of the same record, so a changed
  // key order, escape or omit rule shows up here.
  EXPECT_EQ(c.fingerprint(), sha256Hex(filled));
  EXPECT_EQ(c.directory(), "/h/home/profiles/default/supervisor");

  // Defaults written out explicitly are the same configuration.
  SupervisorConfig explicitDefaults = aq::testing::minimalSupervisorConfig();
  explicitDefaults.Args.push_back("a<b&c>");
  // Only some timings are written out and the others stay at 0; after validate() both records hold
  // the same values.
  explicitDefaults.StartupTimeoutSeconds = 180;
  explicitDefaults.RestartDelaysSeconds = {65, 90, 120};
  explicitDefaults.ModelCooldownSeconds = 1800;
  ASSERT_TRUE(explicitDefaults.validate().ok());
  EXPECT_EQ(explicitDefaults.fingerprint(), c.fingerprint());
  SupervisorConfig other = c;
  // One second above the default of 300 is still in range, and it is enough to change the digest.
  other.CooldownSeconds = 301;
  ASSERT_TRUE(other.validate().ok());
  EXPECT_NE(other.fingerprint(), c.fingerprint());
}

TEST(SupervisorConfig, PathsAreCleaned) {
  SupervisorConfig c = aq::testing::minimalSupervisorConfig();
  // Doubled slashes collapse, "." drops out, "x/.." cancels itself and the trailing slash goes,
  // which leaves /usr/bin/agent.
  c.Executable = "/usr//bin/./x/../agent/";
  c.WorkingDirectory = "/w/";
  c.AgentHome = "/h//home/.";
  ASSERT_TRUE(c.validate().ok());
  EXPECT_EQ(c.Executable, "/usr/bin/agent");
  EXPECT_EQ(c.WorkingDirectory, "/w");
  EXPECT_EQ(c.AgentHome, "/h/home");
}

// Runs a table of single edits to a valid record. Limits are probed by neighbouring values: for
// the startup timeout 29 and 3601 are refused while 30 and 3600 pass.
TEST(SupervisorConfig, EachCheckRefusesWithItsMessage) {
  const std::string paths = "supervisor paths must be absolute";
  const std::string timing = "invalid supervisor recovery timing";
  const std::string delays = "restart delays must allow the previous 60-second lease to expire";
  // "change" edits a record that is valid beforehand, so the outcome comes from that edit alone;
  // "want" is the complete message or "ok".
  struct Case {
    const char* what;
    std::function<void(SupervisorConfig&)> change;
    std::string want;
  };
  // The over-long macOS target has a prefix of 32 bytes and a tail of 170, 202 in all against a
  // limit of 200. Strings holding a NUL are built with an explicit length, since std::string would
  // otherwise end at the NUL and the case would test nothing.
  const Case cases[] = {
      {"macOS target of another service", [](auto& c) { c.MacOSServiceTarget = "gui/501/com.other.agent"; },
       "invalid dedicated macOS supervisor service target"},
      {"macOS target over 200 bytes",
       [](auto& c) { c.MacOSServiceTarget = "gui/501/cn.kq.orvane.supervisor." + std::string(170, 'a'); },
       "invalid dedicated macOS supervisor service target"},
      {"macOS target checked before the schema",
       [](auto& c) {
         c.MacOSServiceTarget = "user/1/x";
         c.Schema = 2;
       },
       "invalid dedicated macOS supervisor service target"},
      {"dedicated macOS target", [](auto& c) { c.MacOSServiceTarget = "system/cn.kq.orvane.supervisor.a-1"; }, "ok"},
      {"schema 0", [](auto& c) { c.Schema = 0; }, "invalid supervisor schema or profile"},
      {"schema 2", [](auto& c) { c.Schema = 2; }, "invalid supervisor schema or profile"},
      {"profile name", [](auto& c) { c.Profile = "-bad"; }, "invalid supervisor schema or profile"},
      {"relative executable", [](auto& c) { c.Executable = "bin/agent"; }, paths},
      {"line feed in executable", [](auto& c) { c.Executable = "/usr/bin/a\ngent"; }, paths},
      {"carriage return in working directory", [](auto& c) { c.WorkingDirectory = "/w\r"; }, paths},
      {"NUL in working directory", [](auto& c) { c.WorkingDirectory = std::string("/w\0x", 4); }, paths},
      {"relative working directory", [](auto& c) { c.WorkingDirectory = "w"; }, paths},
      {"relative agent home", [](auto& c) { c.AgentHome = "home"; }, "agent_home must be an absolute path"},
      {"no arguments", [](auto& c) { c.Args.clear(); }, "supervisor requires an explicit host argument array"},
      {"129 arguments", [](auto& c) { c.Args.assign(129, "x"); },
       "supervisor requires an explicit host argument array"},
      {"128 arguments", [](auto& c) { c.Args.assign(128, "x"); }, "ok"},
      {"argument of 8193 bytes", [](auto& c) { c.Args.push_back(std::string(8193, 'a')); },
       "invalid supervisor argument"},
      {"argument of 8192 bytes", [](auto& c) { c.Args.push_back(std::string(8192, 'a')); }, "ok"},
      {"NUL in an argument", [](auto& c) { c.Args.push_back(std::string("a\0b", 3)); },
       "invalid supervisor argument"},
      {"first argument supervisor", [](auto& c) { c.Args = {"supervisor", "run"}; },
       "supervisor cannot supervise another supervisor"},
      {"first argument Supervisor", [](auto& c) { c.Args = {"Supervisor", "run"}; }, "ok"},
      {"empty first argument", [](auto& c) { c.Args = {""}; }, "ok"},
      {"startup 29", [](auto& c) { c.StartupTimeoutSeconds = 29; }, timing},
      {"startup 30", [](auto& c) { c.StartupTimeoutSeconds = 30; }, "ok"},
      {"startup 3600", [](auto& c) { c.StartupTimeoutSeconds = 3600; }, "ok"},
      {"startup 3601", [](auto& c) { c.StartupTimeoutSeconds = 3601; }, timing},
      {"negative startup", [](auto& c) { c.StartupTimeoutSeconds = -1; }, timing},
      {"heartbeat 9", [](auto& c) { c.HeartbeatTimeoutSeconds = 9; }, timing},
      {"heartbeat 121", [](auto& c) { c.HeartbeatTimeoutSeconds = 121; }, timing},
      {"receive 29", [](auto& c) { c.ReceiveTimeoutSeconds = 29; }, timing},
      {"receive 121", [](auto& c) { c.ReceiveTimeoutSeconds = 121; }, timing},
      {"cooldown 64", [](auto& c) { c.CooldownSeconds = 64; }, timing},
      {"cooldown 86401", [](auto& c) { c.CooldownSeconds = 86401; }, timing},
      {"model cooldown 299", [](auto& c) { c.ModelCooldownSeconds = 299; }, timing},
      {"six restart delays", [](auto& c) { c.RestartDelaysSeconds.assign(6, 65); }, timing},
      {"five restart delays", [](auto& c) { c.RestartDelaysSeconds.assign(5, 3600); }, "ok"},
      {"restart delay 64", [](auto& c) { c.RestartDelaysSeconds = {65, 64}; }, delays},
      {"restart delay 3601", [](auto& c) { c.RestartDelaysSeconds = {3601}; }, delays},
  };
  for (const Case& tc : cases) {
    // A fresh record for each case, because validate() changes the record in place and an earlier
    // edit must not carry over.
    SupervisorConfig c = aq::testing::minimalSupervisorConfig();
    tc.change(c);
    EXPECT_EQ(messageOf(c.validate()), tc.want) << tc.what;
  }
}

class SupervisorConfigFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_.sub("config.json"); }
  // Loads the file and checks that a refusal left it as it was.
  std::string load(const std::string& text) {
    writeFileOrDie(path(), text);
    auto r = loadSupervisorConfig(path());
    // Read back whatever the outcome, so accepted files are compared too. The && stops before
    // *after if the read itself failed.
    auto after = platform::readFile(path());
    EXPECT_TRUE(after.ok() && *after == text) << "the file was changed";
    return r.ok() ? "ok" : r.error().message();
  }
  TempDir dir_;
};

TEST_F(SupervisorConfigFile, LoadsAValidFile) {
  // A line feed after the object is only white space and is accepted, unlike the second value
  // tried in RefusedFilesStayInPlace.
  writeFileOrDie(path(), std::string(kMinimalJSON) + "\n");
  auto r = loadSupervisorConfig(path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Args, std::vector<std::string>{"codex-bridge"});
  EXPECT_EQ(r->CooldownSeconds, 300);
}

TEST_F(SupervisorConfigFile, RefusedFilesStayInPlace) {
  const std::string unavailable = "supervisor configuration unavailable or invalid";
  std::string json = kMinimalJSON;
  // Drops the closing brace, so that each case can append a key and close the object again.
  std::string open = json.substr(0, json.size() - 1);
  EXPECT_EQ(load(open + R"(,"extra":true})"), unavailable);
  // Anything but white space after the first value is refused, be it a second object or a bare
  // number.
  EXPECT_EQ(load(json + json), unavailable);
  EXPECT_EQ(load(json + " 1"), unavailable);
  EXPECT_EQ(load(open + R"(,"Schema":1})"), unavailable);  // keys match exactly
  // A number given as a string is not converted.
  EXPECT_EQ(load(open + R"(,"startup_timeout_seconds":"180"})"), unavailable);
  // Spaces pad the file to exactly 65536 bytes, which is accepted, and then to 65537, which is
  // not. The JSON itself stays the same, so the size alone decides.
  EXPECT_EQ(load(json + std::string(65536 - json.size(), ' ')), "ok");
  EXPECT_EQ(load(json + std::string(65537 - json.size(), ' ')), unavailable);
  // A file that reads well but fails a check gives that check's message.
  EXPECT_EQ(load(open + R"(,"args":["supervisor"]})"), "supervisor cannot supervise another supervisor");
  EXPECT_EQ(load(open + R"(,"restart_delays_seconds":[65,65,65,65,65,65]})"),
            "invalid supervisor recovery timing");
  // The minimal text already has an executable, and the refusal shows that the later of two equal
  // keys is the one that counts; the args case above relies on the same rule.
  EXPECT_EQ(load(open + R"(,"executable":"agent"})"), "supervisor paths must be absolute");
  EXPECT_EQ(load(open + R"(,"startup_timeout_seconds":29})"), "invalid supervisor recovery timing");
}

TEST_F(SupervisorConfigFile, MissingOrLinkedFileIsUnavailable) {
  auto missing = loadSupervisorConfig(path());
  ASSERT_FALSE(missing.ok());
  // A missing file carries the same identity as an unreadable or malformed one, so a caller cannot
  // tell them apart by it.
  EXPECT_TRUE(missing.error().is(kErrConfigUnavailable));

  // The link leads to valid JSON, so the link itself is the only ground for refusal.
  writeFileOrDie(dir_.sub("real.json"), kMinimalJSON);
  ASSERT_EQ(::symlink(dir_.sub("real.json").c_str(), path().c_str()), 0);
  auto linked = loadSupervisorConfig(path());
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().is(kErrConfigUnavailable));
  // The refused load must leave the link in place and not replace it by a regular file.
  EXPECT_TRUE(platform::isSymlink(path()));
}

}  // namespace
}  // namespace aq::supervisor
