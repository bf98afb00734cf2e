// A stand-in for the Codex command line, compiled so that it passes the
// native-executable check. It keeps its MCP entries in a state file under its
// Codex home (CODEX_HOME, else $HOME/.codex) and answers:
//   --version
//   mcp list --json
//   mcp get NAME --json
//   mcp add NAME [--env K=V]... -- CMD [ARGS...]
//   exec ... --output-last-message PATH ... -   (the task on standard input)
// The file "fake-codex-control.json" beside the state switches misbehaviour
// on, per command word ("version", "list", "get", "add"):
//   {"list": {"output": "text printed instead", "exit": 3, "sleep_ms": 30000,
//             "oversize": 1048577},
//    "add": {"store": {...entry members that replace the added ones...}}}
// Every call is appended to "fake-codex-calls.jsonl" with its arguments and
// the environment variables whose names contain CODEX or QUORVEL.
//
// `exec` first appends {"args", "env" (the whole environment, in order),
// "input", "pid"} to the calls file in one write, then prints JSON event
// lines as the real Codex does and writes its last message into the
// --output-last-message file. Its member of the control file:
//   {"exec": {"outcome": "reply", "reply": "TEXT", "delay_ms": 0,
//             "sequence": ["reply", "silence", ...],
//             "probe": "ready" | "wrong" | "fail" | "hang",
//             "probe_reply": "TEXT the probe writes instead of READY",
//             "private": "reply" | "no_reply" | "fail" | "hang",
//             "usage": {...the usage object of turn.completed...},
//             "turns": 1}}
// A run whose arguments hold model_reasoning_effort="low" is the readiness
// probe (answers "READY" unless "probe" says otherwise); one with
// web_search="disabled" and enabled_tools=[] is the private self-test run
// (answers one short sentence). Every other run is a business run: the n-th
// one takes the n-th entry of "sequence" (the last repeats), else "outcome":
//   reply      "reply", or "fake reply to <first incoming message id>"
//   silence    an empty file          no_reply   "[NO_REPLY]"
//   oversized  a 9 MiB reply (2 blanks, then "x"s)
//   no_usage   a reply, no turn.completed line
//   fail       exit 1                 crash      some events, then abort
//   hang       sleeps until killed, with a grandchild in its process group
//              whose pid goes to "fake-codex-grandchild.pid"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/base/json.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"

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

