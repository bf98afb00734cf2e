/*
 * Checks how a client version, a server and a platform pair combine with the stored record to give
 * the status and the recorded decisions. The first tests work on values in memory: version syntax
 * and order, artefact rules, the JSON key order and the lookup of decisions. The later ones share
 * a fixture with a scratch profile directory, where a record is written first and then read, shown
 * or decided on through the public functions. Record and client must name the same server, and an
 * offered version must come with an artefact, or the record is refused before the behaviour under
 * test is reached.
 */
#include "client/core/update_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <string>
#include <vector>

#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/support/scratch.h"
#include "testing/support/update_fixtures.h"

namespace aq {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// Both the records and the fixture's client use this server. A record made for one server is
// refused when read for another.
const std::string kServer = "https://updates.example.com";
// Spliced into the expected JSON texts, so they follow the fixture digest and need no second copy
// of it.
const std::string& kDigest = aq::testing::kTestDigest;

updateArtifact artifactFor(const std::string& platform, const std::string& arch) {
  return aq::testing::testArtifact(platform, arch);
}

// Has to fit the pair that offered() writes, kBuildPlatform and kBuildArch, or the record would be
// rejected as having an invalid artefact.
updateArtifact buildArtifact() { return aq::testing::testArtifact(); }

// Offers no way to handle a parse failure, so pass only literals that are well-formed RFC 3339
// times.
TimePoint at(const char* text) { return parseRFC3339(text).value(); }

Client clientFor(const std::string& server) { return aq::testing::testClient(server); }

// A failed read gives a marker text in place of an empty result, so a comparison fails with a
// readable message and a missing file is not mistaken for an empty one.
std::string fileText(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : "<unreadable>";
}

TEST(UpdateVersionTest, Validity) {
  struct Case {
    std::string version;
    bool valid;
  };
  // The pairs sit on either side of a limit. Numbers go up to 18446744073709551615, the largest
  // unsigned 64-bit value. A leading zero is refused in a purely numeric part ("01", "007") but
  // allowed in "0a", which has a letter, and in build metadata. For length, "1.0.0-" is 6 bytes,
  // so 90 letters reach the 96-byte limit and 91 pass it.
  const std::vector<Case> cases = {
      {"0.0.0", true},
      {"1.2.3", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0a", true},
      {"1.0.0-0", true},
      {"1.0.0-x.0.y", true},
      {"1.0.0+build.007", true},
      {"1.0.0-rc.1+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"0.99999999999999999999.0", false},
      {"01.0.0", false},
      {"1.0", false},
      {"1.0.0-01", false},
      {"1.0.0-alpha.007", false},
      {"v1.0.0", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0\n", false},
      {"", false},
      {"1.0.0-" + std::string(90, 'a'), true},   // 96 bytes
      {"1.0.0-" + std::string(91, 'a'), false},  // 97 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUpdateVersion(c.version), c.valid) << c.version;
  }
}

TEST(UpdateVersionTest, PrecedenceOrder) {
  // Strictly ascending with no two entries equal in precedence, since the expected result is
  // worked out from positions alone. A new entry must go at its exact place.
  const std::vector<std::string> ascending = {
      "0.9.99",        "1.0.0-0",       "1.0.0-9",      "1.0.0-10",     "1.0.0-alpha",
      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",    "1.0.0",         "1.0.1",        "1.2.0",        "1.10.0",
      "2.0.0",         "10.0.0",        "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    // compareUpdateVersion needs valid input, so an invalid entry stops the test here before it
    // serves as the left operand.
    ASSERT_TRUE(validUpdateVersion(ascending[i])) << ascending[i];
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Each pair is compared in both directions, and each entry with itself. For example
      // "1.0.0-9" is at position 2 and "1.0.0-10" at 3, so -1 is wanted one way and 1 the other; a
      // plain text comparison would order them the wrong way round.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compareUpdateVersion(ascending[i], ascending[j]), want)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(UpdateVersionTest, BuildMetadataNeverCounts) {
  EXPECT_EQ(compareUpdateVersion("1.0.0+x", "1.0.0"), 0);
  EXPECT_EQ(compareUpdateVersion("1.0.0+a", "1.0.0+b"), 0);
  EXPECT_EQ(compareUpdateVersion("1.0.0-rc.1+z", "1.0.0-rc.1+a"), 0);
  // Dropping the metadata must not drop the pre-release part as well: "1.0.0-rc.1" still comes
  // before "1.0.0".
  EXPECT_EQ(compareUpdateVersion("1.0.0-rc.1+z", "1.0.0"), -1);
  EXPECT_EQ(updateVersionCore("2.0.0+build.7"), "2.0.0");
  EXPECT_EQ(updateVersionCore("2.0.0-rc.1"), "2.0.0-rc.1");
}

TEST(UpdateArtifactTest, Validity) {
  struct Case {
    const char* what;
    // Applied to an artefact that is valid beforehand, so a refusal comes from this change alone.
    std::function<void(updateArtifact&)> change;
    bool valid;
  };
  // The size limit is inclusive: 536870912 is 512 << 20 and passes, one byte more does not. The
  // optional flag voiceRuntimeSupported may be left unset, but once set it has to agree with
  // requiredVoiceRuntime: true needs a runtime name and false needs none.
  const std::vector<Case> cases = {
      {"as made", [](updateArtifact&) {}, true},
      {"size 0", [](updateArtifact& a) { a.size = 0; }, false},
      {"size 512 MiB", [](updateArtifact& a) { a.size = 536870912; }, true},
      {"size 512 MiB + 1", [](updateArtifact& a) { a.size = 536870913; }, false},
      {"negative size", [](updateArtifact& a) { a.size = -1; }, false},
      {"other platform", [](updateArtifact& a) { a.platform = "elsewhere"; }, false},
      {"other arch", [](updateArtifact& a) { a.arch = "mips"; }, false},
      {"wrong file name", [](updateArtifact& a) { a.filename = "agent-quorvel.zip"; }, false},
      {"upper-case digest", [](updateArtifact& a) { a.sha256 = std::string(64, 'A'); }, false},
      {"short digest", [](updateArtifact& a) { a.sha256 = std::string(63, 'a'); }, false},
      {"voice runtime", [](updateArtifact& a) { a.requiredVoiceRuntime = "voice-1.2"; }, true},
      {"bad voice runtime", [](updateArtifact& a) { a.requiredVoiceRuntime = ".voice"; }, false},
      {"core only", [](updateArtifact& a) { a.coreOnly = true; }, true},
      {"core only with voice",
       [](updateArtifact& a) {
         // An artefact that is core only cannot also require a voice runtime; each of the two
         // settings is valid alone.
         a.coreOnly = true;
         a.requiredVoiceRuntime = "voice";
       },
       false},
      {"supported false with voice",
       [](updateArtifact& a) {
         a.requiredVoiceRuntime = "voice";
         a.voiceRuntimeSupported = false;
       },
       false},
      {"supported true with voice",
       [](updateArtifact& a) {
         a.requiredVoiceRuntime = "voice";
         a.voiceRuntimeSupported = true;
       },
       true},
      {"supported true without voice", [](updateArtifact& a) { a.voiceRuntimeSupported = true; }, false},
      {"supported false without voice", [](updateArtifact& a) { a.voiceRuntimeSupported = false; }, true},
  };
  for (const auto& c : cases) {
    // Made anew for each case so that one change does not carry over into the next.
    updateArtifact a = artifactFor("linux", "arm64");
    c.change(a);
    EXPECT_EQ(validUpdateArtifact(&a, "linux", "arm64"), c.valid) << c.what;
  }
  // A record without an artefact holds no object to point to, so null is an accepted argument and
  // counts as invalid.
  EXPECT_FALSE(validUpdateArtifact(nullptr, "linux", "arm64"));
  // The file name is made for the pair asked about.
  updateArtifact win = artifactFor("windows", "amd64");
  EXPECT_FALSE(validUpdateArtifact(&win, "linux", "amd64"));
}

TEST(UpdateStateTest, FileKeysInOrder) {
  clientUpdateState st = freshUpdateState(kServer, "linux", "amd64");
  // The half second is kept in the file, while the status shows whole seconds only.
  st.checkedAt = at("2030-01-02T03:04:05.5Z");
  st.nextCheckAt = at("2030-01-02T09:04:05.5Z");
  st.latestVersion = "1.2.3";
  updateArtifact a = artifactFor("linux", "amd64");
  a.requiredVoiceRuntime = "voice";
  a.voiceRuntimeSupported = true;
  st.artifact = a;
  st.notifiedVersion = "1.2.3";
  // Entered with the newer version first. The map sorts its keys, so the file lists "1.0.0" before
  // "1.2.3" whatever the order of insertion.
  st.decisions = {{"1.2.3", "defer"}, {"1.0.0", "failed"}};
  st.errorCode = "manifest_invalid";
  // The comparison is byte for byte, including the two-space indent and the final newline. The
  // artefact's coreOnly is false and therefore absent, whereas voice_runtime_supported appears
  // because the optional holds a value.
  const std::string want = R"({
  "schema": 1,
  "server": "https://updates.example.com",
  "platform": "linux",
  "arch": "amd64",
  "checked_at": "2030-01-02T03:04:05.5Z",
  "next_check_at": "2030-01-02T09:04:05.5Z",
  "latest_version": "1.2.3",
  "artifact": {
    "platform": "linux",
    "arch": "amd64",
    "filename": "agent-quorvel-client-core-linux-amd64.zip",
    "sha256": ")" + kDigest + R"(",
    "size": 1234,
    "required_voice_runtime": "voice",
    "voice_runtime_supported": true
  },
  "notified_version": "1.2.3",
  "decisions": {
    "1.0.0": "failed",
    "1.2.3": "defer"
  },
  "error_code": "manifest_invalid"
}
)";
  EXPECT_EQ(stateFileText(json::toJSON(st)), want);

  // An empty record leaves out what it does not have and writes zero times.
  clientUpdateState fresh = freshUpdateState(kServer, "linux", "amd64");
  // The times are the exception to leaving out empty fields: a nullopt time is still written, as
  // the zero time, so both time keys are present in a new record.
  EXPECT_EQ(json::write(json::toJSON(fresh)),
            R"({"schema":1,"server":"https://updates.example.com","platform":"linux","arch":"amd64",)"
            R"("checked_at":"0001-01-01T00:00:00Z","next_check_at":"0001-01-01T00:00:00Z"})");
}

TEST(UpdateStatusTest, KeysInOrderAndCoreDefaults) {
  clientUpdateState st = freshUpdateState(kServer, "linux", "amd64");
  // Written with a fraction to show that the status cuts it off: "03:04:05.5Z" becomes
  // "03:04:05Z".
  st.checkedAt = at("2030-01-02T03:04:05.5Z");
  st.nextCheckAt = at("2030-01-02T09:04:05.5Z");
  st.latestVersion = "1.2.3";
  // Requires no voice runtime, from which the status derives core_only true and
  // voice_runtime_supported false. Empty fields such as decision, error_code and
  // required_voice_runtime are left out of the status JSON.
  st.artifact = artifactFor("linux", "amd64");
  ClientUpdateStatus s = updateStatus("1.0.0", kServer, "linux", "amd64", st);
  const std::string want =
      R"({"current_version":"1.0.0","latest_version":"1.2.3","platform":"linux","arch":"amd64",)"
      R"("state":"update_available","update_available":true,"decision_required":true,)"
      R"("notify_agent":false,"retry_allowed":true,"core":{"url":)"
      R"("https://updates.example.com/downloads/agent-quorvel-client-core-linux-amd64.zip",)"
      R"("filename":"agent-quorvel-client-core-linux-amd64.zip","sha256":")" +
      kDigest +
      R"(","size":1234,"core_only":true,"voice_runtime_supported":false},)"
      R"("checked_at":"2030-01-02T03:04:05Z","next_check_at":"2030-01-02T09:04:05Z",)"
      R"("instructions":)" +
      json::write(json::Value(kUpdateReviewInstructions)) + "}";
  EXPECT_EQ(json::write(json::toJSON(s), {.escapeHTML = false}), want);
  // The comparison above takes the instructions from the same constant on both sides, so it cannot
  // notice an edit to them. This fixed length does, whenever an edit changes the size.
  EXPECT_EQ(std::string(kUpdateReviewInstructions).size(), 843u);

