// aq-stub-model: the stub model server on 127.0.0.1, for trying the bridge
// with the real Codex by hand (best inside `unshare -rn`, loopback up).
// Answers "READY" to the bridge's readiness probe and the reply text to every
// other task. Prints one JSON line (base_url, the key's variable and value),
// then serves until standard input ends or an interrupt arrives; each model
// turn is reported on standard error as one JSON line.
//
//   aq-stub-model [--reply TEXT] [--codex-home DIR]
//
// With --codex-home it also writes DIR/config.toml pointing Codex at it.
#include <iostream>
#include <mutex>
#include <string>

#include "client/base/json.h"
#include "client/platform/console.h"
#include "client/platform/signals.h"
#include "testing/fakes/stub_model_server.h"
#include "testing/support/serve_until_stopped.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << problem << "\nusage: aq-stub-model [--reply TEXT] [--codex-home DIR]\n";
  return 2;
}

std::string line(const aq::json::Value& v) { return aq::json::write(v, aq::json::WriteOptions{false, 0}); }

}  // namespace

int main(int argc, char** argv) {
  aq::platform::useBinaryStandardStreams();
  std::string reply = "stub reply";
  std::string codexHome;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if ((word == "--reply" || word == "--codex-home") && i + 1 < argc) {
      (word == "--reply" ? reply : codexHome) = argv[++i];
    } else {
      return usage("unknown or incomplete argument " + word);
    }
  }

  // Interrupts are caught from the start, so that one during start-up ends the wait at once.
  aq::platform::interruptToken();
  std::mutex errMu;
  aq::testing::StubModelServer::Script answer = aq::testing::readyThen(reply);
  aq::testing::StubModelServer server([&](const std::string& prompt) {
    aq::testing::ModelAnswer a = answer(prompt);
    aq::json::Value turn = aq::json::Value::object();
    turn.set("prompt_bytes", prompt.size());
    turn.set("readiness_probe", aq::testing::isReadinessPrompt(prompt));
    turn.set("answer", a.text);
    std::lock_guard<std::mutex> lock(errMu);
    std::cerr << line(turn) << std::endl;
    return a;
  });
  if (!codexHome.empty()) {
    if (aq::Status s = aq::testing::writeCodexProviderConfig(codexHome, server.baseURL()); !s.ok()) {
      std::cerr << "cannot write the Codex configuration: " << s.error().message() << "\n";
      return 1;
    }
  }

  aq::json::Value first = aq::json::Value::object();
  first.set("base_url", server.baseURL());
  first.set("key_variable", aq::testing::StubModelServer::kKeyVariable);
  first.set("key", aq::testing::StubModelServer::kKey);
  std::cout << line(first) << std::endl;

  aq::testing::waitUntilInputEndsOrInterrupt();
  server.stop();
  return 0;
}
