/*
 * Exercises sending local images, videos and documents into a conversation, the file digest behind
 * those sends, the avatar change and the argument checks of the operation table. The tests run
 * against a server inside the test process whose handlers count uploads and keep posted messages;
 * scripted replies are used first, and success is the fallback. A media test usually sends once,
 * spoils something or repeats the call, then compares the returned value or error, what the
 * service received and the outbox record on disk. Handlers run while the test thread waits in a
 * send, so the counters and lists they share are guarded by one mutex. Attachment sessions are
 * cached outside the client, so the cache has to be cleared between tests and whenever the
 * scripted session changes.
 */
#include "client/core/media.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "client/base/crypto.h"
#include "client/core/file_transfer.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/paths.h"
#include "testing/support/multipart_form.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_ca.h"
#include "testing/support/test_server.h"
#include "testing/support/transfer_fixtures.h"

namespace aq {
namespace {

using aq::testing::contentsOf;
using aq::testing::parsed;
using aq::testing::parseForm;
using aq::testing::pathExists;
using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::ScopedEnv;
using aq::testing::TempDir;
using aq::testing::TestCa;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;
using namespace std::chrono_literals;

// Lets replies, arguments and table cases be written as one expression. The values are copied into
// the object because an initializer list gives read-only access to its elements.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

// The message handler is registered for this one conversation, so a message posted to another one
// would not show up in messages.
const char* kMessagesPath = "/v1/conversations/conv-1/messages";

// A service that answers uploads with metadata for the kind asked for and
// accepts every message; both can be scripted to fail.
class MediaTest : public ::testing::Test {
 public:
  // SSL_CERT_FILE names the test authority for the life of the fixture, so that the derived
  // fixture's HTTPS server is accepted. The handlers capture this and are registered in the body,
  // when all the members they use exist.
  explicit MediaTest(TestServer::Tls tls = TestServer::Tls::None)
      : server(tls), trust("SSL_CERT_FILE", TestCa::shared().caPemPath()) {
    // A session left by an earlier test would name the address of a server that is gone.
    clearAttachmentSessionCache();
    server.on("POST", "/v1/files", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      // Counted before the form is parsed or a scripted reply is taken, so refused uploads count
      // too. The number also names the file: the first upload of a test yields "file-1".
      ++uploads;
      auto form = parseForm(r.header("Content-Type").value_or(""), r.body);
      if (!form) return Reply::json(400, R"({"error":{"code":"invalid_request"}})");
      lastForm = *form;
      // Each scripted reply serves one request, in order; once they run out, uploads succeed
      // again. This is how a test makes the first send fail and its retry work.
      if (!uploadReplies.empty()) {
        Reply next = uploadReplies.front();
        uploadReplies.erase(uploadReplies.begin());
        return next;
      }
      // Stays empty for a document, whose form has no media_kind part; the answer then carries no
      // media member.
      std::string kind;
      for (const auto& p : *form) {
        if (p.name == "media_kind") kind = p.data;
      }
      json::Value file = object({{"id", "file-" + std::to_string(uploads)}, {"name", "photo.png"}, {"version", 1}});
      if (!kind.empty()) {
        json::Value media = object({{"kind", kind}, {"width", 640}, {"height", 480}});
        // A video needs a duration to be accepted; a later test sends one without it and expects a
        // refusal.
        if (kind == "video") media.set("duration_ms", 1500);
        file.set("media", media);
      }
      return Reply::json(201, json::write(file));
    });
    server.on("POST", kMessagesPath, [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the reply is chosen, so a message answered with 503 still counts as
      // received. That is the case of a lost answer.
      messages.push_back(parsed(r.body));
      if (!messageReplies.empty()) {
        Reply next = messageReplies.front();
        messageReplies.erase(messageReplies.begin());
        return next;
      }
      return Reply::json(201, R"({"id":"msg-1","seq":7})");
    });
    // Just a path: the directory is not created here, which lets a test show that a refused call
    // left nothing on disk.
    profile = tmp.sub("profile");
    // Width and height come from the upload handler, so what follows the PNG signature need not be
    // a real image.
    writeFileOrDie(tmp.sub("photo.png"), "\x89PNG\r\n\x1a\n pretend pixels");
  }
  // Runs before the server member is destroyed, so no cached session outlives the address it
  // names.
  ~MediaTest() override { clearAttachmentSessionCache(); }

