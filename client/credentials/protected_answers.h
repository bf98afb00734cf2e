// The service's answers that a step of a protected operation reads for its
// decisions only (the journal keeps its own session and request), and the
// small helpers both the mail and the website step use.
#pragma once

#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secret.h"
#include "packages/authorization-protocol/records.h"

namespace aq::credentials {

struct pollAnswer {
  authorization::Request request;
  authorization::Session session;
  static const json::FieldTable<pollAnswer>& jsonFields();
};

struct claimAnswer {
  authorization::Execution execution;
  bool execute = false;
  static const json::FieldTable<claimAnswer>& jsonFields();
};

struct envelopeAnswer {
  authorization::Envelope envelope;
  static const json::FieldTable<envelopeAnswer>& jsonFields();
};

struct inputAnswer {
  std::string state;
  static const json::FieldTable<inputAnswer>& jsonFields();
};

// One signed request whose answer is decoded leniently into out.
template <class T>
Status fetchAnswer(const credentialService& svc, const std::string& method, const std::string& path,
                   const json::Value& body, T& out) {
  json::Value answer;
  Status sent = svc.api(method, path, body, &answer);
  if (!sent.ok()) return sent;
  return json::fromJSON(answer, out, json::kLenient);
}

// Stores the credential bytes in the vault slot.
Status putCredential(const std::string& vaultDir, const std::string& slot, const Secret& value);

}  // namespace aq::credentials
