/*
 * Exercises edge sessions, uploads and downloads against a local HTTPS server that plays both the
 * service and the edge. EdgeTest holds the server and the session answer; EdgeUploadTest adds the
 * upload route and EdgeDownloadTest the record, history and content routes. Tests change the
 * fixture's fields to shape the replies, then check the result together with the requests that the
 * server recorded. The handlers read those fields under the fixture's mutex. The session cache
 * outlives a single test, so the fixture empties it before and after each one.
 */
#include "client/core/attachment_edge.h"

#include <gtest/gtest.h>


#include <atomic>
#include <mutex>

#include "client/base/crypto.h"
#include "client/base/json.h"
#include "client/base/time.h"
#include "client/core/file_transfer.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_ca.h"
#include "testing/support/test_server.h"
#include "testing/support/transfer_fixtures.h"

namespace aq {
namespace {

using aq::testing::contentsOf;
using aq::testing::parsed;
using aq::testing::pathExists;
using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::ScopedEnv;
using aq::testing::TempDir;
using aq::testing::TestCa;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;
using namespace std::chrono_literals;

// A negative duration gives a time in the past, which the case of the expired session uses.
std::string inFromNow(std::chrono::nanoseconds d) {
  return formatRFC3339Nano(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + d);
}

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

// The service and its edge on one HTTPS test server: the edge lives under
// /edge and answers with the session token "edge-token".
class EdgeTest : public ::testing::Test {
 public:
  // SSL_CERT_FILE points at the test authority's certificate, so the client accepts the server's
  // HTTPS certificate for as long as the fixture lives.
  EdgeTest() : server(TestServer::Tls::Trusted), trust("SSL_CERT_FILE", TestCa::shared().caPemPath()) {
    clearAttachmentSessionCache();
    server.on("POST", "/v1/attachment-sessions", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      json::Value asked = parsed(r.body);
      json::Value s = session;
      // Echoes the conversation that was asked for unless the test has set one itself. That keeps
      // ordinary answers valid and still lets a case name another conversation. The isObject test
      // covers the case whose answer is a bare string.
      if (s.isObject() && !s.find("conversation_id")) s.set("conversation_id", *asked.find("conversation_id"));
      // Each status other than 200 carries the code "not_found", which is why a 500 later reads
      // "API 500: not_found".
      return Reply::json(sessionStatus, sessionStatus == 200 ? json::write(s) : R"({"error":{"code":"not_found"}})");
    });
  }
  ~EdgeTest() override { clearAttachmentSessionCache(); }

  Client client() const { return aq::testing::agentClient(server.url()); }
  std::string edgeURL() const { return server.url() + "/edge"; }

  void setSession(json::Value s, int status = 200) {
    std::lock_guard<std::mutex> lock(mu);
    session = std::move(s);
    sessionStatus = status;
  }
  // The two slashes at the end of the base URL are there to be stripped by the client. The default
  // life of three hours lies above the two-hour reserve, so an upload session made from it can be
  // reused.
  json::Value validSession(std::chrono::nanoseconds life = 3h) const {
    return object({{"base_url", edgeURL() + "//"},
                   {"token", "edge-token"},
                   {"expires_at", inFromNow(life)},
                   {"min_bytes", 5}});
  }

  // Counts what reached the server. A call answered from the cache leaves the number unchanged,
  // which is how the tests tell reuse from a new request.
  std::size_t sessionRequests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/v1/attachment-sessions" ? 1 : 0;
    return n;
  }

  TestServer server;
  ScopedEnv trust;
  TempDir tmp;
  std::mutex mu;
  json::Value session;
  int sessionStatus = 200;
};

