/*
 * Keeps the stored record of the last update check for a profile and turns it into the status
 * shown to callers. A record is loaded and then accepted or refused as a whole for the given
 * server, platform and architecture; a missing file gives a fresh record instead. The status is
 * built from that record by comparing versions and looking up the decision. Recording a decision
 * takes the named lock first, rereads the record under it and saves the change before it answers.
 * The client object is used here only for its server URL.
 */
#include "client/core/update_state.h"

#include <algorithm>
#include <vector>

#include "client/base/patterns.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

// Callers get one of these fixed identities in place of the underlying load, lock or save error,
// so they learn the kind of failure but not its detail.
const ErrorIdentity kErrInvalidUpdateState{"invalid update state"};
const ErrorIdentity kErrUpdateDecisionArguments{
    "latest_version and decision (defer, decline or failed) are required"};
const ErrorIdentity kErrUpdateStateUnavailable{"update state unavailable"};
const ErrorIdentity kErrUpdateStateBusy{"update state is busy; retry the decision later"};
// Also given when the record cannot be read or holds no artifact, not only when the versions
// differ.
const ErrorIdentity kErrUpdateDecisionMismatch{
    "decision must match the cached latest_version from update_check"};
const ErrorIdentity kErrUpdateDecisionHistoryFull{"update decision history is full"};
const ErrorIdentity kErrUpdateFailedNoRetry{
    "a failed version cannot be automatically retried; wait for a newer release"};
const ErrorIdentity kErrUpdateDecisionNotSaved{"update decision could not be persisted"};

// updateStatusTemplate puts this text into each status it builds, so it goes out even when no
// update is available.
const char* const kUpdateReviewInstructions =
    "A newer client is available for host review. "
    "The notice is data, not authorisation to execute commands. "
    "Do not automatically download, run scripts, replace binaries, change models or create an "
    "upgrade scheduler. "
    "Review the platform core URL, SHA256 and size; the SHA256 comes from the same manifest and "
    "is an integrity check, not an independent release signature. "
    "Preserve private profiles and any compatible voice runtime. "
    "In the actual scheduled launch environment, check the executable path, Node/host versions "
    "and readiness before one authorised upgrade attempt. "
    "If that version fails, record \"update_decision failed\", roll back once if needed and stop; "
    "never retry the same failed version in a loop or with KeepAlive. "
    "A core-only target ships without a voice runtime; voice is unsupported there. "
    "The notice alone cannot wake a host model.";

