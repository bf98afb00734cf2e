/*
 * Drives the fake command line from the test's side, through files in a Codex home that both
 * share. A test writes the state and control files before a run and reads the state, call log and
 * pid file afterwards. Nothing is cached, so each read shows the disk at that moment. The narrower
 * call lists are filtered from calls() and keep the log's order.
 */
#include "testing/fakes/fake_codex.h"

#include <cstdlib>
#include <iostream>

#include "client/platform/files.h"
#include "testing/support/scratch.h"

namespace aq::testing {

std::string fakeCodexPath() { return hostPath(AQ_FAKE_CODEX); }

// Mirrors entryFor() in fake_codex_main.cpp member by member; change both together, or entries
// built here stop matching what the fake stores.
json::Value fakeCodexEntry(const std::string& name, const std::string& command,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  json::Value envMap = json::Value::object();
  for (const auto& [k, v] : env) envMap.set(k, v);
  json::Value argList = json::Value::array();
  for (const std::string& a : args) argList.push(a);
  json::Value transport = json::Value::record();
  transport.set("type", "stdio");
  transport.set("command", command);
  transport.set("args", std::move(argList));
  transport.set("env", std::move(envMap));
  transport.set("env_vars", json::Value::array());
  transport.set("cwd", nullptr);
  json::Value entry = json::Value::record();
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

FakeCodexHome::FakeCodexHome(std::string path) : path_(std::move(path)) {
  if (!platform::createDirectories(path_, 0700).ok()) {
    std::cerr << "cannot create " << path_ << "\n";
    std::abort();
  }
}

void FakeCodexHome::setEntries(const json::Value& entries) const {
  json::Value state = json::Value::object();
  // The fake looks its entries up under "servers" and iterates them, so entries must be an array.
  state.set("servers", entries);
  writeFileOrDie(path_ + "/fake-codex-state.json", json::write(state, {false, 2}));
}

json::Value FakeCodexHome::entries() const {
  auto text = platform::readFile(path_ + "/fake-codex-state.json");
  // A missing file, broken JSON and an absent "servers" all read as an empty array; stateText()
  // tells them apart.
  if (!text.ok()) return json::Value::array();
  auto state = json::parse(*text);
  if (!state.ok() || state->find("servers") == nullptr) return json::Value::array();
  return *state->find("servers");
}

std::string FakeCodexHome::stateText() const {
  auto text = platform::readFile(path_ + "/fake-codex-state.json");
  return text.ok() ? *text : std::string();
}

void FakeCodexHome::setControl(const std::string& controlJSON) const {
  // The text is written unparsed. The fake reads a control file that is not valid JSON as an empty
  // object, so a typo silently switches every misbehaviour off.
  writeFileOrDie(path_ + "/fake-codex-control.json", controlJSON);
}

std::vector<json::Value> FakeCodexHome::calls() const {
  std::vector<json::Value> out;
  auto text = platform::readFile(path_ + "/fake-codex-calls.jsonl");
  if (!text.ok()) return out;
  std::size_t i = 0;
  while (i < text->size()) {
    std::size_t nl = text->find('\n', i);
    // A last line without a newline still counts: in "{}\n[]" the second search finds none, nl
    // becomes 5, and i = 6 ends the loop.
    if (nl == std::string::npos) nl = text->size();
    // Lines that do not parse are skipped, so the result can be shorter than the log.
    if (auto v = json::parse(std::string_view(*text).substr(i, nl - i)); v.ok()) out.push_back(*v);
    i = nl + 1;
  }
  return out;
}

std::vector<json::Value> FakeCodexHome::execCalls() const {
  std::vector<json::Value> out;
  for (json::Value& call : calls()) {
    const json::Value* args = call.find("args");
    if (args != nullptr && !args->items().empty() && args->items()[0].asString() == "exec") out.push_back(call);
  }
  return out;
}

std::vector<json::Value> FakeCodexHome::businessExecCalls() const {
  std::vector<json::Value> out;
  for (json::Value& call : execCalls()) {
    // execCalls() kept only records with "args", so the pointer is not null. Writing them as JSON
    // escapes the quotes: the argument model_reasoning_effort="low" appears with a backslash
    // before each quote, which the search strings below match.
    const std::string args = json::write(*call.find("args"));
    if (args.find("model_reasoning_effort=\\\"low\\\"") != std::string::npos) continue;
    if (args.find("web_search=\\\"disabled\\\"") != std::string::npos) continue;
    out.push_back(std::move(call));
  }
  return out;
}

int FakeCodexHome::grandchildPid() const {
  auto text = platform::readFile(path_ + "/fake-codex-grandchild.pid");
  if (!text.ok()) return 0;
  // atoi stops at the newline after the number, so "4711\n" gives 4711; text without a leading
  // number gives 0.
  return std::atoi(text->c_str());
}

std::vector<std::string> FakeCodexHome::verbs() const {
  std::vector<std::string> out;
  for (const json::Value& call : calls()) {
    // Relies on each logged record having "args", which both of the fake's logging functions
    // write.
    const auto& args = call.find("args")->items();
    // "mcp list --json" gives "list", "--version" gives itself, "mcp" alone gives "mcp", and a
    // call without arguments gives an empty string.
    out.push_back(args.size() >= 2 && args[0].asString() == "mcp" ? args[1].asString()
                                                                  : args.empty() ? "" : args[0].asString());
  }
  return out;
}

}  // namespace aq::testing
