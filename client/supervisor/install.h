// Installing a start-at-logon plan for the current user: the plan's file is
// written next to nothing it could replace, its registration commands run
// once, and a private record checkpointed after every step tells what was
// reached. One checked retry repeats a registration whose very first command
// failed, and only while the written file is still exactly the plan's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/base/json_time.h"
#include "client/supervisor/service_plan.h"

namespace aq::supervisor {

inline constexpr std::string_view kInstallRecordFile = "service-installation.json";
inline constexpr std::string_view kRetryRecordFile = "service-installation-retry.json";
inline constexpr std::string_view kRetryArtifactSuffix = ".retry.xml";

// Stages of an installation or retry record.
inline constexpr std::string_view kStagePreparing = "preparing";
inline constexpr std::string_view kStageDirectoryFailed = "artifact_directory_failed";
inline constexpr std::string_view kStageArtifactFailed = "artifact_exists_or_failed";
inline constexpr std::string_view kStageArtifactCreated = "artifact_created";
inline constexpr std::string_view kStageCommandFailed = "command_failed";
inline constexpr std::string_view kStageRegistering = "registering";
inline constexpr std::string_view kStageInstalled = "installed";

// Installation refusals and failures, in the order the steps can give them.
extern const ErrorIdentity kErrInstallPlanNotExact;      // "service installation requires an exact plan for the current platform"
extern const ErrorIdentity kErrInstallPlanChanged;       // "service plan changed; generate a fresh native plan before installation"
extern const ErrorIdentity kErrInstallStateNotAbsolute;  // "service installation state directory must be absolute"
extern const ErrorIdentity kErrInstallStateUnavailable;  // "service installation state directory unavailable"
extern const ErrorIdentity kErrInstallLocked;            // "another service installation owns this state directory"
extern const ErrorIdentity kErrInstallServiceExists;     // "an existing service or unavailable user manager prevents installation; nothing was replaced"
extern const ErrorIdentity kErrInstallRecordExists;      // "service installation record already exists or cannot be created; inspect it before retrying"
extern const ErrorIdentity kErrInstallDirectory;         // "service file directory unavailable; installation record retained"
extern const ErrorIdentity kErrInstallFileExists;        // "service file already exists or cannot be created; it was not overwritten"
extern const ErrorIdentity kErrInstallCheckpoint;        // "service installation checkpoint failed; no registration command executed"
extern const ErrorIdentity kErrInstallCommand;           // "service registration or start failed; inspect the private installation record before retrying"
extern const ErrorIdentity kErrInstallRegisterCheckpoint;  // "service registration checkpoint failed; inspect the native service and installation record"
extern const ErrorIdentity kErrInstallFinalCheckpoint;   // "service may be installed but its final checkpoint failed"
// Retry refusals and failures.
extern const ErrorIdentity kErrRetryPlanNotExact;        // "retry requires an exact native Windows service plan"
extern const ErrorIdentity kErrRetryPlanChanged;         // "service plan changed; generate a fresh native plan before retrying"
extern const ErrorIdentity kErrRetryRecordMissing;       // "original installation record is missing or invalid"
extern const ErrorIdentity kErrRetryNotAllowed;          // "retry requires the matching failed first-registration record; inspect any other outcome manually"
extern const ErrorIdentity kErrRetryFileMissing;         // "original service file is missing or invalid"
extern const ErrorIdentity kErrRetryFileUnreadable;      // "original service file cannot be read"
extern const ErrorIdentity kErrRetryFileDiffers;         // "original service file or plan differs from the saved installation; nothing was replaced"
extern const ErrorIdentity kErrRetryRecordExists;        // "retry record already exists or cannot be created; inspect it and the native task"
extern const ErrorIdentity kErrRetryFileExists;          // "retry service file already exists or cannot be created; it was not overwritten"
extern const ErrorIdentity kErrRetryCheckpoint;          // "retry checkpoint failed; no registration command executed"
extern const ErrorIdentity kErrRetryCommand;             // "retry registration or start failed; inspect the retry record and native task"
extern const ErrorIdentity kErrRetryRegisterCheckpoint;  // "retry checkpoint failed; inspect the native task and retry record"
extern const ErrorIdentity kErrRetryFinalCheckpoint;     // "task may be installed but its retry checkpoint failed"
// The helpers' own.
extern const ErrorIdentity kErrServiceDirectoryNotReal;  // "service directory is not a real directory"
extern const ErrorIdentity kErrServiceProbe;             // "service already exists or the user service manager is unavailable"
extern const ErrorIdentity kErrServiceCommand;           // "service command failed"

// Deadlines of the probe and of each registration command.
inline constexpr std::chrono::seconds kProbeDeadline{15};
inline constexpr std::chrono::seconds kServiceCommandDeadline{30};

// "service-installation.json", and the retry record without its two
// original_ keys.
struct ServiceInstallRecord {
  int64_t Schema = 0;
  std::string Platform;
  std::string ServiceName;
  std::string ArtifactPath;
  std::string ContentSHA256;
  std::string ConfigPath;
  std::string OwnerID;
  std::string Stage;
  int64_t CompletedCommands = -1;  // -1: absent from the file
  TimePoint UpdatedAt = kZeroTime;

