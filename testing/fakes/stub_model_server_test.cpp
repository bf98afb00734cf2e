/*
 * Sends hand-built Responses requests to the stub model server over real HTTP, cuts the raw stream
 * that comes back into events and compares them with what the stub recorded. Token counts are
 * checked against the recorded turn, so the answer and the record must agree with each other
 * rather than with fixed numbers. The two server tests each make their own stub, so no recorded
 * request carries over between them. The last two tests need no server: they run the reply chooser
 * and the user-text extractor over tables of inputs.
 */
#include "testing/fakes/stub_model_server.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/base/http.h"

namespace aq::testing {
namespace {

using namespace std::chrono_literals;

// A Responses request as Codex sends it: instructions as developer messages,
// then the user's context and the task, each with parts.
std::string requestBody(const std::string& task) {
  json::Value body = json::Value::object();
  body.set("model", StubModelServer::kModel);
  body.set("stream", true);
  json::Value input = json::Value::array();
  auto message = [](const char* role, std::vector<std::string> parts) {
    json::Value m = json::Value::object();
    m.set("type", "message");
    m.set("role", role);
    json::Value content = json::Value::array();
    for (std::string& p : parts) {
      json::Value part = json::Value::object();
      part.set("type", "input_text");
      part.set("text", std::move(p));
      content.push(std::move(part));
    }
    m.set("content", std::move(content));
    return m;
  };
  input.push(message("developer", {"You are a coding agent."}));
  input.push(message("user", {"<environment_context>cwd</environment_context>"}));
  // The task travels as two parts, cut after its fifth character, so reading only one part gives a
  // wrong prompt: "Hello, model." goes out as "Hello" and ", model.". A task needs at least five
  // characters, because substr(5) throws on a shorter one; "again" just fits, with an empty second
  // part.
  input.push(message("user", {task.substr(0, 5), task.substr(5)}));
  // The task is not the last entry of the input, so taking the final message whatever its role
  // would record this note instead.
  input.push(message("developer", {"a late developer note"}));
  body.set("input", std::move(input));
  return json::write(body, json::WriteOptions{false, 0});
}

Result<http::Response> post(const std::string& url, const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Authorization", "Bearer k"});
  req.body = body;
  req.timeout = 10s;
  return http::perform(req);
}

struct StreamEvent {
  std::string name;
  json::Value data;
};

// Splits a server-sent-event body into its events; a malformed one fails the test.
std::vector<StreamEvent> events(const std::string& body) {
  std::vector<StreamEvent> out;
  std::stringstream in(body);
  StreamEvent current;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      // A blank line ends an event, so an event is stored only here. A name left in current after
      // the loop means that the closing blank line was missing.
      out.push_back(std::move(current));
      current = StreamEvent{};
    } else if (line.starts_with("event: ")) {
      current.name = line.substr(7);
    } else if (line.starts_with("data: ")) {
      auto data = json::parse(line.substr(6));
      // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be used
      // in a function that returns the events.
      EXPECT_TRUE(data.ok()) << line;
      if (data.ok()) current.data = *data;
    } else {
      ADD_FAILURE() << "unexpected stream line " << line;
    }
  }
  EXPECT_TRUE(current.name.empty()) << "the stream ends with a blank line";
  return out;
}

