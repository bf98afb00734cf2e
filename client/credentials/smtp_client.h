// The few SMTP steps the mail adapter takes, over one line transport: the
// greeting, EHLO (HELO when refused), STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA
// and QUIT. Replies are read whole but kept only as their code and the EHLO
// keywords; no reply text ever leaves this client, not even in an error.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/credentials/tls_line_transport.h"

namespace aq::credentials {

// "smtp server refused the command": a reply with another code than the step
// needs. Transport failures come through as the transport's own errors.
extern const ErrorIdentity errSMTPRefused;
// "smtp reply malformed": not a reply line, or a reply longer than we read.
extern const ErrorIdentity errSMTPMalformed;

class smtpClient {
 public:
  explicit smtpClient(TlsLineTransport& conn) : conn_(conn) {}

  // Reads the 220 greeting, then EHLO under `heloName`, or HELO when the
  // server refuses EHLO (a HELO server offers no extensions).
  Status start(std::string_view heloName);
  // STARTTLS, the handshake, then EHLO again: what was offered in the clear
  // is forgotten.
  Status startTLS(const std::string& serverName, const TlsBaseConfig* base);
  // AUTH PLAIN with an empty authorisation identity; anything but 235 fails.
  // The line that carries the password is wiped once written.
  Status authPlain(std::string_view username, std::string_view password);
  // MAIL FROM with BODY=8BITMIME and SMTPUTF8 when the server offers them.
  Status mail(std::string_view from);
  // RCPT TO; 250 and 251 accept.
  Status rcpt(std::string_view to);
  // DATA, up to the 354 that invites the message.
  Status data();
  // The message, dot-stuffed, and the final ".": sent, but not yet judged.
  Status writeMessage(std::string_view message);
  // The reply that says whether the server took the message.
  Status endData();
  // QUIT; the answer (if any) is read and ignored.
  void quit();

  // Whether the last EHLO offered this keyword (compared ignoring case).
  bool offers(std::string_view keyword) const;

 private:
  // A whole reply (continuation lines included); its code.
  Result<int> readReply(bool keepKeywords = false);
  Status command(std::string_view line, int want, int alsoOK = 0);
  Status hello(std::string_view heloName);

  TlsLineTransport& conn_;
  std::string heloName_;
  std::set<std::string> keywords_;  // upper case
};

}  // namespace aq::credentials
