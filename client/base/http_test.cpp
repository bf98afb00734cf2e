/*
 * Runs perform() against real in-process servers and compares two views of each exchange: the
 * Response or Error the caller gets, and the requests and connections the server recorded. A test
 * registers a handler for a method and path, builds a Request, calls perform(), then inspects both
 * sides. Bodies are mostly slices of one deterministic pattern, so a lost, repeated or reordered
 * byte shows up as a mismatch. Tests that depend on environment variables set them through a
 * scoped guard before calling perform(), and the guard restores them when the scope ends.
 */
#include "client/base/http.h"

#include <gtest/gtest.h>

#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"
#include "testing/support/test_server.h"

namespace aq::http {
namespace {

using aq::testing::Headers;
using aq::testing::patternBytes;
using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::TestCa;
using aq::testing::TestServer;
using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which is different from setting it to an
  // empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv()
    // may dangle once the environment is modified.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      (void)aq::platform::setEnv(name, value);
    } else {
      (void)aq::platform::unsetEnv(name);
    }
  }
  // Guards in one scope are undone in reverse order of declaration, so nested settings of the same
  // variable would also unwind to the first value.
  ~ScopedEnv() {
    if (old_) {
      (void)aq::platform::setEnv(name_, old_->c_str());
    } else {
      (void)aq::platform::unsetEnv(name_);
    }
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name has to outlive the guard;
  // string literals do.
  const char* name_;
  // Empty optional means the variable did not exist, so the destructor removes it rather than
  // leaving it set to "".
  std::optional<std::string> old_;
};

// Describes an answer by its length instead of holding its bytes, which lets a test ask for
// gigabytes. The bytes received are expected to equal patternBytes(0, n).
Reply generated(int status, uint64_t bytes) {
  Reply r;
  r.status = status;
  r.generatedBytes = bytes;
  return r;
}

// googletest builds a new fixture for each test, so handlers, recorded requests and the connection
// count start fresh and tests can assert absolute numbers.
class HttpTest : public ::testing::Test {
 protected:
  // Leaves the method at its default, GET, despite being the starting point for uploads too; tests
  // for other methods overwrite it.
  Request get(const std::string& path) {
    Request req;
    req.url = server.url() + path;
    return req;
  }
  TestServer server;
};

TEST_F(HttpTest, RoundTripsStatusHeadersAndBody) {
  server.on("POST", "/v1/echo", [](const ReceivedRequest& r) {
    Reply reply = Reply::json(201, "{\"got\":\"" + r.body + "\"}");
    reply.headers.add("X-Reply", "yes");
    reply.headers.add("X-Empty", "");
    return reply;
  });
  // The handler is registered without the query string; the server reports path and query
  // separately, which the checks below rely on.
  Request req = get("/v1/echo?a=1&b=two");
  req.method = "POST";
  // X-Blank matters because libcurl treats a custom header written as "Name:" with nothing after
  // it as a request to remove that header. An empty value needs libcurl's "Name;" form to reach
  // the wire.
  req.headers = {{"Accept", "application/json"}, {"X-Trace", "t-1"}, {"X-Blank", ""}};
  req.body = "hello";
  auto resp = perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"got":"hello"})");
  EXPECT_FALSE(resp->truncated);
  EXPECT_EQ(resp->header("x-reply"), "yes");
  EXPECT_EQ(resp->header("CONTENT-TYPE"), "application/json");
  // A header present with an empty value must stay distinguishable from a missing one: "" here,
  // nullopt on the next line.
  EXPECT_EQ(resp->header("X-Empty"), "");
  EXPECT_EQ(resp->header("X-Missing"), std::nullopt);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const ReceivedRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/echo");
  EXPECT_EQ(r.query, "a=1&b=two");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.count("Accept"), 1u);
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("X-Trace"), "t-1");
  EXPECT_EQ(r.header("X-Blank"), "");
  EXPECT_EQ(r.header("Content-Length"), "5");
  // curl would otherwise add its own form Content-Type and Expect.
  EXPECT_FALSE(r.headers.has("Content-Type"));
  EXPECT_FALSE(r.headers.has("Expect"));
}

