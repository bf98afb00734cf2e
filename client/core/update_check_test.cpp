/*
 * Runs the client update check against a local HTTP server and a scratch profile directory, then
 * compares the returned status with the record on disk and the requests the server received. One
 * group of tests goes through the whole check, where due time, lock, record and announcement
 * interact; the other mostly calls the manifest fetch directly to see which answers it accepts and
 * which error code a refusal gets. The current time is an argument, so hours pass without waiting.
 * Steps in a test often build on the record left by earlier ones, so their order and time offsets
 * matter.
 */
#include "client/core/update_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"
#include "testing/support/update_fixtures.h"

namespace aq {
namespace {

using namespace std::chrono_literals;
using aq::testing::Reply;
using aq::testing::TempDir;
using aq::testing::testArtifact;
using aq::testing::testClient;
using aq::testing::testManifest;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;

// The quarter second is deliberate: the record keeps the fraction while the status shows whole
// seconds, and the first test checks both forms.
const TimePoint kStart = parseRFC3339("2030-01-02T03:04:05.25Z").value();

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Only a path: the directory does not exist until a check or a test makes it, which lets a test
  // prove that an early return created nothing.
  std::string dir() const { return tmp_.sub("profile"); }
  std::string statePath() const { return updateStatePath(dir()); }

  // A later call replaces the answer for the same path, so a test can change the manifest between
  // checks. The body is captured by value because the handler outlives this call.
  void serveManifest(const std::string& body) {
    server_.on("GET", std::string(kUpdateManifestPath),
               [body](const aq::testing::ReceivedRequest&) { return Reply::json(200, body); });
  }
  void serveVersion(const std::string& version) { serveManifest(testManifest(version, {testArtifact()})); }

  ClientUpdateStatus check(TimePoint now, bool notify) {
    return checkClientUpdateFor(client_, dir(), "1.0.0", kBuildPlatform, kBuildArch, now, notify);
  }

  // Counts requests to any path, so a stray request elsewhere would upset the expected numbers
  // too.
  std::size_t manifestRequests() const { return server_.requests().size(); }

  clientUpdateState record() const {
    return readUpdateState(dir(), client_.serverURL(), kBuildPlatform, kBuildArch).value();
  }

  std::string fileText(const std::string& path) const {
    auto r = platform::readFile(path);
    // The marker is not valid JSON, so a missing record shows up as a failed comparison or parse
    // with a readable message.
    return r.ok() ? *r : "<unreadable>";
  }