  // The server address, user id, device and instance set here are the identity written into the
  // outbox record. A retry from a client with another device is refused as a mismatch.
  Client client() const {
    Profile p;
    p.ServerURL = server.url();
    p.Token = aq::testing::kAgentToken;
    p.DeviceID = aq::testing::kDeviceID;
    p.InstanceID = aq::testing::kInstanceID;
    p.User = object({{"id", "agent-1"}});
    return *Client::make(p);
  }

  // Extra members are set after the defaults and replace those with the same key, so a case can
  // alter one argument and leave the rest valid.
  json::Value imageArgs(std::initializer_list<std::pair<const char*, json::Value>> extra = {}) const {
    json::Value a = object({{"conversation_id", "conv-1"},
                            {"client_message_id", "cm-1"},
                            {"path", tmp.sub("photo.png")},
                            {"media_kind", "image"}});
    for (const auto& [k, v] : extra) a.set(k, v);
    return a;
  }

  // A new client is made for each call, so a repeated send can pick up an earlier one only from
  // what the profile directory holds.
  Result<json::Value> sendMedia(const json::Value& a) { return sendMediaFile(client(), profile, a); }
  // The kind comes from the last argument, not from the JSON: arguments from imageArgs still say
  // media_kind "image", yet the message is posted as "file".
  Result<json::Value> sendFile(const json::Value& a) { return sendLocalAttachment(client(), profile, a, "file"); }

  std::string recordPath(const std::string& cmid = "cm-1") const {
    return platform::joinPath(platform::joinPath(profile, kMediaOutboxDir), mediaOutboxName("conv-1", cmid));
  }
  json::Value record(const std::string& cmid = "cm-1") const { return parsed(contentsOf(recordPath(cmid))); }
  std::string state(const std::string& cmid = "cm-1") const {
    json::Value r = record(cmid);
    return r.find("state") ? r.find("state")->asString() : "<none>";
  }
  int uploadCount() {
    std::lock_guard<std::mutex> lock(mu);
    return uploads;
  }
  std::size_t messageCount() {
    std::lock_guard<std::mutex> lock(mu);
    return messages.size();
  }
  // Replaces replies left unused by an earlier case, so cases in a loop do not affect each other.
  void scriptUploads(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu);
    uploadReplies = std::move(replies);
  }

  TestServer server;
  ScopedEnv trust;
  TempDir tmp;
  std::string profile;
  std::mutex mu;
  int uploads = 0;
  std::vector<aq::testing::FormPart> lastForm;
  // Bodies in order of arrival, including those that were answered with a failure.
  std::vector<json::Value> messages;
  std::vector<Reply> uploadReplies;
  std::vector<Reply> messageReplies;
};

