/*
 * Splits the command words into positionals and flags, picks the one command they name and runs
 * it, returning a Status to the caller. The dispatcher goes through stages, each needing more than
 * the last: version and usage text, vault commands, commands that need a profile directory, those
 * that need a server URL, and finally those that need a client built from the stored profile.
 * Where a command stands in that sequence decides which failures it can meet, so moving one
 * changes its behaviour. A word that no branch claims becomes an operation name, with its flags
 * turned into a JSON argument map. JSON results printed here go through one writer that flushes
 * and checks the stream.
 */
#include "client/core/cli.h"

#include <array>
#include <iostream>
#include <string_view>

#include "client/bridges/reply_session.h"
#include "client/bridges/self_test_protocol.h"
#include "client/bridges/token_usage.h"
#include "client/bridges/codex_bridge.h"
#include "client/bridges/codex_config.h"
#include "client/bridges/dod_config.h"
#include "client/bridges/voice_bridge.h"
#include "client/bridges/voice_runtime.h"
#include "client/core/api_client.h"
#include "client/core/fixed_errors.h"
#include "client/core/operations.h"
#include "client/bridges/health_reporter.h"
#include "client/core/updates.h"
#include "client/core/profile.h"
#include "client/core/setup.h"
#include "client/core/source_session.h"
#include "client/core/storage.h"
#include "client/core/usage.h"
#include "client/mcp/server.h"
#include "client/core/watch.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/vault_commands.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/locks.h"
#include "client/supervisor/command.h"
#include "client/platform/standard_input.h"

namespace aq {

#ifndef AQ_DEFAULT_SERVER_URL
// Nothing answers under the reserved .invalid domain, so a build that was not
// given its service address fails closed instead of reaching a stranger.
#define AQ_DEFAULT_SERVER_URL "https://service.agent-quorvel.invalid"
#endif
// The extern declaration in the header gives this constant external linkage; without it a
// namespace-scope const would be local to this source file.
const char* const kDefaultServerURL = AQ_DEFAULT_SERVER_URL;

namespace {

const ErrorIdentity kErrFileRequiresVerb{"file requires list, upload or download"};
const ErrorIdentity kErrInvalidArgumentFile{"invalid JSON argument file"};
const ErrorIdentity kErrBodyFileTooLarge{
    "feedback body file is too large (maximum 20000 characters)"};
const ErrorIdentity kErrBridgeOwned{"another bridge already owns this profile"};

// Counted in bytes, while the message above speaks of characters: 20000 characters at UTF-8's
// maximum of four bytes each make 80000.
constexpr std::size_t kBodyFileLimit = 80000;

// Commands whose subsystems this build does not carry yet. They are reached
// only after the client is built, as every command of their kind is.
constexpr std::string_view kPendingCommands[] = {
    "secure-broker", "credential-service-plan", "credential-broker", "credential-broker-service",
};

bool pendingCommand(std::string_view word) {
  for (auto w : kPendingCommands) {
    if (w == word) return true;
  }
  return false;
}

// A single dash does not make a flag, so "-5" and "-" count as ordinary words and can serve as
// flag values.
bool isFlagWord(const std::string& w) { return w.size() >= 2 && w[0] == '-' && w[1] == '-'; }

Status writeAll(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings out errors that buffering would otherwise hide until after
  // success was reported.
  out.flush();
  if (!out) return Error::plain("write output failed");
  return Status();
}

// Builds a client from a profile that holds nothing but the server URL, so discovery works before
// any profile has been stored.
Status runDiscover(const std::string& server, std::ostream& out) {
  Profile p;
  p.ServerURL = server;
  AQ_ASSIGN(Client client, newClient(p));
  json::Value doc;
  AQ_TRY(client.json("GET", "/.well-known/agent-quorvel.json", nullptr, &doc));
  return printJSON(out, doc);
}

Status runBridgeLock(const std::string& dir, std::istream& in, std::ostream& out) {
  // A lock conflict gets its own fixed error; any other locking failure is passed on unchanged.
  auto lock = lockNamed(dir, kBridgeLock, true);
  if (!lock.ok()) {
    if (platform::isLockConflict(lock.error())) return Error::fixed(kErrBridgeOwned);
    return lock.error();
  }
  json::Value locked = json::Value::object();
  locked.set("locked", true);
  // Printed only once the lock is held, so a caller can take this line as the signal that it owns
  // the profile.
  AQ_TRY(printJSON(out, locked));
  // The lock is held for as long as the caller keeps our standard input open.
  std::array<char, 4096> buf;
  // A short last block sets the fail state but still has a count. With 5000 bytes the reads yield
  // 4096, then 904 with the stream failed, then 0, which ends the loop. The bytes themselves are
  // discarded.
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
  }
  // Plain end of input sets only the eof and fail bits; the bad bit marks a real read error.
  if (in.bad()) return Error::plain("read standard input failed");
  return Status();
}

// The host's input for a relay. The process's own standard input is read
// straight from the system, so bytes move on as soon as they arrive instead
// of waiting for a stream buffer to fill.
bridges::ByteReader inputReader(std::istream& in) {
  if (&in == &std::cin) return platform::readStandardInput;
  // The reader keeps a reference to the stream, which must outlive it. A result of 0 means end of
  // input, or that no room was offered.
  return [&in](char* buffer, std::size_t n) -> Result<std::size_t> {
    if (n == 0) return std::size_t{0};
    // One byte waits for input; whatever else is already buffered comes along.
    int first = in.rdbuf()->sbumpc();
    if (first == std::char_traits<char>::eof()) return std::size_t{0};
    buffer[0] = static_cast<char>(first);
    // readsome takes only what is available without waiting, so a short message is handed on at
    // once instead of blocking until n bytes have come.
    std::streamsize more = in.readsome(buffer + 1, static_cast<std::streamsize>(n - 1));
    return 1 + static_cast<std::size_t>(more > 0 ? more : 0);
  };
}

}  // namespace

