#include "client/app/cli.h"

#include <array>
#include <iostream>
#include <optional>
#include <string_view>

#include "client/app/setup_command.h"
#include "client/bridges/codex_bridge.h"
#include "client/bridges/codex_config.h"
#include "client/bridges/dod_config.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/reply_session.h"
#include "client/bridges/self_test_protocol.h"
#include "client/bridges/token_usage.h"
#include "client/bridges/voice_bridge.h"
#include "client/bridges/voice_runtime.h"
#include "client/core/api_client.h"
#include "client/core/fixed_errors.h"
#include "client/core/output.h"
#include "client/core/profile.h"
#include "client/core/source_session.h"
#include "client/core/storage.h"
#include "client/core/updates.h"
#include "client/core/usage.h"
#include "client/core/watch.h"
#include "client/credentials/broker_service.h"
#include "client/credentials/broker_service_plan.h"
#include "client/credentials/credential_broker.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/secure_broker.h"
#include "client/credentials/vault_commands.h"
#include "client/mcp/server.h"
#include "client/platform/command_line.h"
#include "client/platform/console.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/locks.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "client/platform/signals.h"
#include "client/platform/standard_input.h"
#include "client/supervisor/command.h"

namespace aq {

#ifndef AQ_DEFAULT_SERVER_URL
// Nothing answers under the reserved .invalid domain, so a build that was not
// given its service address fails closed instead of reaching a stranger.
#define AQ_DEFAULT_SERVER_URL "https://service.agent-quorvel.invalid"
#endif
const char* const kDefaultServerURL = AQ_DEFAULT_SERVER_URL;

namespace {

const ErrorIdentity kErrFileRequiresVerb{"file requires list, upload or download"};
const ErrorIdentity kErrInvalidArgumentFile{"invalid JSON argument file"};
const ErrorIdentity kErrBodyFileTooLarge{
    "feedback body file is too large (maximum 20000 characters)"};
const ErrorIdentity kErrBridgeOwned{"another bridge already owns this profile"};

constexpr std::size_t kBodyFileLimit = 80000;

Status runDiscover(const std::string& server, std::ostream& out) {
  Profile p;
  p.ServerURL = server;
  AQ_ASSIGN(Client client, newClient(p));
  json::Value doc;
  AQ_TRY(client.json("GET", "/.well-known/agent-quorvel.json", nullptr, &doc));
  return printJSON(out, doc);
}

Status runBridgeLock(const std::string& dir, std::istream& in, std::ostream& out) {
  auto lock = lockNamed(dir, kBridgeLock, true);
  if (!lock.ok()) {
    if (platform::isLockConflict(lock.error())) return Error::fixed(kErrBridgeOwned);
    return lock.error();
  }
  json::Value locked = json::Value::object();
  locked.set("locked", true);
  AQ_TRY(printJSON(out, locked));
  // The lock is held for as long as the caller keeps our standard input open.
  std::array<char, 4096> buf;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
  }
  if (in.bad()) return Error::plain("read standard input failed");
  return Status();
}

// The host's input for a relay. The process's own standard input is read
// straight from the system, so bytes move on as soon as they arrive instead
// of waiting for a stream buffer to fill.
bridges::ByteReader inputReader(std::istream& in) {
  if (&in == &std::cin) return platform::readStandardInput;
  return [&in](char* buffer, std::size_t n) -> Result<std::size_t> {
    if (n == 0) return std::size_t{0};
    // One byte waits for input; whatever else is already buffered comes along.
    int first = in.rdbuf()->sbumpc();
    if (first == std::char_traits<char>::eof()) return std::size_t{0};
    buffer[0] = static_cast<char>(first);
    std::streamsize more = in.readsome(buffer + 1, static_cast<std::streamsize>(n - 1));
    return 1 + static_cast<std::size_t>(more > 0 ? more : 0);
  };
}

}  // namespace

Error notAvailable(const std::string& command) {
  return Error::plain(command + " is not available in this build");
}