  // A required voice runtime means a runtime is supported unless it says not.
  st.artifact->requiredVoiceRuntime = "voice";
  // The artefact's own flag is still unset here, so the runtime name alone turns
  // voiceRuntimeSupported on and coreOnly off.
  s = updateStatus("1.0.0", kServer, "linux", "amd64", st);
  ASSERT_TRUE(s.core);
  EXPECT_TRUE(s.core->voiceRuntimeSupported);
  EXPECT_FALSE(s.core->coreOnly);
  EXPECT_EQ(s.core->requiredVoiceRuntime, "voice");
}

TEST(UpdateStatusTest, States) {
  struct Case {
    const char* what;
    std::string current;
    std::string latest;
    std::string errorCode;
    std::map<std::string, std::string> decisions;
    std::string state;
    bool available;
    bool required;
    bool retry;
    std::string decision;
  };
  // The state and the availability are separate results. After a failed check the state is
  // "check_failed", yet a newer version already known stays available and still needs a decision.
  // Any recorded decision clears decisionRequired, but only "failed" clears retryAllowed, and a
  // decision about 2.0.0 has no effect once 3.0.0 is offered.
  const std::vector<Case> cases = {
      {"nothing known", "1.0.0", "", "", {}, "unchecked", false, false, true, ""},
      {"failure before any success", "1.0.0", "", "manifest_unavailable", {}, "check_failed", false,
       false, true, ""},
      {"same version", "1.0.0", "1.0.0", "", {}, "current", false, false, true, ""},
      {"older offered", "1.0.0", "0.9.0", "", {}, "current", false, false, true, ""},
      {"newer offered", "1.0.0", "2.0.0", "", {}, "update_available", true, true, true, ""},
      {"failed check keeps the newer version", "1.0.0", "2.0.0", "manifest_invalid", {},
       "check_failed", true, true, true, ""},
      {"deferred", "1.0.0", "2.0.0", "", {{"2.0.0", "defer"}}, "update_available", true, false, true,
       "defer"},
      {"failed under other build metadata", "1.0.0", "2.0.0+b2", "", {{"2.0.0+b1", "failed"}},
       "update_available", true, false, false, "failed"},
      {"decision for an older version", "1.0.0", "3.0.0", "", {{"2.0.0", "failed"}},
       "update_available", true, true, true, ""},
  };
  for (const auto& c : cases) {
    clientUpdateState st = freshUpdateState(kServer, "linux", "amd64");
    st.latestVersion = c.latest;
    // Version and artefact go together: a record with only one of them would be refused on
    // reading.
    if (!c.latest.empty()) st.artifact = artifactFor("linux", "amd64");
    st.errorCode = c.errorCode;
    st.decisions = c.decisions;
    ClientUpdateStatus s = updateStatus(c.current, kServer, "linux", "amd64", st);
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.updateAvailable, c.available) << c.what;
    EXPECT_EQ(s.decisionRequired, c.required) << c.what;
    EXPECT_EQ(s.retryAllowed, c.retry) << c.what;
    EXPECT_EQ(s.decision, c.decision) << c.what;
    EXPECT_EQ(s.errorCode, c.errorCode) << c.what;
    EXPECT_EQ(s.latestVersion, c.latest) << c.what;
    // The artefact is shown whenever a latest version is known, even when that version is the same
    // as or older than the current one.
    EXPECT_EQ(s.core.has_value(), !c.latest.empty()) << c.what;
    // No check time was set. The status shows this as an empty string, unlike the file with its
    // zero time.
    EXPECT_TRUE(s.checkedAt.empty()) << c.what;
  }
}