void writeWhole(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(70);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void writeState(const Value& state) {
  check(aq::platform::createDirectories(codexHome(), 0700));
  writeWhole(statePath(), aq::json::write(state, {false, 2}));
}

// A call record that holds its arguments so far.
Value callRecord(const std::vector<std::string>& args) {
  Value call = Value::record();
  Value words = Value::array();
  for (const std::string& a : args) words.push(a);
  call.set("args", std::move(words));
  return call;
}

void logCall(const std::vector<std::string>& args) {
  Value call = callRecord(args);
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


// ---------------------------------------------------------------------------
// exec

void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string readInput() {
  std::string text;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

bool hasArg(const std::vector<std::string>& args, std::string_view word) {
  for (const std::string& a : args) {
    if (a.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string argAfter(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

enum class RunKind { Probe, Private, Business };

RunKind runKind(const std::vector<std::string>& args) {
  if (hasArg(args, "model_reasoning_effort=\"low\"")) return RunKind::Probe;
  if (hasArg(args, "web_search=\"disabled\"") && hasArg(args, "enabled_tools=[]")) return RunKind::Private;
  return RunKind::Business;
}

void logExecCall(const std::vector<std::string>& args, const std::string& input) {
  Value call = callRecord(args);
  Value env = Value::record();
  for (const std::string& entry : aq::platform::currentEnvironment()) {
    std::size_t eq = entry.find('=');
    env.members().push_back(aq::json::Member{entry.substr(0, eq),
                                             Value(eq == std::string::npos ? std::string() : entry.substr(eq + 1))});
  }
  call.set("env", std::move(env));
  call.set("input", input);
  call.set("pid", static_cast<long long>(aq::platform::currentProcessId()));
  check(aq::platform::createDirectories(codexHome(), 0700));
  check(aq::platform::appendFile(codexHome() + "/fake-codex-calls.jsonl", aq::json::write(call) + "\n"));
}

// Business runs logged so far, this one included.
std::size_t businessRuns() {
  auto text = aq::platform::readFile(codexHome() + "/fake-codex-calls.jsonl");
  if (!text.ok()) return 0;
  std::size_t count = 0, i = 0;
  while (i < text->size()) {
    std::size_t nl = text->find('\n', i);
    if (nl == std::string::npos) nl = text->size();
    auto call = aq::json::parse(std::string_view(*text).substr(i, nl - i));
    i = nl + 1;
    const Value* words = call.ok() ? call->find("args") : nullptr;
    if (words == nullptr || words->items().empty() || words->items()[0].asString() != "exec") continue;
    std::vector<std::string> a;
    for (const Value& w : words->items()) a.push_back(w.asString());
    if (runKind(a) == RunKind::Business) ++count;
  }
  return count;
}

// The id of the first incoming message: the task's payload is its last line.
std::string firstMessageID(const std::string& input) {
  std::size_t start = input.rfind('\n');
  auto payload = aq::json::parse(std::string_view(input).substr(start == std::string::npos ? 0 : start + 1));
  if (!payload.ok()) return "unknown";
  const Value* message = payload->find("incoming_message");
  const Value* id = message != nullptr ? message->find("id") : nullptr;
  return id != nullptr && id->isString() ? id->asString() : "unknown";
}

void event(Value line) { print(aq::json::write(line) + "\n"); }

Value item(const std::string& id, const std::string& type, const std::string& status) {
  Value it = Value::record();
  it.set("id", id);
  it.set("type", type);
  it.set("status", status);
  if (type == "command_execution") {
    it.set("command", "bash -lc ls");
    if (status == "completed") it.set("exit_code", 0);
  }
  return it;
}

void itemEvent(const std::string& kind, Value it) {
  Value line = Value::record();
  line.set("type", kind);
  line.set("item", std::move(it));
  event(std::move(line));
}

void startEvents() {
  Value thread = Value::record();
  thread.set("type", "thread.started");
  thread.set("thread_id", "fake-thread-" + std::to_string(aq::platform::currentProcessId()));
  event(std::move(thread));
  Value turn = Value::record();
  turn.set("type", "turn.started");
  event(std::move(turn));
}

void toolEvents() {
  int n = 0;
  for (const char* type : {"command_execution", "mcp_tool_call", "web_search", "file_change"}) {
    const std::string id = "item_" + std::to_string(n++);
    itemEvent("item.started", item(id, type, "in_progress"));
    itemEvent("item.completed", item(id, type, "completed"));
  }
}

void finishEvents(const Value& control, const std::string& message, bool withUsage) {
  Value said = Value::record();
  said.set("id", "item_message");
  said.set("type", "agent_message");
  said.set("text", message.size() > 256 ? message.substr(0, 256) : message);
  itemEvent("item.completed", std::move(said));
  if (!withUsage) return;
  Value usage = Value::record();
  usage.set("input_tokens", 1200);
  usage.set("cached_input_tokens", 200);
  usage.set("output_tokens", 80);
  usage.set("reasoning_output_tokens", 16);
  usage.set("total_tokens", 1280);
  if (const Value* given = control.find("usage")) usage = *given;
  const Value* turns = control.find("turns");
  const long long count = turns != nullptr ? turns->asInt64().value_or(1) : 1;
  for (long long i = 0; i < count; ++i) {
    Value done = Value::record();
    done.set("type", "turn.completed");
    done.set("usage", usage);
    event(std::move(done));
  }
}

void writeLastMessage(const std::string& path, const std::string& text) {
  if (!path.empty()) writeWhole(path, text);
}

// A process of the hanging run's group that outlives nothing by itself.
void startGrandchild() {
  auto self = aq::platform::executablePath();
  if (!self.ok()) return;
  aq::platform::SpawnOptions o;
  o.executable = *self;
  o.args = {"__sleep"};
  o.ownProcessGroup = false;
  o.output = aq::platform::StreamMode::Inherit;
  auto child = aq::platform::spawnProcess(o);
  if (!child.ok()) return;
  std::FILE* f = std::fopen((codexHome() + "/fake-codex-grandchild.pid").c_str(), "w");
  if (f != nullptr) {
    std::fprintf(f, "%d\n", (*child)->pid());
    std::fclose(f);
  }
  std::fflush(stdout);
  sleepForever();
}

std::string textOf(const Value& control, const char* key) {
  const Value* v = control.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

int runExec(const std::vector<std::string>& args) {
  const std::string input = readInput();
  logExecCall(args, input);
  const Value all = readJSONFile(codexHome() + "/fake-codex-control.json", Value::object());
  const Value* found = all.find("exec");
  const Value control = found != nullptr && found->isObject() ? *found : Value::object();
  const std::string out = argAfter(args, "--output-last-message");
  const RunKind kind = runKind(args);

  std::string outcome = textOf(control, "outcome");
  if (kind == RunKind::Probe) {
    outcome = textOf(control, "probe");
  } else if (kind == RunKind::Private) {
    outcome = textOf(control, "private");
  } else if (const Value* seq = control.find("sequence"); seq != nullptr && !seq->items().empty()) {
    const std::size_t n = businessRuns();
    const auto& items = seq->items();
    outcome = items[std::min(n == 0 ? 0 : n - 1, items.size() - 1)].asString();
  }
  if (outcome.empty()) outcome = kind == RunKind::Probe ? "ready" : "reply";

  startEvents();
  if (const Value* delay = control.find("delay_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->asInt64().value_or(0)));
  }
  if (outcome == "hang") startGrandchild();
  if (outcome == "fail") {
    Value failed = Value::record();
    failed.set("type", "turn.failed");
    Value error = Value::record();
    error.set("message", "fake failure");
    failed.set("error", std::move(error));
    event(std::move(failed));
    return 1;
  }
  if (kind == RunKind::Probe) {
    const std::string answer = control.find("probe_reply") != nullptr ? textOf(control, "probe_reply")
                               : outcome == "wrong"                   ? std::string("ready\n")
                                                                      : std::string("READY\n");
    finishEvents(control, answer, true);
    writeLastMessage(out, answer);
    return 0;
  }
  if (kind == RunKind::Private) {
    const std::string answer =
        outcome == "no_reply" ? " [NO_REPLY] \n" : std::string("The onboarding self-test message arrived.");
    finishEvents(control, answer, true);
    writeLastMessage(out, answer);
    return 0;
  }
  toolEvents();
  if (outcome == "crash") {
    std::fflush(stdout);
    std::abort();
  }
  std::string reply;
  if (outcome == "reply") {
    reply = control.find("reply") != nullptr ? textOf(control, "reply") : "fake reply to " + firstMessageID(input);
  } else if (outcome == "no_reply") {
    reply = "[NO_REPLY]";
  } else if (outcome == "oversized") {
    reply = "  " + std::string((9u << 20) - 2, 'x');  // blanks first: a bound without trimming keeps them
  } else if (outcome == "no_usage") {
    reply = "fake reply to " + firstMessageID(input);
  } else if (outcome != "silence") {
    std::cerr << "fake codex: unknown exec outcome " << outcome << "\n";
    return 2;
  }
  finishEvents(control, reply, outcome != "no_usage");
  writeLastMessage(out, reply);
  return 0;
}

int usage() {
  std::cerr << "fake codex: unsupported command\n";
  return 2;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "__sleep") sleepForever();
  if (!args.empty() && args[0] == "exec") return runExec(args);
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
