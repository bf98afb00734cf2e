/*
 * Sends one mail in a single SMTP session and reduces whatever happens to a fixed pair of state
 * and code. Send checks its input, dials, then arms cancellation and the session deadline; a
 * lambda walks the dialogue and names the stage where it stopped, which smtpOutcomeFor turns into
 * the pair. Nothing is retried. The stage matters because a failure before the message text is
 * certain, while one after it leaves delivery open.
 */
#include "client/credentials/smtp_mail.h"

#include <memory>

#include "client/credentials/imap_mail.h"
#include "client/credentials/mail_query.h"
#include "client/credentials/smtp_client.h"
#include "client/credentials/smtp_message.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::credentials {

const smtpOutcome kSMTPAccepted{"succeeded", "smtp_accepted"};

namespace {

const smtpOutcome kFailedUnavailable{"failed", "unavailable"};
const smtpOutcome kFailedReauth{"failed", "reauth_required"};
const smtpOutcome kUnknown{"unknown", "unknown"};

// The identifier becomes the left part of the Message-ID, so allowing just 32 lower-case hex
// digits also keeps line breaks and angle brackets out of that header.
bool validRunID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A failed AUTH counts against the credential only when the server answered
// it; a connection that broke, timed out or was cancelled meanwhile says
// nothing about the password.
bool answered(const Status& s) { return s.error().is(errSMTPRefused) || s.error().is(errSMTPMalformed); }

}  // namespace

smtpOutcome smtpOutcomeFor(smtpStage failedAt) {
  // With no default label, a compiler that checks enum switches can point out a stage added later
  // without a case.
  switch (failedAt) {
    case smtpStage::Auth:
      return kFailedReauth;
    case smtpStage::Message:
    case smtpStage::FinalReply:
      return kUnknown;
    case smtpStage::Input:
    case smtpStage::Connect:
    case smtpStage::Greeting:
    case smtpStage::StartTLS:
    case smtpStage::Encryption:
    case smtpStage::AuthLost:
    case smtpStage::Envelope:
      break;
  }
  return kFailedUnavailable;
}

const json::FieldTable<smtpPolicy>& smtpPolicy::jsonFields() {
  static const json::FieldTable<smtpPolicy> t{
      json::field("address", &smtpPolicy::Address),
      json::field("server_name", &smtpPolicy::ServerName),
      json::field("start_tls", &smtpPolicy::StartTLS, json::Omit::Empty),
  };
  return t;
}

smtpOutcome smtpMail::Send(const AdapterContext& ctx, const smtpPolicy& policy, std::string_view credentials,
                           const authorization::MailTemplate& mail, std::string_view runID) const {
  Result<mailCredentials> creds = parseMailCredentials(credentials);
  // The username serves as login, envelope sender and From address, so it has to be a plain
  // mailbox.
  if (!creds.ok() || !authorization::ValidMailbox(creds->Username) || !mail.Valid() || !validRunID(runID)) {
    return smtpOutcomeFor(smtpStage::Input);
  }
  std::optional<HostPort> hp = splitHostPort(policy.Address);
  if (!hp || policy.ServerName.empty()) return smtpOutcomeFor(smtpStage::Input);
  if (ctx.cancelled()) return smtpOutcomeFor(smtpStage::Connect);

  const TlsBaseConfig* base = tlsConfig ? &*tlsConfig : nullptr;
  const Deadline dialBy = ctx.bound(timeouts.dial);
  Result<std::unique_ptr<TlsLineTransport>> dialed =
      policy.StartTLS ? TlsLineTransport::dialPlain(hp->host, hp->port, dialBy, ctx.cancel)
                      : TlsLineTransport::dialTls(hp->host, hp->port, policy.ServerName, base, dialBy, ctx.cancel);
  if (!dialed.ok()) return smtpOutcomeFor(smtpStage::Connect);
  std::unique_ptr<TlsLineTransport> conn = std::move(dialed).value();
  // Declared after conn, so that the hook is destroyed before the connection it was taken from,
  // even when an exception unwinds.
  TlsLineTransport::CancelHook hook;
  if (ctx.cancel != nullptr) hook = conn->closeOnCancel(*ctx.cancel);
  conn->setDeadline(ctx.bound(timeouts.session));

  auto session = [&]() -> smtpOutcome {
    smtpClient client(*conn);
    if (!client.start("localhost").ok()) return smtpOutcomeFor(smtpStage::Greeting);
    if (policy.StartTLS && !client.startTLS(policy.ServerName, base).ok()) {
      return smtpOutcomeFor(smtpStage::StartTLS);
    }
    // Credentials never cross an unencrypted connection.
    if (!conn->isTls()) return smtpOutcomeFor(smtpStage::Encryption);
    Status auth = client.authPlain(creds->Username, creds->Password);
    if (!auth.ok()) return smtpOutcomeFor(answered(auth) ? smtpStage::Auth : smtpStage::AuthLost);
    if (!client.mail(creds->Username).ok()) return smtpOutcomeFor(smtpStage::Envelope);
    // The first refused recipient ends the send before DATA, so the message is not sent to just
    // part of the list.
    for (const std::string& to : mail.To) {
      if (!client.rcpt(to).ok()) return smtpOutcomeFor(smtpStage::Envelope);
    }
    if (!client.data().ok()) return smtpOutcomeFor(smtpStage::Envelope);

    mailMessageInput msg;
    msg.from = creds->Username;
    msg.to = mail.To;
    msg.subject = mail.Subject;
    msg.body = mail.Body;
    msg.runID = std::string(runID);
    msg.domain = std::string(messageIDDomain());
    msg.date = (clock != nullptr ? *clock : systemClock()).now();
    if (!client.writeMessage(buildMailMessage(msg)).ok()) return smtpOutcomeFor(smtpStage::Message);
    // Even a clear refusal such as 554 gives unknown here, though the same code in answer to DATA
    // gives failed.
    if (!client.endData().ok()) return smtpOutcomeFor(smtpStage::FinalReply);
    // The server has already taken the message, so whatever QUIT meets cannot change the outcome.
    client.quit();
    return kSMTPAccepted;
  };
  smtpOutcome outcome = session();
  // Every return from the lambda passes here: the cancel hook is let go first, and then the
  // connection is closed.
  hook = TlsLineTransport::CancelHook();
  conn->close();
  return outcome;
}

}  // namespace aq::credentials