  static const json::FieldTable<ServiceInstallRecord>& jsonFields();
};

// The bytes written for a plan's content: UTF-16LE behind a byte-order mark,
// with its declaration naming UTF-16, for "windows"; the text itself otherwise.
std::string supervisorServiceArtifact(std::string_view platform, std::string_view content);

// Makes the directory of a service file ready: created private when missing,
// else it must be a directory reached without a link.
Status supervisorServiceDirectory(const std::string& directory);

// Creates path exclusively (mode 0600, private before anything is written),
// writes bytes and flushes them. A file that was created stays, even partly
// written.
Status supervisorCreateServiceFile(const std::string& path, std::string_view bytes);

// Runs command, found on the executable search path, with arguments and the
// null device as its standard streams; it is killed at the deadline. A failed
// start, a non-zero status or the deadline is an error.
Status runServiceCommand(const std::string& command, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds deadline);

// Whether no service of that name exists yet: for "linux" the user manager
// must report the unit "not-found"; every other platform passes at once.
Status probeServiceAbsent(std::string_view platform, std::string_view serviceName, std::chrono::milliseconds deadline);

// What the installer reaches of the machine; each member defaults to the real
// thing, and tests replace the parts they must.
struct ServiceInstallEnvironment {
  // The platform whose plans may be carried out ("windows" or "linux").
  std::string platform;
  ServiceOwnerLookup owner = currentServiceOwner;
  // The user's identity and home put in for the Linux plan's placeholders;
  // empty: platform::currentUserId() and $HOME.
  std::string userID;
  std::string userHome;
  // Maps a path of the plan to the path the files are made at (tests of the
  // Windows flow on another system); identity when unset.
  std::function<std::string(const std::string&)> localPath;
  std::function<Status(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds)> runCommand =
      runServiceCommand;
  std::function<Status(std::string_view, std::string_view, std::chrono::milliseconds)> probeAbsent =
      probeServiceAbsent;
  Clock* clock = &systemClock();

  // The running platform and the real operations.
  static ServiceInstallEnvironment current();
};

// `supervisor install`: carries out plan for the current user, keeping its
// records in stateDirectory.
Status supervisorServiceInstall(const json::Value& plan, const std::string& stateDirectory,
                                const ServiceInstallEnvironment& env = ServiceInstallEnvironment::current());

// `supervisor install --retry true`: the one checked retry after the first
// registration command failed.
Status supervisorServiceRetry(const json::Value& plan, const std::string& stateDirectory,
                              const ServiceInstallEnvironment& env = ServiceInstallEnvironment::current());

}  // namespace aq::supervisor