// Separates "no body" from "empty body": POST with "" must announce Content-Length 0, while DELETE
// with nullopt must send no Content-Length. GET with "q" checks that setting a body does not
// change the method.
TEST_F(HttpTest, SendsEachMethodWithOrWithoutBody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", std::nullopt}, {"GET", "q"},         {"PUT", "put-body"}, {"PATCH", "{}"},
      {"DELETE", std::nullopt}, {"POST", ""},    {"HEAD", std::nullopt},
  };
  for (const Case& c : cases) {
    server.on(c.method, "/m", [](const ReceivedRequest& r) { return Reply::text(200, "method " + r.method); });
    Request req = get("/m");
    req.method = c.method;
    req.body = c.body;
    // Forgets the previous round, so exactly one recorded request belongs to this case.
    server.clearRequests();
    auto resp = perform(req);
    ASSERT_TRUE(resp.ok()) << c.method << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << c.method;
    // The handler returns text for HEAD as well, but a HEAD answer carries no body, so the client
    // must finish without waiting for one.
    EXPECT_EQ(resp->body, c.method == "HEAD" ? "" : "method " + c.method);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.method;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    // Compares optionals, so both presence and value count: "put-body" expects "8", "" expects
    // "0", and nullopt expects the header to be absent.
    EXPECT_EQ(seen[0].header("Content-Length"), c.body ? std::optional(std::to_string(c.body->size())) : std::nullopt)
        << c.method;
  }
}

// Each row gives both limits different values, so picking the wrong one changes the result. For
// {404, 5000, 10, 8000}, the error limit keeps all 5000 bytes, whereas the success limit would
// keep 10 and set truncated.
TEST_F(HttpTest, KeepsExactlyTheLimitAndFlagsTruncation) {
  struct Case {
    int status;
    uint64_t size;
    std::size_t successLimit;
    std::size_t errorLimit;
    // Expected body length; the body must be the first `kept` bytes of the pattern, not just any
    // bytes of that length.
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {200, 1000, 1000, 10, 1000, false},     // exactly at the limit is whole
      {200, 1001, 1000, 10, 1000, true},      // one byte over
      {200, 300000, 100000, 10, 100000, true},
      {200, 0, 0, 10, 0, false},
      {500, 5000, 1u << 20, 100, 100, true},  // errors use the error limit
      {404, 5000, 10, 8000, 5000, false},
      {302, 300, 10, 100, 100, true},         // 3xx without Location is just an answer
  };
  for (const Case& c : cases) {
    // Capturing the case by reference is enough, since the array outlives the perform() call that
    // triggers the handler.
    server.on("GET", "/big", [&](const ReceivedRequest&) { return generated(c.status, c.size); });
    Request req = get("/big");
    req.successLimit = c.successLimit;
    req.errorLimit = c.errorLimit;
    auto resp = perform(req);
    ASSERT_TRUE(resp.ok()) << c.status << "/" << c.size << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->truncated, c.truncated) << c.status << "/" << c.size;
    EXPECT_EQ(resp->body, patternBytes(0, c.kept)) << c.status << "/" << c.size;
  }
}

TEST_F(HttpTest, HugeAnswerStopsAtTheLimitWithoutGrowingMemory) {
  constexpr std::size_t kLimit = 1u << 20;
  // The shift is done in 64 bits because 64 << 30 overflows an int. At 64 GiB, reading to the end
  // is no option, so passing depends on stopping the transfer at the limit.
  server.on("GET", "/huge", [](const ReceivedRequest&) { return generated(200, uint64_t{64} << 30); });
  Request req = get("/huge");
  req.successLimit = kLimit;
  auto resp = perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->truncated);
  EXPECT_EQ(resp->body.size(), kLimit);
  EXPECT_EQ(resp->body, patternBytes(0, kLimit));
  // Leaves room for a string that grows by doubling, but fails if the buffer is sized from the
  // announced length or keeps growing past the limit.
  EXPECT_LE(resp->body.capacity(), 2 * kLimit);
}

