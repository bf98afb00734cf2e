/*
 * Answers SMTP commands one line at a time, choosing each reply from the verb, the SmtpScript and
 * two pieces of state: whether TLS was started here and how many RCPTs have come. The loop ends on
 * QUIT, on a closed connection, on a failed handshake or where the script drops the client or
 * stays silent.
 */
#include "testing/fakes/smtp_script.h"

#include <cctype>

namespace aq::testing {

namespace {

// MAIL FROM:<a> gives MAIL, and ehlo host gives EHLO; a line without space or colon is taken
// whole.
std::string verb(const std::string& line) {
  std::string v = line.substr(0, line.find_first_of(" :"));
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

}  // namespace

void runSmtpScript(ScriptedPeer& peer, const SmtpScript& script) {
  peer.send(script.greeting + "\r\n");
  bool tls = false;
  std::size_t rcpts = 0;
  while (auto line = peer.readLine()) {
    std::string v = verb(*line);
    if (v == "EHLO") {
      if (script.refuseEhlo) {
        peer.send("502 5.5.2 EHLO not understood\r\n");
        continue;
      }
      std::string reply = "250-fake.test greets you\r\n";
      std::vector<std::string> ext = script.extensions;
      if (script.offerStartTls && !tls) ext.insert(ext.begin(), "STARTTLS");
      for (std::size_t i = 0; i < ext.size(); ++i) reply += (i + 1 < ext.size() ? "250-" : "250 ") + ext[i] + "\r\n";
      // Without extensions the greeting line, marked 250- as a continuation, would have no final
      // line after it, so a single-line reply replaces it.
      if (ext.empty()) reply = "250 fake.test\r\n";
      peer.send(reply);
    } else if (v == "HELO") {
      peer.send("250 fake.test\r\n");
    } else if (v == "STARTTLS") {
      if (!script.offerStartTls || tls) {
        peer.send("502 5.5.1 not here\r\n");
        continue;
      }
      peer.send("220 2.0.0 Ready to start TLS\r\n");
      if (!peer.startTls()) return;
      tls = true;
    } else if (v == "AUTH") {
      if (script.dropAtAuth) {
        peer.close();
        return;
      }
      peer.send(script.authReply + "\r\n");
    } else if (v == "MAIL") {
      peer.send("250 2.1.0 OK\r\n");
    } else if (v == "RCPT") {
      // The index runs over the whole connection and MAIL does not reset it. With one scripted
      // reply, the first RCPT gets it and later ones get 250, even in a second message.
      std::string reply = rcpts < script.rcptReplies.size() ? script.rcptReplies[rcpts] : "250 2.1.5 OK";
      ++rcpts;
      peer.send(reply + "\r\n");
    } else if (v == "DATA") {
      peer.send(script.dataReply + "\r\n");
      // Only a 354 reply opens the message body; after any other, the next line is read as a
      // command.
      if (script.dataReply.rfind("354", 0) != 0) continue;
      while (auto body = peer.readLine()) {
        if (*body == ".") break;
      }
      switch (script.final) {
        case SmtpScript::Final::Accept:
          peer.send("250 2.0.0 queued\r\n");
          break;
        case SmtpScript::Final::Refuse:
          peer.send("554 5.7.1 rejected\r\n");
          break;
        case SmtpScript::Final::Drop:
          peer.close();
          return;
        case SmtpScript::Final::Silent:
          peer.waitForClose();
          return;
      }
    } else if (v == "QUIT") {
      peer.send("221 2.0.0 bye\r\n");
      return;
    } else {
      peer.send("500 5.5.1 unknown command\r\n");
    }
  }
}

}  // namespace aq::testing
