// The one plain-text mail the SMTP adapter sends: fixed headers, then the
// body in base64, so the body's bytes reach the recipient exactly as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/time.h"

namespace aq::credentials {

// The subject as it goes into the header: unchanged when every character is
// printable ASCII or a tab, otherwise as RFC 2047 encoded words ("=?UTF-8?q?"),
// each at most 75 characters, separated by one space, never splitting a
// multi-byte character between two words.
std::string encodeMailSubject(std::string_view subject);

// "Tue, 04 Mar 2025 08:15:00 +0000": the time in UTC with a two-digit day.
std::string formatMailDate(TimePoint t);

// The standard base64 of bytes (padded) in lines of 76 characters, every line
// ended by CR LF, the last one too; empty input gives no line at all.
std::string base64MailLines(std::string_view bytes);

struct mailMessageInput {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  std::string runID;      // the local part of the Message-ID
  std::string domain;     // the Message-ID's pseudo-domain
  TimePoint date;
};

// Headers (From, To, Subject, Date, Message-ID, MIME-Version, Content-Type,
// Content-Transfer-Encoding), each ended by CR LF, an empty line, then the
// body in base64 lines. The caller has checked that no field holds CR or LF.
std::string buildMailMessage(const mailMessageInput& in);

// The Message-ID pseudo-domain this build was made with; never a real host.
std::string_view messageIDDomain();

}  // namespace aq::credentials
