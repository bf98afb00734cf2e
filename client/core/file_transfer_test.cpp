/*
 * Runs uploads and downloads against a local test server and judges them from both ends: the
 * returned result, the requests the server saw and the files on disk. The upload fixture keeps the
 * request its handler received, and the download fixture answers with the request target, so a
 * saved file tells which route was asked for. Refusal tests also check that no request arrived,
 * which proves that the check runs before the transfer. Size tests use the limit itself and one
 * byte more, so a shifted comparison shows up.
 */
#include "client/core/file_transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "client/base/crypto.h"
#include "client/base/json.h"
#include "testing/support/multipart_form.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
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
using aq::testing::sparseFileOrDie;
using aq::testing::TempDir;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;

// Builds the argument object that both transfer calls take. The values are json::Value, so one
// brace list can mix strings, numbers, booleans and nested values, which the wrong-type cases
// below need.
json::Value args(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

// Fixture for uploads. Tests that care about the form use the handler set here, while tests that
// care about the answer register their own for the same route and leave "received" unset.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    server.on("POST", "/v1/files", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      // Set only when a request reaches this handler, so an empty "received" after a failed upload
      // means that the server never handed over a complete request.
      received = r;
      return Reply::json(201, R"({"id":"file-9","name":"x","version":1})");
    });
  }

  Result<json::Value> upload(const json::Value& a, std::string_view digest = "") {
    return uploadWithDigest(aq::testing::agentClient(server.url()), a, digest);
  }

  TestServer server;
  TempDir tmp;
  std::mutex mu;
  std::optional<ReceivedRequest> received;
};