TEST_F(EdgeTest, SessionIsAskedForTheConversationAndNormalised) {
  setSession(validSession());
  auto up = attachmentSession(client(), "conv-1", true);
  ASSERT_TRUE(up.ok()) << up.error().message();
  ASSERT_TRUE(up->has_value());
  // The answer said "/edge//"; the session must come back without the trailing slashes.
  EXPECT_EQ((*up)->BaseURL, edgeURL());
  EXPECT_EQ((*up)->Token, "edge-token");
  EXPECT_EQ((*up)->Conversation, "conv-1");
  EXPECT_EQ((*up)->MinBytes, 5);
  EXPECT_EQ(parsed(server.requests().back().body), parsed(R"({"conversation_id":"conv-1","purpose":"upload"})"));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + std::string(aq::testing::kAgentToken));

  auto down = attachmentSession(client(), "conv-1", false);
  ASSERT_TRUE(down.ok() && down->has_value());
  EXPECT_EQ(parsed(server.requests().back().body), parsed(R"({"conversation_id":"conv-1"})"));
  EXPECT_EQ(sessionRequests(), 2u);  // an upload and a download session are separate entries

  // No conversation or no agent token: no edge, and nothing is asked.
  auto none = attachmentSession(client(), "", true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto anonymous = attachmentSession(aq::testing::agentClient(server.url(), ""), "conv-1", true);
  ASSERT_TRUE(anonymous.ok());
  EXPECT_FALSE(anonymous->has_value());
  // Still two, so neither the empty conversation nor the empty token caused a request.
  EXPECT_EQ(sessionRequests(), 2u);

  // Uses a conversation not asked for before, because "conv-1" would be answered from the cache
  // and never see the 404.
  setSession({}, 404);
  auto unoffered = attachmentSession(client(), "conv-2", true);
  ASSERT_TRUE(unoffered.ok()) << unoffered.error().message();
  EXPECT_FALSE(unoffered->has_value());
}

TEST_F(EdgeTest, SessionAnswersThatCannotBeTrustedAreRefused) {
  // Starts from a valid answer and changes one member, so a refusal can be put down to that member
  // alone.
  auto with = [this](const char* key, json::Value v) {
    json::Value s = validSession();
    s.set(key, std::move(v));
    return s;
  };
  const std::string host = server.url().substr(std::string("https://").size());
  struct Case {
    const char* what;
    json::Value answer;
  };
  const Case cases[] = {
      {"plain http", with("base_url", "http://" + host + "/edge")},
      {"query", with("base_url", edgeURL() + "?a=1")},
      {"fragment", with("base_url", edgeURL() + "#f")},
      {"user part", with("base_url", "https://user@" + host + "/edge")},
      {"no host", with("base_url", "https:///edge")},
      {"not a URL", with("base_url", "edge")},
      {"no token", with("token", "")},
      {"another conversation", with("conversation_id", "conv-other")},
      {"negative min_bytes", with("min_bytes", -1)},
      {"min_bytes not a number", with("min_bytes", "5")},
      {"expired", with("expires_at", inFromNow(-1s))},
      {"expiry not a time", with("expires_at", "tomorrow")},
      {"not an object", json::Value("session")},
  };
  for (const auto& c : cases) {
    setSession(c.answer);
    // The same conversation serves each case, since a refused answer is not cached and the next
    // call asks again.
    auto r = attachmentSession(client(), "conv-1", false);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(kErrInvalidAttachmentSession)) << c.what << ": " << r.error().message();
  }
  setSession({}, 500);
  auto failing = attachmentSession(client(), "conv-1", false);
  ASSERT_FALSE(failing.ok());
  // Only a 404 means that there is no edge; another failing status reaches the caller as an API
  // error.
  EXPECT_EQ(failing.error().message(), "API 500: not_found");
}

TEST_F(EdgeTest, CachedSessionsAreReusedWhileTheyLastLongEnough) {
  // An upload session exactly two hours from expiry is not enough for an upload.
  setSession(validSession(2h));
  // The first call still returns the short session, as the reserve applies to cached sessions and
  // not to a fresh answer. The second call finds too little time left and asks again, which makes
  // two requests.
  ASSERT_TRUE(attachmentSession(client(), "conv-1", true).ok());
  ASSERT_TRUE(attachmentSession(client(), "conv-1", true).ok());
  EXPECT_EQ(sessionRequests(), 2u);

  setSession(validSession(2h + 10min));
  ASSERT_TRUE(attachmentSession(client(), "conv-2", true).ok());
  ASSERT_TRUE(attachmentSession(client(), "conv-2", true).ok());
  // Ten minutes above the reserve are enough: the second call adds nothing, so the count goes from
  // 2 to 3 and not to 4.
  EXPECT_EQ(sessionRequests(), 3u);

  // A download session is reused until its very end.
  setSession(validSession(20s));
  ASSERT_TRUE(attachmentSession(client(), "conv-3", false).ok());
  auto again = attachmentSession(client(), "conv-3", false);
  ASSERT_TRUE(again.ok() && again->has_value());
  // Twenty seconds would be far too short for an upload, but a download session has no reserve and
  // the second call reuses it.
  EXPECT_EQ(sessionRequests(), 4u);

  // Another agent token is another credential: its own entry.
  ASSERT_TRUE(attachmentSession(aq::testing::agentClient(server.url(), "other-token"), "conv-3", false).ok());
  EXPECT_EQ(sessionRequests(), 5u);
}

