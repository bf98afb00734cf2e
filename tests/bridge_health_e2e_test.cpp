// A supervised codex-bridge that cannot load its profile still leaves its
// supervisor a final health record.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

// Runs the built executable as codex-bridge with an unenrolled home and a supervisor's health file
// and run id in its environment, then searches the file as plain text. The run must fail, and the
// record must carry the same run id.
TEST(BridgeHealthE2E, StartWithoutProfileLeavesBlockedRecord) {
  testing::TempDir tmp;
  const std::string health = tmp.sub("health.json");
  testing::ProgramOptions opts;
  opts.env["AGENT_QUORVEL_HOME"] = tmp.sub("home");
  opts.env["AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE"] = health;
  opts.env["AGENT_QUORVEL_SUPERVISOR_RUN_ID"] = "run-0123456789abcdef";
  testing::ProgramResult r = testing::runProgram(AQ_EXECUTABLE, {"codex-bridge"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  std::ifstream in(health);
  // A file that was never written reads as an empty string, so the searches below fail instead of
  // crashing.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"phase\": \"blocked\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"code\": \"configuration_invalid\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"run_id\": \"run-0123456789abcdef\""), std::string::npos) << text;

  // Any other command leaves no record.
  testing::TempDir other;
  // The run id stays set from before; a fresh directory keeps the first record out of this check.
  opts.env["AGENT_QUORVEL_SUPERVISOR_HEALTH_FILE"] = other.sub("health.json");
  r = testing::runProgram(AQ_EXECUTABLE, {"status"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(std::ifstream(other.sub("health.json")).good());
}

}  // namespace
}  // namespace aq