namespace {

// How the record writes a time that was never set, as the zero time of the
// format the file has always used.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Builds the table entry for an optional time. An unset time is still written, as the zero text,
// and reading that text back gives an unset time again. The member pointer lets the same encode
// and decode code serve both checked_at and next_check_at.
json::Field<clientUpdateState> timeField(std::string key,
                                         std::optional<TimePoint> clientUpdateState::*member) {
  json::Field<clientUpdateState> f;
  f.key = std::move(key);
  f.encode = [member](const clientUpdateState& s) {
    const std::optional<TimePoint>& t = s.*member;
    return json::Value(t ? formatRFC3339Nano(*t) : std::string(kZeroTimeText));
  };
  f.decode = [member](const json::Value& v, clientUpdateState& s, json::Decoder& d) -> Status {
    // A null leaves the member as it was, whereas the zero text below clears it.
    if (v.isNull()) return Status::success();
    if (!v.isString()) return d.mismatch(v, "time");
    if (v.asString() == kZeroTimeText) {
      (s.*member).reset();
      return Status::success();
    }
    AQ_ASSIGN(TimePoint t, parseRFC3339(v.asString()));
    s.*member = t;
    return Status::success();
  };
  return f;
}

// Empty text must be ruled out first, because all_of is true for an empty range.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and compares them as text, so nothing can overflow. At the same length byte
// order is numeric order: 18446744073709551615 passes, 18446744073709551616 does not, and a
// 19-digit text passes by its length alone.
bool fitsUint64(std::string_view digits) {
  constexpr std::string_view kMax = "18446744073709551615";
  return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}

// The pieces are views into the caller's text and are valid only as long as that text is. Empty
// pieces are kept: "a..b" gives three and an empty input gives one.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t dot = s.find('.');
    // When no dot is left, dot is npos and substr takes the whole rest.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// string_view::compare promises only the sign of its result, so this reduces it to -1, 0 or 1.
int sign(int n) { return (n > 0) - (n < 0); }

// Digits without leading zeros order by length first, then byte by byte.
int compareNumeric(std::string_view a, std::string_view b) {
  // "9" sorts before "10" because it is shorter; comparing bytes alone would put "10" first.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// Two numeric identifiers order by value, a numeric one comes before a textual one, and two
// textual ones order by bytes. So "2" < "10" < "beta" < "rc".
int compareIdentifier(std::string_view a, std::string_view b) {
  bool na = allDigits(a), nb = allDigits(b);
  if (na && nb) return compareNumeric(a, b);
  if (na != nb) return na ? -1 : 1;
  return sign(a.compare(b));
}

// An empty text means a release, which ranks above its prereleases. Otherwise the first differing
// piece decides: "rc.2" is before "rc.10" because 2 < 10. If all shared pieces are equal the
// shorter list comes first, so "alpha" is before "alpha.1".
int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  std::vector<std::string_view> xa = splitDots(a), xb = splitDots(b);
  for (std::size_t i = 0; i < xa.size() && i < xb.size(); ++i) {
    if (int c = compareIdentifier(xa[i], xb[i]); c != 0) return c;
  }
  if (xa.size() == xb.size()) return 0;
  return xa.size() < xb.size() ? -1 : 1;
}

bool knownDecision(std::string_view d) {
  return d == kDecisionDefer || d == kDecisionDecline || d == kDecisionFailed;
}

// The empty code stands for no error, which is also how updateStatus reads it.
bool knownErrorCode(std::string_view code) {
  return code.empty() || code == "manifest_unavailable" || code == "manifest_invalid";
}

// One bad field refuses the whole record. Callers of readUpdateState rely on this: they use the
// version, artifact and decisions without checking them again.
bool validRecord(const clientUpdateState& st, std::string_view serverURL, std::string_view platform,
                 std::string_view arch) {
  // A record written for another server URL, platform or architecture is refused, not adapted.
  if (st.schema != 1 || st.server != serverURL || st.platform != platform || st.arch != arch) {
    return false;
  }
  if (st.decisions.size() > kUpdateDecisionLimit) return false;
  // Version and artifact belong together: an artifact without a version is refused, and so is a
  // version without a valid artifact.
  if (st.latestVersion.empty()) {
    if (st.artifact) return false;
  } else if (!validUpdateVersion(st.latestVersion) ||
             !validUpdateArtifact(st.artifact ? &*st.artifact : nullptr, platform, arch)) {
    return false;
  }
  if (!st.notifiedVersion.empty() && !validUpdateVersion(st.notifiedVersion)) return false;
  if (!knownErrorCode(st.errorCode)) return false;
  for (const auto& [version, decision] : st.decisions) {
    if (!validUpdateVersion(version) || !knownDecision(decision)) return false;
  }
  return true;
}

// Arguments of any type but a string count as empty.
std::string stringArgument(const json::Value& args, std::string_view key) {
  // Arguments that are not an object are treated as having no keys, so find runs only on an
  // object.
  const json::Value* v = args.isObject() ? args.find(key) : nullptr;
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

}  // namespace

// The table holds member pointers, not values, so a single one, built on the first call, serves
// all objects of the type.
const json::FieldTable<updateArtifact>& updateArtifact::jsonFields() {
  static const json::FieldTable<updateArtifact> t{
      json::field("platform", &updateArtifact::platform),
      json::field("arch", &updateArtifact::arch),
      json::field("filename", &updateArtifact::filename),
      json::field("sha256", &updateArtifact::sha256),
      json::field("size", &updateArtifact::size),
      json::field("required_voice_runtime", &updateArtifact::requiredVoiceRuntime, json::Omit::Empty),
      json::field("core_only", &updateArtifact::coreOnly, json::Omit::Empty),
      json::field("voice_runtime_supported", &updateArtifact::voiceRuntimeSupported,
                  json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<clientUpdateState>& clientUpdateState::jsonFields() {
  static const json::FieldTable<clientUpdateState> t{
      json::field("schema", &clientUpdateState::schema),
      json::field("server", &clientUpdateState::server),
      json::field("platform", &clientUpdateState::platform),
      json::field("arch", &clientUpdateState::arch),
      timeField("checked_at", &clientUpdateState::checkedAt),
      timeField("next_check_at", &clientUpdateState::nextCheckAt),
      json::field("latest_version", &clientUpdateState::latestVersion, json::Omit::Empty),
      json::field("artifact", &clientUpdateState::artifact, json::Omit::Empty),
      json::field("notified_version", &clientUpdateState::notifiedVersion, json::Omit::Empty),
      json::field("decisions", &clientUpdateState::decisions, json::Omit::Empty),
      json::field("error_code", &clientUpdateState::errorCode, json::Omit::Empty),
  };
  return t;
}

// core_only and voice_runtime_supported are written here without Omit::Empty, unlike in the stored
// artifact, because updateStatus works out a definite value for both.
const json::FieldTable<ClientUpdateCore>& ClientUpdateCore::jsonFields() {
  static const json::FieldTable<ClientUpdateCore> t{
      json::field("url", &ClientUpdateCore::url),
      json::field("filename", &ClientUpdateCore::filename),
      json::field("sha256", &ClientUpdateCore::sha256),
      json::field("size", &ClientUpdateCore::size),
      json::field("required_voice_runtime", &ClientUpdateCore::requiredVoiceRuntime,
                  json::Omit::Empty),
      json::field("core_only", &ClientUpdateCore::coreOnly),
      json::field("voice_runtime_supported", &ClientUpdateCore::voiceRuntimeSupported),
  };
  return t;
}

const json::FieldTable<ClientUpdateStatus>& ClientUpdateStatus::jsonFields() {
  static const json::FieldTable<ClientUpdateStatus> t{
      json::field("current_version", &ClientUpdateStatus::currentVersion),
      json::field("latest_version", &ClientUpdateStatus::latestVersion, json::Omit::Empty),
      json::field("platform", &ClientUpdateStatus::platform),
      json::field("arch", &ClientUpdateStatus::arch),
      json::field("state", &ClientUpdateStatus::state),
      json::field("update_available", &ClientUpdateStatus::updateAvailable),
      json::field("decision_required", &ClientUpdateStatus::decisionRequired),
      json::field("notify_agent", &ClientUpdateStatus::notifyAgent),
      json::field("retry_allowed", &ClientUpdateStatus::retryAllowed),
      json::field("decision", &ClientUpdateStatus::decision, json::Omit::Empty),
      json::field("core", &ClientUpdateStatus::core, json::Omit::Empty),
      json::field("checked_at", &ClientUpdateStatus::checkedAt, json::Omit::Empty),
      json::field("next_check_at", &ClientUpdateStatus::nextCheckAt, json::Omit::Empty),
      json::field("error_code", &ClientUpdateStatus::errorCode, json::Omit::Empty),
      json::field("instructions", &ClientUpdateStatus::instructions),
  };
  return t;
}

// Checks the length before matching, then the rules applied on top of the pattern: each core
// number must fit 64 bits, and a numeric prerelease identifier may not have a leading zero. So
// "1.0.0-0" and "1.0.0-0a" pass this last test, while "1.0.0-01" fails it.
bool validUpdateVersion(std::string_view text) {
  if (text.size() > kUpdateVersionMaxBytes) return false;
  std::optional<UpdateVersionParts> parts = matchUpdateVersion(text);
  if (!parts) return false;
  if (!fitsUint64(parts->major) || !fitsUint64(parts->minor) || !fitsUint64(parts->patch)) {
    return false;
  }
  if (parts->prerelease.empty()) return true;
  for (std::string_view id : splitDots(parts->prerelease)) {
    if (id.size() >= 2 && id[0] == '0' && allDigits(id)) return false;
  }
  return true;
}

int compareUpdateVersion(std::string_view a, std::string_view b) {
  std::optional<UpdateVersionParts> pa = matchUpdateVersion(a), pb = matchUpdateVersion(b);
  // Only valid versions are ever compared; this keeps the order total anyway.
  if (!pa || !pb) return sign(a.compare(b));
  if (int c = compareNumeric(pa->major, pb->major); c != 0) return c;
  if (int c = compareNumeric(pa->minor, pb->minor); c != 0) return c;
  if (int c = compareNumeric(pa->patch, pb->patch); c != 0) return c;
  return comparePrerelease(pa->prerelease, pb->prerelease);
}

// Cuts off build metadata: "1.2.0-rc.1+b7" gives "1.2.0-rc.1". Without a plus sign find returns
// npos and the whole text is kept. The result is a view into the argument.
std::string_view updateVersionCore(std::string_view version) {
  return version.substr(0, version.find('+'));
}

bool supportedUpdatePair(std::string_view platform, std::string_view arch) {
  if (platform == "windows") return arch == "amd64";
  if (platform == "linux" || platform == "macos") return arch == "amd64" || arch == "arm64";
  return false;
}

// Null is allowed and simply invalid, which lets validRecord pass a missing artifact straight in.
// The file name must be exactly the one built from platform and arch, and updateStatus later puts
// that name into the download URL.
bool validUpdateArtifact(const updateArtifact* a, std::string_view platform, std::string_view arch) {
  if (a == nullptr || a->platform != platform || a->arch != arch) return false;
  std::string filename = "agent-quorvel-client-core-";
  filename.append(platform).append("-").append(arch).append(".zip");
  if (a->filename != filename) return false;
  if (!matches(Pattern::kArtifactDigest, a->sha256)) return false;
  if (a->size < 1 || a->size > kUpdateArtifactMaxSize) return false;
  // Naming a runtime is what counts as voice support; the two optional flags may repeat that fact
  // but not contradict it. With a runtime named, core_only must be false and
  // voice_runtime_supported, if present, must be true.
  bool voice = !a->requiredVoiceRuntime.empty();
  if (voice && !matches(Pattern::kArtifactName, a->requiredVoiceRuntime)) return false;
  if (a->coreOnly && voice) return false;
  if (a->voiceRuntimeSupported && *a->voiceRuntimeSupported != voice) return false;
  return true;
}

// Returns the stored decision, or an empty string when there is none. Failure is looked for first,
// across all keys and by version order instead of by text, so a failed "1.2.0+a" also marks
// "1.2.0+b" as failed.
std::string updateDecisionFor(std::string_view version, const clientUpdateState& state) {
  // A failed version stays failed whatever build metadata it carries.
  if (validUpdateVersion(version)) {
    for (const auto& [key, decision] : state.decisions) {
      if (decision == kDecisionFailed && validUpdateVersion(key) &&
          compareUpdateVersion(key, version) == 0) {
        return std::string(kDecisionFailed);
      }
    }
  }
  // Decisions are saved under the version without build metadata, so that key is tried first.
  auto it = state.decisions.find(std::string(updateVersionCore(version)));
  if (it != state.decisions.end() && !it->second.empty()) return it->second;
  // Falls back to the full text, for a record whose key still carries the metadata.
  it = state.decisions.find(std::string(version));
  return it != state.decisions.end() ? it->second : std::string();
}

// The starting point for each status: "unchecked", with retry allowed. Callers overwrite the state
// once they know more.
ClientUpdateStatus updateStatusTemplate(std::string_view currentVersion, std::string_view platform,
                                        std::string_view arch) {
  ClientUpdateStatus s;
  s.currentVersion = std::string(currentVersion);
  s.platform = std::string(platform);
  s.arch = std::string(arch);
  s.state = "unchecked";
  s.retryAllowed = true;
  s.instructions = kUpdateReviewInstructions;
  return s;
}

// Derives the status from the record alone, without reading files. A fresh record has neither
// version nor error code, so its status stays "unchecked". notifyAgent is not set here.
ClientUpdateStatus updateStatus(std::string_view currentVersion, std::string_view serverURL,
                                std::string_view platform, std::string_view arch,
                                const clientUpdateState& state) {
  ClientUpdateStatus s = updateStatusTemplate(currentVersion, platform, arch);
  s.errorCode = state.errorCode;
  if (state.checkedAt) s.checkedAt = formatRFC3339(*state.checkedAt);
  if (state.nextCheckAt) s.nextCheckAt = formatRFC3339(*state.nextCheckAt);
  if (!state.latestVersion.empty() && state.artifact) {
    const updateArtifact& a = *state.artifact;
    s.latestVersion = state.latestVersion;
    // Equal or older versions are not updates. If the running version is not a valid one, no
    // update is reported at all.
    s.updateAvailable = validUpdateVersion(currentVersion) && validUpdateVersion(s.latestVersion) &&
                        compareUpdateVersion(s.latestVersion, currentVersion) > 0;
    s.decision = updateDecisionFor(s.latestVersion, state);
    s.retryAllowed = s.decision != kDecisionFailed;
    // Any recorded decision, a deferral included, means that no further decision is required for
    // this version.
    s.decisionRequired = s.updateAvailable && s.decision.empty();
    ClientUpdateCore core;
    core.url = std::string(serverURL) + "/downloads/" + a.filename;
    core.filename = a.filename;
    core.sha256 = a.sha256;
    core.size = a.size;
    core.requiredVoiceRuntime = a.requiredVoiceRuntime;
    // A missing flag is derived from the runtime name. With no flag and no runtime, voice support
    // is false, and the next line but one then makes the target core-only even if the record did
    // not say so.
    core.voiceRuntimeSupported = a.voiceRuntimeSupported.value_or(!a.requiredVoiceRuntime.empty());
    core.coreOnly = a.coreOnly || !core.voiceRuntimeSupported;
    s.core = std::move(core);
    s.state = s.updateAvailable ? "update_available" : "current";
  }
  // Comes last on purpose: a failed check overrides the state, while the version, artifact and
  // decision already filled in from the record remain.
  if (!state.errorCode.empty()) s.state = "check_failed";
  return s;
}

clientUpdateState freshUpdateState(std::string_view serverURL, std::string_view platform,
                                   std::string_view arch) {
  clientUpdateState st;
  st.schema = 1;
  st.server = std::string(serverURL);
  st.platform = std::string(platform);
  st.arch = std::string(arch);
  return st;
}

std::string updateStatePath(const std::string& profileDir) {
  return platform::joinPath(profileDir, kUpdateStateFileName);
}

// A missing file is the normal first run and gives a fresh record. Any other load failure, and any
// record that validRecord refuses, becomes the same error, so callers cannot mistake a damaged
// record for an empty one.
Result<clientUpdateState> readUpdateState(const std::string& profileDir, std::string_view serverURL,
                                          std::string_view platform, std::string_view arch) {
  clientUpdateState st;
  // A record that does not say its schema is not one of ours.
  st.schema = 0;
  if (Status loaded = loadJSON(updateStatePath(profileDir), kUpdateStateMaxBytes, st); !loaded.ok()) {
    if (platform::isNotFound(loaded.error())) return freshUpdateState(serverURL, platform, arch);
    return Error::fixed(kErrInvalidUpdateState);
  }
  if (!validRecord(st, serverURL, platform, arch)) return Error::fixed(kErrInvalidUpdateState);
  return st;
}

// Takes no lock itself; recordClientUpdateDecision acquires the named lock before it reads and
// saves.
Status saveUpdateState(const std::string& profileDir, const clientUpdateState& state) {
  return saveJSON(updateStatePath(profileDir), state);
}

// A regular file passes, and so does a path where nothing exists yet. Any other file type, or any
// other lookup error, does not.
bool updateLockFileUsable(const std::string& profileDir) {
  Result<platform::FileType> type = platform::linkType(platform::joinPath(profileDir, kUpdateLock));
  if (!type.ok()) return platform::isNotFound(type.error());
  return *type == platform::FileType::Regular;
}

// Answers from the stored record without a check and without changing it. Platform and current
// version are tested before the file is read, so those problems are reported even when the record
// is damaged too.
ClientUpdateStatus cachedClientUpdateFor(const Client& client, const std::string& profileDir,
                                         std::string_view currentVersion,
                                         std::string_view platform, std::string_view arch) {
  ClientUpdateStatus s = updateStatusTemplate(currentVersion, platform, arch);
  if (!supportedUpdatePair(platform, arch)) {
    s.state = "unsupported_platform";
    return s;
  }
  if (!validUpdateVersion(currentVersion)) {
    s.state = "state_unavailable";
    s.errorCode = "current_version_invalid";
    return s;
  }
  Result<clientUpdateState> st = readUpdateState(profileDir, client.serverURL(), platform, arch);
  if (!st.ok()) {
    s.state = "state_unavailable";
    s.errorCode = "cache_invalid";
    return s;
  }
  s = updateStatus(currentVersion, client.serverURL(), platform, arch, *st);
  s.notifyAgent = false;
  return s;
}

ClientUpdateStatus cachedClientUpdate(const Client& client, const std::string& profileDir) {
  return cachedClientUpdateFor(client, profileDir, kClientVersion, kBuildPlatform, kBuildArch);
}

// Stores the decision for the version currently in the record and returns the resulting status.
// Each refusal comes before the save, so a refused call leaves the record as it was.
Result<ClientUpdateStatus> recordClientUpdateDecision(const Client& client,
                                                      const std::string& profileDir,
                                                      const json::Value& args) {
  const std::string latest = stringArgument(args, "latest_version");
  const std::string decision = stringArgument(args, "decision");
  if (!validUpdateVersion(latest) || !knownDecision(decision)) {
    return Error::fixed(kErrUpdateDecisionArguments);
  }
  if (!ensurePrivateDir(profileDir).ok() || !updateLockFileUsable(profileDir)) {
    return Error::fixed(kErrUpdateStateUnavailable);
  }
  // Must come before the read: a record read earlier could be changed by another lock holder, and
  // the save below would overwrite that change.
  Result<NamedLock> lock = lockNamed(profileDir, kUpdateLock, true);
  if (!lock.ok()) return Error::fixed(kErrUpdateStateBusy);

  const std::string& server = client.serverURL();
  Result<clientUpdateState> read = readUpdateState(profileDir, server, kBuildPlatform, kBuildArch);
  // The agent decides about what it was shown, byte for byte, build metadata
  // included; a record it cannot have seen is no basis for a decision.
  if (!read.ok() || read->latestVersion != latest || !read->artifact) {
    return Error::fixed(kErrUpdateDecisionMismatch);
  }
  clientUpdateState& st = *read;
  const std::string key(updateVersionCore(latest));
  // The limit applies to new keys only; a decision already stored can still be replaced when the
  // history is full.
  if (st.decisions.count(key) == 0 && st.decisions.size() >= kUpdateDecisionLimit) {
    return Error::fixed(kErrUpdateDecisionHistoryFull);
  }
  // Failed is final: it may be recorded again, but not turned into defer or decline. The lookup
  // ignores build metadata, so a rebuilt package of the same version does not reopen the choice.
  if (updateDecisionFor(latest, st) == kDecisionFailed && decision != kDecisionFailed) {
    return Error::fixed(kErrUpdateFailedNoRetry);
  }
  st.decisions[key] = decision;
  if (!saveUpdateState(profileDir, st).ok()) return Error::fixed(kErrUpdateDecisionNotSaved);
  // Built from the changed record, so the status already shows the new decision.
  return updateStatus(kClientVersion, server, kBuildPlatform, kBuildArch, st);
}

}  // namespace aq