class EdgeUploadTest : public EdgeTest {
 protected:
  EdgeUploadTest() {
    server.on("POST", "/edge/upload", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      // Keeps the request as the edge received it. An empty value after an upload shows that no
      // complete request reached this handler.
      uploaded = r;
      return uploadReply;
    });
    // The answer carries a "size" that MediaFile has no field for, so the success test also shows
    // that unknown members are accepted.
    uploadReply = Reply::json(201, R"({"id":"file-7","name":"my file.bin","version":1,"size":11})");
  }

  // Leaves the expiry and the minimum size at their defaults, since uploadToEdge looks at neither.
  // An empty base selects the fixture's edge.
  AttachmentSession edgeSession(std::string base = {}) const {
    AttachmentSession s;
    s.BaseURL = base.empty() ? edgeURL() : base;
    s.Token = "edge-token";
    s.Conversation = "conv-1";
    return s;
  }

  Reply uploadReply;
  std::optional<ReceivedRequest> uploaded;
};

TEST_F(EdgeUploadTest, SendsTheFileWithOnlyTheSessionToken) {
  std::string bytes = "hello edge!";
  writeFileOrDie(tmp.sub("my file.bin"), bytes);
  TransferProgress progress;
  auto r = uploadToEdge(client(), edgeSession(), tmp.sub("my file.bin"), sha256Hex(bytes), &progress);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(progress.requestStarted);
  EXPECT_EQ(r->ID, "file-7");
  EXPECT_EQ(r->Name, "my file.bin");
  EXPECT_EQ(r->Version, 1);
  EXPECT_FALSE(r->Media.has_value());

  ASSERT_TRUE(uploaded);
  // The name is escaped as a query component, which turns the space into a plus sign.
  EXPECT_EQ(uploaded->target, "/edge/upload?name=my+file.bin");
  EXPECT_EQ(uploaded->header("Authorization"), "Bearer edge-token");
  EXPECT_EQ(uploaded->header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(uploaded->header("Content-Type"), "application/octet-stream");
  // The device and instance identifiers belong to requests to the service and must not show up on
  // the edge.
  for (const char* agentHeader : {"X-Device-ID", "X-Instance-ID"}) EXPECT_FALSE(uploaded->headers.has(agentHeader));
  EXPECT_EQ(uploaded->body, bytes);
}

TEST_F(EdgeUploadTest, RefusalsAndUnconfirmedUploads) {
  std::string bytes = "some bytes";
  writeFileOrDie(tmp.sub("f"), bytes);
  writeFileOrDie(tmp.sub("empty"), "");
  ASSERT_TRUE(*platform::createDirectory(tmp.sub("dir"), 0700));
  auto replyWith = [](int status, std::string body) {
    Reply r = Reply::json(status, std::move(body));
    if (status == 302) r.headers.add("Location", "/elsewhere");
    return r;
  };
  // The field sent holds the expected requestStarted: false for refusals made locally, true once
  // the request was handed to the transport.
  struct Case {
    const char* what;
    std::string path;
    std::string base;
    Reply reply;
    const ErrorIdentity* want;
    bool sent;
  };
  // The local refusals are paired with this valid answer, so their errors cannot stem from what
  // the server replied.
  const std::string good = R"({"id":"f1","name":"f","version":1})";
  const Case cases[] = {
      {"empty file", tmp.sub("empty"), "", replyWith(201, good), &kErrFileChangedBeforeUpload, false},
      {"directory", tmp.sub("dir"), "", replyWith(201, good), &kErrFileChangedBeforeUpload, false},
      {"missing file", tmp.sub("missing"), "", replyWith(201, good), &kErrFileChangedBeforeUpload, false},
      {"unusable endpoint", tmp.sub("f"), "edge without a scheme", replyWith(201, good),
       &kErrInvalidAttachmentEndpoint, false},
      {"server error", tmp.sub("f"), "", replyWith(500, "{}"), &kErrEdgeUploadNotConfirmed, true},
      {"redirect", tmp.sub("f"), "", replyWith(302, ""), &kErrEdgeUploadNotConfirmed, true},
      {"no id", tmp.sub("f"), "", replyWith(201, R"({"name":"f","version":1})"), &kErrInvalidAttachmentMetadata, true},
      {"version 0", tmp.sub("f"), "", replyWith(201, R"({"id":"f1","name":"f","version":0})"),
       &kErrInvalidAttachmentMetadata, true},
      {"not JSON", tmp.sub("f"), "", replyWith(201, "ok"), &kErrInvalidAttachmentMetadata, true},
      {"answer over 1 MiB", tmp.sub("f"), "",
       replyWith(201, R"({"id":"f1","name":"f","version":1,"pad":")" + std::string(1u << 20, 'x') + "\"}"),
       &kErrInvalidAttachmentMetadata, true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      uploadReply = c.reply;
    }
    TransferProgress progress;
    auto r = uploadToEdge(client(), edgeSession(c.base), c.path, sha256Hex(bytes), &progress);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(*c.want)) << c.what << ": " << r.error().message();
    EXPECT_EQ(progress.requestStarted, c.sent) << c.what;
  }

  // A file that differs from its recorded digest fails at its last byte, so
  // the edge never receives the whole body.
  uploaded.reset();
  uploadReply = replyWith(201, good);
  auto changed = uploadToEdge(client(), edgeSession(), tmp.sub("f"), sha256Hex("other bytes"));
  ASSERT_FALSE(changed.ok());
  // The reader's own error is lost on its way through the transport, which leaves the general
  // request failure.
  EXPECT_TRUE(changed.error().is(kErrServiceRequestFailed)) << changed.error().message();
  EXPECT_FALSE(uploaded.has_value());
}

