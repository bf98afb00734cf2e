#include "client/credentials/secure_target.h"

#include "client/core/fixed_errors.h"

namespace aq::credentials {

namespace {
Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }
}  // namespace

const json::FieldTable<secureTarget>& secureTarget::jsonFields() {
  static const json::FieldTable<secureTarget> t{json::field("conversation_id", &secureTarget::conversation_id)};
  return t;
}
std::string secureTargetJSON(const secureTarget&) { return {}; }
Result<securePolicyMap> securePolicy(const std::string&) { return unavailable(); }
const secureTarget* findSecureTarget(const securePolicyMap&, std::string_view) { return nullptr; }
Status validateSecureTarget(const secureTarget&) { return unavailable(); }
Result<secureTarget> resolveSecureTarget(std::string_view, const secureTarget&) { return unavailable(); }
Result<Secret> brokerPrivate(const std::string&) { return unavailable(); }
std::string_view executeSecureTarget(std::string_view, const secureTarget&, std::chrono::milliseconds) {
  return kSecureFailed;
}

}  // namespace aq::credentials
