// The local service's files, sessions, edge and avatar, driven through the
// program's own transfer and media code.
#include <gtest/gtest.h>

#include "client/base/crypto.h"
#include "client/core/attachment_edge.h"
#include "client/core/file_transfer.h"
#include "client/core/media.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_ca.h"
#include "testing/support/transfer_fixtures.h"

namespace aq::testing {
namespace {

// Starts a fresh service for each test, over plain HTTP or HTTPS by the test parameter, and enrols
// one agent in it through an invitation. The tests then call the client's own upload, download,
// media and session functions with that agent. Results are checked from both ends: what the client
// returns, and what the service counted or stored. Request counts matter most where the two modes
// differ, since attachment sessions exist over HTTPS alone. The attachment session cache outlives
// a single client, so it is emptied around each test.
class LocalServiceFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  LocalServiceFilesTest()
      : svc(LocalService::Options{GetParam() ? TestServer::Tls::Trusted : TestServer::Tls::None}),
        trust("SSL_CERT_FILE", TestCa::shared().caPemPath()) {
    // A session left by an earlier test would point at a service that no longer runs.
    clearAttachmentSessionCache();
    Profile p;
    p.ServerURL = svc.url();
    json::Value body = object({{"invite_token", svc.createInvitation()},
                               {"enrollment_id", "enr-files"},
                               {"device_id", "device-f"},
                               {"instance_id", "instance-f"}});
    json::Value answer;
    // Enrolment uses a client whose profile has no token yet; the answer supplies the token, the
    // user and the conversation that the second client and the tests need.
    Status s = Client::make(p)->json("POST", "/v1/agent-enrollments", &body, &answer);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and GoogleTest
    // doesn't allow that in a constructor.
    EXPECT_TRUE(s.ok()) << s.error().message();
    p.Token = str(answer, "agent_token");
    p.DeviceID = "device-f";
    p.InstanceID = "instance-f";
    p.User = *answer.find("user");
    conversation = str(answer, "conversation_id");
    // Made last, once the profile holds everything from the enrolment.
    agentClient.emplace(*Client::make(p));
  }
  ~LocalServiceFilesTest() override { clearAttachmentSessionCache(); }

  bool tls() const { return GetParam(); }

