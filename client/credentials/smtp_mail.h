// The SMTP adapter: sends one plain-text mail, built from an approved
// template, on behalf of the mailbox account whose credential bytes it is
// given. It reports one of four (state, result code) pairs and nothing else:
// no server reply, no error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/json_record.h"
#include "client/credentials/adapter_context.h"
#include "client/credentials/tls_line_transport.h"
#include "packages/authorization-protocol/records.h"

namespace aq::credentials {

// The host's smtp block.
struct smtpPolicy {
  std::string Address;     // host:port
  std::string ServerName;  // the name the certificate must bear
  bool StartTLS = false;   // true: plain TCP, then STARTTLS; false: TLS from the first byte

  static const json::FieldTable<smtpPolicy>& jsonFields();
};

struct smtpOutcome {
  std::string State;
  std::string Code;
  bool operator==(const smtpOutcome&) const = default;
};

// "succeeded" / "smtp_accepted": the server took the message at the end of DATA.
extern const smtpOutcome kSMTPAccepted;

// Where a send stopped. Up to DATA nothing of the message has left, so the
// send failed; from the first byte of the message until the server's final
// reply it may or may not have been delivered.
enum class smtpStage {
  Input,       // credential bytes, template, run identifier or policy refused
  Connect,     // TCP or the implicit TLS handshake
  Greeting,    // the greeting, EHLO or HELO
  StartTLS,    // STARTTLS refused or its handshake failed
  Encryption,  // no completed TLS before the credentials would be sent
  Auth,        // AUTH PLAIN refused
  AuthLost,    // the connection failed before AUTH was answered
  Envelope,    // MAIL FROM, a RCPT TO, or DATA refused
  Message,     // writing the message and its final "."
  FinalReply,  // the reply after the final "." missing or refusing
};
smtpOutcome smtpOutcomeFor(smtpStage failedAt);

// How the engine and the mail jobs reach the adapter.
class protectedSMTP {
 public:
  virtual ~protectedSMTP() = default;
  virtual smtpOutcome Send(const AdapterContext& ctx, const smtpPolicy& policy, std::string_view credentials,
                           const authorization::MailTemplate& mail, std::string_view runID) const = 0;
};

// The time limits of one send; tests shorten them.
struct smtpTimeouts {
  std::chrono::milliseconds dial{15000};     // TCP, and the TLS handshake of implicit TLS
  std::chrono::milliseconds session{45000};  // everything after the connection is up
};

class smtpMail final : public protectedSMTP {
 public:
  // Unset in the program: the system's roots. Tests set their CA here.
  std::optional<TlsBaseConfig> tlsConfig;
  smtpTimeouts timeouts;
  // For the Date header; unset: the system clock.
  Clock* clock = nullptr;

  smtpOutcome Send(const AdapterContext& ctx, const smtpPolicy& policy, std::string_view credentials,
                   const authorization::MailTemplate& mail, std::string_view runID) const override;
};

}  // namespace aq::credentials
