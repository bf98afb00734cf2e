/*
 * Runs an SMTP dialogue over a transport it borrows, one command and one reply at a time. Simple
 * steps go through command(), which adds the CRLF, reads a whole reply and compares its code; the
 * others write and read for themselves. Callers go from start, through startTLS if the link began
 * in plain text, to authPlain, mail, rcpt, data, writeMessage and endData; nothing here enforces
 * that order. The keywords an EHLO leaves behind decide which parameters mail adds.
 */
#include "client/credentials/smtp_client.h"

#include "client/base/crypto.h"
#include "client/base/encoding.h"

namespace aq::credentials {

const ErrorIdentity errSMTPRefused{"smtp server refused the command"};
const ErrorIdentity errSMTPMalformed{"smtp reply malformed"};

namespace {

// RFC 5321 allows 512 bytes a reply line; servers that say more are cut off
// rather than given our memory.
constexpr size_t kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 128;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads until a line whose code stands alone or is followed by a space: "250-SIZE 1000" goes on,
// "250 OK" ends. The lines must agree on one code, and a reply still continuing after 128 lines is
// malformed.
Result<int> smtpClient::readReply(bool keepKeywords) {
  if (keepKeywords) keywords_.clear();
  int code = -1;
  for (int n = 0; n < kMaxReplyLines; ++n) {
    AQ_ASSIGN(std::string line, conn_.readLine(kMaxReplyLine));
    if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Error::fixed(errSMTPMalformed);
    }
    int lineCode = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code >= 0 && lineCode != code) return Error::fixed(errSMTPMalformed);
    code = lineCode;
    // The first line of an EHLO reply greets; each later one names an extension.
    if (keepKeywords && n > 0 && line.size() > 4) {
      std::string_view rest = std::string_view(line).substr(4);
      // Parameters are dropped, so "250-size 1000" is stored as "SIZE".
      keywords_.insert(upper(rest.substr(0, rest.find(' '))));
    }
    if (line.size() == 3 || line[3] == ' ') return code;
  }
  return Error::fixed(errSMTPMalformed);
}

Status smtpClient::command(std::string_view line, int want, int alsoOK) {
  std::string out(line);
  out += "\r\n";
  AQ_TRY(conn_.write(out));
  AQ_ASSIGN(int code, readReply());
  // Zero means no second code; testing for it keeps a "000" reply from matching.
  if (code != want && (alsoOK == 0 || code != alsoOK)) return Error::fixed(errSMTPRefused);
  return Status::success();
}

Status smtpClient::hello(std::string_view heloName) {
  AQ_TRY(conn_.write("EHLO " + std::string(heloName) + "\r\n"));
  AQ_ASSIGN(int code, readReply(true));
  if (code == 250) return Status::success();
  // A refused EHLO may have had several lines, whose words must not pass for extensions.
  keywords_.clear();
  return command("HELO " + std::string(heloName), 250);
}

Status smtpClient::start(std::string_view heloName) {
  heloName_ = std::string(heloName);
  AQ_ASSIGN(int code, readReply());
  if (code != 220) return Error::fixed(errSMTPRefused);
  return hello(heloName_);
}

Status smtpClient::startTLS(const std::string& serverName, const TlsBaseConfig* base) {
  AQ_TRY(command("STARTTLS", 220));
  keywords_.clear();
  AQ_TRY(conn_.startTls(serverName, base));
  return hello(heloName_);
}

Status smtpClient::authPlain(std::string_view username, std::string_view password) {
  std::string raw;
  // Reserving the full size keeps the string from growing, which would leave a copy of the
  // password in freed memory.
  raw.reserve(username.size() + password.size() + 2);
  raw += '\0';
  raw += username;
  raw += '\0';
  raw += password;
  std::string encoded = base64Encode(raw);
  secureZero(raw);
  std::string line;
  line.reserve(encoded.size() + 13);
  line += "AUTH PLAIN ";
  line += encoded;
  line += "\r\n";
  secureZero(encoded);
  Status written = conn_.write(line);
  // Wiped before the status is looked at, so a failed write clears the password too.
  secureZero(line);
  AQ_TRY(written);
  AQ_ASSIGN(int code, readReply());
  if (code != 235) return Error::fixed(errSMTPRefused);
  return Status::success();
}

Status smtpClient::mail(std::string_view from) {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (offers("8BITMIME")) line += " BODY=8BITMIME";
  if (offers("SMTPUTF8")) line += " SMTPUTF8";
  return command(line, 250);
}

Status smtpClient::rcpt(std::string_view to) { return command("RCPT TO:<" + std::string(to) + ">", 250, 251); }

Status smtpClient::data() { return command("DATA", 354); }

Status smtpClient::writeMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (char c : message) {
    // A line ".x" goes out as "..x"; otherwise a lone "." in the text would end the message early.
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The end mark needs its own line; an empty message is sent as ".\r\n" alone.
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return conn_.write(out);
}

Status smtpClient::endData() {
  AQ_ASSIGN(int code, readReply());
  if (code != 250) return Error::fixed(errSMTPRefused);
  return Status::success();
}

void smtpClient::quit() { (void)command("QUIT", 221); }

bool smtpClient::offers(std::string_view keyword) const { return keywords_.count(upper(keyword)) > 0; }

}  // namespace aq::credentials
