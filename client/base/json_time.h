// Times as members of JSON records: RFC 3339 text in UTC with up to nine
// fraction digits, and an unset time written as the zero time of year 1,
// "0001-01-01T00:00:00Z".
#pragma once

#include <string_view>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/base/time.h"

namespace aq {

// The unset time. It lies outside what TimePoint holds otherwise (years 1678
// to 2262), so no real time is ever mistaken for it; never compute with it.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool isZeroTime(TimePoint t) { return t == kZeroTime; }

// "0001-01-01T00:00:00Z" for the zero time, else formatRFC3339Nano in UTC.
std::string formatRecordTime(TimePoint t);
// RFC 3339 text; the instant 0001-01-01T00:00:00Z gives the zero time. Any
// other time outside the years TimePoint holds is refused.
Result<TimePoint> parseRecordTime(std::string_view text);

template <>
struct json::Codec<TimePoint> {
  static std::string_view name() { return "time"; }
  static Value encode(const TimePoint& t) { return Value(formatRecordTime(t)); }
  static Status decode(const Value& v, TimePoint& out, Decoder& d) {
    if (v.isNull()) return Status::success();
    if (!v.isString()) return d.mismatch(v, name());
    AQ_ASSIGN(out, parseRecordTime(v.asString()));
    return Status::success();
  }
  static bool empty(const TimePoint& t) { return isZeroTime(t); }
};

}  // namespace aq