TEST(VerifiedUploadReaderTest, DeliversTheAnnouncedBytesAndChecksTheLast) {
  TempDir tmp;
  writeFileOrDie(tmp.sub("f"), "0123456789tail");
  // Four bytes split the 10 announced ones into reads of 4, 4 and 2, so the digest check falls on
  // a piece of its own.
  char buf[4];
  // Reads until the reader reports the end, and keeps in out what was delivered before an error.
  auto drain = [&](VerifiedUploadReader& r, std::string& out) -> Status {
    for (;;) {
      AQ_ASSIGN(std::size_t n, r.read(buf, sizeof buf));
      if (n == 0) return Status::success();
      out.append(buf, n);
    }
  };
  // A file that grew is cut at the announced size.
  VerifiedUploadReader good(platform::openForReading(tmp.sub("f")).value(), 10, sha256Hex("0123456789"));
  std::string out;
  ASSERT_TRUE(drain(good, out).ok());
  EXPECT_EQ(out, "0123456789");
  EXPECT_TRUE(good.verified());

  VerifiedUploadReader wrong(platform::openForReading(tmp.sub("f")).value(), 10, sha256Hex("other"));
  out.clear();
  Status s = drain(wrong, out);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kErrFileChangedDuringUpload));
  EXPECT_EQ(out, "01234567");  // the last piece is held back
  EXPECT_FALSE(wrong.verified());

  // Announces 20 bytes for a file of 14. The digest fits the file, but the reads end with 6 bytes
  // still due, which counts as a change.
  VerifiedUploadReader shorter(platform::openForReading(tmp.sub("f")).value(), 20, sha256Hex("0123456789tail"));
  out.clear();
  EXPECT_FALSE(drain(shorter, out).ok());
  EXPECT_FALSE(shorter.verified());
}