TEST_F(MediaTest, ImageIsUploadedOnceAndPostedWithItsMetadata) {
  auto r = sendMedia(imageArgs({{"caption", "the view"}, {"reply_to", "msg-0"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, parsed(R"({"id":"msg-1","seq":7})"));
  EXPECT_EQ(uploadCount(), 1);
  ASSERT_EQ(lastForm.size(), 3u);
  EXPECT_EQ(lastForm[0].name, "conversation_id");
  EXPECT_EQ(lastForm[1].name, "media_kind");
  EXPECT_EQ(lastForm[1].data, "image");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], parsed(R"({"client_message_id":"cm-1","kind":"image","reply_to":"msg-0",
      "body":{"file_id":"file-1","file_version":1,"width":640,"height":480,"name":"photo.png",
              "caption":"the view"}})"));

  // The record, field by field in its order, private like the rest of the profile.
  std::string digest = sha256Hex(contentsOf(tmp.sub("photo.png")));
  // Comparing the whole text also pins the two-space indent, the final newline and the absence of
  // duration_ms for an image.
  EXPECT_EQ(contentsOf(recordPath()),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"server\": \"" + server.url() + "\",\n"
            "  \"user\": \"agent-1\",\n"
            "  \"device\": \"device-1\",\n"
            "  \"instance\": \"instance-1\",\n"
            "  \"conversation_id\": \"conv-1\",\n"
            "  \"client_message_id\": \"cm-1\",\n"
            "  \"kind\": \"image\",\n"
            "  \"path\": \"" + tmp.sub("photo.png") + "\",\n"
            "  \"sha256\": \"" + digest + "\",\n"
            "  \"reply_to\": \"msg-0\",\n"
            "  \"caption\": \"the view\",\n"
            "  \"state\": \"uploaded\",\n"
            "  \"file\": {\n"
            "    \"id\": \"file-1\",\n"
            "    \"name\": \"photo.png\",\n"
            "    \"version\": 1,\n"
            "    \"media\": {\n"
            "      \"kind\": \"image\",\n"
            "      \"width\": 640,\n"
            "      \"height\": 480\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(aq::testing::modeOf(recordPath()), 0600u);
  EXPECT_EQ(aq::testing::modeOf(platform::joinPath(profile, kMediaOutboxDir)), 0700u);
  // The lock file is expected to outlast the send. Its presence does not mean that a send is
  // running: other tests send repeatedly with one profile.
  EXPECT_TRUE(pathExists(platform::joinPath(profile, ".media-send.lock")));
  // The length is given because the text holds a zero byte, at which a plain C string would end: 6
  // bytes of "conv-1", 1 zero byte and 4 bytes of "cm-1" make 11. The zero byte keeps pairs such
  // as "conv-1" with "cm-1" and "conv-1c" with "m-1" from sharing a record.
  EXPECT_EQ(mediaOutboxName("conv-1", "cm-1"), sha256Hex(std::string("conv-1\0cm-1", 11)) + ".json");
}

TEST_F(MediaTest, InputIsCheckedBeforeAnyFileOrNetworkAccess) {
  // One byte past the limit of 150; the limit itself is tried at the end of the test.
  const std::string longID(151, 'x');
  struct Case {
    const char* what;
    std::function<Result<json::Value>()> send;
    std::string message;
  };
  // A value of the wrong type counts as missing: the number 5 as client_message_id and a null path
  // both give "is required". The last case lacks a message id and a path as well, yet the answer
  // is about media_kind, so that check comes first.
  const Case cases[] = {
      {"151-byte message id", [&] { return sendMedia(imageArgs({{"client_message_id", longID}})); },
       "client_message_id must be at most 150 UTF-8 bytes"},
      {"2001-byte caption on a document",
       [&] { return sendFile(imageArgs({{"caption", std::string(2001, 'c')}})); },
       "caption must be at most 2000 UTF-8 bytes"},
      {"no conversation", [&] { return sendFile(imageArgs({{"conversation_id", ""}})); },
       "conversation_id is required"},
      {"no message id", [&] { return sendFile(imageArgs({{"client_message_id", 5}})); },
       "client_message_id is required"},
      {"no path", [&] { return sendFile(imageArgs({{"path", json::Value()}})); }, "path is required"},
      {"gif", [&] { return sendMedia(imageArgs({{"media_kind", "gif"}})); }, "media_kind must be image or video"},
      {"file as media", [&] { return sendMedia(imageArgs({{"media_kind", "file"}})); },
       "media_kind must be image or video"},
      {"no media kind", [&] { return sendMedia(object({{"conversation_id", "conv-1"}})); },
       "media_kind must be image or video"},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // A missing profile directory shows that the refusals came before the lock file or a record was
  // made.
  EXPECT_FALSE(pathExists(profile));
  EXPECT_TRUE(server.requests().empty());

  // The limits themselves pass; a document's caption is dropped.
  const std::string id150(150, 'y');
  auto ok = sendFile(imageArgs({{"client_message_id", id150}, {"caption", std::string(2000, 'c')}}));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(messages.back(), parsed(R"({"client_message_id":")" + id150 +
                                    R"(","kind":"file","body":{"file_id":"file-1","file_version":1,"name":"photo.png"}})"));
  EXPECT_EQ(record(id150).find("caption"), nullptr);
}

// A 403 is a definite refusal: the service kept no file, so the record returns to "pending" and
// the same message id may upload again.
TEST_F(MediaTest, RefusedUploadGoesBackToPendingAndIsTriedAgain) {
  scriptUploads({Reply::json(403, R"({"error":{"code":"forbidden"}})")});
  auto refused = sendMedia(imageArgs());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "API 403: forbidden");
  EXPECT_EQ(state(), "pending");
  EXPECT_EQ(messageCount(), 0u);

  auto retried = sendMedia(imageArgs());
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  // One refused upload and one accepted upload; the message is posted after the second alone.
  EXPECT_EQ(uploadCount(), 2);
  EXPECT_EQ(messageCount(), 1u);
  EXPECT_EQ(state(), "uploaded");
}

// In these cases the service may have stored the file although the client has no usable answer. A
// second upload could leave a duplicate, so the record stays at "uploading" and a repeated call
// stops there.
TEST_F(MediaTest, UploadOfUnknownOutcomeIsNeverRepeated) {
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"408", Reply::json(408, R"({"error":{"code":"timeout"}})")},
      {"503", Reply::json(503, R"({"error":{"code":"unavailable"}})")},
      {"unreadable answer", Reply::json(201, "{not json")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh message id gives each case its own record; otherwise the "uploading" record of the
    // first case would block the next ones.
    std::string cmid = "cm-unknown-" + std::to_string(++n);
    scriptUploads({c.reply});
    int before = uploadCount();
    auto first = sendMedia(imageArgs({{"client_message_id", cmid}}));
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().is(kErrMediaUploadUnconfirmed)) << first.error().message();
    EXPECT_EQ(state(cmid), "uploading");
    std::string stored = contentsOf(recordPath(cmid));

    auto again = sendMedia(imageArgs({{"client_message_id", cmid}}));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              "media upload outcome is uncertain; no automatic upload or message retry was made. Inspect files "
              "and send the confirmed file metadata explicitly");
    // The counter runs on across the cases, hence the comparison with the value taken before. The
    // one addition comes from the first call, none from the second.
    EXPECT_EQ(uploadCount(), before + 1);
    EXPECT_EQ(contentsOf(recordPath(cmid)), stored);
  }
  EXPECT_EQ(messageCount(), 0u);
}