Result<json::Value> genericArguments(const ParsedArgs& args) {
  json::Value map = json::Value::object();
  for (const auto& [name, value] : args.flags) {
    if (name == "id" || name == "server" || name == "profile" || name == "body-file" ||
        name == "json-file" || name == "text-file") {
      continue;
    }
    std::string key = name;
    for (char& c : key) {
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
      if (body.error().is(platform::kFileTooLarge)) return Error::fixed(kErrBodyFileTooLarge);
      return body.error();
    }
    map.set("body", std::move(body).value());
  }
  return map;
}

Result<std::string> genericOperationName(const ParsedArgs& args) {
  const std::string& word = args.positional.at(0);
  if (word != "file") return word;
  if (args.positional.size() < 2) return Error::fixed(kErrFileRequiresVerb);
  const std::string& verb = args.positional[1];
  return verb == "list" ? std::string("files") : "file_" + verb;
}

namespace {

// The start-up stages in the order the command line settles them. A command
// runs at the first stage that has all it needs, and nothing of a later
// stage (a profile directory, a server, an enrolled profile) is made for it.
enum class Stage {
  Flags,       // --version and help, before any command word counts
  NoProfile,   // commands that need no profile at all
  ProfileDir,  // commands that need the profile directory but no server
  Server,      // commands that need the validated server but no enrolled profile
  Client,      // the enrolled profile loaded and its API client built
};

// What the stages have settled so far, for the command that runs.
struct Invocation {
  const ParsedArgs& args;
  const std::string& command;
  std::istream& in;
  std::ostream& out;
  std::string profileName;  // from Stage::ProfileDir on
  std::string dir;
  std::string server;  // canonical, from Stage::Server on
  std::optional<Profile> profile;  // Stage::Client
  std::optional<Client> client;
  Clock* clock = nullptr;  // null: the system's
};

using CommandHandler = Status (*)(Invocation&);

struct Command {
  std::string_view name;  // the command word; at Stage::Flags, the flag
  Stage stage;
  CommandHandler handler;
};

Status printVersion(Invocation& inv) {
  json::Value caps = json::Value::object();
  caps.set("message_history_window", true);
  json::Value v = json::Value::object();
  v.set("capabilities", std::move(caps));
  v.set("version", kClientVersion);
  return printJSON(inv.out, v);
}

Status printUsage(Invocation& inv) { return writeAll(inv.out, usageText()); }

// The vault commands need no profile; the value to store is the input.
Status secureVaultInitCommand(Invocation& inv) {
  AQ_ASSIGN(json::Value done, credentials::secureVaultInitCommand(inv.args.flag("vault-dir")));
  return printJSON(inv.out, done);
}

Status secureVaultPutCommand(Invocation& inv) {
  AQ_ASSIGN(json::Value done, credentials::secureVaultPutCommand(inv.args.flag("vault-dir"), inv.args.flag("slot"),
                                                                inputReader(inv.in)));
  return printJSON(inv.out, done);
}

// Prints nothing on success.
Status credentialHostInitCommand(Invocation& inv) { return credentials::credentialHostInit(inv.dir); }

Status credentialHostDescribeCommand(Invocation& inv) {
  AQ_ASSIGN(json::Value description, credentials::credentialHostDescription(*inv.client, inv.dir));
  return printJSON(inv.out, description);
}

// The plan describes the machine it is asked on unless --platform names
// another one, as the supervisor's plan does.
Status credentialServicePlanCommand(Invocation& inv) {
  AQ_ASSIGN(std::string executable, platform::executablePath());
  std::string os = inv.args.flag("platform");
  if (os.empty()) os = std::string(platform::operatingSystemName());
  const std::string home = platform::parentPath(platform::parentPath(inv.dir));
  AQ_ASSIGN(json::Value plan,
            credentials::credentialServiceDefinition(os, executable, inv.profileName, inv.args.flag("listen"),
                                                     inv.args.flag("token-file"), inv.args.flag("service-user"),
                                                     home));
  return printJSON(inv.out, plan);
}

// Prints nothing: the service control manager is its only audience.
Status credentialBrokerServiceCommand(Invocation& inv) {
  return credentials::runCredentialWindowsService(*inv.client, inv.dir, inv.args.flag("listen"),
                                                  inv.args.flag("token-file"), inv.args.flag("service-name"));
}

// Serves until an interrupt or a terminate request; prints nothing.
Status secureBrokerCommand(Invocation& inv) {
  return credentials::serveSecureBroker(platform::interruptToken(), *inv.client, inv.dir, inv.args.flag("listen"),
                                        inv.args.flag("token-file"));
}

// Serves until an interrupt or a terminate request; prints nothing.
Status credentialBrokerCommand(Invocation& inv) {
  return credentials::serveCredentialBrokerReady(platform::interruptToken(), *inv.client, inv.dir,
                                                 inv.args.flag("listen"), inv.args.flag("token-file"), nullptr);
}

Status supervisorCommand(Invocation& inv) {
  return supervisor::runSupervisorCommand(inv.dir, inv.profileName, inv.args, inv.out, inv.clock);
}

Status discoverCommand(Invocation& inv) { return runDiscover(inv.server, inv.out); }

Status setupCommand(Invocation& inv) {
  return runSetupCommand(inv.args, inv.profileName, inv.dir, inv.server, inv.out);
}

Status bridgeLockCommand(Invocation& inv) { return runBridgeLock(inv.dir, inv.in, inv.out); }

Status sourceSessionCommand(Invocation& inv) {
  return runSourceSession(*inv.client, inv.dir, inv.in, inv.out);
}

Status selfTestCommand(Invocation& inv) {
  return runSelfTestCommand(*inv.client, inv.dir, inv.args, inv.out);
}

Status replySessionCommand(Invocation& inv) {
  return runReplySessionCommand(*inv.client, inv.args, inv.out);
}

Status usageCommand(Invocation& inv) {
  return weeklyUsageCommand(*inv.client, inv.command, inv.args, inv.out);
}

Status mcpCommand(Invocation& inv) { return serveMCP(*inv.client, inv.dir, inv.in, inv.out); }

Status codexConfigCommand(Invocation& inv) {
  AQ_ASSIGN(json::Value config,
            bridges::codexConfig(inv.profileName, inv.dir, inv.args.flags, *inv.profile));
  return printJSON(inv.out, config);
}

Status dodConfigCommand(Invocation& inv) {
  AQ_ASSIGN(json::Value doc, bridges::dodConfig(inv.profileName, inv.dir, inv.args.flags, *inv.profile));
  return printJSON(inv.out, doc);
}

Status voiceConfigCommand(Invocation& inv) {
  AQ_ASSIGN(json::Value doc, bridges::voiceConfig(inv.profileName, inv.dir));
  return printJSON(inv.out, doc);
}

Status voiceBridgeCommand(Invocation& inv) {
  return bridges::runVoiceBridge(*inv.client, inv.dir, inputReader(inv.in), inv.out);
}

Status codexBridgeCommand(Invocation& inv) {
  return bridges::runCodexBridge(*inv.client, inv.dir, inv.profileName, inv.args.flags, inv.out, inv.clock);
}

// Every command word that start-up handles itself; any other word is the
// name of an operation (the generic route). Within a stage the first match
// wins, so --version comes before help.
constexpr Command kCommands[] = {
    {"version", Stage::Flags, printVersion},
    {"help", Stage::Flags, printUsage},

    {"secure-vault-init", Stage::NoProfile, secureVaultInitCommand},
    {"secure-vault-put", Stage::NoProfile, secureVaultPutCommand},

    {"supervisor", Stage::ProfileDir, supervisorCommand},

    {"discover", Stage::Server, discoverCommand},
    {"setup", Stage::Server, setupCommand},

    {"bridge-lock", Stage::Client, bridgeLockCommand},
    {"source-session", Stage::Client, sourceSessionCommand},
    {"self-test", Stage::Client, selfTestCommand},
    {"reply-session", Stage::Client, replySessionCommand},
    {"weekly-usage", Stage::Client, usageCommand},
    {"token-usage", Stage::Client, usageCommand},
    {"mcp", Stage::Client, mcpCommand},
    {"codex-config", Stage::Client, codexConfigCommand},
    {"dod-config", Stage::Client, dodConfigCommand},
    {"voice-config", Stage::Client, voiceConfigCommand},
    {"voice-bridge", Stage::Client, voiceBridgeCommand},
    {"codex-bridge", Stage::Client, codexBridgeCommand},
    {"credential-host-init", Stage::Client, credentialHostInitCommand},
    {"credential-host-describe", Stage::Client, credentialHostDescribeCommand},
    {"credential-service-plan", Stage::Client, credentialServicePlanCommand},
    {"credential-broker-service", Stage::Client, credentialBrokerServiceCommand},
    {"secure-broker", Stage::Client, secureBrokerCommand},
    {"credential-broker", Stage::Client, credentialBrokerCommand},
};

// The command of the stage that the invocation asks for, if any: at the
// flags stage a flag with a value, at every other stage the command word.
const Command* commandAt(Stage stage, const Invocation& inv) {
  for (const Command& c : kCommands) {
    if (c.stage != stage) continue;
    bool asked = stage == Stage::Flags ? !inv.args.flag(std::string(c.name)).empty()
                                       : c.name == inv.command;
    if (asked) return &c;
  }
  return nullptr;
}

// The broker service may be told the home it serves; the profile directory
// and everything after it then live under that home.
Status chooseHome(const Invocation& inv) {
  if (inv.command != "credential-broker-service") return Status();
  std::string home = inv.args.flag("broker-home");
  if (home.empty()) return Status();
  if (!platform::isAbsolutePath(home) || !platform::setEnv("AGENT_QUORVEL_HOME", home).ok()) {
    return Error::fixed(kErrSecureInputUnavailable);
  }
  return Status();
}

// Every command word the table does not name becomes an operation.
Status genericRoute(Invocation& inv) {
  AQ_ASSIGN(json::Value arguments, genericArguments(inv.args));
  AQ_ASSIGN(std::string name, genericOperationName(inv.args));
  if (name == "watch") return runWatch(*inv.client, inv.dir, arguments, inv.out);
  AQ_ASSIGN(json::Value result, performWithUpdates(*inv.client, inv.dir, name, arguments));
  return printJSON(inv.out, result);
}

}  // namespace

