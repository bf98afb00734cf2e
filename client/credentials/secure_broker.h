// The secure broker: the long-running loopback service of secure input on a
// credential host. Local callers that hold the broker token list the targets
// and vault operations of a conversation, publish and follow secure-input
// requests and start vault uses; a sweep every 5 s applies what humans have
// submitted. No answer ever carries a secret or says why a step was refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"
#include "client/credentials/broker_common.h"
#include "client/credentials/loopback_server.h"
#include "client/credentials/secret.h"
#include "client/credentials/secure_input.h"
#include "client/credentials/vault_use.h"

namespace aq::credentials {

// The body of POST /v1/request, /v1/status and /v1/cancel.
struct secureBrokerRequest {
  std::string target_id;
  std::string request_id;
  std::string conversation_id;
  static const json::FieldTable<secureBrokerRequest>& jsonFields();
};

// The body of POST /v1/vault-use.
struct secureVaultUseRequest {
  std::string operation_id;
  std::string use_id;
  std::string request_id;
  std::string conversation_id;
  static const json::FieldTable<secureVaultUseRequest>& jsonFields();
};

// The local record of a request as the broker reads it: by its own status a
// regular file of at most 65,536 bytes, then decoded leniently.
Result<secureLocal> readSecureRecord(const std::string& profileDir, const std::string& requestId);

class secureBroker : public std::enable_shared_from_this<secureBroker> {
 public:
  secureBroker(Client client, std::string dir, Secret token, Clock& clock)
      : client_(std::move(client)), dir_(std::move(dir)), token_(std::move(token)), clock_(clock) {}

  const Client& client() const { return client_; }
  const std::string& dir() const { return dir_; }

  // The first Authorization header is exactly "Bearer " and the token,
  // compared without an early exit.
  bool authenticate(const LoopbackRequest& req) const;
  // The local record of the request exists for this server and conversation.
  Status record(const std::string& requestId, const std::string& conversation) const;
  // The service's state of the request when it vouches for it.
  Result<std::string> status(const std::string& requestId, const std::string& conversation) const;
  // The route table behind authentication. Holds the broker alive.
  LoopbackHandler handler() const;
  // One pass of the sweep: applies every submitted request and reports every
  // unreported result.
  Status sweep() const;
  // One use of an approved vault operation (vault_use.cpp): "completed" or
  // "unknown".
  Result<std::string> vaultUse(const std::string& operationId, const std::string& useId,
                               const std::string& requestId, const std::string& conversation,
                               const vaultUseOptions& options = {}) const;

  // One routed request, after authentication.
  LoopbackResponse route(const LoopbackRequest& req) const;

 private:
  LoopbackResponse targets(const LoopbackRequest& req) const;
  LoopbackResponse vaultOperations(const LoopbackRequest& req) const;
  LoopbackResponse request(const LoopbackRequest& req) const;
  LoopbackResponse statusOrCancel(const LoopbackRequest& req, bool cancel) const;
  LoopbackResponse vaultUseRoute(const LoopbackRequest& req) const;

  Client client_;
  std::string dir_;
  Secret token_;
  Clock& clock_;
};

// Test seams of serveSecureBroker; the command uses the defaults.
struct secureBrokerOptions {
  Clock* clock = nullptr;  // the system clock when null
  std::chrono::milliseconds sweepInterval{5000};
  std::chrono::milliseconds stopGrace{3000};
  LoopbackLimits limits = defaultLimits();
  // Called once listening, with the port (for an address with port 0).
  std::function<void(uint16_t)> listening;

  static LoopbackLimits defaultLimits();
};

// Runs the broker until ctx ends: no error after an orderly end,
// errSecureInputUnavailable for every failure to start and for an
// unexpected end of serving. Prints nothing.
Status serveSecureBroker(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                         const std::string& profileDir, const std::string& listen, const std::string& tokenFile,
                         const secureBrokerOptions& options = {});

}  // namespace aq::credentials