TEST_F(MediaTest, LostMessageAnswerIsResentWithoutUploading) {
  messageReplies = {Reply::json(503, R"({"error":{"code":"unavailable"}})")};
  auto lost = sendMedia(imageArgs());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "API 503: unavailable");
  // The record reached "uploaded" before the message was posted, so a failed post can be repeated
  // from the stored file metadata.
  EXPECT_EQ(state(), "uploaded");

  // The file changed meanwhile: refused rather than sent as something else.
  std::string original = contentsOf(tmp.sub("photo.png"));
  // The appended text changes the SHA-256, which no longer matches the digest in the record.
  writeFileOrDie(tmp.sub("photo.png"), original + "edited");
  auto changed = sendMedia(imageArgs());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(),
            "local file changed; keep the original file for retry or use a new client_message_id");

  // Deleted meanwhile: the confirmed upload no longer needs it.
  ASSERT_EQ(::unlink(tmp.sub("photo.png").c_str()), 0);
  auto resent = sendMedia(imageArgs());
  ASSERT_TRUE(resent.ok()) << resent.error().message();
  EXPECT_EQ(uploadCount(), 1);
  // The lost message and the resent one. The refused attempt with the edited file posted nothing.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], messages[0]);  // the same message, the same client_message_id
}

TEST_F(MediaTest, RetryWithOtherInputOrIdentityIsRefused) {
  ASSERT_TRUE(sendMedia(imageArgs({{"caption", "c"}, {"reply_to", "m0"}})).ok());
  std::string stored = contentsOf(recordPath());
  // Same bytes, so the same digest under another name: the refusal must come from the path, which
  // is compared in its own right.
  writeFileOrDie(tmp.sub("other.png"), contentsOf(tmp.sub("photo.png")));
  // Uses the same profile directory with another device id, so it finds the record that the first
  // device stored.
  Client otherDevice = [&] {
    Profile p = client().profile();
    p.DeviceID = "device-2";
    return *Client::make(p);
  }();
  struct Case {
    const char* what;
    std::function<Result<json::Value>()> send;
  };
  const Case cases[] = {
      {"path", [&] { return sendMedia(imageArgs({{"caption", "c"}, {"reply_to", "m0"}, {"path", tmp.sub("other.png")}})); }},
      {"kind", [&] { return sendMedia(imageArgs({{"caption", "c"}, {"reply_to", "m0"}, {"media_kind", "video"}})); }},
      {"caption", [&] { return sendMedia(imageArgs({{"caption", "d"}, {"reply_to", "m0"}})); }},
      {"reply_to dropped", [&] { return sendMedia(imageArgs({{"caption", "c"}})); }},
      {"reply_to altered", [&] { return sendMedia(imageArgs({{"caption", "c"}, {"reply_to", "m1"}})); }},
      {"device", [&] { return sendMediaFile(otherDevice, profile, imageArgs({{"caption", "c"}, {"reply_to", "m0"}})); }},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(kErrMediaOutboxMismatch)) << c.what << ": " << r.error().message();
    // A refused retry must leave the record as it was, so that the original input can still resume
    // it.
    EXPECT_EQ(contentsOf(recordPath()), stored) << c.what;
  }
  // Adding a reply_to where there was none is a different input too.
  ASSERT_TRUE(sendMedia(imageArgs({{"client_message_id", "cm-2"}})).ok());
  EXPECT_TRUE(sendMedia(imageArgs({{"client_message_id", "cm-2"}, {"reply_to", "m0"}})).error().is(kErrMediaOutboxMismatch));
  // One upload for cm-1 and one for cm-2; none of the refused calls uploaded.
  EXPECT_EQ(uploadCount(), 2);
}