  // The client is built from the server's URL, so the server has to be declared before it.
  TestServer server_;
  TempDir tmp_;
  Client client_ = testClient(server_.url());
};

TEST_F(UpdateCheckTest, FirstCheckSavesTheTimesBeforeAskingThenTheResult) {
  std::mutex mu;
  std::string seenDuringRequest;
  // The handler reads the record while the request is still in flight, so it sees exactly what the
  // first of the two saves wrote. The mutex guards the string shared between handler and test
  // body.
  server_.on("GET", std::string(kUpdateManifestPath), [&](const aq::testing::ReceivedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    seenDuringRequest = fileText(statePath());
    return Reply::json(200, testManifest("2.0.0", {testArtifact()}));
  });

  ClientUpdateStatus s = check(kStart, false);
  EXPECT_EQ(s.state, "update_available");
  EXPECT_EQ(s.latestVersion, "2.0.0");
  EXPECT_TRUE(s.decisionRequired);
  EXPECT_FALSE(s.notifyAgent) << "a quiet check announces nothing";
  EXPECT_EQ(s.checkedAt, "2030-01-02T03:04:05Z");
  EXPECT_EQ(s.nextCheckAt, "2030-01-02T09:04:05Z");
  ASSERT_TRUE(s.core);
  EXPECT_EQ(s.core->url, server_.url() + "/downloads/" + testArtifact().filename);

  {
    std::lock_guard<std::mutex> lock(mu);
    auto during = json::parse(seenDuringRequest);
    ASSERT_TRUE(during.ok()) << seenDuringRequest;
    EXPECT_EQ(*during->find("checked_at"), json::Value("2030-01-02T03:04:05.25Z"));
    EXPECT_EQ(*during->find("next_check_at"), json::Value("2030-01-02T09:04:05.25Z"));
    // The version is stored only after a good answer, so at this point the record holds the new
    // times and no version.
    EXPECT_EQ(during->find("latest_version"), nullptr);
  }
  clientUpdateState st = record();
  EXPECT_EQ(st.latestVersion, "2.0.0");
  ASSERT_TRUE(st.artifact);
  // Comparing the JSON forms covers the serialised fields in one step.
  EXPECT_EQ(json::toJSON(*st.artifact), json::toJSON(testArtifact()));
  EXPECT_EQ(st.notifiedVersion, "");
#ifndef _WIN32  // no modes there: access comes from the directory's list
  EXPECT_EQ(aq::testing::modeOf(statePath()), 0600u);
#endif
}

TEST_F(UpdateCheckTest, ManifestRequestCarriesNoIdentity) {
  serveVersion("2.0.0");
  (void)check(kStart, true);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/downloads/manifest.json");
  EXPECT_EQ(reqs[0].body, "");
  for (const char* h : {"Authorization", "X-Device-ID", "X-Instance-ID", "Cookie"}) {
    EXPECT_FALSE(reqs[0].headers.has(h)) << h;
  }
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("agent-quorvel-client/") + kClientVersion);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// The due time is inclusive: one nanosecond before six hours the record still answers, at exactly
// six hours a new request goes out. The next due time then counts from that check, so it falls at
// twelve hours.
TEST_F(UpdateCheckTest, AtMostOneRequestEverySixHours) {
  serveVersion("2.0.0");
  (void)check(kStart, false);
  (void)check(kStart + 1min, false);
  (void)check(kStart + 6h - 1ns, true);
  EXPECT_EQ(manifestRequests(), 1u);
  (void)check(kStart + 6h, false);
  EXPECT_EQ(manifestRequests(), 2u);
  EXPECT_EQ(record().checkedAt, kStart + 6h);

  // A failing request is not repeated before its due time either.
  server_.on("GET", std::string(kUpdateManifestPath),
             [](const aq::testing::ReceivedRequest&) { return Reply::json(500, "{}"); });
  // The times were saved before this request failed, so the next one is due at eighteen hours. The
  // check at thirteen hours adds nothing, and the total stays at three: 0, 6 and 12 hours.
  ClientUpdateStatus failed = check(kStart + 12h, false);
  EXPECT_EQ(failed.errorCode, "manifest_unavailable");
  (void)check(kStart + 13h, false);
  EXPECT_EQ(manifestRequests(), 3u);
}

TEST_F(UpdateCheckTest, AnnouncesAVersionOnce) {
  serveVersion("2.0.0");
  EXPECT_FALSE(check(kStart, false).notifyAgent);
  EXPECT_FALSE(check(kStart + 1min, false).notifyAgent) << "quiet checks do not use up the notice";
  // No request is due here; the announcement is made from the recorded version, independently of
  // whether the manifest was fetched in the same call.
  EXPECT_TRUE(check(kStart + 2min, true).notifyAgent);
  EXPECT_EQ(record().notifiedVersion, "2.0.0");
  EXPECT_FALSE(check(kStart + 3min, true).notifyAgent);

  // A decided version is not announced; a higher one is, once.
  json::Value args = json::Value::object();
  args.set("latest_version", "3.0.0");
  args.set("decision", "defer");
  // The quiet check puts 3.0.0 in the record without announcing it, so it is the recorded version
  // when the decision is made.
  serveVersion("3.0.0");
  (void)check(kStart + 6h, false);
  ASSERT_TRUE(recordClientUpdateDecision(client_, dir(), args).ok());
  // The last announced version is still 2.0.0, so the version comparison alone would allow a
  // notice; the decision is what holds it back.
  EXPECT_FALSE(check(kStart + 6h + 1min, true).notifyAgent);

  serveVersion("3.1.0");
  EXPECT_TRUE(check(kStart + 12h, true).notifyAgent);
  EXPECT_FALSE(check(kStart + 12h + 1min, true).notifyAgent);

  // Never a version below one already announced.
  serveVersion("3.0.5");
  // The record now offers 3.0.5, which the decision on 3.0.0 does not cover, so a decision is
  // required. Since the announced 3.1.0 is not below 3.0.5, no notice is given and the mark stays
  // where it was.
  ClientUpdateStatus lower = check(kStart + 18h, true);
  EXPECT_TRUE(lower.decisionRequired);
  EXPECT_FALSE(lower.notifyAgent);
  EXPECT_EQ(record().notifiedVersion, "3.1.0");
}

TEST_F(UpdateCheckTest, FailedCheckKeepsTheEarlierOffer) {
  serveVersion("2.0.0");
  (void)check(kStart, false);
  // The same pair listed twice makes the manifest invalid. A failed fetch changes only the error
  // code in the record, so the status reports the failure and still offers 2.0.0 with its
  // artefact.
  serveManifest(testManifest("3.0.0", {testArtifact(), testArtifact()}));
  ClientUpdateStatus s = check(kStart + 6h, false);
  EXPECT_EQ(s.state, "check_failed");
  EXPECT_EQ(s.errorCode, "manifest_invalid");
  EXPECT_EQ(s.latestVersion, "2.0.0");
  EXPECT_TRUE(s.updateAvailable);
  EXPECT_TRUE(s.core);
  clientUpdateState st = record();
  EXPECT_EQ(st.errorCode, "manifest_invalid");
  EXPECT_EQ(st.latestVersion, "2.0.0");

  // The next good answer clears the error.
  serveVersion("3.0.0");
  s = check(kStart + 12h, false);
  EXPECT_EQ(s.state, "update_available");
  EXPECT_EQ(s.errorCode, "");
  EXPECT_EQ(s.latestVersion, "3.0.0");
}

TEST_F(UpdateCheckTest, BusyLockAnswersFromTheRecord) {
  serveVersion("2.0.0");
  (void)check(kStart, false);
  const std::string before = fileText(statePath());
  auto held = lockNamed(dir(), kUpdateLock, true);
  ASSERT_TRUE(held.ok());
  // Seven hours is past the due time and notify is set, so without the held lock this call would
  // send a request and mark the version as announced. The unchanged file text shows that it did
  // neither.
  ClientUpdateStatus s = check(kStart + 7h, true);
  EXPECT_EQ(s.state, "update_available");
  EXPECT_FALSE(s.notifyAgent);
  EXPECT_EQ(manifestRequests(), 1u);
  EXPECT_EQ(fileText(statePath()), before);
}

TEST_F(UpdateCheckTest, UnusableRecordOrLockIsReportedAndLeftAlone) {
  serveVersion("2.0.0");
  ASSERT_TRUE(ensurePrivateDir(dir()).ok());
  const std::string corrupt = "{\"schema\":1,";
  // The truncated JSON must survive byte for byte: the check returns on a failed read before it
  // reaches any save.
  writeFileOrDie(statePath(), corrupt);
  ClientUpdateStatus s = check(kStart, true);
  EXPECT_EQ(s.state, "state_unavailable");
  EXPECT_EQ(s.errorCode, "cache_invalid");
  EXPECT_EQ(fileText(statePath()), corrupt);
  ASSERT_TRUE(platform::removeFile(statePath()).ok());

  // The check above left a lock file behind even though it failed. Putting a directory in its
  // place makes the check stop before it takes the lock or reads the record, so no state file
  // appears either.
  const std::string lockPath = platform::joinPath(dir(), kUpdateLock);
  ASSERT_TRUE(platform::removeFile(lockPath).ok());
  ASSERT_TRUE(platform::createDirectories(lockPath).ok());
  s = check(kStart, true);
  EXPECT_EQ(s.errorCode, "cache_invalid");
  EXPECT_EQ(manifestRequests(), 0u);
  EXPECT_FALSE(platform::linkType(statePath()).ok());
}

TEST_F(UpdateCheckTest, NothingHappensForAnUnsupportedPairOrVersion) {
  serveVersion("2.0.0");
  ClientUpdateStatus s =
      checkClientUpdateFor(client_, dir(), "1.0.0", "windows", "arm64", kStart, true);
  EXPECT_EQ(s.state, "unsupported_platform");
  // A version with two parts is refused before the profile directory is made. The status still
  // carries the template's instructions, because only its state and error code are replaced.
  s = checkClientUpdateFor(client_, dir(), "1.0", kBuildPlatform, kBuildArch, kStart, true);
  EXPECT_EQ(s.state, "state_unavailable");
  EXPECT_EQ(s.errorCode, "current_version_invalid");
  EXPECT_EQ(s.instructions, kUpdateReviewInstructions);
  EXPECT_EQ(manifestRequests(), 0u);
  EXPECT_FALSE(platform::linkType(dir()).ok()) << "no profile directory made";
}

TEST_F(UpdateCheckTest, ProfileDirectoryThatCannotBeMade) {
  writeFileOrDie(dir(), "a file where the directory belongs");
  ClientUpdateStatus s = check(kStart, true);
  EXPECT_EQ(s.state, "state_unavailable");
  EXPECT_EQ(s.errorCode, "cache_unwritable");
}

class ManifestTest : public ::testing::Test {
 protected:
  // The pair defaults to linux/amd64 rather than the build's own, so the results do not depend on
  // the machine running the tests.
  FetchedClientUpdate fetchWith(Reply reply, const std::string& platform = "linux",
                                const std::string& arch = "amd64") {
    server_.on("GET", std::string(kUpdateManifestPath),
               [reply](const aq::testing::ReceivedRequest&) { return reply; });
    return fetchClientUpdate(client_, platform, arch);
  }

