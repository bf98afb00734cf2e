/*
 * Imitates a model server's streaming responses endpoint: it records each request, asks a
 * replaceable script for the answer and sends that back as a server-sent event stream. A POST to
 * /v1/responses goes through Impl::answer, which extracts the prompt, runs the script, stores the
 * record and builds the reply; other requests are stored and get a 404. The script and the records
 * are shared between the request handlers and the test, and are reached under one mutex. Helpers
 * at the end write a Codex configuration for such a server, find the installed launcher and supply
 * a port with no listener.
 */
#include "testing/fakes/stub_model_server.h"

// Boost 1.74 asio under C++20 needs <utility> ahead of its own headers.
#include <utility>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/support/test_server.h"

namespace aq::testing {

namespace {

std::string compact(const json::Value& v) { return json::write(v, json::WriteOptions{false, 0}); }

// The text is used only when status is "completed"; an item in progress gets an empty content
// array, since its text follows in the delta event.
json::Value outputMessage(const std::string& itemId, const std::string& text, const char* status) {
  json::Value item = json::Value::object();
  item.set("id", itemId);
  item.set("type", "message");
  item.set("status", status);
  item.set("role", "assistant");
  json::Value content = json::Value::array();
  if (std::string_view(status) == "completed") {
    json::Value part = json::Value::object();
    part.set("type", "output_text");
    part.set("text", text);
    part.set("annotations", json::Value::array());
    content.push(std::move(part));
  }
  item.set("content", std::move(content));
  return item;
}

json::Value responseRecord(const std::string& id, const std::string& model, const char* status) {
  json::Value r = json::Value::object();
  r.set("id", id);
  r.set("object", "response");
  // A fixed time makes the stream depend on the arguments alone, so equal calls give equal bytes.
  r.set("created_at", 1798300000);
  r.set("status", status);
  r.set("model", model);
  r.set("output", json::Value::array());
  return r;
}

// A stream event: its type first, as the model server writes it.
json::Value event(const char* type) {
  json::Value e = json::Value::object();
  e.set("type", type);
  return e;
}

// The event must carry a string "type", which is read without a check; event() sets it. The JSON
// has to stay on one line, because a line break would end the data field, and the blank line after
// it ends the event.
void addEvent(std::string& out, const json::Value& e) {
  out += "event: " + e.find("type")->asString() + "\ndata: " + compact(e) + "\n\n";
}

// Sizes stand in for token counts: never zero, and a test can recompute them.
int64_t tokensOf(std::size_t bytes) { return static_cast<int64_t>(bytes / 4 + 1); }

}  // namespace

// Builds the whole stream for one finished turn: created, item added, one delta with all the text,
// item done, completed. The item id ties the middle events together: response resp_1 has the item
// msg_resp_1. The full text appears three times, in the delta, in the finished item and in the
// completed response, so a client may take it from any of them.
std::string responseEventStream(const std::string& responseId, const std::string& model,
                                const std::string& text, int64_t inputTokens, int64_t outputTokens) {
  const std::string itemId = "msg_" + responseId;
  std::string out;
  json::Value created = event("response.created");
  created.set("response", responseRecord(responseId, model, "in_progress"));
  addEvent(out, created);

  json::Value added = event("response.output_item.added");
  added.set("output_index", 0);
  added.set("item", outputMessage(itemId, text, "in_progress"));
  addEvent(out, added);

  json::Value delta = event("response.output_text.delta");
  delta.set("item_id", itemId);
  delta.set("output_index", 0);
  delta.set("content_index", 0);
  delta.set("delta", text);
  addEvent(out, delta);

  json::Value done = event("response.output_item.done");
  done.set("output_index", 0);
  done.set("item", outputMessage(itemId, text, "completed"));
  addEvent(out, done);

  json::Value usage = json::Value::object();
  usage.set("input_tokens", inputTokens);
  json::Value inputDetails = json::Value::object();
  inputDetails.set("cached_tokens", 0);
  usage.set("input_tokens_details", std::move(inputDetails));
  usage.set("output_tokens", outputTokens);
  json::Value outputDetails = json::Value::object();
  outputDetails.set("reasoning_tokens", 0);
  usage.set("output_tokens_details", std::move(outputDetails));
  usage.set("total_tokens", inputTokens + outputTokens);
  json::Value response = responseRecord(responseId, model, "completed");
  // responseRecord has already put an empty output array in place, so the lookup finds it and the
  // message is added there.
  response.find("output")->push(outputMessage(itemId, text, "completed"));
  response.set("usage", std::move(usage));
  json::Value completed = event("response.completed");
  completed.set("response", std::move(response));
  addEvent(out, completed);
  return out;
}

// Searches from the end, because the input may carry earlier turns and the newest user item is the
// prompt. That item decides the result: if it has no content the answer is empty, and older items
// are not tried. Text parts are joined with no separator, so "ab" and "cd" give "abcd"; parts
// without a text string are skipped.
std::string lastUserText(const json::Value& body) {
  const json::Value* input = body.isObject() ? body.find("input") : nullptr;
  if (input == nullptr || !input->isArray()) return {};
  const auto& items = input->items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const json::Value* role = it->isObject() ? it->find("role") : nullptr;
    if (role == nullptr || !role->isString() || role->asString() != "user") continue;
    const json::Value* content = it->find("content");
    if (content == nullptr) return {};
    if (content->isString()) return content->asString();
    std::string text;
    if (content->isArray()) {
      for (const json::Value& part : content->items()) {
        const json::Value* t = part.isObject() ? part.find("text") : nullptr;
        if (t != nullptr && t->isString()) text += t->asString();
      }
    }
    return text;
  }
  return {};
}