TEST_F(MediaTest, BrokenOutboxIsLeftForInspection) {
  // The test writes the record itself, before any send could have created the directory.
  ASSERT_TRUE(ensurePrivateDir(platform::joinPath(profile, kMediaOutboxDir)).ok());
  // A record that agrees with the call in every field but its state.
  json::Value agreeing = parsed(R"({"schema":1,"user":"agent-1","device":"device-1","instance":"instance-1",
      "conversation_id":"conv-1","client_message_id":"cm-1","kind":"image","state":"sent"})");
  agreeing.set("server", server.url());
  agreeing.set("path", tmp.sub("photo.png"));
  // Has the length of a real digest but is not that of photo.png. The unknown state is still the
  // error reported, so the state is judged before the file's content is compared.
  agreeing.set("sha256", std::string(64, 'a'));
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // Trailing spaces leave the large record valid JSON, so its size alone causes the refusal. The
  // record with the short digest also has the unknown state "sent", yet it reports a mismatch: the
  // form of the digest is checked before the state.
  const Case cases[] = {
      {"not JSON", "{\"schema\":1,", "invalid media outbox; preserve it for inspection"},
      {"over 1 MiB", json::write(agreeing) + std::string(1u << 20, ' '), "invalid media outbox; preserve it for inspection"},
      {"unknown state", json::write(agreeing), "invalid media outbox state"},
      {"short digest", [&] {
         json::Value r = agreeing;
         r.set("sha256", "abc");
         return json::write(r);
       }(), "media message ID belongs to a different input or identity; use the original input"},
  };
  for (const auto& c : cases) {
    writeFileOrDie(recordPath(), c.text);
    auto r = sendMedia(imageArgs());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // A record that cannot be used is neither rewritten nor removed, whatever is wrong with it.
    EXPECT_EQ(contentsOf(recordPath()), c.text) << c.what;
  }
  EXPECT_EQ(uploadCount(), 0);
}

// The service answered 201, so it may hold the file even though its description is unusable. The
// state therefore stays "uploading" and no message is posted.
TEST_F(MediaTest, MetadataThatDoesNotFitFailsAfterTheUploadAndKeepsItUncertain) {
  struct Case {
    const char* what;
    std::string kind;
    std::string answer;
    std::string message;
  };
  const std::string media = "server returned invalid media metadata; no message was sent";
  // The image answered as a video has a width, a height and a duration, so the kind alone is at
  // fault. A version of the wrong type gives a different error from a missing name, although both
  // are document uploads.
  const Case cases[] = {
      {"video without duration", "video",
       R"({"id":"f","name":"v","version":1,"media":{"kind":"video","width":4,"height":3}})", media},
      {"image said to be a video", "image",
       R"({"id":"f","name":"v","version":1,"media":{"kind":"video","width":4,"height":3,"duration_ms":9}})", media},
      {"no width", "image", R"({"id":"f","name":"v","version":1,"media":{"kind":"image","height":3}})", media},
      {"no media", "image", R"({"id":"f","name":"v","version":1})", media},
      {"document without name", "file", R"({"id":"f","version":1})", "invalid file upload response; outbox retained"},
      {"version as text", "file", R"({"id":"f","name":"n","version":"1"})",
       "invalid media upload response; outbox retained"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string cmid = "cm-meta-" + std::to_string(++n);
    scriptUploads({Reply::json(201, c.answer)});
    auto a = imageArgs({{"client_message_id", cmid}});
    auto r = c.kind == "file" ? sendFile(a) : sendMedia(imageArgs({{"client_message_id", cmid}, {"media_kind", c.kind}}));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(state(cmid), "uploading") << c.what;
  }
  EXPECT_EQ(messageCount(), 0u);
}

TEST_F(MediaTest, SendsOfAProfileWaitForEachOther) {
  // No send has run yet, so the directory for the lock has to be made first.
  ASSERT_TRUE(ensurePrivateDir(profile).ok());
  auto held = lockNamed(profile, kMediaSendLock, false);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_TRUE(sendMedia(imageArgs()).ok());
    done = true;
  });
  // Gives the other thread time to reach the lock. If it is slower than this, the checks below
  // still pass, so the wait can miss a fault but cannot cause a false failure.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  // No request has arrived, so the lock is taken before the network is used.
  EXPECT_TRUE(server.requests().empty());
  // Must come before the join: the other thread cannot finish while the lock is held here.
  held->unlock();
  other.join();
  EXPECT_EQ(messageCount(), 1u);
}