// The file "f1": the current version 3 lies on the edge; version 2 on the
// service. The edge serves each version's bytes under the session token.
class EdgeDownloadTest : public EdgeTest {
 public:
  EdgeDownloadTest() {
    setSession(validSession());
    server.on("GET", "/v1/files/f1", [this](const ReceivedRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return Reply::json(200, json::write(object({{"id", "f1"},
                                                   {"conversation_id", "conv-1"},
                                                   {"storage_location", recordStorage},
                                                   {"version", 3}})));
    });
    server.on("GET", "/v1/history/files/f1", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      // The history knows version 3 only; a request for another version falls through to the 404
      // below.
      if (r.query == "version=3&variant=original") {
        if (historyStatus != 200) return Reply::json(historyStatus, R"({"error":{"code":"unavailable"}})");
        return Reply::json(200, json::write(object({{"storage_location", historyStorage},
                                                    {"size", historySize},
                                                    {"sha256", historyDigest}})));
      }
      return Reply::json(404, R"({"error":{"code":"not_found"}})");
    });
    server.on("GET", "/edge/files/f1/content", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      // A download that sent the agent's token instead of the session's would fail here with 401.
      if (r.header("Authorization") != "Bearer edge-token") return Reply::json(401, "{}");
      Reply reply = edgeReply;
      reply.body = edgeBytes;
      return reply;
    });
    // Echoes the request target as the file's content, so a test can read from the saved file
    // which service route delivered it.
    server.onPrefix("/v1/files/f1/", [](const ReceivedRequest& r) { return Reply::text(200, "api " + r.target); });
  }

  // Goes through downloadAttachment, so these tests cover the caller's checks and its handling of
  // the output file as well as the edge code.
  Result<json::Value> download(json::Value a, bool edgeAllowed = true) {
    a.set("file_id", "f1");
    if (!a.find("path")) a.set("path", tmp.sub("out"));
    return downloadAttachment(client(), a, edgeAllowed);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  // Must stay declared before historySize and historyDigest, whose initial values are computed
  // from it.
  std::string edgeBytes = "original bytes on the edge";
  std::string recordStorage = "tokyo";
  std::string historyStorage = "tokyo";
  int historyStatus = 200;
  int64_t historySize = static_cast<int64_t>(edgeBytes.size());
  std::string historyDigest = sha256Hex(edgeBytes);
  Reply edgeReply;
};

TEST_F(EdgeDownloadTest, CurrentEdgeVersionComesFromTheEdgeChecked) {
  auto r = download(object({}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(contentsOf(tmp.sub("out")), edgeBytes);
  EXPECT_EQ(r->find("size")->asInt64(), static_cast<int64_t>(edgeBytes.size()));
  // The order matters: the record gives the version and conversation, the history confirms the
  // location, and only then is a session requested and the content fetched.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/files/f1", "/v1/history/files/f1?version=3&variant=original",
                                                 "/v1/attachment-sessions", "/edge/files/f1/content?version=3"}));
  const ReceivedRequest edge = server.requests().back();
  EXPECT_FALSE(edge.headers.has("X-Device-ID"));
  EXPECT_FALSE(edge.headers.has("X-Instance-ID"));
}