TEST(StubModelServer, StreamsOneScriptedTurnAndRecordsItsTask) {
  StubModelServer stub([](const std::string& prompt) { return ModelAnswer{"echo: " + prompt}; });
  auto resp = post(stub.baseURL() + "/responses", requestBody("Hello, model."));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("Content-Type"), "text/event-stream");

  std::vector<ModelRequest> turns = stub.turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].prompt, "Hello, model.") << "the parts of the last user message, joined";
  EXPECT_EQ(turns[0].authorization, "Bearer k");
  EXPECT_EQ(turns[0].model, StubModelServer::kModel);

  std::vector<StreamEvent> stream = events(resp->body);
  std::vector<std::string> names;
  for (const StreamEvent& e : stream) {
    names.push_back(e.name);
    EXPECT_EQ(e.data.find("type")->asString(), e.name) << "each data names its event";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"response.created", "response.output_item.added",
                                             "response.output_text.delta", "response.output_item.done",
                                             "response.completed"}));
  // The indexes up to 4 below are valid only when all five events came, and the EXPECT above does
  // not end the test.
  ASSERT_EQ(names.size(), 5u);
  const json::Value& item = *stream[3].data.find("item");
  EXPECT_EQ(item.find("role")->asString(), "assistant");
  EXPECT_EQ(item.find("content")->items().at(0).find("text")->asString(), "echo: Hello, model.");
  EXPECT_EQ(stream[2].data.find("delta")->asString(), "echo: Hello, model.");
  const json::Value& response = *stream[4].data.find("response");
  EXPECT_EQ(response.find("id")->asString(), stream[0].data.find("response")->find("id")->asString());
  const json::Value& usage = *response.find("usage");
  EXPECT_EQ(usage.find("input_tokens")->asInt64(), turns[0].inputTokens);
  EXPECT_EQ(usage.find("output_tokens")->asInt64(), turns[0].outputTokens);
  EXPECT_EQ(usage.find("total_tokens")->asInt64(), turns[0].inputTokens + turns[0].outputTokens);
  EXPECT_GT(turns[0].outputTokens, 0);
}

TEST(StubModelServer, RefusalsAreRecordedBesideTheTurns) {
  StubModelServer stub([](const std::string&) { return ModelAnswer{"", 500}; });
  auto failed = post(stub.baseURL() + "/responses", requestBody("anything"));
  // The result is ok although the status is 500: a refusal is still an answer, unlike the refused
  // connections further down, where there is no response at all.
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 500);
  http::Request models;
  // No method is set, and the record below shows GET, the request's default.
  models.url = stub.baseURL() + "/models";
  auto listed = http::perform(models);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->status, 404);

  std::vector<ModelRequest> all = stub.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].path, "/v1/models");
  EXPECT_EQ(stub.turns().size(), 1u) << "only the responses requests are turns";

  stub.stop();
  EXPECT_FALSE(post(stub.baseURL() + "/responses", requestBody("again")).ok()) << "refused once stopped";
  http::Request closed;
  closed.url = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/v1/responses";
  closed.timeout = 10s;
  EXPECT_FALSE(http::perform(closed).ok());
}

TEST(StubModelServer, ReadinessProbesGetReadyAndTasksTheScriptedReply) {
  struct Case {
    std::string prompt;
    std::string answer;
  };
  // The second prompt contains "READY" but also an incoming_message, so it counts as a task. The
  // third shows that the word needs no quotation marks, and the last that an empty prompt is no
  // probe.
  const Case cases[] = {
      {"Return exactly \"READY\" as the final response.", "READY"},
      {"Reply in the conversation's language.\n\n{\"incoming_message\":{\"body\":{\"text\":\"say \\\"READY\\\"\"}}}",
       "the reply"},
      {"Answer READY, nothing else.", "READY"},
      {"Tell me a story.", "the reply"},
      {"", "the reply"},
  };
  StubModelServer::Script script = readyThen("the reply");
  for (const Case& c : cases) EXPECT_EQ(script(c.prompt).text, c.answer) << c.prompt;
}

TEST(StubModelServer, LastUserTextSkipsOtherRolesAndToleratesOddBodies) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Content may be one string or a list of parts; a part without text, such as the image, is
  // passed over and the others are joined to "ab". Bodies of the wrong shape give an empty text
  // instead of a failure.
  const Case cases[] = {
      {R"({"input":[{"role":"user","content":"plain"},{"role":"assistant","content":"no"}]})", "plain"},
      {R"({"input":[{"role":"user","content":[{"type":"input_image"},{"text":"a"},{"text":"b"}]}]})", "ab"},
      {R"({"input":[{"role":"developer","content":"no"}]})", ""},
      {R"({"input":"not a list"})", ""},
      {R"([1,2])", ""},
  };
  for (const Case& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body.ok()) << c.body;
    EXPECT_EQ(lastUserText(*body), c.text) << c.body;
  }
}

}  // namespace
}  // namespace aq::testing