// Documents from 8 MiB are offered to the edge, on an HTTPS service.
class MediaEdgeTest : public MediaTest {
 public:
  MediaEdgeTest() : MediaTest(TestServer::Tls::Trusted) {
    server.on("POST", "/v1/attachment-sessions", [this](const ReceivedRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      ++sessions;
      // Runs with mu held, and mu is not recursive, so a hook must not call uploadCount,
      // messageCount or scriptUploads.
      if (onSession) onSession();
      // The request was already counted above, so sessions includes those that were refused.
      if (!edgeOffered) return Reply::json(404, R"({"error":{"code":"not_found"}})");
      auto expires = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 3h;
      // The address points back to this server: "/edge" followed by "/upload" reaches the handler
      // registered below. The expiry is three hours ahead, so a session stays usable from the
      // cache until a test clears it.
      return Reply::json(200, json::write(object({{"base_url", server.url() + "/edge"},
                                                  {"token", "edge-token"},
                                                  {"expires_at", formatRFC3339(expires)},
                                                  {"conversation_id", "conv-1"},
                                                  {"min_bytes", minBytes}})));
    });
    server.on("POST", "/edge/upload", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      ++edgeUploads;
      // The edge receives the file as the bare request body, not as a form, so the body's length
      // is the file's size.
      return Reply::json(201, json::write(object({{"id", "edge-file"},
                                                  {"name", "doc.bin"},
                                                  {"version", 1},
                                                  {"size", static_cast<long long>(r.body.size())}})));
    });
  }

  // The file is named after the message id, so each send has its own path and record. A sparse
  // file reads as zeros, so calling this again with the same size gives the same digest and can
  // resume the record.
  Result<json::Value> sendDoc(const std::string& cmid, uint64_t size) {
    aq::testing::sparseFileOrDie(tmp.sub(cmid), size);
    return sendFile(object({{"conversation_id", "conv-1"}, {"client_message_id", cmid}, {"path", tmp.sub(cmid)}}));
  }

  int sessions = 0;
  int edgeUploads = 0;
  bool edgeOffered = true;
  int64_t minBytes = 0;
  std::function<void()> onSession;
};

TEST_F(MediaEdgeTest, DocumentsFromEightMiBTakeTheEdgeWhenItIsOffered) {
  // 8388607 bytes, one below the threshold: no session is even requested and the service takes the
  // upload.
  ASSERT_TRUE(sendDoc("just-under", kEdgeDocumentBytes - 1).ok());
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(uploadCount(), 1);

  auto edge = sendDoc("exactly", kEdgeDocumentBytes);
  ASSERT_TRUE(edge.ok()) << edge.error().message();
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(edgeUploads, 1);
  EXPECT_EQ(messages.back().find("body")->find("file_id")->asString(), "edge-file");

  // 8388609 against a file of 8388608 bytes: a session is granted, but its minimum excludes the
  // file, which then goes to the service.
  minBytes = kEdgeDocumentBytes + 1;  // the session says: not for this one
  // Without this the cached session, still with a minimum of 0, would be used again.
  clearAttachmentSessionCache();
  ASSERT_TRUE(sendDoc("below-min", kEdgeDocumentBytes).ok());
  edgeOffered = false;
  clearAttachmentSessionCache();
  ASSERT_TRUE(sendDoc("no-edge", kEdgeDocumentBytes).ok());
  EXPECT_EQ(edgeUploads, 1);
  // The sends just-under, below-min and no-edge went to the service; only "exactly" used the edge.
  EXPECT_EQ(uploadCount(), 3);

  // Images never ask for the edge, whatever their size.
  aq::testing::sparseFileOrDie(tmp.sub("big.png"), kEdgeDocumentBytes * 2);
  ASSERT_TRUE(sendMedia(imageArgs({{"client_message_id", "big-image"}, {"path", tmp.sub("big.png")}})).ok());
  // Asked for by exactly, below-min and no-edge. The 16 MiB image added none.
  EXPECT_EQ(sessions, 3);
}

