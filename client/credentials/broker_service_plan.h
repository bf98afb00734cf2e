// The credential broker's service plans: how to run `credential-broker` under
// a dedicated operating-system account as a Windows service, a systemd system
// unit or a launchd daemon, with the isolation checks that must hold before it
// is enabled. A plan installs nothing and holds no password.
#pragma once

#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"

namespace aq::credentials {

// The prefix of every broker service name; the profile name follows it.
inline constexpr std::string_view kBrokerServicePrefix = "orvane-cred-";
inline constexpr std::size_t kBrokerServiceNameMaxBytes = 32;

// The plan for platform ("windows", "linux" or "darwin"). Every refusal is
// kErrSecureInputUnavailable and nothing else is produced.
Result<json::Value> credentialServiceDefinition(std::string_view platform, std::string_view executable,
                                                std::string_view profileName, std::string_view listen,
                                                std::string_view tokenFile, std::string_view serviceUser,
                                                std::string_view agentHome);

// "IP:PORT" or "[IPv6]:PORT" whose host is a loopback address literal (a
// name, localhost included, is not) and whose port is neither empty nor "0";
// the port is not checked further.
bool plannedListenAddress(std::string_view listen);

}  // namespace aq::credentials
