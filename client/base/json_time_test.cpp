#include "client/base/json_time.h"

#include <gtest/gtest.h>

namespace aq {
namespace {

using namespace std::chrono;

struct Stamp {
  TimePoint At = kZeroTime;
  static const json::FieldTable<Stamp>& jsonFields() {
    static const json::FieldTable<Stamp> t{json::field("at", &Stamp::At)};
    return t;
  }
};

TEST(RecordTime, ZeroTimeIsWrittenAndReadAsGoWritesIt) {
  EXPECT_EQ(json::encode(Stamp{}), R"({"at":"0001-01-01T00:00:00Z"})");
  for (const char* zero : {"0001-01-01T00:00:00Z", "0001-01-01t00:00:00.000z", "0001-01-01T01:30:00+01:30"}) {
    Stamp s;
    s.At = TimePoint(seconds(5));
    ASSERT_TRUE(json::decode(std::string(R"({"at":")") + zero + "\"}", s, json::kStrict).ok()) << zero;
    EXPECT_TRUE(isZeroTime(s.At)) << zero;
  }
}

TEST(RecordTime, RealTimesRoundTripInUTCWithTheirFraction) {
  Stamp s;
  s.At = TimePoint(seconds(1700000000)) + nanoseconds(120000000);
  const std::string text = json::encode(s);
  EXPECT_EQ(text, R"({"at":"2023-11-14T22:13:20.12Z"})");
  Stamp back;
  ASSERT_TRUE(json::decode(text, back, json::kStrict).ok());
  EXPECT_EQ(back.At, s.At);
  ASSERT_TRUE(json::decode(R"({"at":"2023-11-15T00:13:20.12+02:00"})", back, json::kStrict).ok());
  EXPECT_EQ(back.At, s.At);
}

TEST(RecordTime, RefusesWhatIsNoTimeWeCanHold) {
  for (const char* bad : {R"({"at":"0001-01-01T00:00:01Z"})", R"({"at":"1000-01-01T00:00:00Z"})",
                          R"({"at":"yesterday"})", R"({"at":5})", R"({"at":"2023-11-14 22:13:20Z"})"}) {
    Stamp s;
    EXPECT_FALSE(json::decode(bad, s, json::kStrict).ok()) << bad;
  }
}

}  // namespace
}  // namespace aq
