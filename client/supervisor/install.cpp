/*
 * Turns a checked service plan into a registered start-at-logon service through two entry points,
 * one for a first installation and one for a retry. Both regenerate the plan for comparison, take
 * the same lock in the state directory, and resolve the plan into a Target. They then create a
 * record file exclusively before any service file is written, and hand over to a shared command
 * runner that checkpoints the record after each command. The retry starts from what the first
 * installation left on disk, so the stage names, command count and hash written by one flow are
 * the preconditions of the other.
 */
#include "client/supervisor/install.h"

#include <optional>
#include <utility>

#include "client/base/crypto.h"
#include "client/base/text.h"
#include "client/core/storage.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"
#include "client/supervisor/files.h"

namespace aq::supervisor {

// The header declares these extern, which gives the const definitions external linkage; without
// that include each would be local to this file.
const ErrorIdentity kErrInstallPlanNotExact{"service installation requires an exact plan for the current platform"};
const ErrorIdentity kErrInstallPlanChanged{"service plan changed; generate a fresh native plan before installation"};
const ErrorIdentity kErrInstallStateNotAbsolute{"service installation state directory must be absolute"};
// The retry returns this error and the lock error below as well, so their texts have to suit both
// flows.
const ErrorIdentity kErrInstallStateUnavailable{"service installation state directory unavailable"};
const ErrorIdentity kErrInstallLocked{"another service installation owns this state directory"};
const ErrorIdentity kErrInstallServiceExists{
    "an existing service or unavailable user manager prevents installation; nothing was replaced"};
const ErrorIdentity kErrInstallRecordExists{
    "service installation record already exists or cannot be created; inspect it before retrying"};
const ErrorIdentity kErrInstallDirectory{"service file directory unavailable; installation record retained"};
const ErrorIdentity kErrInstallFileExists{"service file already exists or cannot be created; it was not overwritten"};
const ErrorIdentity kErrInstallCheckpoint{"service installation checkpoint failed; no registration command executed"};
const ErrorIdentity kErrInstallCommand{
    "service registration or start failed; inspect the private installation record before retrying"};
const ErrorIdentity kErrInstallRegisterCheckpoint{
    "service registration checkpoint failed; inspect the native service and installation record"};
const ErrorIdentity kErrInstallFinalCheckpoint{"service may be installed but its final checkpoint failed"};
const ErrorIdentity kErrRetryPlanNotExact{"retry requires an exact native Windows service plan"};
const ErrorIdentity kErrRetryPlanChanged{"service plan changed; generate a fresh native plan before retrying"};
const ErrorIdentity kErrRetryRecordMissing{"original installation record is missing or invalid"};
const ErrorIdentity kErrRetryNotAllowed{
    "retry requires the matching failed first-registration record; inspect any other outcome manually"};
const ErrorIdentity kErrRetryFileMissing{"original service file is missing or invalid"};
const ErrorIdentity kErrRetryFileUnreadable{"original service file cannot be read"};
const ErrorIdentity kErrRetryFileDiffers{
    "original service file or plan differs from the saved installation; nothing was replaced"};
const ErrorIdentity kErrRetryRecordExists{"retry record already exists or cannot be created; inspect it and the native task"};
const ErrorIdentity kErrRetryFileExists{
    "retry service file already exists or cannot be created; it was not overwritten"};
const ErrorIdentity kErrRetryCheckpoint{"retry checkpoint failed; no registration command executed"};
const ErrorIdentity kErrRetryCommand{"retry registration or start failed; inspect the retry record and native task"};
const ErrorIdentity kErrRetryRegisterCheckpoint{"retry checkpoint failed; inspect the native task and retry record"};
const ErrorIdentity kErrRetryFinalCheckpoint{"task may be installed but its retry checkpoint failed"};
// Installation and retry test only ok() on the helpers and return their own error instead, so
// these last three identities reach direct callers of the helpers, not callers of the two flows.
const ErrorIdentity kErrServiceDirectoryNotReal{"service directory is not a real directory"};
const ErrorIdentity kErrServiceProbe{"service already exists or the user service manager is unavailable"};
const ErrorIdentity kErrServiceCommand{"service command failed"};

// These keys are the on-disk format. The retry reads back a record that an earlier run wrote, so
// renaming a key here makes existing records fail its comparison.
const json::FieldTable<ServiceInstallRecord>& ServiceInstallRecord::jsonFields() {
  static const json::FieldTable<ServiceInstallRecord> table{
      json::field("schema", &ServiceInstallRecord::Schema),
      json::field("platform", &ServiceInstallRecord::Platform),
      json::field("service_name", &ServiceInstallRecord::ServiceName),
      json::field("artifact_path", &ServiceInstallRecord::ArtifactPath),
      json::field("content_sha256", &ServiceInstallRecord::ContentSHA256),
      json::field("config_path", &ServiceInstallRecord::ConfigPath),
      json::field("owner_id", &ServiceInstallRecord::OwnerID),
      json::field("stage", &ServiceInstallRecord::Stage),
      json::field("completed_commands", &ServiceInstallRecord::CompletedCommands),
      json::field("updated_at", &ServiceInstallRecord::UpdatedAt),
  };
  return table;
}

namespace {

// Upper bound, 1 MiB, on the service file the retry is willing to load; it is checked against the
// file status first and given to the read again.
constexpr std::size_t kMaxServiceFileBytes = 1048576;
constexpr std::size_t kProbeOutputLimit = 4096;

// A program name and its arguments stay separate all the way to env.runCommand, so spaces in a
// path need no quoting here.
struct Command {
  std::string command;
  std::vector<std::string> arguments;
};

// The plan as the installer carries it out, placeholders filled in.
struct Target {
  std::string platform;
  std::string serviceName;
  std::string configPath;
  // For Linux this is the actual user's identifier, not the owner_id text of the plan; the retry
  // compares it with the recorded one.
  std::string ownerID;
  std::string artifactPath;  // as the record names it
  std::string localArtifact;  // where the file is made
  std::string content;
  std::vector<Command> commands;
};

// A missing key and a value that is not a string both give an empty string. The flows can use it
// without further checks because sameAsGenerated has by then compared the whole plan with a
// generated one.
std::string member(const json::Value& plan, std::string_view key) {
  const json::Value* v = plan.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

// The configuration path of a plan whose arguments are exactly
// "supervisor", "run", "--config" and one path.
std::optional<std::string> exactConfigPath(const json::Value& plan) {
  if (!plan.isObject()) return std::nullopt;
  const json::Value* args = plan.find("arguments");
  if (!args || !args->isArray() || args->items().size() != 4) return std::nullopt;
  const auto& a = args->items();
  // The types are settled before asString is used below, so a number or null among the four
  // arguments refuses the plan.
  for (const auto& w : a) {
    if (!w.isString()) return std::nullopt;
  }
  if (a[0].asString() != "supervisor" || a[1].asString() != "run" || a[2].asString() != "--config") {
    return std::nullopt;
  }
  return a[3].asString();
}

// Generates the plan again from the inputs it names and requires equality of the whole value, so
// an edited command, content or artifact path is refused even though those fields are not looked
// at singly. A failed generation also counts as different. Both flows call this before targetOf,
// which relies on it and validates little itself.
bool sameAsGenerated(const json::Value& plan, const std::string& configPath, const ServiceInstallEnvironment& env) {
  auto fresh = supervisorServicePlan(member(plan, "platform"), member(plan, "executable"), configPath,
                                     member(plan, "agent_home"), env.owner);
  return fresh.ok() && *fresh == plan;
}

std::vector<Command> planCommands(const json::Value& plan) {
  std::vector<Command> out;
  const json::Value* list = plan.find("install_commands");
  if (!list || !list->isArray()) return out;
  for (const json::Value& c : list->items()) {
    Command cmd{member(c, "command"), {}};
    if (const json::Value* args = c.find("arguments"); args && args->isArray()) {
      // A non-string argument becomes an empty one rather than being dropped, so the arguments
      // after it keep their positions.
      for (const json::Value& a : args->items()) cmd.arguments.push_back(a.isString() ? a.asString() : "");
    }
    out.push_back(std::move(cmd));
  }
  return out;
}

// Keeps a single slash, so "/home/u//" becomes "/home/u" while "/" stays "/". An empty string
// comes back empty and is refused by the caller.
std::string trimTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The plan filled in for the user who runs the installer (a checked plan).
Result<Target> targetOf(const json::Value& plan, const std::string& configPath, const ServiceInstallEnvironment& env) {
  Target t;
  t.platform = member(plan, "platform");
  t.serviceName = member(plan, "service_name");
  t.configPath = configPath;
  t.ownerID = member(plan, "owner_id");
  t.artifactPath = member(plan, "artifact_path");
  t.content = member(plan, "content");
  t.commands = planCommands(plan);
  // A Linux plan carries placeholders instead of a user, so the identity and home are taken from
  // env, or from the running process when env leaves them empty. A relative home is refused, since
  // the artifact path built from it would depend on the working directory.
  if (t.platform == "linux") {
    std::string uid = env.userID.empty() ? platform::currentUserId() : env.userID;
    std::string home = env.userHome.empty() ? platform::getEnvOr("HOME") : env.userHome;
    home = trimTrailingSlashes(home);
    if (uid.empty() || home.empty() || home.front() != '/') return Error::fixed(kErrServiceOwnerUnknown);
    t.ownerID = uid;
    // Only a leading placeholder is replaced. With home "/home/u" and the rest of the path
    // "/x/y.service", the result is "/home/u/x/y.service"; a path without the placeholder is kept
    // as it is.
    if (t.artifactPath.starts_with(kHomePlaceholder)) {
      t.artifactPath = home + t.artifactPath.substr(kHomePlaceholder.size());
    }
  }
  // The two paths differ only when a mapping is set: records and commands use artifactPath, file
  // operations use localArtifact.
  t.localArtifact = env.localPath ? env.localPath(t.artifactPath) : t.artifactPath;
  return t;
}

TimePoint nowOf(const ServiceInstallEnvironment& env) { return env.clock->now(); }

// A record file: its first version created exclusively, later versions
// rewritten whole at each checkpoint.
class RecordFile {
 public:
  // Only a reference to env is kept, so the environment must outlive the record; both flows hold
  // it as a parameter for their whole run.
  RecordFile(std::string path, ServiceInstallRecord record, const ServiceInstallEnvironment& env)
      : path_(std::move(path)), record_(std::move(record)), env_(env) {}

  // Has to be called before create() for the first version on disk to name the original file too.
  // Only the retry calls it.
  void setOriginal(std::string artifactPath, std::string sha) {
    originalPath_ = std::move(artifactPath);
    originalSHA_ = std::move(sha);
  }

  // Fails when the file already exists, which is what stops a second installation or a second
  // retry in the same state directory. If writing or syncing fails after the creation, nothing
  // here removes the file, so the next attempt stops at it as well.
  Status create() {
    record_.Stage = std::string(kStagePreparing);
    record_.CompletedCommands = 0;
    record_.UpdatedAt = nowOf(env_);
    AQ_ASSIGN(platform::File file, platform::createNewFile(path_, 0600));
    AQ_TRY(file.write(json::write(value())));
    AQ_TRY(file.sync());
    return file.close();
  }

  // The count is the number of commands that have succeeded, not the index of the one being run.
  // It must be exact, because the retry decides by it.
  Status checkpoint(std::string_view stage, int64_t completed) {
    record_.Stage = std::string(stage);
    record_.CompletedCommands = completed;
    record_.UpdatedAt = nowOf(env_);
    return saveJSON(path_, value());
  }

 private:
  // Without an original path both extra keys are left out, which is how an installation record
  // differs from a retry record.
  json::Value value() const {
    json::Value v = json::toJSON(record_);
    if (!originalPath_.empty()) {
      v.set("original_artifact_path", originalPath_);
      v.set("original_content_sha256", originalSHA_);
    }
    return v;
  }

  std::string path_;
  ServiceInstallRecord record_;
  std::string originalPath_;
  std::string originalSHA_;
  const ServiceInstallEnvironment& env_;
};

// Errors of one flow, so installation and retry share their command steps.
struct CommandErrors {
  // Used when a command itself fails; the next is for a checkpoint between commands, the last for
  // the checkpoint after all of them.
  const ErrorIdentity& failed;
  const ErrorIdentity& checkpoint;
  const ErrorIdentity& final;
};

// Runs the commands in order and stops at the first failure. With two commands the record goes
// through "registering" 1, "registering" 2 and "installed" 2; if the second fails it ends as
// "command_failed" 1. An empty list goes straight to "installed" 0.
Status runCommands(RecordFile& record, const std::vector<Command>& commands, const ServiceInstallEnvironment& env,
                   const CommandErrors& errors) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // A failure at index i means i commands succeeded before it, so a failing first command is
    // recorded as 0, the one count the retry accepts. The result of that checkpoint is dropped,
    // because the command failure is the error the caller needs.
    if (!env.runCommand(commands[i].command, commands[i].arguments, kServiceCommandDeadline).ok()) {
      (void)record.checkpoint(kStageCommandFailed, static_cast<int64_t>(i));
      return Error::fixed(errors.failed);
    }
    // The command has already taken effect here. Going on without a saved count would let the
    // record fall further behind the system, so the flow stops before the next command.
    if (!record.checkpoint(kStageRegistering, static_cast<int64_t>(i + 1)).ok()) {
      return Error::fixed(errors.checkpoint);
    }
  }
  if (!record.checkpoint(kStageInstalled, static_cast<int64_t>(commands.size())).ok()) {
    return Error::fixed(errors.final);
  }
  return Status::success();
}

// The plan must match the environment's platform and be one of the two this file can install; a
// matching but different platform is still refused.
bool carriedOutHere(const std::string& planPlatform, const ServiceInstallEnvironment& env) {
  return planPlatform == env.platform && (planPlatform == "windows" || planPlatform == "linux");
}

}  // namespace

