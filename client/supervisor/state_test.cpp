/*
 * Pins two file formats of the supervisor: the JSON text of its state record, and the rules by
 * which a cleanup marker in its directory counts as absent, as a plain report or as needing
 * inspection. One test encodes a state and decodes it again; the other rewrites a single marker
 * file and asks supervisorCleanupReported() after each change.
 */
#include "client/supervisor/state.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/supervisor/files.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

TEST(SupervisorState, OmitsOnlyTheMarkedEmptyKeys) {
  SupervisorState s;
  s.Schema = 1;
  s.Profile = "default";
  s.Phase = "starting";
  // An empty config_id and a zero attempts count stay in the text, while code, child_pid and
  // run_id are left out until they are set below.
  EXPECT_EQ(json::encode(s),
            R"({"schema":1,"profile":"default","config_id":"","control_revision":"","phase":"starting",)"
            R"("supervisor_pid":0,"attempts":0,"next_retry_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z","received_at":"0001-01-01T00:00:00Z",)"
            R"("deadline_at":"0001-01-01T00:00:00Z","attention_required":false})");
  s.Code = "x";
  s.ChildPID = 7;
  s.RunID = "r";
  s.CleanupUnconfirmed = true;
  s.CleanupFailureCode = "y";
  SupervisorState back;
  ASSERT_TRUE(json::decode(json::encode(s), back, json::kStrict).ok());
  EXPECT_EQ(json::encode(back), json::encode(s));
  EXPECT_NE(json::encode(s).find(R"("code":"x","supervisor_pid":0,"child_pid":7,"run_id":"r",)"),
            std::string::npos);
}

TEST(SupervisorCleanupMarker, OnlyThisRunsBlockedRecordIsAPlainReport) {
  TempDir dir;
  const std::string marker = dir.sub("process-cleanup-required.json");
  const std::string run = "run-aaaaaaaaaaaaaaaa";
  // Folds the three outcomes into one string, so that an error's message can be compared in the
  // same table as a plain answer.
  auto report = [&]() -> std::string {
    auto r = supervisorCleanupReported(dir.path(), run);
    if (!r.ok()) return r.error().message();
    return *r ? "reported" : "none";
  };
  EXPECT_EQ(report(), "none");

  auto snapshot = [&](int schema, const std::string& runID, const std::string& phase, const std::string& code) {
    return R"({"schema":)" + std::to_string(schema) + R"(,"run_id":")" + runID + R"(","phase":")" + phase +
           R"(","code":")" + code +
           R"(","updated_at":"2024-01-01T00:00:00Z","received_at":"0001-01-01T00:00:00Z",)"
           R"("deadline_at":"0001-01-01T00:00:00Z"})";
  };
  const std::string inspect = "worker cleanup marker needs inspection";
  struct Case {
    std::string text;
    // The second to sixth rows each differ from the accepted first row in one field: run, phase,
    // code, schema, then an empty run.
    std::string want;
  } cases[] = {
      {snapshot(1, run, "blocked", "process_cleanup_required"), "reported"},
      {snapshot(1, "run-bbbbbbbbbbbbbbbb", "blocked", "process_cleanup_required"), inspect},
      {snapshot(1, run, "stopped", "process_cleanup_required"), inspect},
      {snapshot(1, run, "blocked", "unknown_failure"), inspect},
      {snapshot(2, run, "blocked", "process_cleanup_required"), inspect},
      {snapshot(1, "", "blocked", "process_cleanup_required"), inspect},
      {"{not json", inspect},
      {R"({"schema":1,"extra":1})", inspect},
  };
  for (const Case& c : cases) {
    writeFileOrDie(marker, c.text);
    EXPECT_EQ(report(), c.want) << c.text;
    // Asking must not alter the marker, whatever the answer.
    EXPECT_EQ(*platform::readFile(marker), c.text);
  }
  // Reported for an empty run identifier only when something is there at all.
  writeFileOrDie(marker, snapshot(1, "", "blocked", "process_cleanup_required"));
  // Both identifiers are empty and so equal, yet that is no match.
  EXPECT_FALSE(supervisorCleanupReported(dir.path(), "").ok());

  ASSERT_TRUE(platform::removeFile(marker).ok());
  writeFileOrDie(dir.sub("elsewhere"), snapshot(1, run, "blocked", "process_cleanup_required"));
  // The target holds the text accepted in the first row, so the refusal is due to the link alone.
  ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), marker.c_str()), 0);
  EXPECT_EQ(report(), inspect);
}

}  // namespace
}  // namespace aq::supervisor