// With successLimit at 10 and a 3 MiB answer, applying the limit would cut the transfer and cost
// the connection. Discarding has to read to the end instead and must not report truncation.
TEST_F(HttpTest, DiscardedSuccessBodyLeavesTheConnectionReusable) {
  server.on("GET", "/drop", [](const ReceivedRequest&) { return generated(200, 3u << 20); });
  for (int i = 0; i < 3; ++i) {
    Request req = get("/drop");
    req.successLimit = 10;
    req.discardSuccessBody = true;
    auto resp = perform(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->body.empty());
    EXPECT_FALSE(resp->truncated);
  }
  // Three requests over one connection show that each body was fully drained before the next
  // request began.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpTest, ErrorBodyIsKeptEvenWhenSuccessBodiesAreDiscarded) {
  server.on("GET", "/fail", [](const ReceivedRequest&) { return Reply::json(409, R"({"error":{"code":"conflict"}})"); });
  Request req = get("/fail");
  req.discardSuccessBody = true;
  // This sink refuses whatever it is given, so routing the 409 body to it would turn the answer
  // into a "download aborted" error.
  req.onBody = [](std::string_view) { return false; };
  auto resp = perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 409);
  EXPECT_EQ(resp->body, R"({"error":{"code":"conflict"}})");
}

// Every status is tried twice, first expecting the fixed error and then, with redirectIsAnswer,
// expecting the 3xx itself. Location is set here; the limit test covers a 302 without it.
TEST_F(HttpTest, RefusesRedirects) {
  for (int status : {301, 302, 303, 307, 308}) {
    server.on("GET", "/moved", [status](const ReceivedRequest&) {
      Reply r;
      r.status = status;
      r.headers.add("Location", "/elsewhere");
      return r;
    });
    auto resp = perform(get("/moved"));
    ASSERT_FALSE(resp.ok()) << status;
    EXPECT_TRUE(resp.error().is(kRedirectRefused)) << resp.error().message();
    EXPECT_EQ(resp.error().message(), "redirects are disabled; configure the canonical service URL");

    // Taken as the final answer when asked, still without following it.
    Request asAnswer = get("/moved");
    asAnswer.redirectIsAnswer = true;
    auto answer = perform(asAnswer);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->status, status);
  }
  // The target "/elsewhere" must not appear among the recorded requests, in either mode.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/moved");
}

TEST(HttpErrors, ConnectionRefusedIsAPlainError) {
  std::string url;
  {
    // The server is destroyed at the end of this block, leaving a port that was just valid but no
    // longer has this listener. The URL is copied out first for that reason.
    TestServer gone;
    url = gone.url() + "/x";
  }
  Request req;
  req.url = url;
  auto resp = perform(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind(), Error::Kind::Plain);
  EXPECT_FALSE(resp.error().is(kTimedOut));
  EXPECT_FALSE(resp.error().is(kCancelled));
  EXPECT_FALSE(resp.error().message().empty());
}

// Covers a line break in a header value, a space in a header name, a space in the method, and two
// schemes other than HTTP. The ftp URL points at the live server, so an attempt would at least
// have somewhere to connect.
TEST(HttpErrors, RejectsBadRequestsBeforeSending) {
  TestServer server;
  struct Case {
    std::string url;
    std::string method;
    Header header;
  };
  const Case cases[] = {
      {server.url() + "/x", "GET", {"X-Split", "a\r\nX-Injected: 1"}},
      {server.url() + "/x", "GET", {"Bad Name", "v"}},
      {server.url() + "/x", "GET /y", {"X-Ok", "v"}},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", "GET", {"X-Ok", "v"}},
      {"file:///etc/passwd", "GET", {"X-Ok", "v"}},
  };
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    req.method = c.method;
    req.headers = {c.header};
    auto resp = perform(req);
    EXPECT_FALSE(resp.ok()) << c.url << " " << c.method << " " << c.header.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

// The two routes stall in different phases: one holds back the whole answer for 20 s, the other
// starts at once and trickles its body.
TEST_F(HttpTest, TimeoutCoversWaitingAndReading) {
  server.on("GET", "/slow-start", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "late");
    r.delay = 20s;
    return r;
  });
  server.on("GET", "/slow-body", [](const ReceivedRequest&) {
    // 1000 bytes in slices of 10 make 100 slices, about 20 s at 200 ms each. Data keeps arriving
    // within the 300 ms timeout, so a timer that restarts on each read would not fire; the limit
    // has to cover the total.
    Reply r = generated(200, 1000);
    r.chunkSize = 10;
    r.chunkDelay = 200ms;
    return r;
  });
  for (const char* path : {"/slow-start", "/slow-body"}) {
    Request req = get(path);
    req.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto resp = perform(req);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.ok()) << path;
    EXPECT_TRUE(resp.error().is(kTimedOut)) << path << ": " << resp.error().message();
    // The lower bound sits slightly under 300 ms to allow for timer granularity; the upper one is
    // half of the 20 s the full answer would take.
    EXPECT_GE(elapsed, 250ms) << path;
    EXPECT_LT(elapsed, 10s) << path;
  }
}

