/*
 * Runs the real broker on a loopback port against a stub of the service and checks what a local
 * caller gets back. The fixture starts serveSecureBroker on a second thread, learns its port
 * through the listening callback, and keeps the cancel token and the future that end it. Tests put
 * policy files and request records straight into the profile directory, register the service's
 * answers, send HTTP calls, and compare whole bodies. Since refusals look alike from outside,
 * several tests also count what reached the service to show how far a call got.
 */
#include "client/credentials/secure_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/http.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/secure_input.h"
#include "client/credentials/secure_target.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/socket.h"
#include "testing/support/host_fixtures.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace aq::credentials {
namespace {

using aq::testing::Reply;
using aq::testing::TempDir;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;
using namespace std::chrono_literals;

// The body of a refused route, whatever the reason, so a match proves only that the call was
// refused. The line break at the end is part of the body.
constexpr const char* kRefused = "{\"error\":\"secure broker request unavailable\"}\n";
constexpr const char* kUnauthorized = "{\"error\":\"unauthorized\"}\n";
const std::string kConversation = "conv-1";
const std::string kRequestId = "0123456789abcdef0123456789abcdef";

// The token file and the default Authorization header are both built from this text, so they
// agree. The 32 bytes give 43 characters without padding.
std::string tokenText() { return base64UrlEncode(std::string(32, '\x7a')); }

// A running broker for one profile, answering on a loopback port.
class BrokerTest : public ::testing::Test {
 protected:
  // credentialHostInit has to run before a start, because a profile without its signing key is
  // refused. The token file lies beside the profile, not in it.
  void SetUp() override {
    ASSERT_TRUE(platform::createDirectories(profile).ok());
    ASSERT_TRUE(credentialHostInit(profile).ok());
    tokenFile = writePrivate("token", tokenText() + "\n");
  }
  // The future comes from std::async, so its destructor waits for the broker thread. Without the
  // cancel in stop(), a test that leaves its broker running would hang here.
  void TearDown() override { (void)stop(); }

  // Mode 0600 matters for token files: one that others can read is refused whatever it contains.
  std::string writePrivate(const std::string& name, const std::string& bytes) {
    std::string path = tmp.sub(name);
    writeFileOrDie(path, bytes);
#ifndef _WIN32
    ::chmod(path.c_str(), 0600);
#endif
    return path;
  }

  // Returns success once the broker listens, or the refusal serveSecureBroker ended with. The
  // sweep interval of one hour keeps sweeps out of tests that count calls to the service; the
  // sweep test passes its own.
  Status startWith(const std::string& listen, const std::string& token, std::chrono::milliseconds sweep = 1h) {
    ctx = std::make_shared<CancelToken>();
    // std::function needs a copyable callable and a promise can only be moved, so the callback
    // holds it through a shared pointer. That also keeps it alive after this function returns.
    auto port = std::make_shared<std::promise<uint16_t>>();
    auto portReady = port->get_future();
    secureBrokerOptions options;
    options.sweepInterval = sweep;
    options.listening = [port](uint16_t p) { port->set_value(p); };
    // The arguments and options are copied into the thread, but ctx, service and profile are read
    // through this. The thread must therefore end before the fixture does.
    serving = std::async(std::launch::async, [=, this] {
      return serveSecureBroker(ctx, aq::testing::agentClientFor(service.url()), profile, listen, token, options);
    });
    // Either it listens, or it ends at once with its refusal.
    for (;;) {
      // A refused start never sets the port, and a running broker never finishes the future.
      // Waiting on either one alone could block for good, so the loop looks at both in turn.
      if (portReady.wait_for(5ms) == std::future_status::ready) {
        brokerPort = portReady.get();
        return Status();
      }
      if (serving.wait_for(0s) == std::future_status::ready) return serving.get();
    }
  }
  // A failed ASSERT leaves only this helper; the calling test goes on, with brokerPort unset or
  // stale.
  void start() { ASSERT_TRUE(startWith("127.0.0.1:0", tokenFile).ok()); }
  // get() leaves the future invalid, so a second call, such as the one from TearDown after a test
  // has stopped the broker itself, returns success and does nothing.
  Status stop() {
    if (!serving.valid()) return Status();
    ctx->cancel();
    return serving.get();
  }