TEST(UpdateDecisionLookupTest, FailedCoversEveryBuildThenCoreThenFull) {
  clientUpdateState st = freshUpdateState(kServer, "linux", "amd64");
  // Holds both a key without metadata and one with it for 1.0.0, so the lookups show which wins.
  st.decisions = {{"1.0.0", "defer"}, {"1.0.0+b", "decline"}, {"2.0.0+x", "failed"}};
  // The key "1.0.0" is used ahead of the exact key "1.0.0+b", so the answer is "defer" and not
  // "decline".
  EXPECT_EQ(updateDecisionFor("1.0.0+b", st), "defer");
  EXPECT_EQ(updateDecisionFor("1.0.0", st), "defer");
  EXPECT_EQ(updateDecisionFor("2.0.0", st), "failed");
  // A failure recorded for build x also applies to build y, because both are version 2.0.0.
  EXPECT_EQ(updateDecisionFor("2.0.0+y", st), "failed");
  EXPECT_EQ(updateDecisionFor("3.0.0", st), "");
  st.decisions = {{"1.0.0+b", "decline"}};
  EXPECT_EQ(updateDecisionFor("1.0.0+b", st), "decline");
  // Unlike "failed", a "decline" stored under a full version holds for that build alone.
  EXPECT_EQ(updateDecisionFor("1.0.0+c", st), "");
}

