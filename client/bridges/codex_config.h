// Connecting the Codex command-line agent to the MCP server of one profile:
// the `codex-config` record, and its registration through Codex's own
// command line, which never overwrites a different entry of the same name.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/profile.h"

namespace aq::bridges {

// "cannot access Codex home for installation"
extern const ErrorIdentity kErrCodexHomeUnavailable;
// "cannot lock Codex home for installation"
extern const ErrorIdentity kErrCodexHomeLock;
// "Codex returned invalid MCP inventory; configuration was not changed"
extern const ErrorIdentity kErrCodexInventoryInvalid;
// "Codex MCP registration could not be verified; inspect the dedicated entry before retrying"
extern const ErrorIdentity kErrCodexRegistrationUnverified;
// "Codex MCP configuration command timed out"
extern const ErrorIdentity kErrCodexConfigTimedOut;
// "Codex MCP configuration command failed; inspect Codex configuration locally"
extern const ErrorIdentity kErrCodexConfigFailed;
// "Codex configuration output exceeds limit"
extern const ErrorIdentity kErrCodexOutputLimit;

// The refusal of a different entry under the name, whose text names it:
// "Codex MCP entry "NAME" already exists with different settings; refusing
// to overwrite it" (the name in double quotes with backslash escapes).
std::string codexEntryDiffersMessage(std::string_view name);

// Bounds of one Codex configuration command.
inline constexpr std::chrono::milliseconds kCodexConfigTimeout{20000};
inline constexpr std::size_t kCodexConfigOutputLimit = std::size_t{1} << 20;

// The MCP server name of a profile: "orvane_" + the name when that has at
// most 32 characters, else "orvane_", the name's first 11 characters, "_" and
// the first 6 bytes of the name's SHA-256 in lower-case hex.
std::string codexMCPName(std::string_view profileName);

// How Codex is to launch the profile's MCP server.
struct CodexMCPServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The `codex-config` record for the profile, from the flags `install`
// ("true" or "1" installs), `codex-home` and `codex-path`. Without
// installation nothing is written and no lock is taken.
Result<json::Value> codexConfig(const std::string& profileName, const std::string& profileDir,
                                const std::map<std::string, std::string>& flags,
                                const Profile& profile);

// Registers the server with Codex under the name, through the executable:
// true when the entry was added and verified, false when an identical entry
// was already there. codexHome is the absolute --codex-home, or empty.
Result<bool> installCodexMCP(const std::string& executable, const std::string& codexHome,
                             const std::string& name, const CodexMCPServer& server);

// True when the output of `codex mcp get NAME --json` describes exactly this
// registration: enabled, stdio, the same command, arguments and environment,
// and nothing else set.
bool codexRegistrationMatches(std::string_view output, const std::string& name,
                              const CodexMCPServer& server);

// The environment of a Codex configuration command: this process's, less
// every variable whose name begins with AGENT_QUORVEL in any case, and with
// CODEX_HOME (any case) replaced by codexHome when that is not empty.
std::vector<std::string> codexConfigEnv(const std::string& codexHome);

// Runs one Codex configuration command and returns its standard output. It
// gets no standard input, its errors are discarded, and it is ended when the
// deadline passes.
Result<std::string> runCodexConfig(const std::string& executable, const std::string& codexHome,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout = kCodexConfigTimeout);

// The collector of a Codex command's output: refuses to hold more than
// kCodexConfigOutputLimit bytes.
class CodexLimitedOutput {
 public:
  // Takes all of bytes, or nothing and kErrCodexOutputLimit when they would
  // not fit.
  Result<std::size_t> write(std::string_view bytes);
  const std::string& contents() const { return buffer_; }
  std::string take() { return std::move(buffer_); }

 private:
  std::string buffer_;
};

}  // namespace aq::bridges
