// A stand-in for the Codex command line, compiled so that it passes the
// native-executable check. It keeps its MCP entries in a state file under its
// Codex home (CODEX_HOME, else $HOME/.codex) and answers:
//   --version
//   mcp list --json
//   mcp get NAME --json
//   mcp add NAME [--env K=V]... -- CMD [ARGS...]
// The file "fake-codex-control.json" beside the state switches misbehaviour
// on, per command word ("version", "list", "get", "add"):
//   {"list": {"output": "text printed instead", "exit": 3, "sleep_ms": 30000,
//             "oversize": 1048577},
//    "add": {"store": {...entry members that replace the added ones...}}}
// Every call is appended to "fake-codex-calls.jsonl" with its arguments and
// the environment variables whose names contain CODEX or QUORVEL.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/base/json.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"

namespace {

using aq::json::Value;

std::string codexHome() {
  if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && *home != '\0') return home;
  const char* user = std::getenv("HOME");
  return std::string(user ? user : ".") + "/.codex";
}

std::string statePath() { return codexHome() + "/fake-codex-state.json"; }

Value readJSONFile(const std::string& path, Value fallback) {
  auto text = aq::platform::readFile(path);
  if (!text.ok()) return fallback;
  auto parsed = aq::json::parse(*text);
  return parsed.ok() ? *parsed : fallback;
}

// A fake that cannot keep its records fails loudly rather than answer wrongly.
void check(const aq::Status& s) {
  if (!s.ok()) {
    std::cerr << "fake codex: " << s.error().message() << "\n";
    std::exit(70);
  }
}

void writeState(const Value& state) {
  check(aq::platform::createDirectories(codexHome(), 0700));
  std::string text = aq::json::write(state, {false, 2});
  std::FILE* f = std::fopen(statePath().c_str(), "w");
  if (f == nullptr) std::exit(70);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void logCall(const std::vector<std::string>& args) {
  Value call = Value::record();
  Value words = Value::array();
  for (const std::string& a : args) words.push(a);
  call.set("args", std::move(words));
  Value env = Value::object();
  for (const std::string& entry : aq::platform::currentEnvironment()) {
    std::string name = entry.substr(0, entry.find('='));
    std::string up = name;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up.find("CODEX") == std::string::npos && up.find("QUORVEL") == std::string::npos) continue;
    env.set(name, entry.size() > name.size() ? entry.substr(name.size() + 1) : std::string());
  }
  call.set("env", std::move(env));
  check(aq::platform::createDirectories(codexHome(), 0700));
  check(aq::platform::appendFile(codexHome() + "/fake-codex-calls.jsonl", aq::json::write(call) + "\n"));
}

void print(const std::string& text) {
  std::cout << text;
  std::cout.flush();
}