// Each test gets its own scratch directory and client. The profile directory inside it does not
// exist until a test creates it, which the tests of missing records rely on.
class UpdateRecordTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.sub("profile"); }
  std::string path() const { return updateStatePath(dir()); }

  // Returns nothing because the ASSERT macros need a void function. It replaces the whole record,
  // so a test can call it again to start from another state.
  void writeRecord(const clientUpdateState& st) {
    ASSERT_TRUE(ensurePrivateDir(dir()).ok());
    ASSERT_TRUE(saveUpdateState(dir(), st).ok());
  }

  // A record offering `latest` to this build.
  clientUpdateState offered(const std::string& latest) {
    // Uses the pair of the running build, because cachedClientUpdate and the decision operation
    // look for exactly that pair.
    clientUpdateState st = freshUpdateState(kServer, kBuildPlatform, kBuildArch);
    st.checkedAt = at("2030-01-02T03:04:05Z");
    st.nextCheckAt = at("2030-01-02T09:04:05Z");
    st.latestVersion = latest;
    st.artifact = buildArtifact();
    return st;
  }

  // Passes the arguments as a JSON object, as a caller of the operation would, so argument checks,
  // lock, record and saving all take part.
  Result<ClientUpdateStatus> decide(const std::string& version, const std::string& decision) {
    json::Value args = json::Value::object();
    args.set("latest_version", version);
    args.set("decision", decision);
    return recordClientUpdateDecision(client_, dir(), args);
  }

  TempDir tmp_;
  Client client_ = clientFor(kServer);
};

