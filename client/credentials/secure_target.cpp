/*
 * Reads the operator's policy, ties one entry to a conversation, and starts that entry's program
 * with a secret. A caller loads the map with securePolicy, picks an entry with findSecureTarget
 * and passes it to resolveSecureTarget, which fills in the conversation before checking.
 * executeSecureTarget takes the resolved copy and repeats the check just before the start. Checks
 * answer with one shared error, a run with one of two words.
 */
#include "client/credentials/secure_target.h"

#include <algorithm>
#include <array>

#include "client/base/crypto.h"
#include "client/base/json.h"
#include "client/base/patterns.h"
#include "client/base/text.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/credential_host.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"

namespace aq::credentials {

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Streams the whole file through SHA-256. The path's own entry must be a
// regular file, and so must what the opened handle reads.
Result<std::string> executableDigest(const std::string& path) {
  // Looking at the path first refuses a link even when it leads to a regular file, and refuses a
  // FIFO before an open that could block on it.
  auto status = platform::linkStatus(path);
  if (!status.ok() || status->type != platform::FileType::Regular) return unavailable();
  auto file = platform::openForReading(path);
  if (!file.ok()) return unavailable();
  // The entry can be replaced between the look and the open, so the type is asked again of the
  // handle that is hashed.
  auto info = file->info();
  if (!info.ok() || info->type != platform::FileType::Regular) return unavailable();
  Sha256Stream hash;
  std::array<char, 65536> buf;
  for (;;) {
    auto n = file->read(buf.data(), buf.size());
    if (!n.ok()) return unavailable();
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  return hash.finishHex();
}

// The names a target's environment is built from, in this order; nothing
// else of this process's environment reaches the program.
constexpr std::array<const char*, 6> kPassedEnvironment = {"SystemRoot", "WINDIR", "TEMP", "TMP", "HOME", "PATH"};

// Compares the whole name before the first '=': for PATH, "Path=/bin" matches and "PATHEXT=.EXE"
// does not. An entry without '=' matches nothing.
bool sameNameFolded(std::string_view entry, std::string_view name) {
  std::size_t eq = entry.find('=');
  return eq != std::string_view::npos && equalFoldASCII(entry.substr(0, eq), name);
}

}  // namespace

const json::FieldTable<secureTarget>& secureTarget::jsonFields() {
  // Built once, on the first call. Moving a row changes the bytes secureTargetJSON gives, so
  // targets stored earlier would no longer compare equal.
  static const json::FieldTable<secureTarget> t{
      json::field("conversation_id", &secureTarget::conversation_id),
      json::field("allow_current_human_direct", &secureTarget::allow_current_human_direct, json::Omit::Empty),
      json::field("title", &secureTarget::title),
      json::field("purpose", &secureTarget::purpose),
      json::field("destination", &secureTarget::destination),
      json::field("executable", &secureTarget::executable),
      json::field("sha256", &secureTarget::sha256),
      json::field("args", &secureTarget::args),
      json::field("env_name", &secureTarget::env_name, json::Omit::Empty),
  };
  return t;
}

std::string secureTargetJSON(const secureTarget& target) { return json::write(json::toJSON(target)); }

Result<securePolicyMap> securePolicy(const std::string& profileDir) {
  auto text = readStateFile(platform::joinPath(profileDir, kSecureTargetsFile), kSecurePolicyMaxBytes);
  if (!text.ok()) return unavailable();
  securePolicyMap policy;
  if (!json::decode(*text, policy, json::kLenient).ok()) return unavailable();
  return policy;
}

// The result points into the caller's map and must not outlive it. A malformed key may sit in the
// map; it just cannot be reached here.
const secureTarget* findSecureTarget(const securePolicyMap& policy, std::string_view targetId) {
  if (!matches(Pattern::kVaultID, targetId)) return nullptr;
  auto it = policy.find(std::string(targetId));
  return it == policy.end() ? nullptr : &it->second;
}

Status validateSecureTarget(const secureTarget& t) {
  if (t.conversation_id.empty() || t.title.empty() || t.purpose.empty() || t.destination.empty() ||
      !platform::isAbsolutePath(t.executable) || t.sha256.size() != 64) {
    return unavailable();
  }
  if (!t.env_name.empty() && !matches(Pattern::kSecureVariable, t.env_name)) return unavailable();
  // Comes after the field checks, so an incomplete target costs no file read. The pinned digest
  // may be in upper case, hence the lowering below.
  AQ_ASSIGN(std::string digest, executableDigest(t.executable));
  if (digest != lowerASCII(t.sha256)) return unavailable();
  return Status::success();
}

Result<secureTarget> resolveSecureTarget(std::string_view conversation, const secureTarget& target) {
  secureTarget out = target;
  // A direct entry takes the caller's conversation and must not name its own. Otherwise the
  // policy's stands: for "conv-1", an empty caller or "conv-1" passes and "conv-2" is refused.
  if (target.allow_current_human_direct) {
    if (!target.conversation_id.empty() || !matches(Pattern::kBrokerID, conversation)) return unavailable();
    out.conversation_id = std::string(conversation);
  } else if (!conversation.empty() && conversation != target.conversation_id) {
    return unavailable();
  }
  // Checks the copy, since a direct target itself still has an empty conversation_id and would be
  // refused.
  AQ_TRY(validateSecureTarget(out));
  return out;
}

Result<Secret> brokerPrivate(const std::string& profileDir) { return readHostSigningKey(profileDir); }

std::string_view executeSecureTarget(std::string_view secret, const secureTarget& target,
                                     std::chrono::milliseconds deadline) {
  if (!validateSecureTarget(target).ok()) return kSecureFailed;

  // Built in place, with room reserved, so that no stray copy of the secret
  // is left behind in a freed temporary.
  std::vector<std::string> env;
  // Six passed names and one variable make at most seven entries, so the vector never reallocates.
  // A short string keeps its bytes inside the object, and a reallocation would leave them in the
  // old block.
  env.reserve(kPassedEnvironment.size() + 1);
  auto put = [&env](std::string_view name, std::string_view value) {
    // Dropping the earlier entry keeps names unique. The secret goes in last, so with env_name
    // PATH it replaces the copied value.
    std::erase_if(env, [&](const std::string& e) { return sameNameFolded(e, name); });
    std::string& entry = env.emplace_back();
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
  };
  for (const char* name : kPassedEnvironment) {
    auto value = platform::getEnv(name);
    if (value && !value->empty()) put(name, *value);
  }
  platform::RunOptions run;
  if (!target.env_name.empty()) {
    put(target.env_name, secret);
  } else {
    run.input.emplace(secret);
  }
  platform::SpawnOptions spawn;
  spawn.executable = target.executable;
  spawn.args = target.args.value_or(std::vector<std::string>{});
  spawn.environment = std::move(env);
  spawn.secretEnvironment = true;
  spawn.ownProcessGroup = true;
  // The output goes to the null device: nothing of it is wanted, and no
  // descendant holding a pipe can keep the step waiting past the deadline.
  run.outputLimit.reset();
  run.errorOutputLimit.reset();
  run.timeout = deadline;
  run.drainAfterExit = std::chrono::milliseconds(0);

  auto result = platform::runProcess(spawn, run);
  // The copies of the secret made for the start.
  for (std::string& e : *spawn.environment) secureZero(e);
  if (run.input) secureZero(*run.input);
  if (!result.ok() || result->timedOut || !result->exit.success()) return kSecureFailed;
  return kSecureCompleted;
}

}  // namespace aq::credentials
