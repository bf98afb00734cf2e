// An enrolment service for the tests of enrolment and of the setup command.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/setup.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_server.h"

namespace aq::testing {

inline const std::string kAgentToken = "agent-token-never-shown";

// A member that is present but not a string also gives "<absent>", so a comparison with the
// expected text fails instead of the read.
inline std::string member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string("<absent>");
}

// An enrolment service: the answer is scripted per test, every request and the
// profile file as it stood while the request was on the wire are recorded.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    server_.on("POST", "/v1/agent-enrollments", [this](const ReceivedRequest& r) {
      // mu_ guards answer_ and fileDuringRequest_. It stays held while answer_ runs, so an answer
      // function must not call answerWith, which would lock it again.
      std::lock_guard<std::mutex> hold(mu_);
      // Read before the reply is made, so it shows what the client had saved before it knew the
      // outcome. A missing file gives an empty string here, not "<missing>" as in fileBytes.
      auto onDisk = platform::readFile(profilePath());
      fileDuringRequest_ = onDisk.ok() ? *onDisk : std::string();
      return answer_(parsed(r.body));
    });
    answer_ = [](const json::Value& sent) { return Reply::json(200, json::write(agentFor(sent))); };
    // The name here is "Ada", while the enrolment answer says "Ada at enrolment", so a test can
    // tell which of the two a profile was filled from.
    aq::testing::serveIdentity(server_, parsed(R"({"id":"user-1","org_id":"org-1","display_name":"Ada"})"),
                               parsed(R"({"id":"org-1","name":"Org One"})"),
                               aq::testing::validGuidelines("user-1", "org-1"));
  }

  // The agent the service makes for an enrolment request.
  static json::Value agentFor(const json::Value& sent) {
    json::Value a = json::Value::object();
    a.set("agent_token", kAgentToken);
    // The ids are echoed from the request, which must carry both: find gives null for a missing
    // key.
    a.set("device_id", *sent.find("device_id"));
    a.set("instance_id", *sent.find("instance_id"));
    a.set("user", parsed(R"({"id":"user-1","display_name":"Ada at enrolment"})"));
    a.set("org", parsed(R"({"id":"org-1"})"));
    a.set("conversation_id", "conv-1");
    a.set("invite_token", "should-not-be-kept");
    return a;
  }

  void answerWith(std::function<Reply(const json::Value&)> answer) {
    std::lock_guard<std::mutex> hold(mu_);
    answer_ = std::move(answer);
  }
  // The answer for the sent request, edited.
  void answerEdited(std::function<void(json::Value&)> edit) {
    // The edit is kept and applied to a new answer for each request, so whatever it captures must
    // live as long as this answer is in place.
    answerWith([edit](const json::Value& sent) {
      json::Value a = agentFor(sent);
      edit(a);
      return Reply::json(200, json::write(a));
    });
  }

  std::string profilePath() const { return dir_ + "/profile.json"; }
  std::string fileBytes() const {
    auto t = platform::readFile(profilePath());
    return t.ok() ? *t : std::string("<missing>");
  }
  std::vector<ReceivedRequest> enrolments() const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == "/v1/agent-enrollments") out.push_back(r);
    }
    return out;
  }
  // Returns void because ASSERT_TRUE needs it. The directory is made first, since the constructor
  // only names it.
  void writeProfile(const std::string& text) {
    ASSERT_TRUE(ensurePrivateDir(dir_).ok());
    aq::testing::writeFileOrDie(profilePath(), text);
  }
  // A checkpoint left by a failed first attempt.
  std::string leaveCheckpoint(const std::string& invitation) {
    // One attempt is made to fail with a 502, then the normal answer is put back. Clearing the
    // requests means enrolments() counts from the next attempt, and the returned bytes are the
    // file the failed one left.
    answerWith([](const json::Value&) { return Reply::json(502, R"({"error":{"code":"bad_gateway"}})"); });
    EXPECT_FALSE(setup(dir_, url(), invitation).ok());
    answerWith([](const json::Value& sent) { return Reply::json(200, json::write(agentFor(sent))); });
    server_.clearRequests();
    return fileBytes();
  }
  std::string url() const { return server_.url(); }

  TempDir home_;
  // Built from home_, which must therefore stay declared above it.
  std::string dir_ = home_.sub("profiles/default");
  TestServer server_;
  std::mutex mu_;
  std::function<Reply(const json::Value&)> answer_;
  std::string fileDuringRequest_;
};

}  // namespace aq::testing
