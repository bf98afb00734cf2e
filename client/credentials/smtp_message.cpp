/*
 * Builds the text of a mail from already checked values: seven headers, a blank line and the body
 * in base64. buildMailMessage puts it together from helpers that encode the subject, write the
 * date in UTC and wrap the base64 into lines. The result is ASCII as long as the addresses are,
 * and depends on nothing but the input, so the same input gives the same bytes.
 */
#include "client/credentials/smtp_message.h"

#include <chrono>
#include <cstdio>

#include "client/base/encoding.h"

#ifndef AQ_MESSAGE_ID_DOMAIN
// A build may define its own domain. Names under ".invalid" are reserved and never resolve.
#define AQ_MESSAGE_ID_DOMAIN "agent-quorvel.invalid"
#endif

namespace aq::credentials {

namespace {

// RFC 2047 caps an encoded word at 75 characters; "=?UTF-8?q?" and "?=" take 12.
constexpr std::size_t kMaxWordContent = 75 - 12;

bool needsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

// "=", "?" and "_" have a meaning inside an encoded word and must be escaped. A space passes
// because its "_" also takes one character.
bool plainInWord(unsigned char c) { return c >= ' ' && c <= '~' && c != '=' && c != '?' && c != '_'; }

// Length of the UTF-8 sequence that begins at s[i]; a byte that does not begin
// a well-formed sequence counts alone.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
  // Bytes from F5 up would otherwise fall into the three-byte branch above.
  if (c >= 0xF5) n = 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

void appendQ(std::string& out, std::string_view piece) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : piece) {
    // Tested first, since plainInWord would let the space through as it is.
    if (c == ' ') {
      out += '_';
    } else if (plainInWord(c)) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

}  // namespace

std::string encodeMailSubject(std::string_view subject) {
  if (!needsEncoding(subject)) return std::string(subject);
  std::string out = "=?UTF-8?q?";
  std::size_t used = 0;
  for (std::size_t i = 0; i < subject.size();) {
    unsigned char c = static_cast<unsigned char>(subject[i]);
    std::size_t len = plainInWord(c) ? 1 : sequenceLength(subject, i);
    std::size_t encoded = plainInWord(c) ? 1 : 3 * len;
    // Words break between characters, never within one. A three-byte character takes nine places,
    // so seven fill the 63 exactly and the eighth opens a new word; readers drop the space between
    // adjacent words.
    if (used + encoded > kMaxWordContent) {
      out += "?= =?UTF-8?q?";
      used = 0;
    }
    appendQ(out, subject.substr(i, len));
    used += encoded;
    i += len;
  }
  out += "?=";
  return out;
}

std::string formatMailDate(TimePoint t) {
  using namespace std::chrono;
  // floor rounds down for times before 1970 too, where a plain cast would round towards zero and
  // could name the wrong day.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  // Fixed English names, indexed with Sunday as 0, keep the date independent of the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d +0000",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string base64MailLines(std::string_view bytes) {
  std::string encoded = base64Encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  // The last line may be shorter, and an empty body gives no lines at all.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  return out;
}

// Addresses, run identifier and domain go in as they are, so the caller must have ruled out line
// breaks in them.
std::string buildMailMessage(const mailMessageInput& in) {
  std::string to;
  for (std::size_t i = 0; i < in.to.size(); ++i) {
    if (i > 0) to += ", ";
    to += in.to[i];
  }
  std::string msg;
  msg += "From: " + in.from + "\r\n";
  msg += "To: " + to + "\r\n";
  msg += "Subject: " + encodeMailSubject(in.subject) + "\r\n";
  msg += "Date: " + formatMailDate(in.date) + "\r\n";
  msg += "Message-ID: <" + in.runID + "@" + in.domain + ">\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n";
  msg += "\r\n";
  // Base64 has no "." in its alphabet, so no body line needs dot-stuffing.
  msg += base64MailLines(in.body);
  return msg;
}

std::string_view messageIDDomain() { return AQ_MESSAGE_ID_DOMAIN; }

}  // namespace aq::credentials
