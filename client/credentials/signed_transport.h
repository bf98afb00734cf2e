// The one way a credential host calls the service: the agent's own request,
// signed by the host over its method, path and canonical body.
#pragma once

#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/credentials/credential_host.h"

namespace aq::credentials {

inline constexpr std::size_t kSignedAnswerLimit = 1u << 20;
inline constexpr std::size_t kSignedDrainLimit = 65536;

// Sends body (encoded compactly; a GET sends "{}") to path under "/v1/" with
// the host headers, the signing key read from keyDir. With result, the first
// JSON value of the answer (at most 1 MiB) goes there; without, at most 64 KiB
// of the answer are read and dropped. Every failure is the opaque error; a
// non-2xx answer is never read.
Status authorizationHTTP(const Client& client, const std::string& keyDir, const std::string& method,
                         const std::string& path, const json::Value& body, const credentialHostConfig& config,
                         json::Value* result);

// The server URL rules of signed requests: https, or plain http to an IP
// literal of a loopback address (not the name localhost); no user
// information, query or fragment.
bool signedServerURLAllowed(const std::string& serverURL);
// The path rules: under "/v1/", no "?", "\\", "#" or "..".
bool signedPathAllowed(const std::string& path);

}  // namespace aq::credentials