TEST_F(EdgeDownloadTest, FailuresLeaveNoFileBehind) {
  struct Case {
    const char* what;
    // Changes one thing on the fixture after the loop has restored the defaults, so the cases do
    // not influence each other.
    std::function<void(EdgeDownloadTest&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"digest differs", [](EdgeDownloadTest& t) { t.historyDigest = sha256Hex("something else"); },
       "downloaded attachment failed integrity verification"},
      {"size differs", [](EdgeDownloadTest& t) { t.historySize += 1; },
       "downloaded attachment failed integrity verification"},
      {"edge refuses", [](EdgeDownloadTest& t) { t.edgeReply.status = 403; }, "API 403: edge_download_failed"},
      {"edge answers 206", [](EdgeDownloadTest& t) { t.edgeReply.status = 206; }, "API 206: edge_download_failed"},
      {"history disagrees", [](EdgeDownloadTest& t) { t.historyStorage = "primary"; }, "conflicting attachment metadata"},
      {"history fails", [](EdgeDownloadTest& t) { t.historyStatus = 500; }, "API 500: unavailable"},
      {"no session", [](EdgeDownloadTest& t) { t.sessionStatus = 404; }, "attachment edge is unavailable"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      edgeReply = Reply();
      historyDigest = sha256Hex(edgeBytes);
      historySize = static_cast<int64_t>(edgeBytes.size());
      historyStorage = "tokyo";
      historyStatus = 200;
      session = validSession();
      sessionStatus = 200;
      // Runs with the mutex held, because the server's handlers read the same fields.
      c.arrange(*this);
    }
    // Without this the session cached by an earlier case would be used again, and the "no session"
    // case would never see its 404.
    clearAttachmentSessionCache();
    auto r = download(object({}));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // An integrity failure shows up only after the bytes have arrived, so this also checks that a
    // rejected download leaves nothing at the target path.
    EXPECT_FALSE(pathExists(tmp.sub("out"))) << c.what;
  }
}

TEST_F(EdgeDownloadTest, OtherVersionsPreviewsAndTheArchiveTakeTheServiceRoute) {
  // An older version the history does not know.
  auto older = download(object({{"version", 2}, {"path", tmp.sub("v2")}}));
  ASSERT_TRUE(older.ok()) << older.error().message();
  EXPECT_EQ(contentsOf(tmp.sub("v2")), "api /v1/files/f1/content?version=2");
  server.clearRequests();

  // A preview never comes from the edge, and neither does anything without it.
  auto preview = download(object({{"preview", true}, {"path", tmp.sub("p")}}));
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  auto archive = download(object({{"path", tmp.sub("a")}}), false);
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  // Neither download even reads the file record: the lists hold the two content requests and
  // nothing else.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/files/f1/preview", "/v1/files/f1/content"}));
  server.clearRequests();

  // The current version kept by the service needs no history.
  recordStorage = "primary";
  auto local = download(object({{"path", tmp.sub("l")}}));
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/files/f1", "/v1/files/f1/content"}));
}

TEST_F(EdgeDownloadTest, StalledEdgeDownloadIsCancelledAndASlowOneIsNot) {
  setEdgeIdleTimeout(2s);
  // Restores the limit from a destructor, because a failing ASSERT returns early and later tests
  // would otherwise run with two seconds.
  struct Restore {
    ~Restore() { setEdgeIdleTimeout(5min); }
  } restore;

  edgeReply.delay = 60s;  // no answer at all for far longer than the idle limit
  auto stalled = download(object({{"path", tmp.sub("stalled")}}));
  ASSERT_FALSE(stalled.ok());
  // The watchdog is started before the request, so waiting for the first byte counts as idle time.
  // The cancelled request then comes back as a general request failure.
  EXPECT_TRUE(stalled.error().is(kErrServiceRequestFailed)) << stalled.error().message();
  EXPECT_FALSE(pathExists(tmp.sub("stalled")));

  // Pieces 100 ms apart: longer than the idle limit in all, never idle for long.
  std::string whole;
  auto pieces = std::make_shared<std::vector<std::string>>();
  // Thirty pieces at 100 ms take about 3 seconds, more than the 2-second limit in total, while
  // each gap is only a twentieth of it.
  for (int i = 0; i < 30; ++i) {
    pieces->push_back("piece " + std::to_string(i) + ";");
    whole += pieces->back();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // A fresh reply drops the 60-second delay of the first half.
    edgeReply = Reply();
    historySize = static_cast<int64_t>(whole.size());
    historyDigest = sha256Hex(whole);
    // Held by pointer so that copies of the reply, which the handler makes, continue from one
    // common position.
    auto next = std::make_shared<std::size_t>(0);
    edgeReply.chunkDelay = 100ms;
    edgeReply.stream = [pieces, next]() -> std::optional<std::string> {
      if (*next >= pieces->size()) return std::nullopt;
      return (*pieces)[(*next)++];
    };
  }
  auto slow = download(object({{"path", tmp.sub("slow")}}));
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(contentsOf(tmp.sub("slow")), whole);
}

}  // namespace
}  // namespace aq