// Sends awkward content under an awkward name and takes the received form apart again, so framing,
// escaping and field order are checked on the bytes that arrived.
TEST_F(UploadTest, StreamsOneCompleteFormWithTheFieldsInOrder) {
  // Quotes, CR and LF in a file name must not end its header parameter or line.
  std::string name = "re\"port\r\nX-Evil: 1\\.bin";
  std::string path = tmp.sub(name);
  // The content holds CRLF and a line that starts like a multipart boundary, then 20000 bytes that
  // run through every byte value: 78 full rounds of 256 and 32 bytes more. A sender that treats
  // the file as text, or stops at a zero byte, fails the comparison at the end.
  std::string bytes = "line one\r\n--not-a-boundary\r\n";
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>(i % 256);
  writeFileOrDie(path, bytes);

  auto r = upload(args({{"path", path},
                        {"conversation_id", "conv-1"},
                        {"parent_id", ""},
                        {"file_id", "file-1"},
                        {"media_kind", "image"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, parsed(R"({"id":"file-9","name":"x","version":1})"));

  ASSERT_TRUE(received);
  EXPECT_EQ(received->header("Authorization"), "Bearer " + std::string(aq::testing::kAgentToken));
  // Streamed with its length announced, not chunked.
  EXPECT_FALSE(received->headers.has("Transfer-Encoding"));
  EXPECT_EQ(received->header("Content-Length"), std::to_string(received->body.size()));
  auto form = parseForm(received->header("Content-Type").value_or(""), received->body);
  ASSERT_TRUE(form) << received->body.substr(0, 400);
  // Three fields and the file make four parts: the empty "parent_id" is left out, and "path" names
  // the local file and is not sent as a field.
  ASSERT_EQ(form->size(), 4u);
  EXPECT_EQ((*form)[0].name, "conversation_id");
  EXPECT_EQ((*form)[0].data, "conv-1");
  EXPECT_EQ((*form)[1].name, "file_id");
  EXPECT_EQ((*form)[1].data, "file-1");
  EXPECT_EQ((*form)[2].name, "media_kind");
  EXPECT_EQ((*form)[2].data, "image");
  const auto& file = (*form)[3];
  EXPECT_EQ(file.name, "file");
  // In the header the quote and the backslash each gain a backslash, while CR and LF become %0D
  // and %0A. The parsed name in the next check has the backslash escapes undone but keeps the
  // percent forms, so the two expected strings differ on purpose.
  EXPECT_EQ(file.disposition, R"(form-data; name="file"; filename="re\"port%0D%0AX-Evil: 1\\.bin")");
  EXPECT_EQ(file.fileName, "re\"port%0D%0AX-Evil: 1\\.bin");
  EXPECT_FALSE(file.headers.has("X-Evil"));
  EXPECT_EQ(file.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.data, bytes);
}

// Each bad argument must be refused locally with its exact message. The request count is checked
// once at the end and covers all the cases together.
TEST_F(UploadTest, RefusesBeforeSendingAnything) {
  sparseFileOrDie(tmp.sub("over"), kMaxTransferBytes + 1);
  ASSERT_EQ(::mkdir(tmp.sub("dir").c_str(), 0700), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and this one has none, so
  // the upload has to recognise it without waiting.
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
  writeFileOrDie(tmp.sub("ok"), "x");
  const std::string source = "upload must be a regular file no larger than 100 MiB";
  struct Case {
    const char* what;
    json::Value args;
    std::string message;
  };
  // The media kind cases point at a good file, so the kind alone can be the reason for refusal;
  // "Image" shows that the match is case-sensitive. "No path" carries a valid kind for the same
  // reason.
  const Case cases[] = {
      {"gif", args({{"path", tmp.sub("ok")}, {"media_kind", "gif"}}), "media_kind must be image or video"},
      {"capital kind", args({{"path", tmp.sub("ok")}, {"media_kind", "Image"}}), "media_kind must be image or video"},
      {"no path", args({{"media_kind", "video"}}), "path is required"},
      {"empty path", args({{"path", ""}}), "path is required"},
      {"one byte over", args({{"path", tmp.sub("over")}}), source},
      {"directory", args({{"path", tmp.sub("dir")}}), source},
      {"pipe", args({{"path", tmp.sub("fifo")}}), source},
  };
  for (const auto& c : cases) {
    auto r = upload(c.args);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  auto missing = upload(args({{"path", tmp.sub("missing")}}));
  ASSERT_FALSE(missing.ok());
  // A missing file keeps its system error instead of turning into the general source message, so
  // callers can still tell "not there" from "not acceptable".
  EXPECT_TRUE(platform::isNotFound(missing.error()));
  EXPECT_TRUE(server.requests().empty());
}

// Covers both ends of the accepted range: zero bytes still make a form with one empty file part,
// and a file of exactly the limit passes where one byte more was refused above.
TEST_F(UploadTest, TakesAnEmptyFileAndOneOfExactlyTheLimit) {
  writeFileOrDie(tmp.sub("empty"), "");
  ASSERT_TRUE(upload(args({{"path", tmp.sub("empty")}})).ok());
  auto form = parseForm(received->header("Content-Type").value_or(""), received->body);
  ASSERT_TRUE(form && form->size() == 1);
  EXPECT_EQ((*form)[0].data, "");

  sparseFileOrDie(tmp.sub("limit"), kMaxTransferBytes);
  auto r = upload(args({{"path", tmp.sub("limit")}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::lock_guard<std::mutex> lock(mu);
  form = parseForm(received->header("Content-Type").value_or(""), received->body);
  ASSERT_TRUE(form && form->size() == 1);
  EXPECT_EQ((*form)[0].data.size(), static_cast<std::size_t>(kMaxTransferBytes));
  received.reset();  // the 100 MiB copy goes now
}

// The file is streamed, so its digest is known only after the last byte has gone out. Withholding
// the end of the form is what keeps the service from accepting the wrong bytes.
TEST_F(UploadTest, DigestMismatchLeavesTheFormUnterminated) {
  writeFileOrDie(tmp.sub("photo.jpg"), "the bytes as they are now");
  auto wrong = upload(args({{"path", tmp.sub("photo.jpg")}}), sha256Hex("the bytes as they were"));
  ASSERT_FALSE(wrong.ok());
  // The transport fails first: the service never saw a complete form.
  EXPECT_TRUE(wrong.error().is(kErrServiceRequestFailed)) << wrong.error().message();
  EXPECT_FALSE(received.has_value());

  // The same file with its own digest goes through, so the refusal above came from the digest and
  // from nothing else about the file.
  auto right = upload(args({{"path", tmp.sub("photo.jpg")}}), sha256Hex("the bytes as they are now"));
  ASSERT_TRUE(right.ok()) << right.error().message();
  EXPECT_TRUE(received.has_value());
}

TEST_F(UploadTest, AFileLongerThanItsAnnouncedSizeFailsTheUpload) {
  // A file whose size says 0 while it reads as more: what a file growing
  // during the upload looks like to the announced length.
  if (!platform::isRegularFile("/proc/self/status")) GTEST_SKIP() << "no /proc on this system";
  auto r = upload(args({{"path", "/proc/self/status"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(received.has_value());
}

TEST_F(UploadTest, AnswersAreReadUpToOneMiBAndRefusalsKeepTheirStatus) {
  writeFileOrDie(tmp.sub("a"), "a");
  server.on("POST", "/v1/files", [](const ReceivedRequest&) {
    // Two MiB of "x" inside quotes, twice what is read. The cut falls inside the string, before
    // its closing quote, so the failure appears as an unexpected end of JSON and not as a size
    // error.
    return Reply::json(200, "\"" + std::string(2u << 20, 'x') + "\"");
  });
  auto huge = upload(args({{"path", tmp.sub("a")}}));
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(huge.error().is(json::kUnexpectedEnd)) << huge.error().message();

  // Only the first JSON value of the answer counts: the object is returned and the text after it
  // is ignored.
  server.on("POST", "/v1/files", [](const ReceivedRequest&) { return Reply::json(200, R"({"id":"f"} trailing)"); });
  auto first = upload(args({{"path", tmp.sub("a")}}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, parsed(R"({"id":"f"})"));

  server.on("POST", "/v1/files", [](const ReceivedRequest&) {
    return Reply::json(413, R"({"error":{"code":"file_too_large"}})");
  });
  auto refused = upload(args({{"path", tmp.sub("a")}}));
  ASSERT_FALSE(refused.ok());
  // The refusal must carry an API error with status and code, so that a caller can tell a 413 from
  // a broken connection.
  const Error* api = refused.error().find(Error::Kind::Api);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->apiStatus(), 413);
  EXPECT_EQ(api->apiCode(), "file_too_large");
}

// Fixture for downloads. The default handler echoes the request target in the body, so comparing
// file contents also checks path, escaping and query.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    server.onPrefix("/v1/files/", [](const ReceivedRequest& r) {
      return Reply::text(200, "bytes of " + r.target);
    });
  }

  // The edge stays off unless a test asks for it, and none here does, so these tests cover the
  // service route alone.
  Result<json::Value> download(const json::Value& a, bool edge = false) {
    return downloadAttachment(aq::testing::agentClient(server.url()), a, edge);
  }

  TestServer server;
  TempDir tmp;
};

TEST_F(DownloadTest, WritesANewPrivateFileFromTheChosenRoute) {
  struct Case {
    json::Value extra;
    std::string target;
  };
  // The slash in "f/1" must be escaped to stay within one path segment. Preview may be a boolean
  // or the strings "true" and "false"; "file_version" 2 wins over "version" 5; the number 3.0 is
  // sent as 3; and the largest signed 64-bit value still passes.
  const Case cases[] = {
      {args({}), "/v1/files/f%2F1/content"},
      {args({{"preview", true}}), "/v1/files/f%2F1/preview"},
      {args({{"preview", "false"}}), "/v1/files/f%2F1/content"},
      {args({{"preview", "true"}, {"version", 4}}), "/v1/files/f%2F1/preview?version=4"},
      {args({{"file_version", "2"}, {"version", 5}}), "/v1/files/f%2F1/content?version=2"},
      {args({{"version", json::Value::number("3.0")}}), "/v1/files/f%2F1/content?version=3"},
      {args({{"version", "9223372036854775807"}}), "/v1/files/f%2F1/content?version=9223372036854775807"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = tmp.sub("out" + std::to_string(++n));
    json::Value a = c.extra;
    a.set("file_id", "f/1");
    a.set("path", path);
    auto r = download(a);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().message();
    std::string want = "bytes of " + c.target;
    EXPECT_EQ(contentsOf(path), want);
    // The new file is readable and writable by its owner only.
    EXPECT_EQ(aq::testing::modeOf(path), 0600u);
    // The size counts the bytes written: for the first case, 9 for "bytes of " and 23 for the
    // target give 32.
    EXPECT_EQ(*r, args({{"path", path}, {"size", static_cast<long long>(want.size())}}));
  }
  EXPECT_EQ(server.requests().back().header("X-Device-ID"), aq::testing::kDeviceID);
}

TEST_F(DownloadTest, RefusesBadArgumentsBeforeTouchingAnything) {
  const std::string preview = "preview must be true or false";
  const std::string version = "version must be a positive integer";
  struct Case {
    json::Value args;
    std::string message;
  };
  // Strings must be spelled exactly, so "TRUE", "03" and "+3" fail. An argument that is present as
  // json::Value() is refused, not taken as absent. 9223372036854775808 is one more than a signed
  // 64-bit integer holds. In the last case a bad "file_version" is an error even though "version"
  // is good: there is no falling back.
  const Case cases[] = {
      {args({{"preview", "TRUE"}}), preview},
      {args({{"preview", json::Value()}}), preview},
      {args({{"preview", 1}}), preview},
      {args({{"version", 0}}), version},
      {args({{"version", -2}}), version},
      {args({{"version", json::Value::number("3.5")}}), version},
      {args({{"version", "03"}}), version},
      {args({{"version", "+3"}}), version},
      {args({{"version", ""}}), version},
      {args({{"version", "9223372036854775808"}}), version},
      {args({{"version", json::Value()}}), version},
      {args({{"version", true}}), version},
      {args({{"file_version", "x"}, {"version", 5}}), version},
  };
  for (const auto& c : cases) {
    json::Value a = c.args;
    a.set("file_id", "f1");
    a.set("path", tmp.sub("out"));
    auto r = download(a);
    ASSERT_FALSE(r.ok()) << json::write(c.args);
    EXPECT_EQ(r.error().message(), c.message) << json::write(c.args);
  }
  auto noID = download(args({{"path", tmp.sub("out")}}));
  EXPECT_EQ(noID.error().message(), "file_id is required");
  auto noPath = download(args({{"file_id", "f1"}}));
  EXPECT_EQ(noPath.error().message(), "path is required");
  EXPECT_FALSE(pathExists(tmp.sub("out")));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, NeverTouchesAnExistingFile) {
  writeFileOrDie(tmp.sub("kept"), "precious");
  auto r = download(args({{"file_id", "f1"}, {"path", tmp.sub("kept")}}));
  ASSERT_FALSE(r.ok());
  const Error* sys = r.error().find(Error::Kind::System);
  ASSERT_NE(sys, nullptr);
  // The caller gets the plain system error EEXIST, and the empty request list below shows that the
  // path is checked before the service is asked.
  EXPECT_EQ(sys->sysErrno(), EEXIST);
  EXPECT_EQ(contentsOf(tmp.sub("kept")), "precious");
  EXPECT_TRUE(server.requests().empty());
}

// Compares one byte over the limit, a refusal by the service and exactly the limit. The first two
// must leave nothing under the target path; the third must succeed.
TEST_F(DownloadTest, FailedDownloadLeavesNoFileBehind) {
  server.on("GET", "/v1/files/big/content", [](const ReceivedRequest&) {
    Reply r;
    r.generatedBytes = kMaxTransferBytes + 1;
    r.chunkSize = 1u << 20;
    return r;
  });
  server.on("GET", "/v1/files/limit/content", [](const ReceivedRequest&) {
    Reply r;
    r.generatedBytes = kMaxTransferBytes;
    r.chunkSize = 1u << 20;
    return r;
  });
  server.on("GET", "/v1/files/gone/content", [](const ReceivedRequest&) {
    return Reply::json(404, R"({"error":{"code":"not_found"}})");
  });
  auto big = download(args({{"file_id", "big"}, {"path", tmp.sub("big")}}));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(kErrDownloadTooLarge)) << big.error().message();
  EXPECT_EQ(big.error().message(), "download exceeds client 100 MiB limit");
  EXPECT_FALSE(pathExists(tmp.sub("big")));

  auto gone = download(args({{"file_id", "gone"}, {"path", tmp.sub("gone")}}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "API 404: not_found");
  // The 404 body is JSON about the error, not file content, so it must not end up under the
  // requested name.
  EXPECT_FALSE(pathExists(tmp.sub("gone")));

  auto limit = download(args({{"file_id", "limit"}, {"path", tmp.sub("limit")}}));
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  EXPECT_EQ(limit->find("size")->asInt64(), kMaxTransferBytes);
  struct stat st;
  ASSERT_EQ(::stat(tmp.sub("limit").c_str(), &st), 0);
  // The size on disk is checked apart from the reported one, so bytes that were counted but not
  // written would be noticed.
  EXPECT_EQ(st.st_size, kMaxTransferBytes);
}

}  // namespace
}  // namespace aq
