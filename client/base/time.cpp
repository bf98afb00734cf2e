/*
 * Turns nanosecond time points into RFC 3339 text and back. Both public formatters share one
 * routine, which splits off the whole second, shifts it by the offset and prints the calendar
 * fields. The parser reads date and clock at fixed positions, then moves on through the optional
 * fraction and the zone, and computes the instant only once the fields are checked. No state is
 * kept between calls.
 */
#include "client/base/time.h"

#include <cstdio>
#include <cstdlib>

namespace aq {

const ErrorIdentity kInvalidRFC3339{"invalid RFC 3339 time"};

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string format(TimePoint t, seconds utcOffset, bool withFraction) {
  // Floor rather than truncation keeps the fraction from going negative: 0.75 s before 1970 splits
  // into second -1 and 250000000 ns.
  auto whole = std::chrono::floor<seconds>(t);
  long long fraction = (t - whole).count();
  int offset = static_cast<int>(utcOffset.count());
  auto shown = whole + utcOffset;
  auto day = std::chrono::floor<days>(shown);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(shown - day);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (withFraction && fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", fraction);
    std::string digits(buf);
    // The fraction is not zero here, so the search stops at a digit before it can reach the point:
    // .120000000 becomes .12.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // Sub-minute offsets (old local mean times) cannot be written: only hours
    // and minutes are shown.
    int minutes = std::abs(offset) / 60;
    // The sign is written apart because the hours alone could lose it: -1800 has zero hours and is
    // shown as -00:30.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

// Reads exactly `width` digits at pos; -1 if any is not a digit.
int digitsAt(std::string_view s, size_t pos, size_t width) {
  if (pos + width > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A position past the end is a plain mismatch, so callers need no length check of their own.
bool charAt(std::string_view s, size_t pos, char a, char b = '\0') {
  return pos < s.size() && (s[pos] == a || (b != '\0' && s[pos] == b));
}

}  // namespace

std::string formatRFC3339(TimePoint t, seconds utcOffset) { return format(t, utcOffset, false); }

std::string formatRFC3339Nano(TimePoint t, seconds utcOffset) { return format(t, utcOffset, true); }

Result<TimePoint> parseRFC3339(std::string_view s) {
  const Error invalid = Error::fixed(kInvalidRFC3339);
  int year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  int hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2), second = digitsAt(s, 17, 2);
  // A field cut off by the end of the text is -1 too, so short texts are refused here.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return invalid;
  if (!charAt(s, 4, '-') || !charAt(s, 7, '-') || !charAt(s, 10, 'T', 't') || !charAt(s, 13, ':') ||
      !charAt(s, 16, ':')) {
    return invalid;
  }
  size_t pos = 19;
  long long fraction = 0;
  if (charAt(s, pos, '.')) {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t count = pos - start;
    if (count < 1 || count > 9) return invalid;
    // Pads to nine digits so that the value is in nanoseconds: .12 gives 120000000.
    for (size_t i = 0; i < 9; ++i) fraction = fraction * 10 + (i < count ? s[start + i] - '0' : 0);
  }
  int offset = 0;
  if (charAt(s, pos, 'Z', 'z')) {
    ++pos;
  } else if (charAt(s, pos, '+', '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digitsAt(s, pos + 1, 2), om = digitsAt(s, pos + 4, 2);
    if (oh < 0 || om < 0 || !charAt(s, pos + 3, ':') || oh > 23 || om > 59) return invalid;
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return invalid;
  }
  if (pos != s.size()) return invalid;

  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as February 30; it has to come before sys_days, which does not refuse
  // them.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return invalid;

  // Subtracting the offset leads back to UTC: 09:34:05-05:30 has offset -19800, so five and a half
  // hours are added, giving 15:04:05.
  long long secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400LL + hour * 3600LL +
                   minute * 60LL + second - offset;
  // Refuse what nanoseconds since 1970 cannot hold rather than wrapping.
  constexpr long long kMaxSecs = std::chrono::duration_cast<seconds>(nanoseconds::max()).count();
  constexpr long long kMinSecs = std::chrono::duration_cast<seconds>(nanoseconds::min()).count();
  constexpr long long kMaxFractionAtMax = (nanoseconds::max() - seconds(kMaxSecs)).count();
  // In the last second that fits, 9223372036, the fraction may not go above 854775807.
  if (secs > kMaxSecs || secs < kMinSecs || (secs == kMaxSecs && fraction > kMaxFractionAtMax)) return invalid;
  return TimePoint(seconds(secs)) + nanoseconds(fraction);
}

}  // namespace aq