  // Members are destroyed in reverse order, so the client goes before the environment setting and
  // the service it talks to. The same order sets the certificate variable before the constructor
  // body makes its first client.
  LocalService svc;
  ScopedEnv trust;
  TempDir tmp;
  // Optional because no usable client can exist until the constructor body has the agent's token.
  std::optional<Client> agentClient;
  const Client& agent = *agentClient;  // bound now, filled in by the constructor
  std::string conversation;
};

TEST_P(LocalServiceFilesTest, UploadedFilesAreListedVersionedAndServed) {
  writeFileOrDie(tmp.sub("notes.txt"), "first words");
  auto up = uploadWithDigest(agent, object({{"path", tmp.sub("notes.txt")}, {"conversation_id", conversation}}), "");
  ASSERT_TRUE(up.ok()) << up.error().message();
  std::string id = str(*up, "id");
  EXPECT_EQ(num(*up, "version"), 1);
  EXPECT_EQ(str(*up, "name"), "notes.txt");
  EXPECT_EQ(str(*up, "sha256"), sha256Hex("first words"));
  EXPECT_EQ(str(*up, "storage_location"), "primary");

  // The same path is rewritten, and the second upload names file_id without a conversation. The
  // service then adds version 2 to the file it already has instead of creating another.
  writeFileOrDie(tmp.sub("notes.txt"), "second words");
  auto v2 = uploadWithDigest(agent, object({{"path", tmp.sub("notes.txt")}, {"file_id", id}}), "");
  ASSERT_TRUE(v2.ok()) << v2.error().message();
  EXPECT_EQ(str(*v2, "id"), id);
  EXPECT_EQ(num(*v2, "version"), 2);

  json::Value list;
  ASSERT_TRUE(agent.json("GET", "/v1/files?conversation_id=" + conversation, nullptr, &list).ok());
  // One item for two versions, because the list has a row per file and shows its latest version.
  ASSERT_EQ(list.find("items")->size(), 1u);

  // Neither version lies on the edge, so both come from the service even with the edge allowed.
  auto current = downloadAttachment(agent, object({{"file_id", id}, {"path", tmp.sub("current")}}), true);
  ASSERT_TRUE(current.ok()) << current.error().message();
  EXPECT_EQ(contentsOf(tmp.sub("current")), "second words");
  auto first = downloadAttachment(agent, object({{"file_id", id}, {"version", 1}, {"path", tmp.sub("first")}}), true);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(contentsOf(tmp.sub("first")), "first words");
  // The file exists but has no version 9, so this reaches the service's 404 for an unknown
  // version, not the one for an unknown file.
  auto missing = downloadAttachment(agent, object({{"file_id", id}, {"version", 9}, {"path", tmp.sub("nine")}}), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "API 404: not_found");
  // A refused download must not leave an empty or partial file at the target path.
  EXPECT_FALSE(pathExists(tmp.sub("nine")));
  EXPECT_EQ(svc.requestCount("GET", "/edge/files/" + id + "/content"), 0u);
}

TEST_P(LocalServiceFilesTest, LargeDocumentsTravelByTheEdgeOnlyOverHttps) {
  std::string doc(kEdgeDocumentBytes, 'd');
  writeFileOrDie(tmp.sub("big.bin"), doc);
  auto sent = sendLocalAttachment(
      agent, tmp.sub("profile"),
      object({{"conversation_id", conversation}, {"client_message_id", "doc-1"}, {"path", tmp.sub("big.bin")}}),
      "file");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // The two counts mirror each other: whichever route carries the document, the other must stay at
  // zero, which rules out a failed edge attempt followed by a second upload.
  EXPECT_EQ(svc.requestCount("POST", "/edge/upload"), tls() ? 1u : 0u);
  EXPECT_EQ(svc.requestCount("POST", "/v1/files"), tls() ? 0u : 1u);
  json::Value body = *sent->find("body");
  std::string id = str(body, "file_id");
  EXPECT_EQ(str(body, "name"), "big.bin");

  auto back = downloadAttachment(agent, object({{"file_id", id}, {"path", tmp.sub("back.bin")}}), true);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(contentsOf(tmp.sub("back.bin")), doc);
  // The download follows the upload's storage. Over HTTPS the version lies on the edge and is
  // fetched there; over HTTP it is "primary" and the edge is never asked.
  EXPECT_EQ(svc.requestCount("GET", "/edge/files/" + id + "/content"), tls() ? 1u : 0u);

  // The message reached the conversation, once.
  json::Value messages = svc.messages(conversation);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(str(messages.items()[0], "kind"), "file");
}

TEST_P(LocalServiceFilesTest, ImagesCarryTheirSizeIntoTheMessage) {
  // The service reads these dimensions back from the PNG header, so width and height in the
  // message show that they came from the file and not from the caller.
  writeFileOrDie(tmp.sub("shot.png"), pngBytes(800, 600));
  auto sent = sendMediaFile(agent, tmp.sub("profile"),
                            object({{"conversation_id", conversation},
                                    {"client_message_id", "img-1"},
                                    {"path", tmp.sub("shot.png")},
                                    {"media_kind", "image"},
                                    {"caption", "a chart"}}));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  json::Value body = *sent->find("body");
  EXPECT_EQ(num(body, "width"), 800);
  EXPECT_EQ(num(body, "height"), 600);
  EXPECT_EQ(str(body, "caption"), "a chart");

  // A resend after a lost answer posts nothing twice.
  svc.injectFailure({"POST", "/v1/conversations/" + conversation + "/messages", 502, "bad_gateway", 1, true});
  writeFileOrDie(tmp.sub("other.png"), pngBytes(10, 20));
  json::Value again = object({{"conversation_id", conversation},
                              {"client_message_id", "img-2"},
                              {"path", tmp.sub("other.png")},
                              {"media_kind", "image"}});
  // Both attempts pass the same object and so the same client_message_id, which is what lets the
  // second be recognised as a resend of the first.
  EXPECT_FALSE(sendMediaFile(agent, tmp.sub("profile"), again).ok());
  ASSERT_TRUE(sendMediaFile(agent, tmp.sub("profile"), again).ok());
  // Two messages, img-1 and img-2, after three sends.
  EXPECT_EQ(svc.messages(conversation).size(), 2u);
  // One upload each for shot.png and other.png: the resend of img-2 reuses the file that the first
  // attempt had already uploaded.
  EXPECT_EQ(svc.requestCount("POST", "/v1/files"), 2u);

  // Something that is no image is refused by the service, and the send can start again.
  writeFileOrDie(tmp.sub("fake.png"), "not an image at all");
  auto fake = sendMediaFile(agent, tmp.sub("profile"),
                            object({{"conversation_id", conversation},
                                    {"client_message_id", "img-3"},
                                    {"path", tmp.sub("fake.png")},
                                    {"media_kind", "image"}}));
  ASSERT_FALSE(fake.ok());
  EXPECT_EQ(fake.error().message(), "API 400: invalid_media");

  // The conversation's human sees the images among their events.
  int imageEvents = 0;
  json::Value state = svc.snapshot();
  for (const auto& e : state.find("events")->items()) {
    const json::Value* data = e.find("data");
    if (data && str(*data, "kind") == "image") ++imageEvents;
  }
  // Two and not three or more: the resend adds no second event for img-2, and the refused img-3
  // never became a message.
  EXPECT_EQ(imageEvents, 2);
}

TEST_P(LocalServiceFilesTest, SessionsAndTheEdgeCheckWhoAsks) {
  // The last argument asks for an upload session when true and a download session when false.
  auto session = attachmentSession(agent, conversation, true);
  ASSERT_TRUE(session.ok()) << session.error().message();
  if (!tls()) {
    // Over plain HTTP the service answers 404, which the client reports as success without a
    // session. The rest of the test needs an edge, so it stops here.
    EXPECT_FALSE(session->has_value());
    return;
  }
  ASSERT_TRUE(session->has_value());
  EXPECT_EQ((*session)->BaseURL, svc.url() + "/edge");
  auto foreign = attachmentSession(agent, "no-such-conversation", true);  // 404: no edge for it
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(foreign->has_value());

  writeFileOrDie(tmp.sub("f"), "edge bytes");
  // A copy of the valid session with nothing but the token changed, so the refusal can come from
  // the token lookup alone.
  AttachmentSession wrong = **session;
  wrong.Token = "edge_forged";
  auto forged = uploadToEdge(agent, wrong, tmp.sub("f"), sha256Hex("edge bytes"));
  ASSERT_FALSE(forged.ok());
  EXPECT_TRUE(forged.error().is(kErrEdgeUploadNotConfirmed));
  // This token is genuine but was issued without a purpose, so the edge refuses it for uploads.
  // The client sees the same error as for the forged one.
  auto download = attachmentSession(agent, conversation, false);
  ASSERT_TRUE(download.ok() && download->has_value());
  auto viaDownloadSession = uploadToEdge(agent, **download, tmp.sub("f"), sha256Hex("edge bytes"));
  EXPECT_TRUE(viaDownloadSession.error().is(kErrEdgeUploadNotConfirmed));

  // The same file and digest that were refused twice now pass, which shows that the session made
  // the difference.
  auto stored = uploadToEdge(agent, **session, tmp.sub("f"), sha256Hex("edge bytes"));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  json::Value record;
  // Read through the ordinary file route: edge uploads land in the same store and are visible to
  // the conversation's members there.
  ASSERT_TRUE(agent.json("GET", "/v1/files/" + stored->ID, nullptr, &record).ok());
  EXPECT_EQ(str(record, "storage_location"), "tokyo");
  EXPECT_EQ(str(record, "conversation_id"), conversation);

  // The edge asks for at least min_bytes when the service says so.
  json::Value settings = object({{"min_bytes", 1024}}), answer;
  ASSERT_TRUE(agent.json("POST", "/_emulator/edge", &settings, &answer).ok());
  // Without this the client could reuse the upload session it already holds, which still carries
  // the old minimum.
  clearAttachmentSessionCache();
  auto later = attachmentSession(agent, conversation, true);
  ASSERT_TRUE(later.ok() && later->has_value());
  EXPECT_EQ((*later)->MinBytes, 1024);
}

TEST_P(LocalServiceFilesTest, AvatarChangesTheCurrentEmployee) {
  writeFileOrDie(tmp.sub("me.png"), pngBytes(64, 64));
  auto set = setAvatar(agent, object({{"file", tmp.sub("me.png")}}));
  ASSERT_TRUE(set.ok()) << set.error().message();
  json::Value me;
  // Reads the user again, so the test covers what the service stored and not just the answer to
  // the upload.
  ASSERT_TRUE(agent.json("GET", "/v1/me", nullptr, &me).ok());
  // The ending comes from the PNG signature in the bytes, not from the name me.png.
  EXPECT_TRUE(str(*me.find("user"), "avatar_url").ends_with(".png")) << json::write(me);
}

// Runs every test above twice, and names the runs Http and Https instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, LocalServiceFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace aq::testing