  TestServer server_;
  Client client_ = testClient(server_.url());
};

// A manifest of exactly n bytes whose only entry is for linux/amd64.
std::string paddedManifest(std::size_t n) {
  // The closing brace is dropped, a padding member is opened, and the final quote and brace take
  // the last two bytes. If the text is 500 bytes long by then and n is 1048576, 1048074 letters
  // are added. n must exceed the unpadded text by enough, or the unsigned subtraction wraps round.
  std::string m = testManifest("2.0.0", {testArtifact("linux", "amd64")});
  m.pop_back();
  m += ",\"padding\":\"";
  m += std::string(n - m.size() - 2, 'p');
  m += "\"}";
  return m;
}

TEST_F(ManifestTest, Refusals) {
  auto linux64 = testArtifact("linux", "amd64");
  auto arm = testArtifact("linux", "arm64");
  auto windows = testArtifact("windows", "amd64");
  auto badSize = linux64;
  // Platform and arch still match, so this entry is picked for the pair and fails only on its
  // size.
  badSize.size = 0;
  Reply redirect = Reply::text(302, "");
  redirect.headers.add("Location", "/downloads/other.json");
  struct Case {
    const char* what;
    Reply reply;
    const char* code;
  };
  // An HTTP error or redirect counts as unavailable, while an answer that arrived but cannot be
  // used counts as invalid. A valid entry followed by a bad one is refused as a duplicate before
  // its size is examined. A missing schema number stays at 0 and so is not 2. The body one byte
  // over the cap still fits the transport's limit, which is why it is reported as invalid.
  const std::vector<Case> cases = {
      {"two entries for the pair", Reply::json(200, testManifest("2.0.0", {linux64, arm, linux64})),
       "manifest_invalid"},
      {"valid then invalid entry", Reply::json(200, testManifest("2.0.0", {linux64, badSize})),
       "manifest_invalid"},
      {"only an invalid entry", Reply::json(200, testManifest("2.0.0", {arm, badSize})),
       "manifest_invalid"},
      {"only other pairs", Reply::json(200, testManifest("2.0.0", {windows, arm})), "manifest_invalid"},
      {"schema 1", Reply::json(200, testManifest("2.0.0", {linux64}, 1)), "manifest_invalid"},
      {"no schema", Reply::json(200, R"({"version":"2.0.0","updates":[]})"), "manifest_invalid"},
      {"invalid version", Reply::json(200, testManifest("2.0", {linux64})), "manifest_invalid"},
      {"not JSON", Reply::json(200, "<html>"), "manifest_invalid"},
      {"updates not a list", Reply::json(200, R"({"schema_version":2,"version":"2.0.0","updates":{}})"),
       "manifest_invalid"},
      {"one byte over the cap", Reply::json(200, paddedManifest(kUpdateManifestMaxBytes + 1)),
       "manifest_invalid"},
      {"redirect", redirect, "manifest_unavailable"},
      {"server error", Reply::json(500, R"({"error":{"code":"oops"}})"), "manifest_unavailable"},
      {"not found", Reply::json(404, "{}"), "manifest_unavailable"},
  };
  for (const auto& c : cases) {
    FetchedClientUpdate f = fetchWith(c.reply);
    EXPECT_EQ(f.errorCode, c.code) << c.what;
    EXPECT_EQ(f.version, "") << c.what;
    EXPECT_FALSE(f.artifact) << c.what;
  }
  // The redirect was not followed.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/downloads/manifest.json");
}

TEST_F(ManifestTest, AcceptsTheEntryForThePairAmongOthers) {
  auto linux64 = testArtifact("linux", "amd64");
  // An optional field is filled in so that the comparison below shows it survives decoding.
  linux64.requiredVoiceRuntime = "voice-runtime-1";
  FetchedClientUpdate f = fetchWith(Reply::json(
      200, testManifest("2.0.0+b.1", {testArtifact("windows", "amd64"), linux64,
                                      testArtifact("macos", "arm64")})));
  EXPECT_EQ(f.errorCode, "");
  EXPECT_EQ(f.version, "2.0.0+b.1");
  ASSERT_TRUE(f.artifact);
  EXPECT_EQ(json::toJSON(*f.artifact), json::toJSON(linux64));

  f = fetchWith(Reply::json(200, paddedManifest(kUpdateManifestMaxBytes)));
  EXPECT_EQ(f.errorCode, "") << "a manifest exactly at the cap is read";
}

// A timeout is reported with the same code as an HTTP error, since both are failed requests.
TEST_F(ManifestTest, SlowAnswerRunsOutOfTime) {
  Reply slow = Reply::json(200, testManifest("2.0.0", {testArtifact("linux", "amd64")}));
  // Longer than the manifest's limit, far shorter than the client's own.
  slow.delay = 6s;
  FetchedClientUpdate f = fetchWith(slow);
  EXPECT_EQ(f.errorCode, "manifest_unavailable");
}

TEST_F(ManifestTest, FailedManifestStillGivesAStatus) {
  TempDir tmp;
  server_.on("GET", std::string(kUpdateManifestPath),
             [](const aq::testing::ReceivedRequest&) { return Reply::json(200, "{"); });
  ClientUpdateStatus s = checkClientUpdateFor(client_, tmp.sub("p"), "1.0.0", kBuildPlatform,
                                              kBuildArch, kStart, true);
  // The record itself could be read and written, so this is a failed check and not an unavailable
  // state. With no earlier success there is no version or artefact to fall back on.
  EXPECT_EQ(s.state, "check_failed");
  EXPECT_EQ(s.errorCode, "manifest_invalid");
  EXPECT_EQ(s.latestVersion, "");
  EXPECT_FALSE(s.core);
  EXPECT_TRUE(s.retryAllowed);
}

}  // namespace
}  // namespace aq
