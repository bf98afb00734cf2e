#include "client/base/failure_codes.h"

namespace aq {

std::optional<std::string> failureCode(const Error& err) {
  const Error* coded = err.find(Error::Kind::Coded);
  if (coded == nullptr) return std::nullopt;
  return coded->healthCode();
}

}  // namespace aq
