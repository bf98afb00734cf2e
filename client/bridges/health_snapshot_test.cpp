/*
 * Pins the health file's format from both sides: the exact text written and what strict decoding
 * accepts.
 */
#include "client/bridges/health_snapshot.h"

#include <gtest/gtest.h>

#include "client/core/storage.h"

namespace aq::bridges {
namespace {

TEST(BridgeHealthSnapshot, WritesAllSevenKeysInOrderEvenWhenUnset) {
  BridgeHealthSnapshot s;
  s.Schema = kHealthSchema;
  s.RunID = "run";
  s.Phase = std::string(kPhaseStarting);
  // A time set to the epoch prints as 1970 and an unset one as year 1, so the two stay distinct.
  s.UpdatedAt = TimePoint(std::chrono::seconds(0));
  EXPECT_EQ(stateFileText(json::toJSON(s)),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"run_id\": \"run\",\n"
            "  \"phase\": \"starting\",\n"
            "  \"code\": \"\",\n"
            "  \"updated_at\": \"1970-01-01T00:00:00Z\",\n"
            "  \"received_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"deadline_at\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
}

TEST(BridgeHealthSnapshot, StrictDecodingRefusesUndeclaredKeys) {
  BridgeHealthSnapshot s;
  // Absent keys are no error, and deadline_at keeps its zero default; an undeclared key such as
  // pid is refused.
  EXPECT_TRUE(json::decode(R"({"schema":1,"phase":"ready","code":"","received_at":"2024-01-02T03:04:05Z"})", s,
                           json::kStrict)
                  .ok());
  EXPECT_EQ(s.Phase, "ready");
  EXPECT_FALSE(isZeroTime(s.ReceivedAt));
  EXPECT_TRUE(isZeroTime(s.DeadlineAt));
  EXPECT_FALSE(json::decode(R"({"schema":1,"pid":7})", s, json::kStrict).ok());
}

}  // namespace
}  // namespace aq::bridges
