// The read-only mailbox adapter: checks a login and runs a metadata-only
// search over IMAP with implicit TLS. Its answers hold UIDs, dates and
// attachment counts only; every failure is kErrSecureInputUnavailable or,
// for a refused login, kErrReauthRequired, with nothing of the server's
// answers, the account or the query in it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/credentials/adapter_context.h"
#include "client/credentials/mail_query.h"
#include "client/credentials/tls_line_transport.h"

namespace aq::credentials {

// The host's mail block: where the mailbox lives and which one to open.
struct mailPolicy {
  std::string Address;     // host:port
  std::string ServerName;  // the name the certificate must bear
  std::string Mailbox;

  static const json::FieldTable<mailPolicy>& jsonFields();
};

class protectedMail {
 public:
  virtual ~protectedMail() = default;
  // action is "mail.search" or "mail.read".
  virtual Result<mailResult> Read(const AdapterContext& ctx, const mailPolicy& policy, std::string_view credentials,
                                  std::string_view action, const mailQuery& query) const = 0;
  virtual Status Validate(const AdapterContext& ctx, const mailPolicy& policy,
                          std::string_view credentials) const = 0;
};

// The time limits of one call; tests shorten them.
struct imapTimeouts {
  std::chrono::milliseconds dial{15000};      // TCP and TLS handshake
  std::chrono::milliseconds greeting{40000};  // up to the server's greeting
  std::chrono::milliseconds command{30000};   // each command, re-armed at its start
};

class imapMail final : public protectedMail {
 public:
  // Unset in the program: the system's roots. Tests set their CA here.
  std::optional<TlsBaseConfig> tlsConfig;
  imapTimeouts timeouts;

  Result<mailResult> Read(const AdapterContext& ctx, const mailPolicy& policy, std::string_view credentials,
                          std::string_view action, const mailQuery& query) const override;
  Status Validate(const AdapterContext& ctx, const mailPolicy& policy, std::string_view credentials) const override;
};

// host and port of "host:port" or "[v6]:port"; nullopt unless both are non-empty.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view address);

}  // namespace aq::credentials