TEST_F(MediaEdgeTest, UploadThatFailedBeforeAnyByteLeftGoesBackToPending) {
  struct Case {
    const char* what;
    bool edge;
    std::function<void(const std::string&)> spoil;
    std::string message;
  };
  // Each case changes the file after its digest was taken. The first two fail in the edge upload;
  // in the third the session is refused, so the service upload makes its own check. Opening a pipe
  // that has no writer normally waits, so that case also shows that the send does not hang.
  const Case cases[] = {
      {"edge, file emptied", true, [](const std::string& p) { aq::testing::sparseFileOrDie(p, 0); },
       "file changed before upload"},
      {"edge, file replaced by a directory", true,
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0700);
       },
       "file changed before upload"},
      {"service, file replaced by a pipe", false,
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0600);
       },
       "upload must be a regular file no larger than 100 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmid = "spoilt-" + std::to_string(++n);
    std::string path = tmp.sub(cmid);
    edgeOffered = c.edge;
    clearAttachmentSessionCache();
    // Between the digest and the upload, the session request: the file changes there.
    onSession = [&] { c.spoil(path); };
    auto r = sendDoc(cmid, kEdgeDocumentBytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // Nothing was sent, so the outcome is known and the record must not stay at "uploading", which
    // would block the retry.
    EXPECT_EQ(state(cmid), "pending");

    // Put back as it was, the send goes through.
    onSession = nullptr;
    ::rmdir(path.c_str());
    ::unlink(path.c_str());
    // Both removals above are tried because the path may now be a file, a pipe or a directory; the
    // one that does not fit simply fails. The file is then made again with the same size and
    // zeros, so it matches the stored digest.
    auto retried = sendDoc(cmid, kEdgeDocumentBytes);
    ASSERT_TRUE(retried.ok()) << retried.error().message();
    EXPECT_EQ(state(cmid), "uploaded");
  }
  EXPECT_EQ(messageCount(), 3u);
}

class AvatarTest : public ::testing::Test {
 protected:
  AvatarTest() {
    server.on("POST", "/v1/me/avatar", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      received = r;
      return Reply::json(200, R"({"user":{"id":"agent-1","avatar_url":"/a.png"}})");
    });
  }
  Result<json::Value> set(const json::Value& a) { return setAvatar(aq::testing::agentClient(server.url()), a); }

  TestServer server;
  TempDir tmp;
  std::mutex mu;
  std::optional<ReceivedRequest> received;
};

