// Errors that carry a health code to the bridge's health report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/bridges/health_snapshot.h"

namespace aq::bridges {

// The codes themselves: health_snapshot.h.

// An error carrying `code` around `err`. Its text is err's text, and identity
// and kind tests (err.is, err.find) see through it to err and what err wraps.
Error bridgeCodedError(std::string_view code, const Error& err);

// The code of the first coded error in err's chain; nullopt when there is none.
std::optional<std::string> bridgeErrorCode(const Error& err);

}  // namespace aq::bridges