// Absent and empty look alike here, so callers that test for emptiness treat "--id=" as if it had
// not been given; has() tells the two apart.
std::string ParsedArgs::flag(const std::string& name) const {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

// For example, "file upload --path=a.png --id 7" gives the positionals file and upload, and the
// flags path=a.png and id=7. Flags and positionals may be mixed in any order.
Result<ParsedArgs> parseArgs(const std::vector<std::string>& words) {
  ParsedArgs out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!isFlagWord(w)) {
      out.positional.push_back(w);
      continue;
    }
    std::string rest = w.substr(2);
    // Only the first equals sign splits, so "--q=a=b" stores "a=b" under q.
    auto eq = rest.find('=');
    if (eq != std::string::npos) {
      out.flags[rest.substr(0, eq)] = rest.substr(eq + 1);
      continue;
    }
    // These three take no value, so the word after them stays a positional.
    if (rest == "help" || rest == "version" || rest == "install") {
      out.flags[rest] = "true";
      continue;
    }
    // A value that itself starts with two dashes has to be written in the "--name=value" form,
    // since here it would be taken for the next flag.
    if (i + 1 >= words.size() || isFlagWord(words[i + 1])) {
      return Error::plain("--" + rest + " needs a value");
    }
    out.flags[rest] = words[++i];
  }
  return out;
}

Status printJSON(std::ostream& out, const json::Value& value) {
  json::WriteOptions opts;
  opts.escapeHTML = false;
  std::string line = json::write(value, opts);
  line.push_back('\n');
  return writeAll(out, line);
}

Error notAvailable(const std::string& command) {
  return Error::plain(command + " is not available in this build");
}

// Layers are applied in order: flags first, then a JSON file that replaces them all, then id, text
// file and body file on top. With "--limit 5 --json-file a.json --id 7" and a.json holding
// {"n":1}, the result is n=1 and client_message_id="7"; limit is gone.
Result<json::Value> genericArguments(const ParsedArgs& args) {
  json::Value map = json::Value::object();
  for (const auto& [name, value] : args.flags) {
    if (name == "id" || name == "server" || name == "profile" || name == "body-file" ||
        name == "json-file" || name == "text-file") {
      continue;
    }
    std::string key = name;
    for (char& c : key) {
      // Flag spelling becomes argument spelling, as in "--file-version 3" giving file_version. The
      // value stays the string "3", so operations must accept numbers as text.
      if (c == '-') c = '_';
    }
    map.set(key, value);
  }
  if (std::string path = args.flag("json-file"); !path.empty()) {
    AQ_ASSIGN(std::string text, platform::readFile(path));
    auto parsed = json::parse(text);
    if (!parsed.ok()) return Error::fixed(kErrInvalidArgumentFile);
    if (parsed->isNull()) {
      // A file holding null names no arguments at all.
      map = json::Value::object();
    } else if (!parsed->isObject()) {
      return Error::fixed(kErrInvalidArgumentFile);
    } else {
      map = std::move(parsed).value();
    }
  }
  if (std::string id = args.flag("id"); !id.empty()) map.set("client_message_id", id);
  if (std::string path = args.flag("text-file"); !path.empty()) {
    AQ_ASSIGN(std::string text, platform::readFile(path));
    map.set("text", std::move(text));
  }
  if (std::string path = args.flag("body-file"); !path.empty()) {
    platform::ReadOptions opts;
    opts.maxBytes = kBodyFileLimit;
    auto body = platform::readFile(path, opts);
    if (!body.ok()) {
      // Only the size limit is reworded; other read errors keep their own identity.
      if (body.error().is(platform::kFileTooLarge)) return Error::fixed(kErrBodyFileTooLarge);
      return body.error();
    }
    map.set("body", std::move(body).value());
  }
  return map;
}

// "file list" becomes files and "file upload" becomes file_upload; other verbs are joined the same
// way without being checked here. Needs at least one positional, which run has ensured by then.
Result<std::string> genericOperationName(const ParsedArgs& args) {
  const std::string& word = args.positional.at(0);
  if (word != "file") return word;
  if (args.positional.size() < 2) return Error::fixed(kErrFileRequiresVerb);
  const std::string& verb = args.positional[1];
  return verb == "list" ? std::string("files") : "file_" + verb;
}