TEST_F(UpdateRecordTest, MissingFileIsAFreshRecord) {
  // A missing file is not an error: the result is an empty record filled in for the server and
  // pair asked about.
  auto st = readUpdateState(dir(), kServer, "linux", "amd64");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->schema, 1);
  EXPECT_EQ(st->server, kServer);
  EXPECT_FALSE(st->checkedAt);
  EXPECT_FALSE(st->nextCheckAt);
  EXPECT_FALSE(st->artifact);
  // Checked on the directory and not just the file, since a read must not prepare the profile
  // either.
  EXPECT_FALSE(platform::linkType(dir()).ok()) << "reading creates nothing";
}

TEST_F(UpdateRecordTest, RoundTripIgnoresUndeclaredKeys) {
  // The build metadata of the offered version has to survive the round trip, because decisions are
  // matched against the full text.
  clientUpdateState st = offered("2.0.0+build.7");
  st.decisions = {{"1.0.0", "decline"}};
  writeRecord(st);
  auto back = readUpdateState(dir(), kServer, kBuildPlatform, kBuildArch);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::toJSON(*back), json::toJSON(st));

  json::Value v = json::toJSON(st);
  // An unknown key is skipped on reading, so a record with additional fields stays usable.
  v.set("later_field", json::Value("x"));
  writeFileOrDie(path(), stateFileText(v));
  EXPECT_TRUE(readUpdateState(dir(), kServer, kBuildPlatform, kBuildArch).ok());
}