  // Without an authorization argument the valid token is sent; an empty string sends an empty
  // header value instead. In the same way an empty body still counts as a body and gets its
  // Content-Type, while no body gets none.
  http::Response call(const std::string& method, const std::string& target, std::optional<std::string> body = {},
                      std::optional<std::string> authorization = std::nullopt) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(brokerPort) + target;
    req.headers.push_back({"Authorization", authorization.value_or("Bearer " + tokenText())});
    if (body) {
      req.body = *body;
      req.headers.push_back({"Content-Type", "application/json"});
    }
    req.timeout = 20s;
    auto res = http::perform(req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    // A transport failure is recorded above and then yields a blank response, so the caller's
    // comparisons fail instead of reading a missing value.
    return res.ok() ? *res : http::Response{};
  }

  // The service knows the request in this conversation with this state.
  void serviceKnows(const std::string& state, const std::string& conversation = kConversation) {
    // The handler is called long after this function has returned, so it holds copies of the state
    // and the conversation. Registering the path again replaces the earlier answer.
    service.on("GET", "/v1/secure-inputs/" + kRequestId, [=](const auto&) {
      return Reply::json(200, "{\"id\":\"" + kRequestId + "\",\"conversation_id\":\"" + conversation +
                                  "\",\"state\":\"" + state + "\",\"broker_verified\":true}");
    });
  }

