/*
 * Wraps errors with a code and finds that code again by kind, however deeply callers have wrapped
 * it since.
 */
#include "client/bridges/coded_error.h"

namespace aq::bridges {

Error bridgeCodedError(std::string_view code, const Error& err) {
  return Error::coded(std::string(code), err);
}

std::optional<std::string> bridgeErrorCode(const Error& err) {
  const Error* coded = err.find(Error::Kind::Coded);
  if (coded == nullptr) return std::nullopt;
  return coded->healthCode();
}

}  // namespace aq::bridges