// Applies the switched-on misbehaviour of a command. Returns true when the
// command's answer has been given by it.
bool misbehave(const Value& control, int& exitCode) {
  if (control.isNull()) return false;
  if (const Value* sleep = control.find("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep->asInt64().value_or(0)));
  }
  bool answered = false;
  if (const Value* size = control.find("oversize")) {
    print(std::string(static_cast<std::size_t>(size->asInt64().value_or(0)), ' ') + "[]");
    answered = true;
  }
  if (const Value* output = control.find("output")) {
    print(output->asString());
    answered = true;
  }
  if (const Value* code = control.find("exit")) {
    exitCode = static_cast<int>(code->asInt64().value_or(1));
    answered = true;
  }
  return answered;
}

Value entryFor(const std::string& name, const std::vector<std::string>& env,
               const std::vector<std::string>& command) {
  Value envMap = Value::object();
  for (const std::string& kv : env) {
    std::size_t eq = kv.find('=');
    envMap.set(kv.substr(0, eq), eq == std::string::npos ? std::string() : kv.substr(eq + 1));
  }
  Value args = Value::array();
  for (std::size_t i = 1; i < command.size(); ++i) args.push(command[i]);
  Value transport = Value::record();
  transport.set("type", "stdio");
  transport.set("command", command.empty() ? std::string() : command[0]);
  transport.set("args", std::move(args));
  transport.set("env", std::move(envMap));
  transport.set("env_vars", Value::array());
  transport.set("cwd", nullptr);
  Value entry = Value::record();
  entry.set("name", name);
  entry.set("enabled", true);
  entry.set("disabled_reason", nullptr);
  entry.set("transport", std::move(transport));
  entry.set("enabled_tools", nullptr);
  entry.set("disabled_tools", nullptr);
  entry.set("startup_timeout_sec", nullptr);
  entry.set("tool_timeout_sec", nullptr);
  return entry;
}

// Replaces members of entry (and of its transport) by those of patch.
void patchEntry(Value& entry, const Value& patch) {
  for (const aq::json::Member& m : patch.members()) {
    Value* existing = entry.find(m.key);
    if (m.key == "transport" && existing != nullptr && m.value.isObject()) {
      for (const aq::json::Member& t : m.value.members()) {
        if (Value* inner = existing->find(t.key)) {
          *inner = t.value;
        } else {
          existing->members().push_back(t);
        }
      }
    } else if (existing != nullptr) {
      *existing = m.value;
    } else {
      entry.members().push_back(m);
    }
  }
}

int usage() {
  std::cerr << "fake codex: unsupported command\n";
  return 2;
}

int run(const std::vector<std::string>& args) {
  logCall(args);
  const Value control = readJSONFile(codexHome() + "/fake-codex-control.json", Value::object());
  Value state = readJSONFile(statePath(), Value::object());
  if (state.find("servers") == nullptr) state.set("servers", Value::array());
  Value& servers = *state.find("servers");
  int exitCode = 0;

  auto commandControl = [&](const char* word) {
    const Value* c = control.find(word);
    return c ? *c : Value();
  };

  if (args.size() == 1 && args[0] == "--version") {
    if (misbehave(commandControl("version"), exitCode)) return exitCode;
    print("codex-cli 0.0.0-fake\n");
    return 0;
  }
  if (args.size() < 2 || args[0] != "mcp") return usage();
  const std::string& verb = args[1];

  if (verb == "list" && args.size() == 3 && args[2] == "--json") {
    if (misbehave(commandControl("list"), exitCode)) return exitCode;
    print(aq::json::write(servers, {false, 2}) + "\n");
    return 0;
  }
  if (verb == "get" && args.size() == 4 && args[3] == "--json") {
    if (misbehave(commandControl("get"), exitCode)) return exitCode;
    for (const Value& entry : servers.items()) {
      const Value* name = entry.find("name");
      if (name != nullptr && name->asString() == args[2]) {
        print(aq::json::write(entry, {false, 2}) + "\n");
        return 0;
      }
    }
    std::cerr << "Error: No MCP server named '" << args[2] << "' found.\n";
    return 1;
  }
  if (verb == "add" && args.size() >= 4) {
    Value addControl = commandControl("add");
    if (misbehave(addControl, exitCode)) return exitCode;
    const std::string& name = args[2];
    std::vector<std::string> env, command;
    std::size_t i = 3;
    for (; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] != "--env" || i + 1 >= args.size()) return usage();
      env.push_back(args[++i]);
    }
    if (i >= args.size()) return usage();
    command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command.empty()) return usage();
    Value entry = entryFor(name, env, command);
    if (const Value* store = addControl.find("store")) patchEntry(entry, *store);
    std::vector<Value> kept;
    for (const Value& e : servers.items()) {
      const Value* n = e.find("name");
      if (n == nullptr || n->asString() != name) kept.push_back(e);
    }
    kept.push_back(std::move(entry));
    servers = Value::array(std::move(kept));
    writeState(state);
    print("Added global MCP server '" + name + "'.\n");
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The real command line ends its lines with "\n" alone; text mode would
  // add a carriage return to each.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
