// The voice runtime that ships in the directory "voice" beside the
// executable: whether it is the one runtime this client accepts, where to
// start it, what environment it gets, and the configuration document that
// tells a host how to launch the voice bridge and which audio and video
// parameters the runtime speaks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"

namespace aq::bridges {

// "voice client scripts are missing or invalid; extract the client update or
// complete client package beside the executable"
extern const ErrorIdentity kErrVoiceScriptsMissing;

// The one runtime this client accepts; it names the versions the manifest
// must carry.
inline constexpr std::string_view kVoiceRuntimeID = "node22.22.2-rtc1.1.0-ffi0.12.76-v1";
inline constexpr std::string_view kVoiceNodeVersion = "22.22.2";
inline constexpr std::string_view kVoiceRtcNodeVersion = "1.1.0";
inline constexpr std::string_view kVoiceFfiVersion = "0.12.76";
inline constexpr std::size_t kVoiceManifestLimit = 2u << 20;
inline constexpr std::string_view kVoiceDirectoryName = "voice";
inline constexpr std::string_view kVoiceManifestName = "asset-manifest.json";

// Why a runtime is not usable, in the order the checks run.
inline constexpr std::string_view kVoiceUnsupportedTarget = "unsupported_target";
inline constexpr std::string_view kVoiceMissing = "missing";
inline constexpr std::string_view kVoiceInvalidManifest = "invalid_manifest";
inline constexpr std::string_view kVoiceVersionMismatch = "version_mismatch";
inline constexpr std::string_view kVoiceRuntimeIDMismatch = "runtime_id_mismatch";
inline constexpr std::string_view kVoiceTargetMismatch = "target_mismatch";

struct VoiceRuntimeCompatibility {
  std::string RequiredID;
  std::string InstalledID;  // set once the manifest's versions and id passed
  bool Compatible = false;
  std::string Reason;
  std::string Target;

  static const json::FieldTable<VoiceRuntimeCompatibility>& jsonFields();
};

// The directory "voice" beside the executable.
std::string voiceDirectory(const std::string& executablePath);

// Checks the runtime beside the executable for a build of this platform and
// architecture (by the names updates use: "linux"/"amd64"). Never fails: the record
// says why a runtime is unusable.
VoiceRuntimeCompatibility inspectVoiceRuntime(const std::string& executablePath,
                                              std::string_view platform, std::string_view arch);

// True when the relative path (slashes or backslashes) leads from the voice
// directory through real directories, none of them a link, to a real,
// non-empty regular file.
bool voiceRegularAsset(const std::string& voiceDir, std::string_view relativePath);

struct VoiceRuntimePaths {
  std::string node;     // the runtime's own node executable
  std::string runtime;  // runtime.mjs
};

// The paths that start the runtime beside the executable, for this build's
// own platform; fails when the runtime is unusable or its scripts are missing.
Result<VoiceRuntimePaths> voiceRuntimePaths(const std::string& executablePath);

// The environment the runtime child gets: every "NAME=value" entry in order,
// less the variables that would change how node loads code, trusts TLS or
// logs call details, and the invitation.
std::vector<std::string> voiceEnvironment(const std::vector<std::string>& entries);

// The host's launch entry for `voice-bridge --profile NAME` with the
// protocol's parameters. It holds no credential.
Result<json::Value> voiceConfig(std::string_view profileName, const std::string& profileDir);

}  // namespace aq::bridges
