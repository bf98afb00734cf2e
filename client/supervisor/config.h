// The supervisor configuration ("config.json"): what host command to keep
// running for which profile, and the timings of its health checks and
// restarts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/supervisor/files.h"

namespace aq::supervisor {

// Defaults of the timing keys (seconds), taken when a key is 0 or absent.
inline constexpr int64_t kDefaultStartupTimeout = 180;
inline constexpr int64_t kDefaultHeartbeatTimeout = 20;
inline constexpr int64_t kDefaultReceiveTimeout = 30;
inline constexpr int64_t kDefaultRestartDelays[] = {65, 90, 120};
inline constexpr int64_t kDefaultCooldown = 300;
inline constexpr int64_t kDefaultModelCooldown = 1800;
inline constexpr std::size_t kMaxRestartDelays = 5;
inline constexpr std::size_t kMaxArgs = 128;
inline constexpr std::size_t kMaxArgBytes = 8192;

// The failures of validate(), in the order it checks.
extern const ErrorIdentity kErrInvalidMacOSTarget;     // "invalid dedicated macOS supervisor service target"
extern const ErrorIdentity kErrInvalidSchemaOrProfile;  // "invalid supervisor schema or profile"
// (kErrPathsAbsolute of files.h for executable and working_directory)
extern const ErrorIdentity kErrAgentHomeAbsolute;       // "agent_home must be an absolute path"
extern const ErrorIdentity kErrExplicitArgs;            // "supervisor requires an explicit host argument array"
extern const ErrorIdentity kErrInvalidArgument;         // "invalid supervisor argument"
extern const ErrorIdentity kErrSupervisesSupervisor;    // "supervisor cannot supervise another supervisor"
extern const ErrorIdentity kErrInvalidTiming;           // "invalid supervisor recovery timing"
extern const ErrorIdentity kErrRestartDelays;  // "restart delays must allow the previous 60-second lease to expire"
// Any failure to read the file, a missing one included.
extern const ErrorIdentity kErrConfigUnavailable;  // "supervisor configuration unavailable or invalid"

struct SupervisorConfig {
  int64_t Schema = 0;
  std::string Profile;
  std::string AgentHome;
  std::string Executable;
  std::vector<std::string> Args;  // after the program name
  std::string WorkingDirectory;
  int64_t StartupTimeoutSeconds = 0;    // S: time a new child has to report health
  int64_t HeartbeatTimeoutSeconds = 0;  // H: longest accepted age of the health file
  int64_t ReceiveTimeoutSeconds = 0;    // R: base of the receive-staleness limits
  std::vector<int64_t> RestartDelaysSeconds;
  int64_t CooldownSeconds = 0;       // once the delay list is used up
  int64_t ModelCooldownSeconds = 0;  // the same for model failures
  std::string MacOSServiceTarget;

  // Checks the record, cleans its paths and fills its defaults in place; the
  // first failing check gives its error.
  Status validate();
  // 64 lower-case hex digits over the record's compact JSON; equal exactly for
  // the same configuration once validated.
  std::string fingerprint() const;
  // The supervisor directory of the supervised profile.
  std::string directory() const;

  static const json::FieldTable<SupervisorConfig>& jsonFields();
};

// At most 200 bytes and a launchd target of a dedicated supervisor service.
bool macOSServiceTargetValid(std::string_view target);

// Reads path strictly and validates the record.
Result<SupervisorConfig> loadSupervisorConfig(const std::string& path);

}  // namespace aq::supervisor
