/*
 * Drives setup against a local test server and compares three things: what was sent, what the
 * profile file held, and what came back. The fixture keeps the file's contents as they were during
 * the request, which shows that the checkpoint was saved first. The cases follow an enrolment from
 * a fresh start through repeats, retries and refusals to answers that must be rejected or
 * accepted. Several of them point dir_ at a new scratch directory for each row, and the fixture's
 * file helpers follow it.
 */
#include "client/core/setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "client/core/api_client.h"
#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/setup_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::kAgentToken;
using aq::testing::member;
using aq::testing::parsed;
using aq::testing::Reply;
using aq::testing::SetupTest;
using aq::testing::TempDir;
using aq::testing::TestServer;

TEST_F(SetupTest, FreshEnrolmentSavesCheckpointFirst) {
  auto p = setup(dir_, url(), "invite-1");
  ASSERT_TRUE(p.ok()) << p.error().message();

  auto reqs = enrolments();
  ASSERT_EQ(reqs.size(), 1u);
  // No token yet, so no identity headers.
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
  EXPECT_FALSE(reqs[0].headers.has("X-Device-ID"));
  EXPECT_FALSE(reqs[0].headers.has("X-Instance-ID"));
  json::Value body = parsed(reqs[0].body);
  // Five members and no more: the fields that enrolmentRequest sets, and nothing else from the
  // profile.
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(member(body, "invite_token"), "invite-1");
  const std::string enrollmentID = member(body, "enrollment_id");
  const std::string deviceID = member(body, "device_id");
  const std::string instanceID = member(body, "instance_id");
  EXPECT_EQ(enrollmentID.size(), 43u);
  EXPECT_EQ(deviceID.substr(0, 7), "device-");
  // "device-" is 7 characters and "instance-" is 9, each followed by a 43-character identifier.
  EXPECT_EQ(deviceID.size(), 7u + 43u);
  EXPECT_EQ(instanceID.substr(0, 9), "instance-");
  EXPECT_EQ(instanceID.size(), 9u + 43u);
  // Compared without their prefixes, which would make the two differ even if the same identifier
  // had been used twice.
  EXPECT_NE(deviceID.substr(7), instanceID.substr(9));
  auto host = platform::hostName();
  // The empty string is what the checkpoint holds when the host name cannot be read, so the test
  // also passes on such a machine.
  EXPECT_EQ(member(body, "machine_name"), host.ok() ? *host : "");

  // While the request was out the checkpoint already held those identifiers.
  json::Value checkpoint = parsed(fileDuringRequest_);
  EXPECT_EQ(member(checkpoint, "server_url"), url());
  EXPECT_EQ(member(checkpoint, "invite_token"), "invite-1");
  EXPECT_EQ(member(checkpoint, "enrollment_id"), enrollmentID);
  EXPECT_EQ(member(checkpoint, "device_id"), deviceID);
  EXPECT_EQ(member(checkpoint, "instance_id"), instanceID);
  // An empty token is omitted from the file, so the key is absent rather than present with an
  // empty value.
  EXPECT_EQ(checkpoint.find("agent_token"), nullptr);
  ASSERT_NE(checkpoint.find("self_test_required"), nullptr);
  EXPECT_TRUE(checkpoint.find("self_test_required")->asBool());

  EXPECT_EQ(p->Token, kAgentToken);
  EXPECT_EQ(p->ConversationID, "conv-1");
  EXPECT_EQ(p->DeviceID, deviceID);
  EXPECT_TRUE(p->InviteToken.empty());
  EXPECT_TRUE(p->EnrollmentID.empty());
  // Enrolling does not settle the self-test: the flag set in the checkpoint is carried into the
  // enrolled profile.
  EXPECT_TRUE(p->SelfTestRequired);
  EXPECT_EQ(member(p->User, "display_name"), "Ada at enrolment");

  // The keys are compared as a sequence, so this checks their order too, and that "invite_token"
  // and "enrollment_id" are gone from disk and not just from the returned profile.
  json::Value stored = parsed(fileBytes());
  std::vector<std::string> keys;
  for (const auto& m : stored.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"server_url", "agent_token", "device_id", "instance_id",
                                            "machine_name", "user", "org", "conversation_id",
                                            "self_test_required"}));
#ifndef _WIN32  // no modes there: access comes from the directory's list
  // Owner read and write for the file, owner access alone for the directory, since the file now
  // holds the token.
  EXPECT_EQ(aq::testing::modeOf(profilePath()), 0600u);
  EXPECT_EQ(aq::testing::modeOf(dir_), 0700u);
