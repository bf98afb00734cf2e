// The programs an operator approved to receive a secret a human types in:
// the policy file that lists them, the checks that pin each one to its
// executable's digest, and the one way such a program is ever started.
// Every refusal is the one opaque secure-input error (kErrSecureInputUnavailable).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/credentials/secret.h"

namespace aq::credentials {

inline constexpr const char* kSecureTargetsFile = "secure-targets.json";
// The policy is read whole; 65,536 bytes is still accepted.
inline constexpr std::size_t kSecurePolicyMaxBytes = 65536;
// A target program that has not ended by then is killed with its group.
inline constexpr std::chrono::milliseconds kSecureTargetDeadline{60000};

// The outcome words of one run of a target.
inline constexpr std::string_view kSecureCompleted = "completed";
inline constexpr std::string_view kSecureFailed = "failed";

// One approved program. The member order is the JSON order, which the
// byte-for-byte comparisons of a stored target with the policy rely on.
struct secureTarget {
  std::string conversation_id;
  bool allow_current_human_direct = false;  // left out when false
  std::string title;
  std::string purpose;
  std::string destination;
  std::string executable;
  std::string sha256;
  std::optional<std::vector<std::string>> args;  // absent: written back as null
  std::string env_name;                          // left out when empty
  static const json::FieldTable<secureTarget>& jsonFields();
};

// Target id to target, as the operator wrote it. Ids that do not match
// ^[A-Za-z0-9_-]{1,64}$ are never looked up.
using securePolicyMap = std::map<std::string, secureTarget>;

// The JSON encoding two targets are compared by (compact, <, > and & escaped).
std::string secureTargetJSON(const secureTarget& target);

// The policy as it is on disk now ("secure-targets.json" of the profile
// directory, at most 64 KiB, decoded leniently; null is an empty policy).
Result<securePolicyMap> securePolicy(const std::string& profileDir);

// The entry for a target id, when the id is well-formed and the policy has it.
const secureTarget* findSecureTarget(const securePolicyMap& policy, std::string_view targetId);

// No error when the target is complete and its executable, a regular file
// reached without a link, still hashes to the pinned digest. Hashes the whole
// file on every call: nothing is cached, so a replaced program is refused at
// its next use.
Status validateSecureTarget(const secureTarget& target);

// The target bound to a conversation (empty: the policy's own), validated.
Result<secureTarget> resolveSecureTarget(std::string_view conversation, const secureTarget& target);

// The host signing key of the profile directory: exactly 64 bytes (seed and
// public key). The bytes are wiped when the returned value goes.
Result<Secret> brokerPrivate(const std::string& profileDir);

// Runs the target once with the secret: on its standard input, or in its
// env_name variable with standard input from the null device; its environment
// holds nothing else but SystemRoot, WINDIR, TEMP, TMP, HOME and PATH as this
// process has them; its output is discarded. The target is validated (hashed)
// again first. Returns kSecureCompleted for exit status 0 before the
// deadline, else kSecureFailed (a failed check or start, another status, the
// kill at the deadline). Never returns anything of the program's output.
std::string_view executeSecureTarget(std::string_view secret, const secureTarget& target,
                                     std::chrono::milliseconds deadline = kSecureTargetDeadline);

}  // namespace aq::credentials