// The word READY alone is not enough, as a task's message may contain it; a prompt with the quoted
// key "incoming_message" counts as a task.
bool isReadinessPrompt(const std::string& prompt) {
  return prompt.find("READY") != std::string::npos &&
         prompt.find("\"incoming_message\"") == std::string::npos;
}

StubModelServer::Script readyThen(std::string reply) {
  return [reply = std::move(reply)](const std::string& prompt) {
    return ModelAnswer{isReadinessPrompt(prompt) ? std::string("READY") : reply};
  };
}

// mu guards script and requests; turnCount is atomic and is used without it.
struct StubModelServer::Impl {
  TestServer server;
  mutable std::mutex mu;
  Script script;
  std::vector<ModelRequest> requests;
  std::atomic<int> turnCount{0};

  Reply answer(const ReceivedRequest& req) {
    ModelRequest record;
    record.method = req.method;
    record.path = req.path;
    record.authorization = req.header("Authorization").value_or("");
    // A body that does not parse leaves record.body as constructed; the request is still recorded
    // and answered.
    if (auto parsed = json::parse(req.body); parsed.ok()) record.body = *parsed;
    if (const json::Value* m = record.body.isObject() ? record.body.find("model") : nullptr;
        m != nullptr && m->isString()) {
      record.model = m->asString();
    }
    record.prompt = lastUserText(record.body);
    // The script is copied under the lock and run outside it, so a slow script does not hold up
    // other requests, and a script may itself call setScript or requests without deadlock.
    Script current;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = script;
    }
    record.answer = current ? current(record.prompt) : ModelAnswer{};
    // Taken from the size of the raw request body, not of the prompt: 4000 bytes count as 1001
    // tokens. An empty answer counts as 1.
    record.inputTokens = tokensOf(req.body.size());
    record.outputTokens = tokensOf(record.answer.text.size());
    // Stored before any reply is built, so a test that has seen the client's result finds the
    // request in the list, scripted failures and stalls included.
    const ModelRequest kept = record;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(kept);
    }

    if (record.answer.status != 200) {
      return Reply::json(record.answer.status,
                         R"({"error":{"type":"server_error","code":"stub_failure","message":"scripted failure"}})");
    }
    Reply reply;
    reply.headers.add("Content-Type", "text/event-stream");
    // Failures have returned by now and use up no number: if the first turn fails and the second
    // succeeds, the second is resp_1.
    const std::string id = "resp_" + std::to_string(++turnCount);
    if (record.answer.stall) {
      // The stream opens and then stays silent until the client gives up.
      auto sent = std::make_shared<bool>(false);
      std::string first;
      json::Value created = event("response.created");
      created.set("response", responseRecord(id, record.model, "in_progress"));
      addEvent(first, created);
      // The flag sits behind a shared_ptr so that copies of this function agree on whether the
      // first event has gone out. It never returns nullopt, so it does not end the stream itself.
      reply.stream = [sent, first]() -> std::optional<std::string> {
        if (!*sent) {
          *sent = true;
          return first;
        }
        // A line that begins with a colon is a comment in an event stream, which clients ignore.
        return std::string(": still thinking\n\n");
      };
      reply.chunkDelay = std::chrono::hours(1);
      return reply;
    }
    reply.body = responseEventStream(id, record.model, record.answer.text, record.inputTokens, record.outputTokens);
    return reply;
  }
};

