// Errors that carry a health code to the bridge's health report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq::bridges {

// The codes on which a bridge stops instead of recovering.
inline constexpr std::string_view kCodeOperatorPaused = "operator_paused";
inline constexpr std::string_view kCodeInstanceConflict = "instance_conflict";
inline constexpr std::string_view kCodeConfigurationInvalid = "configuration_invalid";
inline constexpr std::string_view kCodeAuthorizationRequired = "authorization_required";
inline constexpr std::string_view kCodeDeliveryReconciliationRequired =
    "delivery_reconciliation_required";

// An error carrying `code` around `err`. Its text is err's text, and identity
// and kind tests (err.is, err.find) see through it to err and what err wraps.
Error bridgeCodedError(std::string_view code, const Error& err);

// The code of the first coded error in err's chain; nullopt when there is none.
std::optional<std::string> bridgeErrorCode(const Error& err);

}  // namespace aq::bridges