std::string supervisorServiceArtifact(std::string_view platform, std::string_view content) {
  if (platform != "windows") return std::string(content);
  std::string text(content);
  constexpr std::string_view kFrom = "encoding=\"UTF-8\"";
  // Only the first occurrence is changed, and text without it is encoded as it stands. The
  // declaration has to agree with the bytes, or an XML parser may reject the file.
  if (std::size_t at = text.find(kFrom); at != std::string::npos) {
    text.replace(at, kFrom.size(), "encoding=\"UTF-16\"");
  }
  std::string out = "\xFF\xFE";
  // Two bytes for the mark, then at most two for each input byte of valid UTF-8: one to three
  // bytes become one unit, four bytes become two units.
  out.reserve(2 + text.size() * 2);
  // Low byte first, matching the mark above: "A" (0x0041) is written as 41 00.
  auto unit = [&out](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  // There is no increment in the loop header because nextUTF8Rune moves i past the bytes it reads.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = nextUTF8Rune(text, i);
    if (cp >= 0x10000) {
      // Code points beyond 16 bits need a surrogate pair. U+1F600 leaves 0xF600 after the
      // subtraction; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

Status supervisorServiceDirectory(const std::string& directory) {
  auto type = platform::linkType(directory);
  if (!type.ok()) {
    // Only "not found" leads to creation; another error, such as denied access, is returned
    // unchanged.
    if (!platform::isNotFound(type.error())) return type.error();
    // Every missing parent (~/.config, ~/.config/systemd, say) is made ours
    // alone too, from the outermost in.
    std::vector<std::string> missing{directory};
    // Collects missing directories from the innermost outwards. The comparison with the last entry
    // ends the walk where a path is its own parent, as at the root; otherwise it ends at the first
    // parent that exists.
    for (std::string parent = platform::parentPath(directory); parent != missing.back();
         parent = platform::parentPath(parent)) {
      auto parentType = platform::linkType(parent);
      if (parentType.ok() || !platform::isNotFound(parentType.error())) break;
      missing.push_back(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) AQ_TRY(platform::createDirectory(*it, 0700));
    return privatePermissions(directory, true);
  }
  // An existing directory is accepted with the permissions it has; nothing is tightened on this
  // branch.
  if (*type != platform::FileType::Directory) return Error::fixed(kErrServiceDirectoryNotReal);
  return Status::success();
}

// The permissions are set while the file is still empty, so its content is at no time readable
// under wider ones. A failing close is reported too, since a write error can surface that late.
Status supervisorCreateServiceFile(const std::string& path, std::string_view bytes) {
  AQ_ASSIGN(platform::File file, platform::createNewFile(path, 0600));
  AQ_TRY(privatePermissions(path, false));
  AQ_TRY(file.write(bytes));
  AQ_TRY(file.sync());
  return file.close();
}

Status runServiceCommand(const std::string& command, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds deadline) {
  AQ_ASSIGN(std::string program, platform::findExecutable(command));
  platform::SpawnOptions spawn;
  spawn.executable = program;
  spawn.args = arguments;
  platform::RunOptions run;
  // Neither stream is kept, so a failing command's own messages are lost and the error carries
  // just the command name.
  run.outputLimit.reset();
  run.errorOutputLimit.reset();
  run.timeout = deadline;
  AQ_ASSIGN(platform::RunResult result, platform::runProcess(spawn, run));
  if (result.timedOut || !result.exit.success()) return Error::wrap(command, Error::fixed(kErrServiceCommand));
  return Status::success();
}

// Refuses unless absence is positively reported: a missing systemctl, a failed start, a timeout, a
// non-zero status or any other load state all give the same error.
Status probeServiceAbsent(std::string_view platform, std::string_view serviceName, std::chrono::milliseconds deadline) {
  if (platform != "linux") return Status::success();
  auto program = platform::findExecutable("systemctl");
  if (!program.ok()) return Error::fixed(kErrServiceProbe);
  platform::SpawnOptions spawn;
  spawn.executable = *program;
  // "systemctl show" also succeeds for a unit that does not exist, so the exit status alone cannot
  // answer the question; the printed load state does. "--value" leaves out the "LoadState="
  // prefix, and trimming removes the line end.
  spawn.args = {"--user", "show", std::string(serviceName) + ".service", "--property=LoadState", "--value"};
  platform::RunOptions run;
  run.outputLimit = kProbeOutputLimit;
  run.errorOutputLimit.reset();
  run.timeout = deadline;
  auto result = platform::runProcess(spawn, run);
  if (!result.ok() || result->timedOut || !result->exit.success() || trimSpace(result->output) != "not-found") {
    return Error::fixed(kErrServiceProbe);
  }
  return Status::success();
}

// Sets just the platform, which has no default of its own. The user fields stay empty and are
// looked up when a Linux plan is resolved.
ServiceInstallEnvironment ServiceInstallEnvironment::current() {
  ServiceInstallEnvironment env;
  env.platform = std::string(platform::operatingSystemName());
  return env;
}

Status supervisorServiceInstall(const json::Value& plan, const std::string& stateDirectory,
                                const ServiceInstallEnvironment& env) {
  // These first checks touch nothing in the state directory, so a refused plan leaves no
  // directory, lock or record behind.
  const std::optional<std::string> configPath = exactConfigPath(plan);
  if (!configPath || !carriedOutHere(member(plan, "platform"), env)) return Error::fixed(kErrInstallPlanNotExact);
  if (!sameAsGenerated(plan, *configPath, env)) return Error::fixed(kErrInstallPlanChanged);
  if (!platform::isAbsolutePath(stateDirectory)) return Error::fixed(kErrInstallStateNotAbsolute);
  if (!ensurePrivateDir(stateDirectory).ok()) return Error::fixed(kErrInstallStateUnavailable);
  // The lock is taken before the probe and its variable lives until the function returns, so two
  // installers using the same state directory cannot both find the service absent and carry on.
  auto lock = lockNamed(stateDirectory, kServiceInstallLock, true);
  if (!lock.ok()) return Error::fixed(kErrInstallLocked);
  AQ_ASSIGN(Target t, targetOf(plan, *configPath, env));
  if (!env.probeAbsent(t.platform, t.serviceName, kProbeDeadline).ok()) return Error::fixed(kErrInstallServiceExists);

  const std::string bytes = supervisorServiceArtifact(t.platform, t.content);
  ServiceInstallRecord rec;
  rec.Schema = 1;
  rec.Platform = t.platform;
  rec.ServiceName = t.serviceName;
  rec.ArtifactPath = t.artifactPath;
  // The hash covers the bytes as written, which for Windows is the UTF-16 form and not the plan's
  // text. The retry hashes the file on disk and compares it with this value.
  rec.ContentSHA256 = sha256Hex(bytes);
  rec.ConfigPath = t.configPath;
  rec.OwnerID = t.ownerID;
  RecordFile record(platform::joinPath(stateDirectory, kInstallRecordFile), std::move(rec), env);
  // The record comes before the service file, so whatever is left behind by a later failure has a
  // record next to it. An existing record ends the installation before the service file or its
  // directory is touched.
  if (!record.create().ok()) return Error::fixed(kErrInstallRecordExists);

  if (!supervisorServiceDirectory(platform::parentPath(t.localArtifact)).ok()) {
    (void)record.checkpoint(kStageDirectoryFailed, 0);
    return Error::fixed(kErrInstallDirectory);
  }
  // Creation is exclusive, so a file already at that path makes this fail and keeps its content.
  // The recorded stage then shuts out the retry, which accepts only a failed command.
  if (!supervisorCreateServiceFile(t.localArtifact, bytes).ok()) {
    (void)record.checkpoint(kStageArtifactFailed, 0);
    return Error::fixed(kErrInstallFileExists);
  }
  // No command may run until the record says the file is there; otherwise an interruption could
  // leave a registered service whose record still reads "preparing".
  if (!record.checkpoint(kStageArtifactCreated, 0).ok()) return Error::fixed(kErrInstallCheckpoint);
  return runCommands(record, t.commands, env,
                     {kErrInstallCommand, kErrInstallRegisterCheckpoint, kErrInstallFinalCheckpoint});
}

// Unlike the installation this does not probe for an existing service; it relies on the first
// record and file instead, and leaves both unchanged.
Status supervisorServiceRetry(const json::Value& plan, const std::string& stateDirectory,
                              const ServiceInstallEnvironment& env) {
  const std::optional<std::string> configPath = exactConfigPath(plan);
  if (!configPath || !carriedOutHere(member(plan, "platform"), env) || !platform::isAbsolutePath(stateDirectory)) {
    return Error::fixed(kErrRetryPlanNotExact);
  }
  if (!sameAsGenerated(plan, *configPath, env)) return Error::fixed(kErrRetryPlanChanged);
  if (!ensurePrivateDir(stateDirectory).ok()) return Error::fixed(kErrInstallStateUnavailable);
  auto lock = lockNamed(stateDirectory, kServiceInstallLock, true);
  if (!lock.ok()) return Error::fixed(kErrInstallLocked);
  AQ_ASSIGN(Target t, targetOf(plan, *configPath, env));

  const std::string installPath = platform::joinPath(stateDirectory, kInstallRecordFile);
  auto st = platform::linkStatus(installPath);
  // A link, a directory or an oversized file is turned down by its status, before anything is read
  // from it.
  if (!st.ok() || st->type != platform::FileType::Regular || st->size > kMaxFileBytes) {
    return Error::fixed(kErrRetryRecordMissing);
  }
  ServiceInstallRecord original;
  // The record must describe this very target and must have stopped at the first command. A count
  // of 1 means something was already registered, so it is refused. A record without the count
  // reads as -1 and is refused too.
  if (!readSupervisorJSON(installPath, original).ok() || original.Schema != 1 || original.Platform != t.platform ||
      original.ServiceName != t.serviceName || original.ArtifactPath != t.artifactPath ||
      original.OwnerID != t.ownerID || original.ConfigPath != t.configPath || original.Stage != kStageCommandFailed ||
      original.CompletedCommands != 0) {
    return Error::fixed(kErrRetryNotAllowed);
  }

  // The recorded path equals t.artifactPath by now, so this is the same local file the
  // installation created.
  const std::string originalLocal = env.localPath ? env.localPath(original.ArtifactPath) : original.ArtifactPath;
  auto fileStatus = platform::linkStatus(originalLocal);
  if (!fileStatus.ok() || fileStatus->type != platform::FileType::Regular || fileStatus->size > kMaxServiceFileBytes) {
    return Error::fixed(kErrRetryFileMissing);
  }
  auto onDisk = platform::readFile(originalLocal, {.maxBytes = kMaxServiceFileBytes, .regularOnly = true});
  if (!onDisk.ok()) return Error::fixed(kErrRetryFileUnreadable);
  const std::string bytes = supervisorServiceArtifact(t.platform, t.content);
  // Two separate ties: the hash proves the file is the one the record describes, and the
  // comparison proves it belongs to this plan. The content may be the encoded bytes or the plan's
  // plain text; for Linux the two are the same.
  if (sha256Hex(*onDisk) != original.ContentSHA256 || (*onDisk != bytes && *onDisk != t.content)) {
    return Error::fixed(kErrRetryFileDiffers);
  }

  // Task Scheduler registers a task from a file of its own; a systemd user
  // unit is found by its name, so the Linux retry registers the unit that
  // is already in place and checked.
  const bool windows = t.platform == "windows";
  // Copying the original keeps the schema, platform, name and owner. Its stage, count and time are
  // copied as well, but create() overwrites them.
  ServiceInstallRecord rec = original;
  rec.ConfigPath = t.configPath;
  rec.ArtifactPath = windows ? original.ArtifactPath + std::string(kRetryArtifactSuffix) : original.ArtifactPath;
  // This can differ from the original hash when the file on disk holds the plain text, which is
  // why setOriginal stores the old path and hash beside it.
  rec.ContentSHA256 = sha256Hex(bytes);
  RecordFile record(platform::joinPath(stateDirectory, kRetryRecordFile), std::move(rec), env);
  record.setOriginal(original.ArtifactPath, original.ContentSHA256);
  // The retry record is exclusive as well, so a further retry stops here for as long as that file
  // exists, whatever the outcome of this one.
  if (!record.create().ok()) return Error::fixed(kErrRetryRecordExists);

  std::vector<Command> commands = t.commands;
  if (windows) {
    // The command gets the path as the plan names it, while the file is made at the mapped path.
    // For "a.xml" the new file is "a.xml.retry.xml", and the original stays in place.
    const std::string retryFile = original.ArtifactPath + std::string(kRetryArtifactSuffix);
    if (!supervisorCreateServiceFile(originalLocal + std::string(kRetryArtifactSuffix), bytes).ok()) {
      (void)record.checkpoint(kStageArtifactFailed, 0);
      return Error::fixed(kErrRetryFileExists);
    }
    // These replace the plan's own commands, because the new file name has to be passed to the
    // registration. "/Create" comes without "/F", the switch that overwrites an existing task
    // without asking.
    commands = {{"schtasks.exe", {"/Create", "/TN", original.ServiceName, "/XML", retryFile}},
                {"schtasks.exe", {"/Run", "/TN", original.ServiceName}}};
  }
  // From here on the retry record is updated just as in an installation, with its counts starting
  // again at 0.
  if (!record.checkpoint(kStageArtifactCreated, 0).ok()) return Error::fixed(kErrRetryCheckpoint);
  return runCommands(record, commands, env, {kErrRetryCommand, kErrRetryRegisterCheckpoint, kErrRetryFinalCheckpoint});
}

}  // namespace aq::supervisor
