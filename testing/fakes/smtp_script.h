// A scripted SMTP server, run on testing/line_server.h, for what a real
// server will not do on demand: refuse one recipient, lack STARTTLS, drop
// the connection or stay silent after the message.
#pragma once

#include <string>
#include <vector>

#include "testing/fakes/line_server.h"

namespace aq::testing {

struct SmtpScript {
  std::string greeting = "220 fake.test ESMTP";
  bool refuseEhlo = false;   // 502 to EHLO: the client must fall back to HELO
  bool offerStartTls = true; // STARTTLS offered (on a plain connection) and honoured
  std::vector<std::string> extensions = {"8BITMIME", "SMTPUTF8", "AUTH PLAIN"};
  std::string authReply = "235 2.7.0 Authentication successful";
  bool dropAtAuth = false;
  // Replies to the RCPTs in order; missing ones are "250 OK".
  std::vector<std::string> rcptReplies;
  std::string dataReply = "354 End data with <CR><LF>.<CR><LF>";
  enum class Final { Accept, Refuse, Drop, Silent };
  Final final = Final::Accept;
};

// Serves one connection as the script says; returns when it ends.
void runSmtpScript(ScriptedPeer& peer, const SmtpScript& script);

}  // namespace aq::testing