Status run(const std::vector<std::string>& words, std::istream& in, std::ostream& out) {
  AQ_ASSIGN(ParsedArgs args, parseArgs(words));

  // Tested before the positionals, because "--version" normally comes without a command word; it
  // also wins over "--help".
  if (!args.flag("version").empty()) {
    json::Value caps = json::Value::object();
    caps.set("message_history_window", true);
    json::Value v = json::Value::object();
    v.set("capabilities", std::move(caps));
    v.set("version", kClientVersion);
    return printJSON(out, v);
  }
  // Also guards the access to positional[0] just below.
  if (args.positional.empty() || !args.flag("help").empty()) {
    return writeAll(out, usageText());
  }
  const std::string command = args.positional[0];

  if (command == "secure-vault-init") {
    AQ_ASSIGN(json::Value done, credentials::secureVaultInitCommand(args.flag("vault-dir")));
    return printJSON(out, done);
  }
  if (command == "secure-vault-put") {
    AQ_ASSIGN(json::Value done, credentials::secureVaultPutCommand(args.flag("vault-dir"), args.flag("slot"),
                                                                  inputReader(in)));
    return printJSON(out, done);
  }
  if (command == "credential-broker-service") {
    if (std::string home = args.flag("broker-home"); !home.empty()) {
      // Only an absolute path is accepted. The variable is set before the profile directory is
      // worked out, and the command then carries on through the common path below.
      if (home[0] != '/' || !platform::setEnv("AGENT_QUORVEL_HOME", home).ok()) {
        return Error::fixed(kErrSecureInputUnavailable);
      }
    }
  }

  std::string profileName = args.flag("profile");
  if (profileName.empty()) profileName = "default";
  AQ_ASSIGN(std::string dir, profileDir(profileName));

  if (command == "supervisor") return supervisor::runSupervisorCommand(dir, profileName, args, out);

  std::string server = args.flag("server");
  if (server.empty()) server = kDefaultServerURL;
  // Only discover and setup use this URL; the commands further down connect with what the stored
  // profile says.
  AQ_ASSIGN(std::string canonicalServer, validateServer(server));

  if (command == "discover") return runDiscover(canonicalServer, out);
  if (command == "setup") return runSetupCommand(args, profileName, dir, canonicalServer, out);

  // A supervised bridge that cannot even load its profile still owes its
  // supervisor a final health record, or it would wait for one in vain.
  auto managedExit = [&command](Error err) {
    if (command == "codex-bridge") bridges::reportManagedBridgeExit(err, bridges::kCodeConfigurationInvalid);
    return err;
  };
  // The Result is kept and tested by hand because a failure must pass through managedExit, which
  // an early return from AQ_ASSIGN would skip.
  Result<Profile> loaded = requireProfile(dir);
  if (!loaded.ok()) return managedExit(loaded.error());
  Profile profile = std::move(loaded.value());
  Result<Client> made = newClient(profile);
  if (!made.ok()) return managedExit(made.error());
  Client client = std::move(made.value());

  if (command == "bridge-lock") return runBridgeLock(dir, in, out);
  if (command == "source-session") return runSourceSession(client, dir, in, out);
  if (command == "self-test") return runSelfTestCommand(client, dir, args, out);
  if (command == "reply-session") return runReplySessionCommand(client, args, out);
  if (command == "weekly-usage" || command == "token-usage") {
    return weeklyUsageCommand(client, command, args, out);
  }
  if (command == "mcp") return serveMCP(client, dir, in, out);
  if (command == "codex-config") {
    AQ_ASSIGN(json::Value config, bridges::codexConfig(profileName, dir, args.flags, profile));
    return printJSON(out, config);
  }
  if (command == "dod-config") {
    AQ_ASSIGN(json::Value doc, bridges::dodConfig(profileName, dir, args.flags, profile));
    return printJSON(out, doc);
  }
  if (command == "voice-config") {
    AQ_ASSIGN(json::Value doc, bridges::voiceConfig(profileName, dir));
    return printJSON(out, doc);
  }
  if (command == "voice-bridge") return bridges::runVoiceBridge(client, dir, inputReader(in), out);
  if (command == "codex-bridge") return bridges::runCodexBridge(client, dir, profileName, args.flags, out);
  if (command == "credential-host-init") return credentials::credentialHostInit(dir);
  if (command == "credential-host-describe") {
    AQ_ASSIGN(json::Value description, credentials::credentialHostDescription(client, dir));
    return printJSON(out, description);
  }
  // Without this stop, these words would fall through and be sent on as operation names.
  if (pendingCommand(command)) return notAvailable(command);

  AQ_ASSIGN(json::Value arguments, genericArguments(args));
  AQ_ASSIGN(std::string name, genericOperationName(args));
  // watch receives the output stream and does its own printing; other operations return one JSON
  // value that is printed at the end.
  if (name == "watch") return runWatch(client, dir, arguments, out);
  AQ_ASSIGN(json::Value result, performWithUpdates(client, dir, name, arguments));
  return printJSON(out, result);
}

}  // namespace aq