TEST_F(HttpTest, CancelFromAnotherThreadEndsASlowRequest) {
  server.on("GET", "/slow", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "late");
    r.delay = 60s;
    return r;
  });
  Request req = get("/slow");
  req.cancel = std::make_shared<CancelToken>();
  // The thread holds its own shared_ptr to the token, so the token's lifetime does not depend on
  // req.
  std::thread canceller([token = req.cancel] {
    std::this_thread::sleep_for(200ms);
    token->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = perform(req);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kCancelled)) << resp.error().message();
  // Well below both the 60 s delay and the default 40 s timeout, so neither of those can be what
  // ended the request.
  EXPECT_LT(elapsed, 10s);

  // The thread's transfer machinery stays usable after a cancelled request.
  server.on("GET", "/fast", [](const ReceivedRequest&) { return Reply::text(200, "ok"); });
  auto after = perform(get("/fast"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->body, "ok");
}

// No handler is registered for this path; the token must be checked before anything goes out.
TEST_F(HttpTest, AlreadyCancelledTokenSendsNothing) {
  Request req = get("/x");
  req.cancel = std::make_shared<CancelToken>();
  req.cancel->cancel();
  auto resp = perform(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kCancelled));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTls, TrustsTheConfiguredCaAndNothingElse) {
  ScopedEnv caFile("SSL_CERT_FILE", TestCa::shared().caPemPath().c_str());
  // Cleared so that a certificate directory from the surrounding environment cannot influence
  // which CAs are accepted.
  ScopedEnv caDir("SSL_CERT_DIR", nullptr);
  TestServer trusted(TestServer::Tls::Trusted);
  TestServer untrusted(TestServer::Tls::Untrusted);
  for (TestServer* s : {&trusted, &untrusted}) {
    s->on("GET", "/v1/hello", [](const ReceivedRequest&) { return Reply::text(200, "secure"); });
  }

  // One round uses an IP address and the other a DNS name, which certificates list as different
  // kinds of entry, so the server certificate has to cover both.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Request req;
    req.url = "https://" + host + ":" + std::to_string(trusted.port()) + "/v1/hello";
    auto resp = perform(req);
    ASSERT_TRUE(resp.ok()) << host << ": " << resp.error().message();
    EXPECT_EQ(resp->body, "secure");
  }

  Request bad;
  bad.url = untrusted.url() + "/v1/hello";
  auto refused = perform(bad);
  EXPECT_FALSE(refused.ok());
  // The refusal must come during the handshake, before the request line or headers are sent.
  EXPECT_TRUE(untrusted.requests().empty());
}

// A CA named by a path the ANSI code page cannot spell: Windows keeps such a
// value only in its UTF-16 environment, and the C library's copy mangles it.
TEST(HttpTls, TrustsACaNamedOutsideTheCodePage) {
  // Byte escapes keep the name UTF-8 whatever source charset the compiler assumes. A hex escape
  // runs on while hex digits follow, so a letter from a to f directly after one would be absorbed;
  // the "t" after \xA4 ends it.
  const std::string unicodeName = "Zertifik\xC3\xA4te \xE8\xA8\xBC\xE6\x98\x8E";  // "Zertifikäte 証明"
  // The directory form holds the CA under its subject hash, as OpenSSL looks it up.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(TestCa::shared().caPem().data(), -1), &BIO_free);
  // Yields null if the PEM text does not parse, hence the ASSERT before the subject name is read.
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_NE(ca, nullptr);
  // Eight hex digits, ".0" and the terminator take 11 bytes. The suffix numbers certificates that
  // share a hash, and 0 is the first one looked up.
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));

  TestServer trusted(TestServer::Tls::Trusted);
  trusted.on("GET", "/v1/hello", [](const ReceivedRequest&) { return Reply::text(200, "secure"); });
  struct Case {
    const char* variable;
    // Unset during the round, so a successful handshake can be credited to `variable` alone.
    const char* other;
    std::string folder;
    std::string file;  // in folder; the variable names the folder when empty
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", "SSL_CERT_DIR", unicodeName, "\xE8\xA8\xBC\xE6\x98\x8E.pem"},
#ifdef _WIN32
      // OpenSSL probes a directory's hashed names with the C library's narrow
      // stat(), which cannot reach a folder outside the code page.
      {"SSL_CERT_DIR", "SSL_CERT_FILE", "certificates", ""},
#else
      {"SSL_CERT_DIR", "SSL_CERT_FILE", unicodeName, ""},
#endif
  };
  for (const Case& c : cases) {
    // Declared before the two guards and therefore destroyed after them: the variables stop naming
    // this directory before it goes out of scope.
    aq::testing::TempDir scratch;
    const std::string folder = aq::platform::joinPath(scratch.path(), c.folder);
    ASSERT_TRUE(aq::platform::createDirectories(folder).ok());
    // With a file name given, the CA is stored under it and the variable holds the full path. With
    // none, the CA is stored under its hash name and the variable holds the folder.
    const std::string named = aq::platform::joinPath(folder, c.file.empty() ? hashed : c.file);
    aq::testing::writeFileOrDie(named, TestCa::shared().caPem());
    ScopedEnv set(c.variable, (c.file.empty() ? folder : named).c_str());
    ScopedEnv unset(c.other, nullptr);
    Request req;
    req.url = trusted.url() + "/v1/hello";
    auto resp = perform(req);
    ASSERT_TRUE(resp.ok()) << c.variable << ": " << resp.error().message();
    EXPECT_EQ(resp->body, "secure");
  }
}

