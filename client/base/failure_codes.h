// The failure codes of the program's health reports, and errors that carry
// one: a failure deep in core or a bridge names the code its health report
// shows, and the supervisor judges by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq {

// Failure codes a bridge reports (empty while healthy).
inline constexpr std::string_view kCodeOperatorPaused = "operator_paused";
inline constexpr std::string_view kCodeInstanceConflict = "instance_conflict";
inline constexpr std::string_view kCodeConfigurationInvalid = "configuration_invalid";
inline constexpr std::string_view kCodeAuthorizationRequired = "authorization_required";
inline constexpr std::string_view kCodeDeliveryReconciliationRequired = "delivery_reconciliation_required";
inline constexpr std::string_view kCodeNetworkUnavailable = "network_unavailable";
inline constexpr std::string_view kCodeModelTimeout = "model_timeout";
inline constexpr std::string_view kCodeModelUnavailable = "model_unavailable";
inline constexpr std::string_view kCodeReceiveStalled = "receive_stalled";
inline constexpr std::string_view kCodeUnknownFailure = "unknown_failure";

// An error carrying a code is made with Error::coded(code, cause): its text is
// the cause's text, and identity and kind tests see through it.

// The code of the first coded error in err's chain; nullopt when there is none.
std::optional<std::string> failureCode(const Error& err);

}  // namespace aq
