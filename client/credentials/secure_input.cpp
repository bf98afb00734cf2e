#include "client/credentials/secure_input.h"

#include "client/core/fixed_errors.h"

namespace aq::credentials {

namespace {
Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }
}  // namespace

const json::FieldTable<secureLocal>& secureLocal::jsonFields() {
  static const json::FieldTable<secureLocal> t{json::field("id", &secureLocal::id)};
  return t;
}

const json::FieldTable<brokerRequest>& brokerRequest::jsonFields() {
  static const json::FieldTable<brokerRequest> t{json::field("id", &brokerRequest::id)};
  return t;
}

std::string secureRecordPath(const std::string& profileDir, std::string_view requestId) {
  return profileDir + "/secure-" + std::string(requestId) + ".json";
}
Result<secureLocal> loadSecureRecord(const std::string&) { return unavailable(); }
Status saveSecureRecord(const std::string&, const secureLocal&) { return unavailable(); }
std::string signedRequestDocument(std::string_view, std::string_view, const brokerRequest&) { return {}; }
std::string signedActionDocument(std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view) {
  return {};
}
Result<brokerRequest> securePublic(const Client&, const std::string&, const secureLocal&) { return unavailable(); }
Result<std::map<std::string, std::string>> brokerAction(const Client&, const std::string&, std::string_view,
                                                        std::string_view, std::string_view) {
  return unavailable();
}
Result<json::Value> secureRequest(const Client&, const std::string&, const json::Value&,
                                  const secureRequestOptions&) {
  return unavailable();
}
Secret secureKey(std::string_view, std::string_view) { return Secret(); }
Result<Secret> openSecureEnvelope(std::string_view, std::string_view, const std::map<std::string, std::string>&) {
  return unavailable();
}
Status invalidateChangedSecurePolicy(const Client&, const std::string&, secureLocal&) { return unavailable(); }
Result<json::Value> secureApply(const Client&, const std::string&, std::string_view, const secureApplyOptions&) {
  return unavailable();
}
Result<json::Value> secureInputRequestOperation(const Client& client, const std::string& profileDir,
                                                const json::Value& args) {
  return secureRequest(client, profileDir, args);
}
Result<json::Value> secureInputApplyOperation(const Client&, const std::string&, const json::Value&) {
  return unavailable();
}

}  // namespace aq::credentials