TEST_F(AvatarTest, ImagesAreKnownByTheirBytesNotTheirNames) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  // The signature's 8 bytes plus 2097144 of padding make exactly 2 MiB, the largest size accepted.
  std::string big = png + std::string(kMaxAvatarBytes - png.size(), 'p');
  writeFileOrDie(tmp.sub("named.jpg"), big);
  auto r = set(object({{"file", tmp.sub("named.jpg")}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, parsed(R"({"user":{"id":"agent-1","avatar_url":"/a.png"}})"));
  auto form = parseForm(received->header("Content-Type").value_or(""), received->body);
  ASSERT_TRUE(form && form->size() == 1);
  EXPECT_EQ((*form)[0].name, "file");
  // The name sent is made from the detected type: the local file is called named.jpg but holds PNG
  // data.
  EXPECT_EQ((*form)[0].fileName, "avatar.png");
  EXPECT_EQ((*form)[0].headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ((*form)[0].data, big);
  EXPECT_EQ(received->header("Content-Length"), std::to_string(received->body.size()));

  // JPEG data begins with the bytes FF D8 FF. The file has no extension, so its content alone can
  // identify it.
  writeFileOrDie(tmp.sub("photo"), "\xff\xd8\xff\xe0 jpeg");
  ASSERT_TRUE(set(object({{"file", tmp.sub("photo")}})).ok());
  form = parseForm(received->header("Content-Type").value_or(""), received->body);
  EXPECT_EQ((*form)[0].fileName, "avatar.jpg");
}

TEST_F(AvatarTest, RefusesEverythingElseBeforeSending) {
  writeFileOrDie(tmp.sub("anim.gif"), "GIF89a....");
  writeFileOrDie(tmp.sub("empty.png"), "");
  writeFileOrDie(tmp.sub("ok.png"), "\x89PNG\r\n\x1a\n");
  // 8 + 2097152 bytes, 8 over the limit, with a valid signature, so the size is the reason for the
  // refusal.
  writeFileOrDie(tmp.sub("huge.png"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kMaxAvatarBytes, 'p'));
  ASSERT_EQ(::mkdir(tmp.sub("dir").c_str(), 0700), 0);
  const std::string fileRule = "avatar must be a nonempty regular PNG or JPEG file no larger than 2 MiB";
  struct Case {
    json::Value args;
    std::string message;
  };
  // The number of members is judged before their names: none or two give the "accepts only file"
  // text, while a single member with the wrong name gives "file is required".
  const Case cases[] = {
      {object({{"file", tmp.sub("ok.png")}, {"employee_id", "someone"}}),
       "set_avatar accepts only file and changes the current employee"},
      {object({}), "set_avatar accepts only file and changes the current employee"},
      {json::Value(), "set_avatar accepts only file and changes the current employee"},
      {object({{"path", tmp.sub("ok.png")}}), "file is required"},
      {object({{"file", ""}}), "file is required"},
      {object({{"file", tmp.sub("missing.png")}}), "cannot open the selected avatar file"},
      {object({{"file", tmp.sub("dir")}}), fileRule},
      {object({{"file", tmp.sub("empty.png")}}), fileRule},
      {object({{"file", tmp.sub("huge.png")}}), fileRule},
      {object({{"file", tmp.sub("anim.gif")}}), "avatar must contain PNG or JPEG image data"},
  };
  for (const auto& c : cases) {
    auto r = set(c.args);
    ASSERT_FALSE(r.ok()) << json::write(c.args);
    EXPECT_EQ(r.error().message(), c.message) << json::write(c.args);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(MediaDigestTest, OnlyRegularNonEmptyFilesUpToTheLimit) {
  TempDir tmp;
  writeFileOrDie(tmp.sub("a"), "abc");
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(*mediaDigest(tmp.sub("a")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  writeFileOrDie(tmp.sub("empty"), "");
  aq::testing::sparseFileOrDie(tmp.sub("over"), kMaxTransferBytes + 1);
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
  // The pipe has no writer, so the digest has to refuse it without waiting for data.
  for (const char* name : {"empty", "over", "fifo"}) {
    auto r = mediaDigest(tmp.sub(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().is(kErrMediaSelection)) << name;
  }
  // A missing file keeps its not-found error instead of the selection error, so a caller can tell
  // a deleted file from an unsuitable one. The difference matters when a confirmed upload is
  // resent after its file was deleted.
  EXPECT_TRUE(platform::isNotFound(mediaDigest(tmp.sub("missing")).error()));
}

TEST(OperationTableTest, FileAndMediaOperationsCheckTheirArguments) {
  TestServer server;
  TempDir tmp;
  Client c = aq::testing::agentClient(server.url());
  const std::pair<const char*, const char*> cases[] = {
      {"file_upload", "path is required"},
      {"file_download", "file_id is required"},
      {"file_send", "conversation_id is required"},
      {"media_send", "media_kind must be image or video"},
      {"avatar_set", "set_avatar accepts only file and changes the current employee"},
      {"set_avatar", "set_avatar accepts only file and changes the current employee"},
  };
  for (const auto& [name, message] : cases) {
    // An empty object makes each operation report its first check. Both avatar names give the same
    // text, and the later check on requests shows that all six stop before the network.
    auto r = perform(c, tmp.path(), name, json::Value::object());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), message) << name;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace aq