TEST_F(HttpTest, LoopbackTrafficBypassesConfiguredProxies) {
  // Nothing listens on port 1: a proxied request would fail.
  ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:1");
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:1");
  // Without this, an inherited no_proxy that lists loopback hosts could make the test pass for the
  // wrong reason.
  ScopedEnv noProxy("no_proxy", nullptr);
  server.on("GET", "/direct", [](const ReceivedRequest&) { return Reply::text(200, "direct"); });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Request req;
    req.url = "http://" + host + ":" + std::to_string(server.port()) + "/direct";
    auto resp = perform(req);
    ASSERT_TRUE(resp.ok()) << host << ": " << resp.error().message();
    EXPECT_EQ(resp->body, "direct");
  }
}

TEST_F(HttpTest, StreamsSuccessBodiesToTheSink) {
  constexpr std::size_t kSize = 3u << 20;
  server.on("GET", "/stream", [](const ReceivedRequest&) {
    Reply r;
    // The position sits behind a shared_ptr because std::function may be copied and the lambda's
    // captures are const; copies then continue from the same offset.
    auto sent = std::make_shared<std::size_t>(0);
    r.stream = [sent]() -> std::optional<std::string> {
      if (*sent >= kSize) return std::nullopt;
      // 3 MiB is 3145728 bytes: 44 chunks of 70000, then a last one of 65728. The next call
      // returns nullopt, which ends the answer.
      std::size_t n = std::min<std::size_t>(70000, kSize - *sent);
      std::string chunk = patternBytes(*sent, n);
      *sent += n;
      return chunk;
    };
    return r;
  });
  std::string sunk;
  Request req = get("/stream");
  req.successLimit = 16;  // limits apply to kept bodies, not to the sink
  req.onBody = [&](std::string_view bytes) {
    sunk.append(bytes);
    return true;
  };
  auto resp = perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_FALSE(resp->truncated);
  EXPECT_EQ(sunk.size(), kSize);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(sunk == patternBytes(0, kSize));
}

TEST_F(HttpTest, SinkRefusalAbortsTheDownload) {
  server.on("GET", "/stream", [](const ReceivedRequest&) { return generated(200, 10u << 20); });
  std::size_t seen = 0;
  Request req = get("/stream");
  req.onBody = [&](std::string_view bytes) {
    seen += bytes.size();
    // Accepts slices until the running total reaches 100000, then refuses; the slice that crosses
    // the mark has already been counted.
    return seen < 100000;
  };
  auto resp = perform(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "download aborted");
  // Less than the full 10 MiB shows that the refusal ended the transfer instead of being noticed
  // after the last byte.
  EXPECT_LT(seen, std::size_t{10} << 20);
}

