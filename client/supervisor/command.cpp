/*
 * Carries out the supervisor subcommands: it resolves the configuration path, picks the action by
 * the second positional word, and prints the result as JSON. init creates the configuration under
 * the supervisor lock, while the other actions first load it and take their directory from it.
 * pause and resume do not act on a running supervisor directly but write a control record in that
 * directory, which status reads back together with the state file. Most failures are mapped to
 * fixed errors that leave out the underlying cause.
 */
#include "client/supervisor/command.h"

#include <memory>
#include <thread>

#include "client/base/clock.h"
#include "client/core/output.h"
#include "client/core/storage.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "client/platform/signals.h"
#include "client/supervisor/config.h"
#include "client/supervisor/control.h"
#include "client/supervisor/files.h"
#include "client/supervisor/install.h"
#include "client/supervisor/service_plan.h"
#include "client/supervisor/state.h"
#include "client/supervisor/supervise.h"

namespace aq::supervisor {

const ErrorIdentity kErrSupervisorUsage{
    "supervisor requires init, run, status, pause, resume, service-plan or install"};
const ErrorIdentity kErrInvalidConfigPath{"invalid supervisor config path"};
const ErrorIdentity kErrInitRequiresJSONFile{"supervisor init requires --json-file with an explicit host command"};
const ErrorIdentity kErrInvalidInputConfig{"invalid supervisor input configuration"};
const ErrorIdentity kErrConfigProfileMismatch{"configuration must match the selected private profile"};
const ErrorIdentity kErrInitWhileRunning{"supervisor is running; pause and stop it before changing configuration"};
const ErrorIdentity kErrConfigExists{"supervisor configuration already exists or cannot be inspected"};
const ErrorIdentity kErrInitOutsideDirectory{
    "initialize the configuration inside the selected private supervisor directory"};
const ErrorIdentity kErrUnknownSupervisorAction{"unknown supervisor action"};
const ErrorIdentity kErrStateInvalid{"supervisor state is invalid"};
const ErrorIdentity kErrCleanupUnconfirmed{
    "old worker cleanup is unconfirmed; inspect and stop those workers, then resume with --confirm-cleanup true"};
const ErrorIdentity kErrControlInvalid{"supervisor control is invalid"};
const ErrorIdentity kErrRetryFlag{"--retry must be true or false"};

namespace {

json::Value resultObject() { return json::Value::object(); }

// supervisor_running is determined at the moment of printing, while state comes from the last
// saved record, so the two can disagree. online_confirmed is a constant false, because nothing
// here checks a connection.
Status printState(std::ostream& out, const std::string& dir, bool paused, const SupervisorState& state) {
  json::Value v = resultObject();
  v.set("supervisor_running", supervisorRunning(dir));
  v.set("paused", paused);
  v.set("state", json::toJSON(state));
  v.set("online_confirmed", false);
  return printJSON(out, v);
}

// "state.json" of dir, or an empty record when there is none.
Result<SupervisorState> readState(const std::string& dir) {
  SupervisorState state;
  if (Status st = readSupervisorJSON(platform::joinPath(dir, kStateFile), state); !st.ok()) {
    // Only a missing file counts as an empty record. One that exists but cannot be read or parsed
    // is an error, so damage is not mistaken for a fresh start.
    if (!platform::isNotFound(st.error())) return Error::fixed(kErrStateInvalid);
    // A new record, not the one that was handed to the failed read.
    return SupervisorState{};
  }
  return state;
}

Status runInit(const std::string& profileDir, const std::string& profileName, const std::string& configPath,
               const ParsedArgs& args, std::ostream& out) {
  const std::string input = args.flag("json-file");
  if (input.empty()) return Error::fixed(kErrInitRequiresJSONFile);
  SupervisorConfig config;
  if (!readSupervisorJSON(input, config).ok()) return Error::fixed(kErrInvalidInputConfig);
  // Gaps are filled from the selected profile before validate runs, so an input file may leave out
  // schema, profile and home. Values that are present are kept and have to match the profile
  // below.
  if (config.Schema == 0) config.Schema = kSchemaVersion;
  if (config.Profile.empty()) config.Profile = profileName;
  // The home is two levels above the profile directory: "/x/profiles/work" gives "/x".
  if (config.AgentHome.empty()) config.AgentHome = platform::parentPath(platform::parentPath(profileDir));
  AQ_TRY(config.validate());
  const std::string dir = platform::joinPath(profileDir, kDirectoryName);
  if (config.Profile != profileName || config.directory() != dir) return Error::fixed(kErrConfigProfileMismatch);
  // The directory has to exist before a lock can be taken in it.
  AQ_TRY(ensurePrivateDir(dir));
  // Held until the function returns, so the check for an existing configuration and the saving of
  // the new one happen under the same lock. Any failure to lock is reported as a running
  // supervisor.
  auto lock = lockNamed(dir, kSupervisorLock, true);
  if (!lock.ok()) return Error::fixed(kErrInitWhileRunning);
  auto existing = platform::linkType(configPath);
  // Only a definite "not found" lets init go on. An existing entry of any type stops it, and so
  // does an error that leaves the question open.
  if (existing.ok() || !platform::isNotFound(existing.error())) return Error::fixed(kErrConfigExists);
  // The file must lie directly in dir: a --config path in a subdirectory is refused as well.
  if (platform::parentPath(configPath) != dir) return Error::fixed(kErrInitOutsideDirectory);
  AQ_TRY(saveJSON(configPath, config));
  // Starts the new configuration unpaused and with no cleanup confirmed.
  AQ_TRY(setSupervisorControl(dir, false, ""));
  json::Value v = resultObject();
  v.set("config", configPath);
  v.set("configured", true);
  v.set("started", false);
  v.set("startup_installed", false);
  return printJSON(out, v);
}

Status runLoop(const std::string& configPath, const SupervisorConfig& config, std::ostream& out, Clock* clock) {
  SuperviseOptions options;
  // The containment options carry a clock of their own. Both must be set, or the two would run on
  // different time.
  if (clock != nullptr) {
    options.clock = clock;
    options.containment.clock = clock;
  }
  std::shared_ptr<CancelToken> ctx = platform::interruptToken();
  return supervise(ctx, configPath, out, config, options);
}

// Handles pause and resume. Only resume reads the state, so a supervisor can be paused even when
// its state file is unreadable.
Status runControl(const std::string& verb, const std::string& dir, const ParsedArgs& args, std::ostream& out) {
  std::string cleanupRunID;
  if (verb == "resume") {
    AQ_ASSIGN(SupervisorState state, readState(dir));
    if (state.CleanupUnconfirmed) {
      if (args.flag("confirm-cleanup") != "true") return Error::fixed(kErrCleanupUnconfirmed);
      // The confirmation is tied to the run that left workers behind, by passing on its RunID.
      // When there is nothing to confirm, the ID stays empty, even if the flag was given.
      cleanupRunID = state.RunID;
    }
  }
  AQ_TRY(setSupervisorControl(dir, verb == "pause", cleanupRunID));
  json::Value v = resultObject();
  v.set("action", verb);
  v.set("supervisor_running", supervisorRunning(dir));
  v.set("online_confirmed", false);
  return printJSON(out, v);
}

Status runStatus(const std::string& dir, std::ostream& out) {
  AQ_ASSIGN(SupervisorState state, readState(dir));
  auto control = readSupervisorControl(dir);
  // Unlike the state file, which may be missing, any failure to read the control record ends the
  // command.
  if (!control.ok()) return Error::fixed(kErrControlInvalid);
  return printState(out, dir, control->Paused, state);
}

Status runPlanOrInstall(const std::string& verb, const std::string& configPath, const SupervisorConfig& config,
                        const ParsedArgs& args, std::ostream& out) {
  AQ_ASSIGN(std::string executable, platform::executablePath());
  std::string platformName = args.flag("platform");
  // A plan for the machine it is asked on, unless another one is named.
  if (platformName.empty()) platformName = std::string(platform::operatingSystemName());
  AQ_ASSIGN(json::Value plan, supervisorServicePlan(platformName, executable, configPath, config.AgentHome));
  // The plan is printed before --retry is looked at, so service-plan installs nothing and ignores
  // that flag.
  if (verb == "service-plan") return printJSON(out, plan);
  const std::string retry = args.flag("retry");
  // An absent flag reads as empty and means a normal install, the same as "false". Other spellings
  // such as "yes" are refused before anything is installed.
  if (!retry.empty() && retry != "true" && retry != "false") return Error::fixed(kErrRetryFlag);
  if (retry == "true") {
    AQ_TRY(supervisorServiceRetry(plan, config.directory()));
  } else {
    AQ_TRY(supervisorServiceInstall(plan, config.directory()));
  }
  json::Value v = resultObject();
  v.set("installed", true);
  // Relies on supervisorServicePlan setting both service_name and requires_user_logon, since the
  // results of find are dereferenced unchecked.
  v.set("service_name", *plan.find("service_name"));
  v.set("requires_user_logon", *plan.find("requires_user_logon"));
  v.set("online_confirmed", false);
  return printJSON(out, v);
}

}  // namespace

Status runSupervisorCommand(const std::string& profileDir, const std::string& profileName, const ParsedArgs& args,
                            std::ostream& out, Clock* clock) {
  // Exactly two words are accepted, "supervisor" and the action, so an extra word is a usage error
  // and not ignored.
  if (args.positional.size() != 2) return Error::fixed(kErrSupervisorUsage);
  const std::string& verb = args.positional[1];
  std::string configPath = args.flag("config");
  if (configPath.empty()) configPath = platform::joinPath(platform::joinPath(profileDir, kDirectoryName), kConfigFile);
  // Made absolute before any use: init compares the parent of this path with the supervisor
  // directory, and the service plan receives it as well.
  auto absolute = platform::absolutePath(configPath);
  if (!absolute.ok()) return Error::fixed(kErrInvalidConfigPath);
  configPath = std::move(absolute).value();

  // Dispatched before the load below, because init is what creates the file that the other actions
  // need.
  if (verb == "init") return runInit(profileDir, profileName, configPath, args, out);
  // Loading comes before the action is recognized, so a misspelled action without a usable
  // configuration reports the load error, not kErrUnknownSupervisorAction.
  AQ_ASSIGN(SupervisorConfig config, loadSupervisorConfig(configPath));
  // Taken from the configuration and not from profileDir: with --config naming another file, the
  // actions below work on the directory which that file describes.
  const std::string dir = config.directory();
  AQ_TRY(ensurePrivateDir(dir));
  if (verb == "run") return runLoop(configPath, config, out, clock);
  if (verb == "pause" || verb == "resume") return runControl(verb, dir, args, out);
  if (verb == "status") return runStatus(dir, out);
  if (verb == "service-plan" || verb == "install") return runPlanOrInstall(verb, configPath, config, args, out);
  return Error::fixed(kErrUnknownSupervisorAction);
}

}  // namespace aq::supervisor