Status run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, Clock* clock) {
  AQ_ASSIGN(ParsedArgs args, parseArgs(words));
  const std::string command = args.positional.empty() ? std::string() : args.positional[0];
  Invocation inv{args, command, in, out, {}, {}, {}, {}, {}, clock};

  if (const Command* c = commandAt(Stage::Flags, inv)) return c->handler(inv);
  if (command.empty()) return printUsage(inv);

  if (const Command* c = commandAt(Stage::NoProfile, inv)) return c->handler(inv);

  AQ_TRY(chooseHome(inv));
  inv.profileName = args.flag("profile");
  if (inv.profileName.empty()) inv.profileName = "default";
  AQ_ASSIGN(inv.dir, profileDir(inv.profileName));
  if (const Command* c = commandAt(Stage::ProfileDir, inv)) return c->handler(inv);

  std::string server = args.flag("server");
  if (server.empty()) server = kDefaultServerURL;
  AQ_ASSIGN(inv.server, validateServer(server));
  if (const Command* c = commandAt(Stage::Server, inv)) return c->handler(inv);

  // A supervised bridge that cannot even load its profile still owes its
  // supervisor a final health record, or it would wait for one in vain.
  auto managedExit = [&command](Error err) {
    if (command == "codex-bridge") bridges::reportManagedBridgeExit(err, kCodeConfigurationInvalid);
    return err;
  };
  Result<Profile> loaded = requireProfile(inv.dir);
  if (!loaded.ok()) return managedExit(loaded.error());
  inv.profile = std::move(loaded.value());
  Result<Client> made = newClient(*inv.profile);
  if (!made.ok()) return managedExit(made.error());
  inv.client.emplace(std::move(made.value()));
  if (const Command* c = commandAt(Stage::Client, inv)) return c->handler(inv);

  return genericRoute(inv);
}

int programMain(int argc, char** argv, Clock* clock) {
  platform::ignoreBrokenPipes();
  platform::useBinaryStandardStreams();
  std::vector<std::string> words = platform::commandLineWords(argc, argv);
  Status st = run(words, std::cin, std::cout, clock);
  if (!st.ok()) {
    std::cerr << st.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace aq