  // The order of these members counts: profile is built from tmp, and destruction runs in reverse,
  // so serving goes before the service and the directory its thread uses.
  TempDir tmp;
  std::string profile = tmp.sub("profile");
  std::string tokenFile;
  TestServer service;
  std::shared_ptr<CancelToken> ctx;
  std::future<Status> serving;
  uint16_t brokerPort = 0;
};

// The ASSERT comes first because error() is read on the next line, which makes sense only for a
// failed status.
void expectOpaque(const Status& s, const std::string& what) {
  ASSERT_FALSE(s.ok()) << what;
  EXPECT_TRUE(s.error().is(kErrSecureInputUnavailable)) << what << ": " << s.error().message();
}

TEST(SecureBrokerListen, OnlyLoopbackLiteralsWithAPort) {
  struct Case {
    const char* listen;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", true},     {"127.0.0.2:7000", true},  {"[::1]:7000", true},
      {"127.255.0.1:0", true},      {"localhost:7000", false}, {"0.0.0.0:7000", false},
      {"10.0.0.1:7000", false},     {"[::]:7000", false},      {"::1:7000", false},
      {"127.0.0.1", false},         {"127.0.0.1:", false},     {"127.0.0.1:65536", false},
      {"127.0.0.1:http", false},    {"127.1:7000", false},     {"[::1%lo]:7000", false},
      {"[127.0.0.1]:7000", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLoopbackListen(c.listen).ok(), c.ok) << c.listen;
  }
  // The brackets belong to the listen syntax only and are gone from the parsed host.
  auto v6 = parseLoopbackListen("[::1]:7000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 7000);
}

TEST_F(BrokerTest, TheTokenFileMustBeAPrivateFileOf32BytesInBase64) {
  const std::string token = tokenText();
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  };
  // The 257-byte case is a valid token followed by spaces, so trimming would accept it and only
  // the size of the raw file can refuse it. For 32 letters 'a' the standard and URL alphabets give
  // the same characters, so the padded case differs from an accepted one just by its final '='.
  const Case cases[] = {
      {"with a line break", token + "\r\n", true},
      {"with spaces around", "  " + token + "\t", true},
      {"257 bytes", token + std::string(257 - token.size(), ' '), false},
      {"31 bytes", base64UrlEncode(std::string(31, 'a')), false},
      {"33 bytes", base64UrlEncode(std::string(33, 'a')), false},
      {"padded", base64Encode(std::string(32, 'a')), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // The distance from the start of the array is the case's index, which gives each case its own
    // file, t-0 to t-6.
    auto loaded = loadBrokerToken(writePrivate("t-" + std::to_string(&c - cases), c.content));
    EXPECT_EQ(loaded.ok(), c.ok) << c.name;
    if (loaded.ok()) {
      // The loaded token is the encoded text without the surrounding white space, not the 32
      // decoded bytes.
      EXPECT_EQ(loaded->bytes(), token) << c.name;
    } else {
      EXPECT_TRUE(loaded.error().is(kErrSecureInputUnavailable)) << c.name;
    }
  }
  expectOpaque(Status(loadBrokerToken("relative/token").error()), "relative");
#ifndef _WIN32
  // The content is a valid token in this case and the next, so the refusal can come only from the
  // mode or the kind of file.
  std::string shared = writePrivate("shared", token);
  ::chmod(shared.c_str(), 0644);
  expectOpaque(Status(loadBrokerToken(shared).error()), "readable by others");
  std::string link = tmp.sub("link");
  ASSERT_EQ(::symlink(tokenFile.c_str(), link.c_str()), 0);
  expectOpaque(Status(loadBrokerToken(link).error()), "a link");
  expectOpaque(Status(loadBrokerToken(tmp.path()).error()), "a directory");
#endif
}

TEST_F(BrokerTest, StartRefusals) {
  expectOpaque(startWith("127.0.0.1:0", "relative"), "relative token file");
  expectOpaque(startWith("localhost:0", tokenFile), "host name");
  expectOpaque(startWith("0.0.0.0:0", tokenFile), "not loopback");
  // The key is removed last. The refusals above all give the same error, so with the key already
  // gone they would prove nothing about their own arguments.
  ASSERT_TRUE(platform::removeFile(platform::joinPath(profile, kHostSigningKeyFile)).ok());
  expectOpaque(startWith("127.0.0.1:0", tokenFile), "no signing key");
}

TEST_F(BrokerTest, OneBrokerPerProfileAndAnInterruptEndsItWithoutError) {
  start();
  {
    // This runs on the test's own thread and returns only because the lock on the profile is
    // refused: nothing ever cancels its token, so a broker that did start would block the test.
    auto second = serveSecureBroker(std::make_shared<CancelToken>(), aq::testing::agentClientFor(service.url()),
                                    profile, "127.0.0.1:0", tokenFile);
    expectOpaque(second, "second broker");
  }
  EXPECT_TRUE(stop().ok());
  // Once it is gone, the profile can have a broker again.
  start();
  EXPECT_TRUE(stop().ok());
}

TEST_F(BrokerTest, AuthenticationComesBeforeEverything) {
  start();
  const std::string token = tokenText();
  const std::string otherLength = "Bearer " + token + "x";
  const std::string lowerScheme = "bearer " + token;
  // The length stays the same and only the last character changes: the token ends in 'o', which
  // becomes 'a'. The other branch keeps the character different should a new token end in 'a'.
  const std::string wrongByte = "Bearer " + token.substr(0, token.size() - 1) + (token.back() == 'a' ? "b" : "a");
  for (const std::string& auth : {std::string(), lowerScheme, otherLength, wrongByte, token}) {
    // A real route and an unknown one must answer alike, so a caller without the token cannot find
    // out which paths exist.
    for (const char* path : {"/v1/targets?conversation_id=conv-1", "/no/such/path"}) {
      http::Response r = call("GET", path, std::nullopt, auth);
      EXPECT_EQ(r.status, 401) << auth << " " << path;
      EXPECT_EQ(r.body, kUnauthorized);
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    }
  }
  // A body over the cap still meets authentication first.
  EXPECT_EQ(call("POST", "/v1/status", std::string(5000, ' '), lowerScheme).status, 401);
  // With the valid token the two cases separate: an unknown path gives 404, a known path with the
  // wrong method 405.
  EXPECT_EQ(call("GET", "/no/such/path").status, 404);
  EXPECT_EQ(call("GET", "/v1/status").status, 405);
  EXPECT_EQ(call("POST", "/v1/targets", "{}").status, 405);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(BrokerTest, BodiesAreOneStrictValueOfAtMost4096Bytes) {
  start();
  writeFileOrDie(secureRecordPath(profile, kRequestId), "{}");  // no record of this host
  const std::string good = "{\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\"}";
  // White space after a JSON value is allowed, so padding changes the length and nothing else. The
  // good body has 76 bytes; padded(4097) adds 4,021 spaces.
  auto padded = [&](std::size_t total) { return good + std::string(total - good.size(), ' '); };
  struct Case {
    std::string name;
    std::string body;
  };
  // Each row goes to all four routes, though not always for the same reason. A target_id, for
  // instance, is a declared member of the type /v1/status reads and is refused there all the same,
  // while the vault-use body does not declare it.
  const Case cases[] = {
      {"4,097 bytes", padded(4097)},
      {"an undeclared member", "{\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\",\"x\":1}"},
      {"two values", good + good},
      {"a target id", "{\"target_id\":\"t\",\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\"}"},
      {"empty", ""},
      {"not an object", "[1]"},
      {"a number for a string", "{\"request_id\":1}"},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/v1/status", "/v1/cancel", "/v1/request", "/v1/vault-use"}) {
      http::Response r = call("POST", path, c.body);
      EXPECT_EQ(r.status, 400) << c.name << " " << path;
      EXPECT_EQ(r.body, kRefused) << c.name << " " << path;
      EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    }
  }
  // The same body within the cap gets as far as the record check (which
  // fails: the record is not this host's), never to the service.
  EXPECT_EQ(call("POST", "/v1/status", padded(4096)).status, 400);
  EXPECT_TRUE(service.requests().empty());
}

// A small program whose digest the policy pins.
std::string writeProgram(const TempDir& tmp, const std::string& name, const std::string& text) {
  std::string path = tmp.sub(name);
  writeFileOrDie(path, text);
#ifndef _WIN32
  ::chmod(path.c_str(), 0700);
#endif
  return path;
}

// The digest is that of the file at the time of the call, so rewriting the program later makes an
// already written policy stale. The file must exist, as the read is not checked.
std::string fileDigest(const std::string& path) { return sha256Hex(*platform::readFile(path)); }

// The purpose and destination contain &, < and >, so an answer that repeats them shows how the
// broker escapes these characters.
json::Value targetJSON(const std::string& conversation, const std::string& title, const std::string& program,
                       const std::string& digest) {
  json::Value t = json::Value::object();
  t.set("conversation_id", conversation);
  t.set("title", title);
  t.set("purpose", "p & q");
  t.set("destination", "the <tool>");
  t.set("executable", program);
  t.set("sha256", digest);
  return t;
}

TEST_F(BrokerTest, TargetsListsUsableTargetsOfTheConversationInIdOrder) {
  std::string program = writeProgram(tmp, "prog", "#!/bin/sh\nexit 0\n");
  std::string digest = fileDigest(program);
  json::Value policy = json::Value::object();
  // Only two of the five entries may be listed. The others fail on the conversation, on an id with
  // a space, and on a digest the program does not have. b-target is set first, yet a-target must
  // come first in the answer.
  policy.set("b-target", targetJSON(kConversation, "B <b>", program, digest));
  policy.set("a-target", targetJSON(kConversation, "A", program, digest));
  policy.set("other-conv", targetJSON("conv-2", "O", program, digest));
  policy.set("bad digest", targetJSON(kConversation, "X", program, digest));  // id outside the pattern
  policy.set("stale", targetJSON(kConversation, "S", program, std::string(64, '0')));
  writeFileOrDie(platform::joinPath(profile, kSecureTargetsFile), json::write(policy));
  start();

  http::Response r = call("GET", "/v1/targets?conversation_id=conv-1");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so this also shows that the program's path and digest are not in
  // the answer and that members come in alphabetical order.
  EXPECT_EQ(r.body,
            "{\"items\":[{\"destination\":\"the \\u003ctool\\u003e\",\"purpose\":\"p \\u0026 q\",\"target_id\":"
            "\"a-target\",\"title\":\"A\"},{\"destination\":\"the \\u003ctool\\u003e\",\"purpose\":\"p \\u0026 "
            "q\",\"target_id\":\"b-target\",\"title\":\"B \\u003cb\\u003e\"}]}\n");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");

  // A conversation without targets gets an empty list, not a refusal. A missing id is refused, and
  // so is a%2Fb, which decodes to a/b.
  EXPECT_EQ(call("GET", "/v1/targets?conversation_id=conv-3").body, "{\"items\":[]}\n");
  EXPECT_EQ(call("GET", "/v1/targets").body, kRefused);
  EXPECT_EQ(call("GET", "/v1/targets?conversation_id=a%2Fb").body, kRefused);

  // A program replaced after the policy was written is gone at once.
  writeFileOrDie(program, "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(call("GET", "/v1/targets?conversation_id=conv-1").body, "{\"items\":[]}\n");
}

TEST_F(BrokerTest, RequestStatusAndCancelGoThroughTheLocalRecordAndTheService) {
  std::string program = writeProgram(tmp, "prog", "#!/bin/sh\nexit 0\n");
  json::Value policy = json::Value::object();
  policy.set("t1", targetJSON(kConversation, "T", program, fileDigest(program)));
  // t2 has the same conversation, program and digest as t1 and differs only in id and title. That
  // is enough for a reused request id to be refused below.
  policy.set("t2", targetJSON(kConversation, "T2", program, fileDigest(program)));
  writeFileOrDie(platform::joinPath(profile, kSecureTargetsFile), json::write(policy));
  // The counter is atomic because the handler runs on another thread: the test's own thread is
  // waiting inside call() at that moment.
  std::atomic<int> published{0};
  service.on("POST", "/v1/secure-inputs", [&](const auto&) {
    ++published;
    return Reply::json(201, "{\"id\":\"" + kRequestId + "\",\"state\":\"pending\"}");
  });
  serviceKnows("pending");
  std::atomic<int> cancels{0};
  service.on("POST", "/v1/secure-inputs/" + kRequestId + "/cancel", [&](const auto&) {
    ++cancels;
    return Reply::json(200, "{\"id\":\"" + kRequestId + "\",\"state\":\"cancelled\"}");
  });
  start();

  const std::string status = "{\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\"}";
  // Nothing is known of the request on this host yet.
  EXPECT_EQ(call("POST", "/v1/status", status).body, kRefused);

  const std::string request =
      "{\"target_id\":\"t1\",\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\"}";
  http::Response made = call("POST", "/v1/request", request);
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, "{\"request_id\":\"" + kRequestId + "\",\"state\":\"pending\"}\n");
  EXPECT_EQ(published, 1);
  // The same id for another target is not this request.
  EXPECT_EQ(call("POST", "/v1/request",
                 "{\"target_id\":\"t2\",\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\"}")
                .body,
            kRefused);
  // The target belongs to another conversation than the caller names.
  EXPECT_EQ(call("POST", "/v1/request",
                 "{\"target_id\":\"t1\",\"request_id\":\"" + std::string(32, 'e') + "\",\"conversation_id\":\"c9\"}")
                .body,
            kRefused);

  EXPECT_EQ(call("POST", "/v1/status", status).body,
            "{\"request_id\":\"" + kRequestId + "\",\"state\":\"pending\"}\n");
  // An empty target id counts as none.
  EXPECT_EQ(call("POST", "/v1/status",
                 "{\"target_id\":\"\",\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\"}")
                .status,
            200);
  // Named with another conversation: refused, though the service knows it.
  EXPECT_EQ(call("POST", "/v1/status", "{\"request_id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-2\"}")
                .body,
            kRefused);

  http::Response cancelled = call("POST", "/v1/cancel", status);
  EXPECT_EQ(cancelled.body, "{\"request_id\":\"" + kRequestId + "\",\"state\":\"cancelled\"}\n");
  EXPECT_EQ(cancels, 1);

  // A service that no longer vouches for the request refuses it.
  service.on("GET", "/v1/secure-inputs/" + kRequestId, [](const auto&) {
    // The answer is the earlier one without broker_verified. A missing flag counts as false, so
    // the request is refused even though its id, conversation and state fit.
    return Reply::json(200, "{\"id\":\"" + kRequestId + "\",\"conversation_id\":\"conv-1\",\"state\":\"pending\"}");
  });
  EXPECT_EQ(call("POST", "/v1/status", status).body, kRefused);
  // Being vouched for is not enough either; a state the broker does not know is refused rather
  // than passed on.
  serviceKnows("weird");
  EXPECT_EQ(call("POST", "/v1/status", status).body, kRefused);
}

TEST_F(BrokerTest, TheSweepStartsOneIntervalAfterTheStartAndSkipsFinishedRecords) {
  // Three records in name order: reported, attempted without a result, and
  // one waiting for the human.
  auto record = [&](const std::string& id, bool attempted, const std::string& result, bool reported) {
    json::Value r = json::Value::record();
    r.set("id", id);
    r.set("target_id", "t1");
    // The record must name the same server URL as the broker's client, or it would be taken for
    // another server's.
    r.set("server", aq::testing::agentClientFor(service.url()).serverURL());
    json::Value target = json::Value::record();
    target.set("conversation_id", kConversation);
    r.set("target", target);
    // secureApply turns away an unfinished record without a key before it asks the service, so the
    // queries counted below are made ahead of it.
    r.set("private_key", nullptr);
    r.set("expires", "2200-01-01T00:00:00Z");
    r.set("attempted", attempted);
    if (!result.empty()) r.set("result", result);
    if (reported) r.set("reported", true);
    writeFileOrDie(secureRecordPath(profile, id), json::write(r));
  };
  record(std::string(32, 'a'), true, "completed", true);
  record(std::string(32, 'b'), true, "", false);
  record(kRequestId, false, "", false);
  std::atomic<int> queried{0};
  std::promise<std::chrono::steady_clock::time_point> firstQuery;
  service.on("GET", "/v1/secure-inputs/" + kRequestId, [&](const auto&) {
    // Only the first query may set the promise; a second set_value would throw.
    if (queried++ == 0) firstQuery.set_value(std::chrono::steady_clock::now());
    return Reply::json(200, "{\"id\":\"" + kRequestId +
                                "\",\"conversation_id\":\"conv-1\",\"state\":\"pending\",\"broker_verified\":true}");
  });
  // Taken before the start, so the measured time includes starting up and can only be longer than
  // the interval. The bound of 290 ms leaves 10 ms for timer rounding.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(startWith("127.0.0.1:0", tokenFile, 300ms).ok());
  auto when = firstQuery.get_future();
  ASSERT_EQ(when.wait_for(5s), std::future_status::ready);
  EXPECT_GE(when.get() - started, 290ms);
  // Passes fall at about 300, 600 and 900 ms and the broker stops at about 1,000, so three queries
  // are expected. The bounds of 2 and 4 allow for a slow machine.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(stop().ok());
  // One query a pass, and only for the record that waits.
  EXPECT_GE(queried.load(), 2);
  EXPECT_LE(queried.load(), 4);
  for (const auto& req : service.requests()) EXPECT_EQ(req.path, "/v1/secure-inputs/" + kRequestId);
}

TEST_F(BrokerTest, AnInterruptLetsARunningRequestFinishForUpTo3Seconds) {
  writeFileOrDie(secureRecordPath(profile, kRequestId), "{}");
  start();
  // A request in flight whose body never completes.
  auto conn = platform::TcpSocket::connect("127.0.0.1", std::to_string(brokerPort),
                                           std::chrono::steady_clock::now() + 5s, [] { return false; });
  ASSERT_TRUE(conn.ok());
  // The header announces 10 bytes and one is sent, so the broker keeps waiting for the other nine.
  const std::string head = "POST /v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tokenText() +
                           "\r\nContent-Length: 10\r\n\r\n{";
  ASSERT_TRUE(conn->send(head.data(), head.size()).ok());
  // Gives the broker time to accept the connection and read the head; otherwise the stop might
  // find nothing in flight and return at once.
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop().ok());
  // startWith leaves stopGrace at its default of 3 s. Since the request can never finish, stop()
  // has to take about that long, neither less nor much more.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
}

}  // namespace
}  // namespace aq::credentials