TEST_F(UpdateRecordTest, InvalidRecordsAreReportedAndLeftInPlace) {
  // Every bad text below starts from this valid record, so it fails for the one thing changed in
  // it.
  const std::string good = stateFileText(json::toJSON(offered("2.0.0")));
  // Changes the first match only. If the text is not found, the expectation reports it and
  // std::string::replace then throws std::out_of_range, so a case cannot silently run on an
  // unchanged record.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Keys "1.0.0" to "1.0.256" are 257 different valid versions, one more than
  // kUpdateDecisionLimit, so only the count is wrong.
  std::string decisions257 = "{";
  for (int i = 0; i < 257; ++i) decisions257 += (i ? ",\"1.0." : "\"1.0.") + std::to_string(i) + "\":\"defer\"";
  decisions257 += "}";
  struct Case {
    const char* what;
    std::string text;
  };
  // A line break directly followed by "}" occurs only at the end of the record, since the
  // artefact's brace is indented; new keys are added there. The arch case includes the
  // "checked_at" key in its pattern to reach the record's own arch and not the artefact's. The
  // padding adds 65537 - good.size() spaces, which JSON ignores, for a total of exactly 65537
  // bytes.
  const std::vector<Case> cases = {
      {"not JSON", "{\"schema\":"},
      {"two values", good + good},
      {"schema 2", replace("\"schema\": 1", "\"schema\": 2")},
      {"no schema", replace("\"schema\": 1,", "")},
      {"other server", replace(kServer, "https://elsewhere.example.com")},
      {"other arch", replace("\"arch\": \"" + std::string(kBuildArch) + "\",\n  \"checked_at\"",
                             "\"arch\": \"mips\",\n  \"checked_at\"")},
      {"bad time", replace("2030-01-02T03:04:05Z", "yesterday")},
      {"invalid latest", replace("\"latest_version\": \"2.0.0\"", "\"latest_version\": \"2.0\"")},
      {"latest without artefact", replace("\"artifact\": {", "\"artifact_was\": {")},
      {"artefact without latest", replace("\"latest_version\": \"2.0.0\",", "")},
      {"invalid artefact", replace("\"size\": 1234", "\"size\": 0")},
      {"size as text", replace("\"size\": 1234", "\"size\": \"1234\"")},
      {"unknown error code", replace("\n}", ",\n  \"error_code\": \"cache_unwritable\"\n}")},
      {"invalid notified", replace("\n}", ",\n  \"notified_version\": \"v2\"\n}")},
      {"unknown decision", replace("\n}", ",\n  \"decisions\": {\"2.0.0\": \"later\"}\n}")},
      {"invalid decision key", replace("\n}", ",\n  \"decisions\": {\"2.0\": \"defer\"}\n}")},
      {"257 decisions", replace("\n}", ",\n  \"decisions\": " + decisions257 + "\n}")},
      {"65537 bytes", replace("\n}", std::string(65537 - good.size(), ' ') + "\n}")},
  };
  // The cases write their text directly and not through writeRecord, which would otherwise create
  // the directory.
  ASSERT_TRUE(ensurePrivateDir(dir()).ok());
  for (const auto& c : cases) {
    writeFileOrDie(path(), c.text);
    auto st = readUpdateState(dir(), kServer, kBuildPlatform, kBuildArch);
    // Must be fatal, because the next checks read the error of the result.
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(st.error().is(kErrInvalidUpdateState)) << c.what;
    EXPECT_EQ(st.error().message(), "invalid update state");

    // The status function returns no error of its own: any unreadable record turns into this one
    // state and code.
    ClientUpdateStatus s = cachedClientUpdateFor(client_, dir(), "1.0.0", kBuildPlatform, kBuildArch);
    EXPECT_EQ(s.state, "state_unavailable") << c.what;
    EXPECT_EQ(s.errorCode, "cache_invalid") << c.what;
    // Compared after both the read and the status call, so neither may repair, replace or delete a
    // bad record.
    EXPECT_EQ(fileText(path()), c.text) << c.what;
  }
  // Exactly at the size cap is still read.
  writeFileOrDie(path(), replace("\n}", std::string(65536 - good.size(), ' ') + "\n}"));
  EXPECT_TRUE(readUpdateState(dir(), kServer, kBuildPlatform, kBuildArch).ok());
}

TEST_F(UpdateRecordTest, RecordMustBeARegularFileReachedWithoutLinks) {
  writeRecord(offered("2.0.0"));
  std::string target = tmp_.sub("elsewhere.json");
  // The target is a copy of a valid record, so the link is the only reason for the refusal that
  // follows.
  writeFileOrDie(target, fileText(path()));
  ASSERT_TRUE(platform::removeFile(path()).ok());
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  EXPECT_FALSE(readUpdateState(dir(), kServer, kBuildPlatform, kBuildArch).ok());
  // Removes the link and frees the name, so that a directory can take its place for the second
  // half.
  ASSERT_TRUE(platform::removeFile(path()).ok());
  ASSERT_TRUE(platform::createDirectories(path()).ok());
  EXPECT_FALSE(readUpdateState(dir(), kServer, kBuildPlatform, kBuildArch).ok());
}