// Feeds patternBytes in uneven slices, as a file reader would.
std::function<std::size_t(char*, std::size_t)> patternSource(std::size_t total, std::size_t failAt = SIZE_MAX) {
  // Copies of the returned function share this position, so a source can be read through once;
  // each request needs a new one.
  auto offset = std::make_shared<std::size_t>(0);
  return [=](char* buf, std::size_t cap) -> std::size_t {
    // Checked at the start of a call, so the slice that crosses failAt is still delivered. With
    // failAt 200000 and full slices of 12345, 17 calls deliver 209865 bytes and the 18th fails.
    if (*offset >= failAt) return static_cast<std::size_t>(-1);
    // Once offset reaches total the minimum is 0, which is the end-of-body signal. For 5 MiB in
    // full slices, that follows 424 slices of 12345 and one of 8600.
    std::size_t n = std::min({cap, total - *offset, std::size_t{12345}});
    std::string bytes = patternBytes(*offset, n);
    std::copy(bytes.begin(), bytes.end(), buf);
    *offset += n;
    return n;
  };
}

TEST_F(HttpTest, UploadsFromABodySource) {
  constexpr std::size_t kSize = 5u << 20;
  server.on("PUT", "/upload", [](const ReceivedRequest& r) { return Reply::text(200, std::to_string(r.body.size())); });
  struct Case {
    bool withLength;
  };
  for (Case c : {Case{true}, Case{false}}) {
    server.clearRequests();
    Request req = get("/upload");
    req.method = "PUT";
    // Set on purpose alongside bodySource: the server must see the pattern, not this text.
    req.body = "ignored when a source is set";
    req.bodySource = patternSource(kSize);
    // When left unset, the length is unknown up front and the upload must use chunked encoding, as
    // checked at the end of the round.
    if (c.withLength) req.bodyLength = kSize;
    req.headers = {{"Content-Type", "application/octet-stream"}};
    auto resp = perform(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, std::to_string(kSize));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body == patternBytes(0, kSize));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(seen[0].headers.has("Expect"));
    if (c.withLength) {
      EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(kSize));
      EXPECT_FALSE(seen[0].headers.has("Transfer-Encoding"));
    } else {
      EXPECT_EQ(seen[0].header("Transfer-Encoding"), "chunked");
    }
  }
}

TEST_F(HttpTest, FailingBodySourceAbortsTheUpload) {
  server.on("POST", "/upload", [](const ReceivedRequest&) { return Reply::text(200, "stored"); });
  Request req = get("/upload");
  req.method = "POST";
  req.bodySource = patternSource(1u << 20, 200000);
  // Promises 1048576 bytes while the source fails long before that, so the server cannot have
  // received a complete request.
  req.bodyLength = 1u << 20;
  auto resp = perform(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "upload aborted");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  server.on("POST", "/echo", [](const ReceivedRequest& r) { return Reply::text(200, r.query + ":" + r.body); });
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Request req = get("/echo?t=" + std::to_string(t));
        req.method = "POST";
        // Offset and length vary with thread and iteration: t=3, i=7 sends 1007 bytes starting at
        // pattern offset 3007. An answer delivered to the wrong caller would therefore not match.
        req.body = patternBytes(static_cast<uint64_t>(t * 1000 + i), 1000 + i);
        auto resp = perform(req);
        // Threads count failures in an atomic rather than asserting, because a fatal assertion
        // would return only from the lambda. The ok() test comes first, so a failed result is not
        // dereferenced.
        if (!resp.ok() || resp->body != "t=" + std::to_string(t) + ":" + *req.body) ++failures;
      }
    });
  }
  // All threads must finish before the totals are read; 8 threads with 25 requests each leave 200
  // recorded requests.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread keeps its own connection alive across its requests.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads));
}

// The inner perform() starts while the same thread is still inside the outer transfer's callback.
// libcurl rejects re-entering a multi handle from its own callbacks, so the nested call cannot
// simply drive the handle that is in use.
TEST_F(HttpTest, PerformMayBeCalledFromInsideASink) {
  server.on("GET", "/outer", [](const ReceivedRequest&) { return Reply::text(200, "outer"); });
  server.on("GET", "/inner", [](const ReceivedRequest&) { return Reply::text(200, "inner"); });
  std::string inner;
  Request req = get("/outer");
  req.onBody = [&](std::string_view) {
    auto r = perform(get("/inner"));
    if (r.ok()) inner = r->body;
    // A failed inner request refuses the outer body too, so it surfaces as an error from the outer
    // perform().
    return r.ok();
  };
  auto resp = perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(inner, "inner");
}

}  // namespace
}  // namespace aq::http
