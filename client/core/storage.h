// The agent home and its profile directories, private files, atomic state
// files, named locks and random identifiers: the one way every component
// touches the client's files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/platform/locks.h"

namespace aq {

// "profile must match [A-Za-z0-9][A-Za-z0-9_-]{0,31}"
extern const ErrorIdentity kInvalidProfileName;
// "profile path must be a real directory"
extern const ErrorIdentity kNotRealDirectory;

// The variable that places the agent home anywhere (tests, several homes).
inline constexpr std::string_view kHomeEnvVar = "AGENT_QUORVEL_HOME";

bool validProfileName(std::string_view name);

// AGENT_QUORVEL_HOME when set and not empty, else the user configuration
// directory joined with "agent-quorvel".
Result<std::string> agentHome();

// The absolute path HOME/profiles/NAME after checking the name. Creates nothing.
// The agent home is always the parent of the parent of the result.
Result<std::string> profileDir(std::string_view name);

// Creates path and its missing parents (parents with their location's default
// access), requires path itself to be a real directory, not a link, and makes
// it private.
Status ensurePrivateDir(const std::string& path);

// Replaces the access of a directory (inherit true: for its children as well)
// or a file by one for the current user alone. Failures read
// "set private ACL: <cause>".
Status privatePermissions(const std::string& path, bool inherit);

// The name prefix of atomicWrite's temporary files. One is left behind only
// when the process dies during the write.
inline constexpr std::string_view kTempFilePrefix = ".write-";

// Writes bytes to a temporary file beside path, flushes it and renames it over
// path, so readers see the old or the whole new content and never a part. The
// temporary file never outlives the call.
Status atomicWrite(const std::string& path, std::string_view bytes, unsigned mode);

// Moves a finished temporary file over its target.
Status replaceAtomicFile(const std::string& source, const std::string& target);

// The text of a state file: indented by two spaces, <, > and & escaped, one
// final newline.
std::string stateFileText(const json::Value& value);

// Writes value as a state file with mode 0600.
Status saveJSON(const std::string& path, const json::Value& value);

// The same for a cache whose reader checks what it reads: replaced as
// atomically, but not flushed to disk first, so after a crash of the machine
// it may hold its old content, none or a part of the new.
Status saveCacheJSON(const std::string& path, const json::Value& value);

// The same for a record (or any other type with a JSON mapping).
template <class T>
  requires(!std::is_convertible_v<const T&, json::Value>)
Status saveJSON(const std::string& path, const T& record) {
  return saveJSON(path, json::toJSON(record));
}

struct LoadOptions {
  json::DecodeOptions decode = json::kLenient;
  // Only the first value counts and what follows it goes unread; otherwise
  // nothing but white space may follow it.
  bool firstValue = false;
  // The reader's own fixed errors: `refused` for a file that is not a regular
  // file reached without a link or that is larger than allowed, `invalid` for
  // content that does not decode. Unset: the underlying error as it is.
  const ErrorIdentity* refused = nullptr;
  const ErrorIdentity* invalid = nullptr;
};

// The bytes of a state file: path itself (a link is not followed) must be a
// regular file of at most maxBytes. A failure to look at it is returned
// unchanged, so a missing file still reads as one (platform::isNotFound).
Result<std::string> readStateFile(const std::string& path, std::size_t maxBytes,
                                  const ErrorIdentity* refused = nullptr);

// Reads a state file written by saveJSON into record. Keys present replace
// what record holds; a refused file leaves it untouched.
template <class T>
Status loadJSON(const std::string& path, std::size_t maxBytes, T& record, const LoadOptions& options = {}) {
  AQ_ASSIGN(std::string text, readStateFile(path, maxBytes, options.refused));
  Status decoded = options.firstValue ? json::decodeFirst(text, record, options.decode)
                                      : json::decode(text, record, options.decode);
  if (!decoded.ok() && options.invalid != nullptr) return Error::fixed(*options.invalid);
  return decoded;
}

// Named lock files. Each guards one directory; the comment gives the mode its
// takers use.
inline constexpr std::string_view kProfileLock = ".lock";                     // profile dir, wait
inline constexpr std::string_view kBridgeLock = ".bridge.lock";               // profile dir, fail at once
inline constexpr std::string_view kImageArchiveLock = ".image-archive.lock";  // profile dir, fail at once
inline constexpr std::string_view kMediaSendLock = ".media-send.lock";        // profile dir, wait
inline constexpr std::string_view kUpdateLock = ".update.lock";               // profile dir, fail at once
inline constexpr std::string_view kCodexConfigLock = ".codex-config.lock";    // profile dir, wait
inline constexpr std::string_view kMcpInstallLock = ".orvane-mcp-install.lock";  // Codex home, wait
inline constexpr std::string_view kSelfTestLock = ".self-test.lock";          // profile dir, wait
inline constexpr std::string_view kVoiceLock = ".voice.lock";                 // profile dir, fail at once
inline constexpr std::string_view kSecureLock = ".secure.lock";               // profile dir, wait
inline constexpr std::string_view kVaultUseLock = ".vault-use.lock";          // profile dir, wait
inline constexpr std::string_view kSecureBrokerLock = ".secure-broker.lock";  // profile dir, fail at once
inline constexpr std::string_view kCredentialBrokerLock = ".credential-broker.lock";  // profile dir, fail at once
inline constexpr std::string_view kAuthorizationLock = ".authorization.lock";  // credential service dir, wait
inline constexpr std::string_view kVaultLock = ".vault.lock";                  // vault dir, wait
inline constexpr std::string_view kSupervisorLock = ".supervisor.lock";        // supervisor dir, fail at once
inline constexpr std::string_view kControlLock = ".control.lock";              // supervisor dir, wait
inline constexpr std::string_view kServiceInstallLock = ".service-install.lock";  // supervisor dir, fail at once

// A held named lock; unlock() releases it once, dropping it releases it too.
using NamedLock = platform::FileLock;

// Takes the lock file dir/name (created if missing, never deleted; the
// directory is not created). Waits without limit, or with failImmediately
// returns the lock-conflict error at once (platform::isLockConflict).
Result<NamedLock> lockNamed(const std::string& dir, std::string_view name, bool failImmediately);

// 32 fresh random bytes as unpadded URL-safe base64: 43 characters of
// [A-Za-z0-9_-].
std::string secretID();

}  // namespace aq
