// The local half of client updates: version syntax and precedence, the
// manifest's platform artefacts, the per-profile record "client-update.json",
// the status that every front end shows, and the agent's decisions. Nothing
// here touches the network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/base/time.h"
#include "client/core/api_client.h"

namespace aq {

// Fixed errors of the state record and of recorded decisions.
extern const ErrorIdentity kErrInvalidUpdateState;        // "invalid update state"
extern const ErrorIdentity kErrUpdateDecisionArguments;   // "latest_version and decision (defer, decline or failed) are required"
extern const ErrorIdentity kErrUpdateStateUnavailable;    // "update state unavailable"
extern const ErrorIdentity kErrUpdateStateBusy;           // "update state is busy; retry the decision later"
extern const ErrorIdentity kErrUpdateDecisionMismatch;    // "decision must match the cached latest_version from update_check"
extern const ErrorIdentity kErrUpdateDecisionHistoryFull; // "update decision history is full"
extern const ErrorIdentity kErrUpdateFailedNoRetry;       // "a failed version cannot be automatically retried; wait for a newer release"
extern const ErrorIdentity kErrUpdateDecisionNotSaved;    // "update decision could not be persisted"

inline constexpr const char* kUpdateStateFileName = "client-update.json";
inline constexpr std::size_t kUpdateStateMaxBytes = 65536;
inline constexpr std::size_t kUpdateDecisionLimit = 256;
inline constexpr std::size_t kUpdateVersionMaxBytes = 96;
inline constexpr int64_t kUpdateArtifactMaxSize = int64_t{512} << 20;

// The platform and architecture of the running build. A build only ever asks
// about its own artefact, so a Linux client is never offered a Windows one.
// Systems without a published build get names that no supported pair uses.
#if defined(_WIN32)
inline constexpr const char* kBuildPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kBuildPlatform = "macos";
#elif defined(__linux__)
inline constexpr const char* kBuildPlatform = "linux";
#else
inline constexpr const char* kBuildPlatform = "other";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kBuildArch = "arm64";
#else
inline constexpr const char* kBuildArch = "other";
#endif

// The nine sentences shown with every status.
extern const char* const kUpdateReviewInstructions;

// Decisions an agent can record about an offered version.
inline constexpr std::string_view kDecisionDefer = "defer";
inline constexpr std::string_view kDecisionDecline = "decline";
inline constexpr std::string_view kDecisionFailed = "failed";

// One platform artefact of the manifest, also kept in the record.
struct updateArtifact {
  std::string platform;
  std::string arch;
  std::string filename;
  std::string sha256;
  int64_t size = 0;
  std::string requiredVoiceRuntime;
  bool coreOnly = false;
  std::optional<bool> voiceRuntimeSupported;

  static const json::FieldTable<updateArtifact>& jsonFields();
};

// "client-update.json": the last check of one profile for one server and pair.
// A time that is nullopt is the zero time ("0001-01-01T00:00:00Z" in the file).
struct clientUpdateState {
  int64_t schema = 1;
  std::string server;
  std::string platform;
  std::string arch;
  std::optional<TimePoint> checkedAt;
  std::optional<TimePoint> nextCheckAt;
  std::string latestVersion;
  std::optional<updateArtifact> artifact;
  std::string notifiedVersion;
  std::map<std::string, std::string> decisions;  // version without build metadata -> decision
  std::string errorCode;

  static const json::FieldTable<clientUpdateState>& jsonFields();
};

// The artefact as an agent is asked to review it.
struct ClientUpdateCore {
  std::string url;
  std::string filename;
  std::string sha256;
  int64_t size = 0;
  std::string requiredVoiceRuntime;
  bool coreOnly = false;
  bool voiceRuntimeSupported = false;

  static const json::FieldTable<ClientUpdateCore>& jsonFields();
};

// The view of the update state shown to agents and hosts.
struct ClientUpdateStatus {
  std::string currentVersion;
  std::string latestVersion;
  std::string platform;
  std::string arch;
  std::string state;
  bool updateAvailable = false;
  bool decisionRequired = false;
  bool notifyAgent = false;
  bool retryAllowed = true;
  std::string decision;
  std::optional<ClientUpdateCore> core;
  std::string checkedAt;
  std::string nextCheckAt;
  std::string errorCode;
  std::string instructions;

  static const json::FieldTable<ClientUpdateStatus>& jsonFields();
};

bool validUpdateVersion(std::string_view text);
// -1, 0 or 1 by precedence; build metadata never counts. Both must be valid.
int compareUpdateVersion(std::string_view a, std::string_view b);
// The version without its build metadata.
std::string_view updateVersionCore(std::string_view version);

bool validUpdateArtifact(const updateArtifact* artifact, std::string_view platform,
                         std::string_view arch);
bool supportedUpdatePair(std::string_view platform, std::string_view arch);

// The decision recorded for a version, or empty.
std::string updateDecisionFor(std::string_view version, const clientUpdateState& state);

// The status template: "unchecked", retry allowed, the instructions.
ClientUpdateStatus updateStatusTemplate(std::string_view currentVersion, std::string_view platform,
                                        std::string_view arch);
ClientUpdateStatus updateStatus(std::string_view currentVersion, std::string_view serverURL,
                                std::string_view platform, std::string_view arch,
                                const clientUpdateState& state);

// A record with nothing in it yet for this server and pair.
clientUpdateState freshUpdateState(std::string_view serverURL, std::string_view platform,
                                   std::string_view arch);
std::string updateStatePath(const std::string& profileDir);
// The record of profileDir; every failure is kErrInvalidUpdateState and
// leaves the file as it is.
Result<clientUpdateState> readUpdateState(const std::string& profileDir, std::string_view serverURL,
                                          std::string_view platform, std::string_view arch);
Status saveUpdateState(const std::string& profileDir, const clientUpdateState& state);

// The lock file must be a regular file reached without a link, or absent.
bool updateLockFileUsable(const std::string& profileDir);

// The status from the record alone: no lock, no directory, no network, no write.
ClientUpdateStatus cachedClientUpdateFor(const Client& client, const std::string& profileDir,
                                         std::string_view currentVersion,
                                         std::string_view platform, std::string_view arch);
// The same for this build's version and pair.
ClientUpdateStatus cachedClientUpdate(const Client& client, const std::string& profileDir);

// The operation "update_decision": arguments "latest_version" and "decision".
Result<ClientUpdateStatus> recordClientUpdateDecision(const Client& client,
                                                      const std::string& profileDir,
                                                      const json::Value& args);

}  // namespace aq
