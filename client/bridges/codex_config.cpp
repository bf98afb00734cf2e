/*
 * Builds the record that shows how Codex can launch a profile's MCP server and, when asked,
 * registers that server by running Codex itself. codexConfig derives the entry name, launch
 * command and agent home, then passes them to installCodexMCP if the install flag says so. That
 * function holds a lock in the Codex home while it lists the entries, then either compares the
 * existing one or adds one and reads it back. Every Codex command goes through runCodexConfig,
 * which applies the filtered environment, the time limit and the output limit.
 */
#include "client/bridges/codex_config.h"

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/json_record.h"
#include "client/base/patterns.h"
#include "client/bridges/codex_executable.h"
#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/platform/env.h"
#include "client/platform/file_probe.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"

namespace aq::bridges {

const ErrorIdentity kErrCodexHomeUnavailable{"cannot access Codex home for installation"};
const ErrorIdentity kErrCodexHomeLock{"cannot lock Codex home for installation"};
const ErrorIdentity kErrCodexInventoryInvalid{
    "Codex returned invalid MCP inventory; configuration was not changed"};
const ErrorIdentity kErrCodexRegistrationUnverified{
    "Codex MCP registration could not be verified; inspect the dedicated entry before retrying"};
const ErrorIdentity kErrCodexConfigTimedOut{"Codex MCP configuration command timed out"};
const ErrorIdentity kErrCodexConfigFailed{
    "Codex MCP configuration command failed; inspect Codex configuration locally"};
// Comes from CodexLimitedOutput alone; runCodexConfig replaces it with its own time-out or failure
// error, so callers of a command do not see this text.
const ErrorIdentity kErrCodexOutputLimit{"Codex configuration output exceeds limit"};

namespace {

constexpr std::string_view kNamePrefix = "orvane_";
// Counts the prefix too: 32 less the 7 characters of "orvane_" leaves 25 for a profile name that
// is used unshortened.
constexpr std::size_t kPlainNameLimit = 32;
constexpr std::size_t kShortenedProfileChars = 11;
// Six bytes give 12 hex digits, so a shortened name has 7 + 11 + 1 + 12 = 31 characters and stays
// within kPlainNameLimit.
constexpr std::size_t kNameDigestBytes = 6;
constexpr std::string_view kHomeVariable = "AGENT_QUORVEL_HOME";

// Changes ASCII letters only and does not depend on the locale. codexConfigEnv uses it to compare
// variable names without regard to case.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A string in double quotes: the usual backslash escapes, other control bytes
// and bytes of broken UTF-8 as \xNN. Names here are ASCII.
std::string goQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes are taken as unsigned, because a negative char would turn into a bad index in kHex.
  // The byte 0x1B, for example, gives kHex[1] and kHex[11], written as \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::writeString(out, s, /*escapeHTML=*/true);
  return out;
}

std::string tomlSnippet(const std::string& name, const CodexMCPServer& server,
                        const std::string& profileName, const std::string& home) {
  std::string toml;
  toml += "[mcp_servers." + name + "]\n";
  toml += "command = " + jsonString(server.command) + "\n";
  toml += "args = [\"mcp\", \"--profile\", " + jsonString(profileName) + "]\n";
  toml += "\n";
  toml += "[mcp_servers." + name + ".env]\n";
  toml += std::string(kHomeVariable) + " = " + jsonString(home) + "\n";
  return toml;
}

json::Value serverRecord(const CodexMCPServer& server) {
  json::Value env = json::Value::object();
  for (const auto& [k, v] : server.env) env.set(k, v);
  json::Value args = json::Value::array();
  for (const std::string& a : server.args) args.push(a);
  // The members are written in the order they are set: command, args, env. A test compares the
  // whole text, so the order counts.
  json::Value out = json::Value::record();
  out.set("command", server.command);
  out.set("args", std::move(args));
  out.set("env", std::move(env));
  return out;
}

// A missing flag and an empty one both give the empty string, and codexConfig treats them alike.
std::string flagValue(const std::map<std::string, std::string>& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

// The result is both shown in the record and run by installCodexMCP, so the two cannot drift
// apart. For profile p1 it reads: mcp add orvane_p1 --env AGENT_QUORVEL_HOME=/home/u/aq --
// /opt/aq/agent-quorvel mcp --profile p1.
std::vector<std::string> addArguments(const std::string& name, const CodexMCPServer& server) {
  std::vector<std::string> args = {"mcp", "add", name};
  for (const auto& [k, v] : server.env) {
    args.push_back("--env");
    args.push_back(k + "=" + v);
  }
  // Ends Codex's own options. Without it Codex would try to interpret the server's --profile
  // argument itself.
  args.push_back("--");
  args.push_back(server.command);
  args.insert(args.end(), server.args.begin(), server.args.end());
  return args;
}

// What is read of `codex mcp list --json`.
struct InventoryEntry {
  std::string name;
  static const json::FieldTable<InventoryEntry>& jsonFields() {
    static const json::FieldTable<InventoryEntry> t{json::field("name", &InventoryEntry::name)};
    return t;
  }
};

// What is read of `codex mcp get NAME --json`.
struct EntryTransport {
  std::string type;
  std::string command;
  // The optional members keep "absent or null" apart from "present but empty", a difference
  // codexRegistrationMatches relies on.
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::vector<std::string>> env_vars;
  std::optional<std::string> cwd;
  static const json::FieldTable<EntryTransport>& jsonFields() {
    static const json::FieldTable<EntryTransport> t{
        json::field("type", &EntryTransport::type),
        json::field("command", &EntryTransport::command),
        json::field("args", &EntryTransport::args),
        json::field("env", &EntryTransport::env),
        json::field("env_vars", &EntryTransport::env_vars),
        json::field("cwd", &EntryTransport::cwd),
    };
    return t;
  }
};

struct Entry {
  std::string name;
  // Starts as false, so an answer that leaves out "enabled" counts as disabled and does not match.
  bool enabled = false;
  std::optional<std::string> disabled_reason;
  EntryTransport transport;
  // Kept unparsed: only their absence (or null) matters.
  json::Value enabled_tools, disabled_tools, startup_timeout_sec, tool_timeout_sec;
  static const json::FieldTable<Entry>& jsonFields() {
    static const json::FieldTable<Entry> t{
        json::field("name", &Entry::name),
        json::field("enabled", &Entry::enabled),
        json::field("disabled_reason", &Entry::disabled_reason),
        json::field("transport", &Entry::transport),
        json::field("enabled_tools", &Entry::enabled_tools),
        json::field("disabled_tools", &Entry::disabled_tools),
        json::field("startup_timeout_sec", &Entry::startup_timeout_sec),
        json::field("tool_timeout_sec", &Entry::tool_timeout_sec),
    };
    return t;
  }
};

// Finds the directory that Codex will use, in the order flag, inherited CODEX_HOME, then .codex in
// the user's home. The lock protects nothing unless it lies in the same directory that the
// commands work on, so this order must agree with what codexConfigEnv passes on.
Result<std::string> codexHomeForLock(const std::string& codexHome) {
  if (!codexHome.empty()) return codexHome;
  if (std::string inherited = platform::getEnvOr("CODEX_HOME"); !inherited.empty()) return inherited;
  AQ_ASSIGN(std::string home, platform::userHomeDir());
  return platform::joinPath(home, ".codex");
}

}  // namespace

std::string codexEntryDiffersMessage(std::string_view name) {
  return "Codex MCP entry " + goQuoted(name) +
         " already exists with different settings; refusing to overwrite it";
}

std::string codexMCPName(std::string_view profileName) {
  std::string plain = std::string(kNamePrefix) + std::string(profileName);
  if (plain.size() <= kPlainNameLimit) return plain;
  // The digest covers the whole profile name, so long names that share their first 11 characters
  // still get different entries.
  Sha256Digest digest = sha256(profileName);
  return std::string(kNamePrefix) + std::string(profileName.substr(0, kShortenedProfileChars)) +
         "_" + hexEncode(std::span<const std::uint8_t>(digest.data(), kNameDigestBytes));
}

Result<json::Value> codexConfig(const std::string& profileName, const std::string& profileDir,
                                const std::map<std::string, std::string>& flags,
                                const Profile& /*profile: the record needs nothing of it*/) {
  // Checked first, before the name is used in an entry name, an argument or the snippet.
  if (!matches(Pattern::kProfileName, profileName)) return Error::fixed(kErrInvalidMCPProfileName);
  AQ_ASSIGN(std::string executable, platform::executablePath());
  AQ_ASSIGN(std::string dir, platform::absolutePath(profileDir));

  const std::string name = codexMCPName(profileName);
  // The profile directory lies two levels below the agent home: /home/u/aq/profiles/p1 gives
  // /home/u/aq. The path is made absolute beforehand, because Codex may start the server from
  // another directory.
  const std::string agentHome = platform::parentPath(platform::parentPath(dir));
  CodexMCPServer server;
  server.command = executable;
  server.args = {"mcp", "--profile", profileName};
  server.env = {{std::string(kHomeVariable), agentHome}};

  std::string codexHome = flagValue(flags, "codex-home");
  if (!codexHome.empty()) {
    AQ_ASSIGN(codexHome, platform::absolutePath(codexHome));
  }
  const std::string installFlag = flagValue(flags, "install");
  const bool install = installFlag == "true" || installFlag == "1";
  const std::string codexPath = flagValue(flags, "codex-path");

  std::string codex;
  auto resolved = resolveCodexExecutable(codexPath);
  if (resolved.ok()) {
    codex = *resolved;
  } else if (install || !codexPath.empty()) {
    return resolved.error();
  }

  json::Value args = json::Value::array();
  for (const std::string& a : addArguments(name, server)) args.push(a);
  json::Value installRecord = json::Value::record();
  installRecord.set("command", codex.empty() ? std::string("codex") : codex);
  installRecord.set("args", std::move(args));
  // Both results start as false and are set only after installCodexMCP has succeeded. If it fails,
  // the error is returned and there is no record at all.
  installRecord.set("installed", false);
  installRecord.set("changed", false);
  if (!codexHome.empty()) installRecord.set("codex_home", codexHome);

  if (install) {
    // The directory must exist before the lock inside it can be taken. The profile's lock comes
    // first and the Codex home's lock, in installCodexMCP, second; other code that needs both
    // should keep this order.
    AQ_TRY(ensurePrivateDir(dir));
    AQ_ASSIGN(NamedLock lock, lockNamed(dir, kCodexConfigLock, false));
    AQ_ASSIGN(bool changed, installCodexMCP(codex, codexHome, name, server));
    *installRecord.find("installed") = true;
    *installRecord.find("changed") = changed;
  }

  json::Value out = json::Value::object();
  out.set("mcp_name", name);
  out.set("mcp_server", serverRecord(server));
  out.set("toml", tomlSnippet(name, server, profileName, agentHome));
  out.set("codex_available", !codex.empty());
  out.set("install", std::move(installRecord));
  return out;
}

Result<bool> installCodexMCP(const std::string& executable, const std::string& codexHome,
                             const std::string& name, const CodexMCPServer& server) {
  AQ_ASSIGN(std::string lockHome, codexHomeForLock(codexHome));
  Status made = platform::createDirectories(lockHome, 0700);
  auto type = platform::followedType(lockHome);
  // The type is checked as well as the creation, so a path that leads to something other than a
  // directory is refused before any command runs.
  if (!made.ok() || !type.ok() || *type != platform::FileType::Directory) {
    return Error::fixed(kErrCodexHomeUnavailable);
  }
  // Held until the function returns, so that another installer using this lock cannot add an entry
  // between the listing and the addition.
  auto lock = lockNamed(lockHome, kMcpInstallLock, false);
  if (!lock.ok()) return Error::fixed(kErrCodexHomeLock);

  AQ_ASSIGN(std::string listed, runCodexConfig(executable, codexHome, {"mcp", "list", "--json"}));
  std::vector<InventoryEntry> inventory;
  // An unreadable listing stops the installation here, because adding without knowing the present
  // entries could replace one of them.
  if (!json::decode(listed, inventory, json::kLenient).ok()) {
    return Error::fixed(kErrCodexInventoryInvalid);
  }
  const std::vector<std::string> get = {"mcp", "get", name, "--json"};
  for (const InventoryEntry& entry : inventory) {
    if (entry.name != name) continue;
    AQ_ASSIGN(std::string existing, runCodexConfig(executable, codexHome, get));
    // The first entry of that name decides, and both outcomes return before the add command: false
    // for the same settings, an error for different ones.
    if (codexRegistrationMatches(existing, name, server)) return false;
    return Error::plain(codexEntryDiffersMessage(name));
  }
  AQ_TRY(runCodexConfig(executable, codexHome, addArguments(name, server)));
  // A successful exit of the add command is not taken as proof; the stored entry is read back and
  // compared. If it differs it is left in place, and a later call then refuses it as an existing
  // different entry.
  AQ_ASSIGN(std::string added, runCodexConfig(executable, codexHome, get));
  if (!codexRegistrationMatches(added, name, server)) {
    return Error::fixed(kErrCodexRegistrationUnverified);
  }
  return true;
}

// Answers false for undecodable output too, so a caller cannot tell "different" from "unreadable".
// Members that Entry does not list are ignored, which lets Codex add new ones to its answer.
bool codexRegistrationMatches(std::string_view output, const std::string& name,
                              const CodexMCPServer& server) {
  Entry e;
  if (!json::decode(output, e, json::kLenient).ok()) return false;
  if (e.name != name || !e.enabled || e.disabled_reason) return false;
  const EntryTransport& t = e.transport;
  if (t.type != "stdio" || t.command != server.command) return false;
  if (!t.args || *t.args != server.args) return false;
  if (!t.env || *t.env != server.env) return false;
  // An empty list forwards nothing and is accepted, unlike an empty enabled_tools, which is not
  // null and so counts as a setting.
  if (t.env_vars && !t.env_vars->empty()) return false;
  if (t.cwd) return false;
  for (const json::Value* v :
       {&e.enabled_tools, &e.disabled_tools, &e.startup_timeout_sec, &e.tool_timeout_sec}) {
    if (!v->isNull()) return false;
  }
  return true;
}

std::vector<std::string> codexConfigEnv(const std::string& codexHome) {
  std::vector<std::string> out;
  for (std::string& entry : platform::currentEnvironment()) {
    // An entry without an equals sign is taken whole as the name, since substr accepts npos as its
    // length.
    std::string name = upper(entry.substr(0, entry.find('=')));
    if (name.starts_with("AGENT_QUORVEL")) continue;
    if (!codexHome.empty() && name == "CODEX_HOME") continue;
    out.push_back(std::move(entry));
  }
  // Appended after the inherited spellings have been dropped, so exactly one CODEX_HOME remains.
  if (!codexHome.empty()) out.push_back("CODEX_HOME=" + codexHome);
  return out;
}

Result<std::string> runCodexConfig(const std::string& executable, const std::string& codexHome,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) {
  platform::SpawnOptions spawn;
  spawn.executable = executable;
  spawn.args = args;
  spawn.environment = codexConfigEnv(codexHome);
  platform::RunOptions run;
  // One byte over the limit is enough to tell an oversized answer.
  run.outputLimit = kCodexConfigOutputLimit + 1;
  run.errorOutputLimit.reset();
  run.timeout = timeout;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ran = platform::runProcess(std::move(spawn), run);
  // Read straight after the run but consulted only on failure: output of a command that succeeded
  // is returned even if the clock has just passed the deadline, while a failure at that point is
  // reported as a time-out.
  const bool late = std::chrono::steady_clock::now() >= deadline;
  auto failed = [&]() -> Error {
    return Error::fixed(late || (ran.ok() && ran->timedOut) ? kErrCodexConfigTimedOut
                                                            : kErrCodexConfigFailed);
  };
  if (!ran.ok() || ran->timedOut || !ran->exit.success()) return failed();
  CodexLimitedOutput collected;
  // Output of exactly 1048576 bytes passes. One byte more is refused here and reported as a failed
  // command, not returned cut short.
  if (!collected.write(ran->output).ok()) return failed();
  return collected.take();
}

Result<std::size_t> CodexLimitedOutput::write(std::string_view bytes) {
  // The sum is checked before anything is appended, so a refused write leaves the buffer as it was
  // and a smaller one may still fit.
  if (buffer_.size() + bytes.size() > kCodexConfigOutputLimit) {
    return Error::fixed(kErrCodexOutputLimit);
  }
  buffer_.append(bytes);
  return bytes.size();
}

}  // namespace aq::bridges