TEST_F(UpdateRecordTest, CachedStatus) {
  // Chosen to be higher than kClientVersion, against which cachedClientUpdate compares it.
  writeRecord(offered("99.0.0"));
  ClientUpdateStatus s = cachedClientUpdate(client_, dir());
  EXPECT_EQ(s.state, "update_available");
  EXPECT_EQ(s.currentVersion, kClientVersion);
  EXPECT_EQ(s.platform, kBuildPlatform);
  EXPECT_EQ(s.arch, kBuildArch);
  EXPECT_EQ(s.checkedAt, "2030-01-02T03:04:05Z");
  // Reading the cached status does not ask for the agent to be notified, even with a newer version
  // on offer.
  EXPECT_FALSE(s.notifyAgent);

  // The stored record is for another pair, yet the error code is empty and not "cache_invalid": an
  // unsupported pair is answered without judging the record.
  s = cachedClientUpdateFor(client_, dir(), "1.0.0", "windows", "arm64");
  EXPECT_EQ(s.state, "unsupported_platform");
  EXPECT_EQ(s.errorCode, "");
  // The record is good here; only the current version has too few parts, and the code says so
  // instead of blaming the cache.
  s = cachedClientUpdateFor(client_, dir(), "1.0", kBuildPlatform, kBuildArch);
  EXPECT_EQ(s.state, "state_unavailable");
  EXPECT_EQ(s.errorCode, "current_version_invalid");
  // The record belongs to one server.
  s = cachedClientUpdateFor(clientFor("https://other.example.com"), dir(), "1.0.0", kBuildPlatform,
                            kBuildArch);
  EXPECT_EQ(s.errorCode, "cache_invalid");
}

TEST_F(UpdateRecordTest, DecisionKeyDropsBuildMetadataButMatchIsExact) {
  writeRecord(offered("2.0.0+build.7"));
  auto s = decide("2.0.0+build.7", "defer");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->decision, "defer");
  EXPECT_FALSE(s->decisionRequired);
  EXPECT_EQ(s->latestVersion, "2.0.0+build.7");
  auto st = readUpdateState(dir(), kServer, kBuildPlatform, kBuildArch);
  ASSERT_TRUE(st.ok());
  // Saved under "2.0.0", so the decision also holds if the same version is offered with other
  // metadata.
  EXPECT_EQ(st->decisions, (std::map<std::string, std::string>{{"2.0.0", "defer"}}));

  // Although "2.0.0" is the stored key, the argument must equal the offered text "2.0.0+build.7"
  // in full.
  auto again = decide("2.0.0", "decline");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(kErrUpdateDecisionMismatch));
}

TEST_F(UpdateRecordTest, FailedCannotBeReplaced) {
  writeRecord(offered("2.0.0"));
  // A decision can change from "decline" to "failed", but nothing leads back from "failed".
  ASSERT_TRUE(decide("2.0.0", "decline").ok());
  auto failed = decide("2.0.0", "failed");
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->retryAllowed);
  EXPECT_EQ(failed->decision, "failed");

  auto retry = decide("2.0.0", "defer");
  ASSERT_FALSE(retry.ok());
  EXPECT_TRUE(retry.error().is(kErrUpdateFailedNoRetry));
  EXPECT_EQ(retry.error().message(),
            "a failed version cannot be automatically retried; wait for a newer release");
  // Repeating "failed" is accepted, so a caller may report the same failure twice.
  EXPECT_TRUE(decide("2.0.0", "failed").ok());
  // Read again from the file, which shows that the failure was saved and not just returned.
  EXPECT_FALSE(cachedClientUpdate(client_, dir()).retryAllowed);
}

