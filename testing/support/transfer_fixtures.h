// What the file transfer and media tests share: an enrolled-looking client
// for a test server, files of any size that cost no disk, and reading back.
#pragma once

#include <cstdint>
#include <string>

#include "client/core/api_client.h"

namespace aq::testing {

inline constexpr const char* kAgentToken = "agent-token-1";
inline constexpr const char* kDeviceID = "device-1";
inline constexpr const char* kInstanceID = "instance-1";

// A client for serverURL with the agent token and identifiers above.
Client agentClient(const std::string& serverURL, const std::string& token = kAgentToken);

// A file of `size` zero bytes without writing them (a hole); aborts on failure.
void sparseFileOrDie(const std::string& path, uint64_t size);

// The whole file, or "<missing>" when it cannot be read.
std::string contentsOf(const std::string& path);

bool pathExists(const std::string& path);

// The start of a PNG image of that size (signature and header chunk) with
// `extra` bytes of filler after it: enough for anything that reads sizes.
std::string pngBytes(uint32_t width, uint32_t height, std::size_t extra = 16);

}  // namespace aq::testing
