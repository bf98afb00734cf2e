// What the host-service tests share: an agent client for a test server.
#pragma once

#include <string>

#include "client/core/api_client.h"

namespace aq::testing {

// A client with a token, device and instance for the server at url.
Client agentClientFor(const std::string& url);

}  // namespace aq::testing