TEST_F(UpdateRecordTest, HistoryHoldsAtMost256Versions) {
  clientUpdateState st = offered("2.0.0");
  // Fills the history exactly, with keys "1.0.0" to "1.0.255". Such a record is still valid to
  // read; only adding a key is refused.
  for (int i = 0; i < 256; ++i) st.decisions["1.0." + std::to_string(i)] = "decline";
  writeRecord(st);
  auto full = decide("2.0.0", "defer");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is(kErrUpdateDecisionHistoryFull));

  // Swapping one key for "2.0.0" keeps the count at 256. The decision then overwrites a key and
  // the history does not grow, so the limit does not apply.
  st.decisions.erase("1.0.255");
  st.decisions["2.0.0"] = "decline";
  writeRecord(st);
  EXPECT_TRUE(decide("2.0.0", "defer").ok()) << "an existing key can change";
}

TEST_F(UpdateRecordTest, DecisionRefusals) {
  struct Case {
    const char* what;
    json::Value args;
    const ErrorIdentity* error;
  };
  // Takes JSON values and not strings, so that a case can pass a number or a boolean where text is
  // required.
  auto args = [](json::Value version, json::Value decision) {
    json::Value a = json::Value::object();
    a.set("latest_version", std::move(version));
    a.set("decision", std::move(decision));
    return a;
  };
  writeRecord(offered("2.0.0"));
  // Malformed arguments and a well-formed version that is not on offer give different errors,
  // which tells the caller whether to correct the call or to run the check again.
  const std::vector<Case> cases = {
      {"no arguments", json::Value(), &kErrUpdateDecisionArguments},
      {"invalid version", args("2.0", "defer"), &kErrUpdateDecisionArguments},
      {"unknown decision", args("2.0.0", "later"), &kErrUpdateDecisionArguments},
      {"version not a string", args(2, "defer"), &kErrUpdateDecisionArguments},
      {"decision not a string", args("2.0.0", true), &kErrUpdateDecisionArguments},
      {"not the cached version", args("3.0.0", "defer"), &kErrUpdateDecisionMismatch},
  };
  for (const auto& c : cases) {
    auto s = recordClientUpdateDecision(client_, dir(), c.args);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_TRUE(s.error().is(*c.error)) << c.what << ": " << s.error().message();
  }

  // No record to decide about.
  TempDir empty;
  // The directory does not exist, so the record reads as new with no latest version. Nothing can
  // match it, hence a mismatch and not a state error.
  auto none = recordClientUpdateDecision(client_, empty.sub("p"), args("2.0.0", "defer"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(kErrUpdateDecisionMismatch));
}

TEST_F(UpdateRecordTest, DecisionNeedsTheLockAndAUsableRecord) {
  writeRecord(offered("2.0.0"));
  {
    // Held until the end of the block. The decision reports busy instead of waiting for the lock,
    // and the same call succeeds once the block has released it.
    auto held = lockNamed(dir(), kUpdateLock, true);
    ASSERT_TRUE(held.ok());
    auto busy = decide("2.0.0", "defer");
    ASSERT_FALSE(busy.ok());
    EXPECT_TRUE(busy.error().is(kErrUpdateStateBusy));
  }
  EXPECT_TRUE(decide("2.0.0", "defer").ok());

  const std::string lockPath = platform::joinPath(dir(), kUpdateLock);
  // The lock file remains after the lock is released, so it has to be removed before a directory
  // can stand in its place.
  ASSERT_TRUE(platform::removeFile(lockPath).ok());
  ASSERT_TRUE(platform::createDirectories(lockPath).ok());
  // A lock path that is not a regular file is "unavailable" and not "busy", because retrying later
  // would not help.
  auto odd = decide("2.0.0", "decline");
  ASSERT_FALSE(odd.ok());
  EXPECT_TRUE(odd.error().is(kErrUpdateStateUnavailable));
  // Clears the lock path again; otherwise the next decision would fail at the lock and never reach
  // the corrupt record.
  ASSERT_EQ(::rmdir(lockPath.c_str()), 0);

  // A corrupt record fails the decision and stays as it was.
  writeFileOrDie(path(), "{corrupt");
  auto corrupt = decide("2.0.0", "decline");
  ASSERT_FALSE(corrupt.ok());
  // The caller sees a mismatch and not kErrInvalidUpdateState: a record that cannot be read offers
  // no version to decide on.
  EXPECT_TRUE(corrupt.error().is(kErrUpdateDecisionMismatch));
  EXPECT_EQ(fileText(path()), "{corrupt");
}

}  // namespace
}  // namespace aq
