#include "client/base/time.h"

#include <gtest/gtest.h>

#include "client/platform/env.h"
#include "client/platform/local_time.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace aq {
namespace {

using namespace std::chrono;

TimePoint at(long long unixSeconds, long long nanos = 0) { return TimePoint(seconds(unixSeconds)) + nanoseconds(nanos); }

// Go's reference time, 2006-01-02T15:04:05Z.
constexpr long long kRef = 1136214245;

TEST(TimeTest, FormatsUtc) {
  EXPECT_EQ(formatRFC3339(at(kRef)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRFC3339(at(kRef, 999999999)), "2006-01-02T15:04:05Z");  // truncated, not rounded
  EXPECT_EQ(formatRFC3339(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(at(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(at(951782400)), "2000-02-29T00:00:00Z");
}

TEST(TimeTest, FormatsNanoWithoutTrailingZeros) {
  const std::pair<long long, const char*> cases[] = {
      {0, "2006-01-02T15:04:05Z"},
      {123456789, "2006-01-02T15:04:05.123456789Z"},
      {120000000, "2006-01-02T15:04:05.12Z"},
      {1, "2006-01-02T15:04:05.000000001Z"},
      {500000000, "2006-01-02T15:04:05.5Z"},
  };
  for (const auto& [nanos, want] : cases) EXPECT_EQ(formatRFC3339Nano(at(kRef, nanos)), want);
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(formatRFC3339Nano(at(-1, 250000000)), "1969-12-31T23:59:59.25Z");
}

// Local forms depend on TZ; POSIX zone strings need no zone database.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      (void)aq::platform::setEnv("TZ", saved_->c_str());
    } else {
      (void)aq::platform::unsetEnv("TZ");
    }
  }
  void useZone(const char* tz) { (void)aq::platform::setEnv("TZ", tz); }
  // The zone's offset at the reference time.
  static seconds local() { return seconds(aq::platform::localUtcOffsetSeconds(kRef)); }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, FormatsLocalOffsets) {
  struct Case {
    const char* tz;
    const char* want;
    const char* wantNano;
  };
  const Case cases[] = {
      {"CST-8", "2006-01-02T23:04:05+08:00", "2006-01-02T23:04:05.5+08:00"},
      {"NST5:30", "2006-01-02T09:34:05-05:30", "2006-01-02T09:34:05.5-05:30"},
      {"IST-5:30", "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05.5+05:30"},
      {"UTC0", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
      {"XST12", "2006-01-02T03:04:05-12:00", "2006-01-02T03:04:05.5-12:00"},
  };
  for (const auto& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(formatRFC3339(at(kRef), local()), c.want) << c.tz;
    EXPECT_EQ(formatRFC3339Nano(at(kRef, 500000000), local()), c.wantNano) << c.tz;
    EXPECT_EQ(formatRFC3339(at(kRef)), "2006-01-02T15:04:05Z") << c.tz;
    // What we write locally reads back as the same instant.
    auto back = parseRFC3339(formatRFC3339Nano(at(kRef, 500000000), local()));
    ASSERT_TRUE(back.ok()) << c.tz;
    EXPECT_EQ(*back, at(kRef, 500000000)) << c.tz;
  }
}

TEST(TimeTest, ParsesValidTexts) {
  struct Case {
    const char* text;
    long long unixSeconds;
    long long nanos;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef, 0},
      {"2006-01-02t15:04:05z", kRef, 0},
      {"2006-01-02T23:04:05+08:00", kRef, 0},
      {"2006-01-02T09:34:05-05:30", kRef, 0},
      {"2006-01-02T15:04:05+00:00", kRef, 0},
      {"2006-01-02T15:04:05-00:00", kRef, 0},
      {"2006-01-02T15:04:05.1Z", kRef, 100000000},
      {"2006-01-02T15:04:05.000000001Z", kRef, 1},
      {"2006-01-02T15:04:05.123456789+01:00", kRef - 3600, 123456789},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0},
      {"2006-01-02T00:30:00+23:59", kRef - 15 * 3600 - 4 * 60 - 5 + 30 * 60 - (23 * 3600 + 59 * 60), 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, at(c.unixSeconds, c.nanos)) << c.text;
  }
}

TEST(TimeTest, RefusesInvalidTexts) {
  const char* bad[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",           // no zone
      "2006-01-02 15:04:05Z",          // space instead of T
      "2006-01-02T15:04Z",             // no seconds
      "06-01-02T15:04:05Z",            // short year
      "2006-1-02T15:04:05Z",           // short month
      "2006-01-02T15:04:05.Z",         // empty fraction
      "2006-01-02T15:04:05.1234567890Z",  // ten digits
      "2006-01-02T15:04:05,5Z",        // comma
      "2006-13-02T15:04:05Z",          // month 13
      "2006-00-02T15:04:05Z",          // month 0
      "2006-01-32T15:04:05Z",          // day 32
      "2006-01-00T15:04:05Z",          // day 0
      "2006-02-30T15:04:05Z",          // Feb 30
      "2023-02-29T15:04:05Z",          // not a leap year
      "1900-02-29T15:04:05Z",          // century, not a leap year
      "2006-04-31T15:04:05Z",          // April 31
      "2006-01-02T24:00:00Z",          // hour 24
      "2006-01-02T15:60:05Z",          // minute 60
      "2006-01-02T15:04:60Z",          // leap second
      "2006-01-02T15:04:05+0800",      // offset without colon
      "2006-01-02T15:04:05+08",        // offset without minutes
      "2006-01-02T15:04:05+24:00",     // offset hour out of range
      "2006-01-02T15:04:05+08:60",     // offset minute out of range
      "2006-01-02T15:04:05Zjunk",      // trailing text
      "2006-01-02T15:04:05Z ",         // trailing space
      " 2006-01-02T15:04:05Z",         // leading space
      "+006-01-02T15:04:05Z",          // sign in year
      "2006-01-02T15:04:05UTC",        // zone name
      "9999-12-31T23:59:59Z",          // beyond what nanoseconds since 1970 hold
      "1000-01-01T00:00:00Z",          // ditto, before
      "2262-04-11T23:47:16.854775808Z",  // one nanosecond past the last instant
  };
  for (const char* text : bad) {
    auto t = parseRFC3339(text);
    EXPECT_FALSE(t.ok()) << text;
    if (!t.ok()) {
      EXPECT_TRUE(t.error().is(kInvalidRFC3339)) << text;
      EXPECT_EQ(t.error().message(), "invalid RFC 3339 time");
    }
  }
}

TEST(TimeTest, RoundTripsAndHandlesRangeEdges) {
  for (TimePoint t : {at(kRef, 123456789), at(-86400 * 365, 1), at(4102444800, 999999999), at(0)}) {
    auto back = parseRFC3339(formatRFC3339Nano(t));
    ASSERT_TRUE(back.ok()) << formatRFC3339Nano(t);
    EXPECT_EQ(*back, t);
  }
  auto last = parseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, TimePoint::max());
  EXPECT_EQ(formatRFC3339Nano(TimePoint::max()), "2262-04-11T23:47:16.854775807Z");
}

}  // namespace
}  // namespace aq