StubModelServer::StubModelServer() : StubModelServer(readyThen("stub reply")) {}

StubModelServer::StubModelServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // The handlers hold this plain pointer; Impl lives on the heap, so its address stays the same
  // for the life of the server object.
  Impl* impl = impl_.get();
  impl_->server.on("POST", "/v1/responses", [impl](const ReceivedRequest& req) { return impl->answer(req); });
  // Anything else Codex might ask (a models list, say) is recorded and refused,
  // so a test sees it and Codex falls back to its built-in knowledge.
  impl_->server.onPrefix("/", [impl](const ReceivedRequest& req) {
    // Only method, path, authorization and status are filled in; body, model and prompt are not
    // taken from the request.
    ModelRequest record;
    record.method = req.method;
    record.path = req.path;
    record.authorization = req.header("Authorization").value_or("");
    record.answer.status = 404;
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->requests.push_back(std::move(record));
    return Reply::json(404, R"({"error":{"code":"not_found"}})");
  });
}

// server is the first member of Impl and so is destroyed last, after the mutex and the records its
// handlers use; stopping it here comes before any of that.
StubModelServer::~StubModelServer() { stop(); }

uint16_t StubModelServer::port() const { return impl_->server.port(); }

// Ends in /v1, so that a client adding /responses reaches the route registered in the constructor.
std::string StubModelServer::baseURL() const { return impl_->server.url() + "/v1"; }

// A turn that has already copied the old script finishes with it; later turns use the new one.
void StubModelServer::setScript(Script script) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<ModelRequest> StubModelServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<ModelRequest> StubModelServer::turns() const {
  std::vector<ModelRequest> out;
  // requests() returns a copy that lives as long as the loop, so moving records out of it leaves
  // the stored ones untouched. Turns answered with a failure status are included.
  for (ModelRequest& r : requests()) {
    if (r.method == "POST" && r.path == "/v1/responses") out.push_back(std::move(r));
  }
  return out;
}

void StubModelServer::stop() { impl_->server.stop(); }

Status writeCodexProviderConfig(const std::string& codexHome, const std::string& baseURL) {
  AQ_TRY(platform::createDirectories(codexHome));
  const std::string q = "\"";
  std::string toml;
  toml += "model = " + q + StubModelServer::kModel + q + "\n";
  toml += "model_provider = " + q + StubModelServer::kProvider + q + "\n";
  // Nothing outside the test is asked for news, telemetry or plugins: inside
  // the loopback-only namespace each of those waits out a name lookup (about
  // 5 s a run) before Codex exits.
  toml += "check_for_update_on_startup = false\n";
  // In TOML a key belongs to the table header above it, so the top-level keys must all be written
  // before this first header.
  toml += "\n[analytics]\nenabled = false\n";
  toml += "\n[features]\nplugins = false\n";
  // The table name must equal the model_provider value above, or the provider would not be found.
  toml += "\n[model_providers." + std::string(StubModelServer::kProvider) + "]\n";
  toml += "name = \"Stub model server\"\n";
  toml += "base_url = " + compact(json::Value(baseURL)) + "\n";
  // Only the variable's name goes into the file; the key itself has to be in the environment of
  // the Codex process.
  toml += "env_key = " + q + StubModelServer::kKeyVariable + q + "\n";
  toml += "wire_api = \"responses\"\n";
  return atomicWrite(codexHome + "/config.toml", toml, 0600);
}

std::string installedCodexLauncher() {
  const std::string launcher = std::string(AQ_SOURCE_DIR) + "/third_party/npm/node_modules/.bin/codex";
  std::error_code ec;
  // The error_code overload does not throw, so a failed lookup gives an empty string just as a
  // missing launcher does.
  return std::filesystem::exists(launcher, ec) ? launcher : std::string();
}

uint16_t closedLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // Port 0 made the system pick a free port; its number must be read before close, since a closed
  // acceptor has no local endpoint.
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace aq::testing
