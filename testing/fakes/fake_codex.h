// The fake Codex command line (testing/fakes/fake_codex_main.cpp) and the Codex home
// whose state file it answers from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/base/json.h"

namespace aq::testing {

// The built fake, a native executable named "codex".
std::string fakeCodexPath();

// The entry the fake stores for `mcp add NAME --env K=V... -- command args...`
// and prints for `mcp get NAME --json`, as the real Codex does.
json::Value fakeCodexEntry(const std::string& name, const std::string& command,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env);

// A Codex home directory for the fake (created when missing).
class FakeCodexHome {
 public:
  explicit FakeCodexHome(std::string path);

  const std::string& path() const { return path_; }

  // The registered entries, as `mcp list --json` prints them.
  void setEntries(const json::Value& entries) const;
  json::Value entries() const;
  // The state file's bytes, to show that nothing changed.
  std::string stateText() const;

  // Replaces the misbehaviour switches (see fake_codex_main.cpp).
  void setControl(const std::string& controlJSON) const;

  // Every call so far: {"args": [...], "env": {...}}; `exec` calls also hold
  // "input" and "pid", and their "env" is the whole environment in order.
  std::vector<json::Value> calls() const;
  // Only the `exec` calls.
  std::vector<json::Value> execCalls() const;
  // The `exec` calls other than the readiness probe and the private self-test.
  std::vector<json::Value> businessExecCalls() const;
  // The process a hanging `exec` left in its group; 0 when none is recorded.
  int grandchildPid() const;
  // The first words of each call after "mcp" ("list", "get", "add").
  std::vector<std::string> verbs() const;

 private:
  std::string path_;
};

}  // namespace aq::testing
