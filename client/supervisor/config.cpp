/*
 * Turns a config.json into a checked and normalised record. loadSupervisorConfig reads the file
 * strictly and then calls validate(), which cleans the paths and fills the defaults in place and
 * stops at the first failing check. fingerprint() and directory() work from the fields as they
 * stand, so call them after a successful validate(). The field table also shapes the JSON that is
 * hashed, so a change to its keys, order or omit rules changes the fingerprints of existing
 * configurations.
 */
#include "client/supervisor/config.h"

#include "client/base/crypto.h"
#include "client/base/patterns.h"
#include "client/platform/paths.h"
#include "client/supervisor/files.h"

namespace aq::supervisor {

// The tests compare these messages literally, so a new wording has to be made there too.
const ErrorIdentity kErrInvalidMacOSTarget{"invalid dedicated macOS supervisor service target"};
const ErrorIdentity kErrInvalidSchemaOrProfile{"invalid supervisor schema or profile"};
const ErrorIdentity kErrAgentHomeAbsolute{"agent_home must be an absolute path"};
const ErrorIdentity kErrExplicitArgs{"supervisor requires an explicit host argument array"};
const ErrorIdentity kErrInvalidArgument{"invalid supervisor argument"};
const ErrorIdentity kErrSupervisesSupervisor{"supervisor cannot supervise another supervisor"};
const ErrorIdentity kErrInvalidTiming{"invalid supervisor recovery timing"};
const ErrorIdentity kErrRestartDelays{"restart delays must allow the previous 60-second lease to expire"};
const ErrorIdentity kErrConfigUnavailable{"supervisor configuration unavailable or invalid"};

namespace {

constexpr std::size_t kMaxMacOSTargetBytes = 200;
// A restart must leave the previous child's 60-second lease time to expire.
constexpr int64_t kMinRestartDelay = 65;
constexpr int64_t kMaxRestartDelay = 3600;

// Both ends belong to the range: within(65, 65, 3600) is true.
bool within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// An absent key and an explicit 0 both leave the field at 0 and cannot be told apart here.
void fillDefault(int64_t& v, int64_t def) {
  if (v == 0) v = def;
}

}  // namespace

const json::FieldTable<SupervisorConfig>& SupervisorConfig::jsonFields() {
  using json::Omit;
  // Built once, on the first call. The order of the entries is the order of the keys in the
  // encoded JSON, and Omit::Empty leaves out a zero or empty value, so a configuration without a
  // macOS target has no such key in its hashed text.
  static const json::FieldTable<SupervisorConfig> table{
      json::field("schema", &SupervisorConfig::Schema),
      json::field("profile", &SupervisorConfig::Profile),
      json::field("agent_home", &SupervisorConfig::AgentHome),
      json::field("executable", &SupervisorConfig::Executable),
      json::field("args", &SupervisorConfig::Args),
      json::field("working_directory", &SupervisorConfig::WorkingDirectory),
      json::field("startup_timeout_seconds", &SupervisorConfig::StartupTimeoutSeconds, Omit::Empty),
      json::field("heartbeat_timeout_seconds", &SupervisorConfig::HeartbeatTimeoutSeconds, Omit::Empty),
      json::field("receive_timeout_seconds", &SupervisorConfig::ReceiveTimeoutSeconds, Omit::Empty),
      json::field("restart_delays_seconds", &SupervisorConfig::RestartDelaysSeconds, Omit::Empty),
      json::field("cooldown_seconds", &SupervisorConfig::CooldownSeconds, Omit::Empty),
      json::field("model_cooldown_seconds", &SupervisorConfig::ModelCooldownSeconds, Omit::Empty),
      json::field("macos_service_target", &SupervisorConfig::MacOSServiceTarget, Omit::Empty),
  };
  return table;
}

// The size is tested first, so an over-long target is refused without running the pattern on it.
bool macOSServiceTargetValid(std::string_view target) {
  return target.size() <= kMaxMacOSTargetBytes && matches(Pattern::kLaunchdTarget, target);
}

// Edits the record as it goes, so a failure can leave it partly normalised: a relative AgentHome
// is found after Executable and WorkingDirectory were already cleaned. Use the record only after
// success.
Status SupervisorConfig::validate() {
  // An empty target means that none is configured and passes.
  if (!MacOSServiceTarget.empty() && !macOSServiceTargetValid(MacOSServiceTarget)) {
    return Error::fixed(kErrInvalidMacOSTarget);
  }
  if (Schema != kSchemaVersion || !matches(Pattern::kProfileName, Profile)) return Error::fixed(kErrInvalidSchemaOrProfile);
  // The cleaned path replaces the configured one, and a failure returns the error of
  // supervisorAbsolute as it is. AgentHome is unwrapped by hand below because its failure gets a
  // message of its own.
  AQ_ASSIGN(Executable, supervisorAbsolute(Executable));
  AQ_ASSIGN(WorkingDirectory, supervisorAbsolute(WorkingDirectory));
  auto home = supervisorAbsolute(AgentHome);
  if (!home.ok()) return Error::fixed(kErrAgentHomeAbsolute);
  AgentHome = *home;
  // Refusing an empty list also guarantees that Args.front() below has an element to read.
  if (Args.empty() || Args.size() > kMaxArgs) return Error::fixed(kErrExplicitArgs);
  // The limit counts bytes: 8192 pass, 8193 do not. A NUL would end the argument early wherever it
  // is handled as a C string.
  for (const std::string& a : Args) {
    if (a.size() > kMaxArgBytes || a.find('\0') != std::string::npos) return Error::fixed(kErrInvalidArgument);
  }
  // Exactly the command word: "Supervisor" or an empty first word is some
  // other program's business.
  if (Args.front() == "supervisor") return Error::fixed(kErrSupervisesSupervisor);

  // Defaults first, so an explicit negative value is refused by the ranges.
  fillDefault(StartupTimeoutSeconds, kDefaultStartupTimeout);
  fillDefault(HeartbeatTimeoutSeconds, kDefaultHeartbeatTimeout);
  fillDefault(ReceiveTimeoutSeconds, kDefaultReceiveTimeout);
  // An empty list counts as absent. Copying the defaults into the record makes them part of the
  // fingerprint, so omitting them and spelling out 65, 90, 120 give the same digest.
  if (RestartDelaysSeconds.empty()) {
    RestartDelaysSeconds.assign(std::begin(kDefaultRestartDelays), std::end(kDefaultRestartDelays));
  }
  fillDefault(CooldownSeconds, kDefaultCooldown);
  fillDefault(ModelCooldownSeconds, kDefaultModelCooldown);

  // Too many delays are a timing error, while a single delay out of range gets the lease message
  // below: six entries of 65 fail here, {65, 64} fails in the loop.
  if (!within(StartupTimeoutSeconds, 30, 3600) || !within(HeartbeatTimeoutSeconds, 10, 120) ||
      !within(ReceiveTimeoutSeconds, 30, 120) || !within(CooldownSeconds, 65, 86400) ||
      !within(ModelCooldownSeconds, 300, 86400) || RestartDelaysSeconds.size() > kMaxRestartDelays) {
    return Error::fixed(kErrInvalidTiming);
  }
  for (int64_t d : RestartDelaysSeconds) {
    if (!within(d, kMinRestartDelay, kMaxRestartDelay)) return Error::fixed(kErrRestartDelays);
  }
  return Status::success();
}

// Before validate() a timing left at 0 is missing from the hashed JSON, afterwards it is there
// with its default, so the two digests differ.
std::string SupervisorConfig::fingerprint() const {
  // Compact, with <, > and & escaped: the same bytes whoever computes it.
  return sha256Hex(json::encode(*this, json::WriteOptions{.escapeHTML = true, .indent = 0}));
}

std::string SupervisorConfig::directory() const { return supervisorDirectory(AgentHome, Profile); }

Result<SupervisorConfig> loadSupervisorConfig(const std::string& path) {
  SupervisorConfig config;
  // The cause of a read failure is dropped here, whereas a failed check in validate() keeps its
  // own message. Defaults and cleaned paths go into the returned record only, not back into the
  // file.
  if (!readSupervisorJSON(path, config).ok()) return Error::fixed(kErrConfigUnavailable);
  AQ_TRY(config.validate());
  return config;
}

}  // namespace aq::supervisor
