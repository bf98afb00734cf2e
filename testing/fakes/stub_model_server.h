// A stand-in for the model server that the real Codex command line talks to:
// the Responses API (POST /v1/responses, answered with the server-sent-event
// stream Codex reads) over plain HTTP on 127.0.0.1. The test scripts the
// assistant's text from the prompt Codex sent, and reads back every request.
//
// Codex finds it through its home's config.toml (writeCodexProviderConfig):
// a model provider with base_url http://127.0.0.1:PORT/v1, wire_api
// "responses" and an API key taken from kKeyVariable. Codex 0.177.3 asks such
// a provider for nothing but its turns (no models list); anything else is
// recorded and answered 404 all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"

namespace aq::testing {

// What the stub answers to one request.
struct ModelAnswer {
  std::string text;  // the one assistant message of the turn
  // Anything but 200 answers this status with an error document and no stream.
  int status = 200;
  // The stream starts but never finishes (a model that hangs mid-turn).
  bool stall = false;
};

// One request Codex made, as the stub understood it.
struct ModelRequest {
  std::string method;
  std::string path;
  std::string authorization;  // the Authorization header, empty when absent
  json::Value body;           // null when the body was not JSON
  std::string model;          // body "model"
  // The text of the last user message of the body's "input": the task Codex
  // was given on its standard input.
  std::string prompt;
  ModelAnswer answer;  // what the stub sent back
  // The usage reported in response.completed (both derived from sizes, so a
  // test can recompute them).
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};

class StubModelServer {
 public:
  using Script = std::function<ModelAnswer(const std::string& prompt)>;

  static constexpr const char* kKeyVariable = "AQ_STUB_MODEL_KEY";
  static constexpr const char* kKey = "stub-model-key";
  static constexpr const char* kModel = "stub-model";
  static constexpr const char* kProvider = "aq_stub";

  // Answers with readyThen("stub reply") until setScript.
  StubModelServer();
  explicit StubModelServer(Script script);
  ~StubModelServer();
  StubModelServer(const StubModelServer&) = delete;
  StubModelServer& operator=(const StubModelServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT/v1", the provider's base_url.
  std::string baseURL() const;

  void setScript(Script script);
  // Every request so far, oldest first (the turns and anything else Codex asked).
  std::vector<ModelRequest> requests() const;
  // Only the POST /v1/responses requests.
  std::vector<ModelRequest> turns() const;

  // Stops answering; later connections are refused. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for the bridge's reply-readiness probe: a task that asks for "READY"
// and carries no conversation payload (every business or self-test task has
// an "incoming_message").
bool isReadinessPrompt(const std::string& prompt);

// "READY" to a readiness probe, `reply` to every other task.
StubModelServer::Script readyThen(std::string reply);

// The body of the server-sent-event stream of one completed turn whose only
// output is one assistant message with `text` (created, output item added,
// text delta, output item done, completed with usage).
std::string responseEventStream(const std::string& responseId, const std::string& model,
                                const std::string& text, int64_t inputTokens, int64_t outputTokens);

// The last user message's text of a Responses request body; empty when none.
std::string lastUserText(const json::Value& body);

// Writes codexHome/config.toml (creating the directory) so that Codex uses
// the stub at baseURL with model kModel, its key read from kKeyVariable.
Status writeCodexProviderConfig(const std::string& codexHome, const std::string& baseURL);

// The npm launcher of the real Codex that scripts/install-deps.sh installs
// (third_party/npm/node_modules/.bin/codex); empty when it is not there.
std::string installedCodexLauncher();

// A loopback port on which nothing listens (bound, then closed): connections
// to it are refused.
uint16_t closedLoopbackPort();

}  // namespace aq::testing
