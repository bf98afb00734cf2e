// The supervisor directory: the names of its files and the one strict reader
// through which every one of them is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/core/storage.h"

namespace aq::supervisor {

inline constexpr std::string_view kDirectoryName = "supervisor";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kControlFile = "control.json";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kHealthFile = "health.json";
inline constexpr std::string_view kEventLogFile = "events.jsonl";
inline constexpr std::string_view kPreviousLogSuffix = ".1";
inline constexpr std::string_view kCleanupMarkerFile = "process-cleanup-required.json";

// The record version of every supervisor file.
inline constexpr int64_t kSchemaVersion = 1;

// Largest supervisor file accepted, in bytes.
inline constexpr std::size_t kMaxFileBytes = 65536;

extern const ErrorIdentity kErrInvalidFile;   // "invalid supervisor file"
extern const ErrorIdentity kErrInvalidJSON;   // "invalid supervisor JSON"
extern const ErrorIdentity kErrPathsAbsolute;  // "supervisor paths must be absolute"

// AGENT_HOME/profiles/PROFILE/supervisor.
std::string supervisorDirectory(std::string_view agentHome, std::string_view profile);

// Reads one supervisor record strictly. The path itself (a link not
// followed) must be a regular file of at most kMaxFileBytes, else
// kErrInvalidFile; a failure to look at it (a missing file included) is
// returned unchanged, so callers can tell "does not exist" apart. Then
// exactly one JSON value in which every key is one the record declares; a
// decoding error, an undeclared key or any second value gives
// kErrInvalidJSON. Keys present replace what `out` holds; absent ones leave
// it. A refused file is never touched.
template <class T>
Status readSupervisorJSON(const std::string& path, T& out) {
  return loadJSON(path, kMaxFileBytes, out,
                  {.decode = json::kStrict, .refused = &kErrInvalidFile, .invalid = &kErrInvalidJSON});
}

// An absolute path without NUL, CR or LF, cleaned lexically; else
// kErrPathsAbsolute.
Result<std::string> supervisorAbsolute(std::string_view path);

}  // namespace aq::supervisor