#endif
  auto required = requireProfile(dir_);
  EXPECT_TRUE(required.ok());
}

TEST_F(SetupTest, EnrolledProfileIsReturnedWithNothingSent) {
  ASSERT_TRUE(setup(dir_, url(), "invite-1").ok());
  const std::string before = fileBytes();
  // Forgets the first enrolment's request, so that an empty list below means the repeats sent
  // nothing.
  server_.clearRequests();
  // The same, a missing and a different invitation all succeed, because setup returns an enrolled
  // profile before it looks at the invitation.
  for (std::string invitation : {"invite-1", "", "another-invite"}) {
    auto again = setup(dir_, url(), invitation);
    ASSERT_TRUE(again.ok()) << invitation << ": " << again.error().message();
    EXPECT_EQ(again->Token, kAgentToken);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(SetupTest, RetryAfterFailureRepeatsTheSameRequest) {
  answerWith([](const json::Value&) { return Reply::json(503, R"({"error":{"code":"unavailable"}})"); });
  auto first = setup(dir_, url(), "invite-1");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "API 503: unavailable");
  // Taken after the failure: this is the file that the second attempt has to start from.
  const std::string checkpoint = fileBytes();

  // The same enrolment again, this time without the invitation at hand.
  answerWith([](const json::Value& sent) { return Reply::json(200, json::write(agentFor(sent))); });
  // With an empty invitation setup uses the one saved in the checkpoint.
  auto second = setup(dir_, url(), "");
  ASSERT_TRUE(second.ok()) << second.error().message();
  auto reqs = enrolments();
  ASSERT_EQ(reqs.size(), 2u);
  // Equal bodies mean the same enrolment, device and instance identifiers; fresh ones would ask
  // the service for a second enrolment.
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  // The file seen during the second request is still the one the first attempt left, so resuming
  // did not rewrite it.
  EXPECT_EQ(fileDuringRequest_, checkpoint);

  // A dead service leaves the checkpoint just the same.
  TempDir other;
  std::string dir = other.sub("profiles/p");
  TestServer gone;
  // The URL is read while the server still runs; once it is stopped the address is well formed but
  // has nothing answering.
  std::string goneURL = gone.url();
  gone.stop();
  auto down = setup(dir, goneURL, "invite-2");
  ASSERT_FALSE(down.ok());
  // No answer at all has its own error identity, unlike the 503 above, which was an answer from
  // the API.
  EXPECT_TRUE(down.error().is(kErrServiceRequestFailed));
  auto left = platform::readFile(dir + "/profile.json");
  ASSERT_TRUE(left.ok());
  EXPECT_NE(left->find("invite-2"), std::string::npos);
}

TEST_F(SetupTest, ResumeRefusalsLeaveTheFileAlone) {
  struct Case {
    std::string name;
    std::string file;  // empty: a checkpoint of "invite-1"
    std::string invitation;
    std::string message;
  };
  const std::string server = url();
  // The second row has a token as well as an assignment, which shows that the assignment test
  // comes before the return of enrolled profiles. In the third the saved server differs from the
  // requested one just by "/base", and its token does not help either.
  const std::vector<Case> cases = {
      {"assignment profile",
       R"({"server_url":")" + server + R"(","assignment_id":"as-1","device_id":"d","instance_id":"i","machine_name":"m"})",
       "invite-1", "this profile belongs to an assignment; resume with assignment_join from the original profile"},
      {"enrolled assignment profile",
       R"({"server_url":")" + server + R"(","agent_token":"t","assignment_id":"as-1","device_id":"d","instance_id":"i","machine_name":"m"})",
       "", "this profile belongs to an assignment; resume with assignment_join from the original profile"},
      {"other server", R"({"server_url":")" + server + R"(/base","agent_token":"t","device_id":"d","instance_id":"i","machine_name":"m"})",
       "", "profile belongs to another server; choose a new profile"},
      {"another invitation", "", "invite-2",
       "unfinished enrollment belongs to another invite; use the original invite or a new profile"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    // dir_ belongs to the fixture, so fileBytes() and the helpers that write a profile now work in
    // this row's directory.
    dir_ = fresh.sub("profiles/default");
    std::string before;
    if (c.file.empty()) {
      before = leaveCheckpoint("invite-1");
    } else {
      writeProfile(c.file);
      before = c.file;
    }
    // Cleared after the file is in place, so that whatever leaving the checkpoint sent is not
    // counted against this row.
    server_.clearRequests();
    auto r = setup(dir_, server, c.invitation);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // A refusal must leave the bytes unchanged, or the profile could no longer be resumed in the
    // proper way.
    EXPECT_EQ(fileBytes(), before) << c.name;
    EXPECT_TRUE(server_.requests().empty()) << c.name;
  }
}

TEST_F(SetupTest, StartRefusalsWriteNothing) {
  // There is neither a file to resume nor an invitation to start with.
  auto none = setup(dir_, url(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "use --invite-file or AGENT_QUORVEL_INVITE for the invitation");
  EXPECT_EQ(fileBytes(), "<missing>");

  // The refusal comes from making the client, which setup does before it saves the checkpoint;
  // hence no file is left even though the invitation was given.
  auto insecure = setup(dir_, "http://service.example", "invite-1");
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error().message(), "server requires HTTPS (HTTP is allowed only on loopback)");
  EXPECT_EQ(fileBytes(), "<missing>");

  // A file that cannot be read as a profile is reported as it is, not replaced.
  writeProfile("{\"server_url\": ");
  // The text stops where a value should begin. The valid invitation must not lead to a new
  // enrolment over it, and the decoder's own error is passed on.
  auto broken = setup(dir_, url(), "invite-1");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().is(json::kUnexpectedEnd)) << broken.error().message();
  EXPECT_EQ(fileBytes(), "{\"server_url\": ");
  EXPECT_TRUE(enrolments().empty());
}

TEST_F(SetupTest, RejectedAnswersKeepTheCheckpoint) {
  const std::string invalid = "invalid enrollment response; original retry state preserved";
  const std::string otherServer =
      "enrollment returned a different canonical server; credentials were not forwarded";
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    std::string message;
  };
  const std::string server = url();
  // Rows edit an otherwise good answer. Anything wrong with the token or the identifiers gives the
  // first message, and a server that differs or cannot be validated, such as the "ftp" one, gives
  // the second.
  const std::vector<Case> cases = {
      {"no token", [](json::Value& a) { aq::testing::dropMember(a, "agent_token"); }, invalid},
      {"empty token", [](json::Value& a) { a.set("agent_token", ""); }, invalid},
      {"other device", [](json::Value& a) { a.set("device_id", "device-other"); }, invalid},
      {"other instance", [](json::Value& a) { a.set("instance_id", "instance-other"); }, invalid},
      {"no device", [](json::Value& a) { aq::testing::dropMember(a, "device_id"); }, invalid},
      {"other host", [](json::Value& a) { a.set("server_url", "https://evil.example"); }, otherServer},
      {"other base path", [server](json::Value& a) { a.set("server_url", server + "/v2"); }, otherServer},
      {"invalid server", [](json::Value& a) { a.set("server_url", "ftp://evil.example"); }, otherServer},
      {"token and server both wrong",
       [](json::Value& a) {
         // Both faults at once: the token is tested before the server, so the first message wins.
         a.set("agent_token", "");
         a.set("server_url", "https://evil.example");
       },
       invalid},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    dir_ = fresh.sub("profiles/default");
    const std::string checkpoint = leaveCheckpoint("invite-1");
    answerEdited(c.edit);
    auto r = setup(dir_, server, "invite-1");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(fileBytes(), checkpoint) << c.name;
    // The default answer carries kAgentToken, and a refused answer must not leave it on disk.
    EXPECT_EQ(fileBytes().find(kAgentToken), std::string::npos) << c.name;
  }
}

TEST_F(SetupTest, AnswersNamingTheSameServerAreAccepted) {
  const std::string server = url();
  // The slashes disappear when the server is made canonical, so these names all equal the
  // requested one. The empty string stands for leaving the answer's server as the fixture made it.
  for (std::string named : {server + "/", server + "///", server, std::string()}) {
    TempDir fresh;
    dir_ = fresh.sub("profiles/default");
    answerEdited([named](json::Value& a) {
      if (!named.empty()) a.set("server_url", named);
    });
    auto r = setup(dir_, server, "invite-1");
    ASSERT_TRUE(r.ok()) << named << ": " << r.error().message();
    // The profile keeps the URL from its checkpoint, not the answer's spelling: for an answer
    // ending in "///" the stored value has no slashes added.
    EXPECT_EQ(r->ServerURL, server);
  }
}

}  // namespace
}  // namespace aq
