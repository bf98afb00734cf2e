/*
 * Drives the request and apply steps against a local service and a small recording program, then
 * compares what each left behind: the record in the profile directory, the service's state and the
 * program's run log. The first two tests need no service and pin down the signed bytes and the
 * sealed envelope. The others share a fixture that registers the host, writes the program and a
 * policy entry for it, and holds a manual clock. Their usual order is request, fill (the human's
 * part) and apply, with a fault, a policy change or a simulated crash put in between.
 */
#include "client/credentials/secure_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/base/encoding.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "packages/authorization-protocol/crypto.h"
#include "packages/authorization-protocol/envelope.h"
#include "testing/local_service/local_service.h"
#include "testing/support/manual_clock.h"
#include "testing/support/scratch.h"
#include "testing/support/secure_input_fixtures.h"
#include "testing/support/service_agents.h"

namespace aq::credentials {
namespace {

using aq::testing::controlCall;
using aq::testing::LocalService;
using aq::testing::TempDir;

// Searched for as plain text in profile files and the service's state, so it must be a string that
// would not turn up there for another reason.
constexpr const char* kSecret = "hunter2-Secret-Value";
// Request ids are 32 lower-case hex digits; the refusal tests show that upper-case and shorter
// forms are turned away.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// A file that is missing or unreadable reads as empty, which lets a test compare a log with "" to
// say the program did not run. Where the file must exist, check for that separately.
std::string slurp(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : std::string();
}

json::Value args(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : members) v.set(k, x);
  return v;
}

TEST(SecureDocumentsTest, TheSignedBytesAreExact) {
  brokerRequest r;
  r.id = kId;
  r.conversation_id = "c1";
  r.title = "<T>&\"\\\n\x01\xe2\x80\xa8\xff";
  r.target = "dest";
  r.purpose = "p";
  r.public_key = "PK";
  // Set to show that the signed document writes this member empty whatever it holds, since a
  // signature cannot cover itself.
  r.signature = "ignored";
  EXPECT_EQ(signedRequestDocument("o1", "u1", r),
            R"({"domain":"orvane-secure-input-broker-v1","org_id":"o1","agent_id":"u1","request":{"id":")" +
                std::string(kId) +
                R"(","conversation_id":"c1","title":"\u003cT\u003e\u0026\"\\\n\u0001\u2028\ufffd","target":"dest",)"
                R"("purpose":"p","public_key":"PK","signature":""}})");
  EXPECT_EQ(signedActionDocument("o1", "u1", kId, "claim", ""),
            R"({"domain":"orvane-secure-input-action-v1","org_id":"o1","agent_id":"u1","id":")" + std::string(kId) +
                R"(","action":"claim","state":""})");
}

TEST(SecureEnvelopeTest, OpensWhatAHumanSealsAndRefusesTheRest) {
  auto mine = authorization::x25519GenerateKey();
  ASSERT_TRUE(mine.ok());
  // Plays the human's side of the exchange: a fresh key pair, the shared secret with the host's
  // public key, then AES-GCM. The label plus request id goes in twice, into the key derivation and
  // as additional data, so an envelope opens for the one id it was sealed for.
  auto seal = [&](std::string_view plain, std::string_view id) {
    auto eph = authorization::x25519GenerateKey();
    auto shared = authorization::x25519(eph->first.view(), mine->second);
    const std::string ctx = std::string(kSecureEnvelopeLabel) + std::string(id);
    auto cipher = authorization::secureAEAD(std::span<const std::uint8_t>(shared->data(), shared->size()), ctx);
    // A constant nonce is acceptable here because each call makes a new ephemeral key, so no AES
    // key meets the same nonce twice.
    const std::string nonce(12, 'n');
    return std::map<std::string, std::string>{{"public_key", base64Encode(eph->second)},
                                              {"nonce", base64Encode(nonce)},
                                              {"ciphertext", base64Encode(*cipher->seal(nonce, plain, ctx))}};
  };
  auto opened = openSecureEnvelope(mine->first.view(), kId, seal(kSecret, kId));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->bytes(), kSecret);
  // 16384 bytes is the longest accepted secret; the "too long" case below has one byte more.
  EXPECT_EQ(openSecureEnvelope(mine->first.view(), kId, seal(std::string(16384, 'a'), kId))->size(), 16384u);

  std::map<std::string, std::map<std::string, std::string>> bad;
  bad["other request"] = seal(kSecret, "ffffffffffffffffffffffffffffffff");
  bad["zero byte"] = seal(std::string("a\0b", 3), kId);
  bad["too long"] = seal(std::string(16385, 'a'), kId);
  bad["tag only"] = seal("x", kId);
  // Sealing "x" gives 17 bytes, one of ciphertext and a 16-byte tag. Dropping the first leaves the
  // bare tag.
  bad["tag only"]["ciphertext"] = base64Encode(base64Decode(bad["tag only"]["ciphertext"])->substr(1));
  bad["no nonce"] = seal(kSecret, kId);
  bad["no nonce"].erase("nonce");
  bad["short nonce"] = seal(kSecret, kId);
  bad["short nonce"]["nonce"] = base64Encode(std::string(11, 'n'));
  bad["low order key"] = seal(kSecret, kId);
  bad["low order key"]["public_key"] = base64Encode(std::string(32, '\0'));
  bad["url-safe text"] = seal(kSecret, kId);
  // Two characters are replaced rather than added, so the length still suits base64 and only the
  // alphabet is wrong.
  bad["url-safe text"]["ciphertext"] = "-_" + bad["url-safe text"]["ciphertext"].substr(2);
  for (auto& [name, env] : bad) {
    auto r = openSecureEnvelope(mine->first.view(), kId, env);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable)) << name;
  }
}

// A profile registered as a credential host, with one pinned recording target.
class SecureInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so parents come before children.
    for (const char* d : {"home", "home/profiles", "home/profiles/host"}) {
      ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
    }
    agent = aq::testing::enrolServiceAgent(svc, "host");
    // Must be set before writeTarget, which copies this conversation into the policy entry that
    // requests are checked against.
    agent.profile.ConversationID = agent.direct;
    aq::testing::registerSecureHost(svc, dir, agent.profile);
    // The program is written before the policy entry because the entry pins the program as it
    // stands. A test that rewrites the program must call writeTarget again, or requests for it are
    // refused.
    aq::testing::writeRecordingTarget(exe, base);
    writeTarget(json::Value::array({json::Value("--mode"), json::Value("a b")}));
  }

  // Calling this again in mid-test is how a policy change is simulated. With an empty envName the
  // program gets the secret on standard input, otherwise in the variable of that name.
  void writeTarget(json::Value targetArgs, const std::string& envName = {}) {
    aq::testing::writePolicy(dir, "deploy",
                             aq::testing::targetEntry(agent.profile.ConversationID, exe, std::move(targetArgs), envName));
  }

  // Requests still go to the service; those with a body are also noted as "METHOD url body", so a
  // status query without one leaves no trace in the list. The vector must outlive the client,
  // whose transport keeps the pointer.
  Client client(std::vector<std::string>* bodies = nullptr) {
    return Client::make(agent.profile)->withTransport([bodies](const http::Request& r) {
      if (bodies != nullptr && r.body) bodies->push_back(r.method + " " + r.url + " " + *r.body);
      return http::perform(r);
    });
  }

  Result<json::Value> request(const std::string& id = kId, json::Value extra = json::Value::object()) {
    json::Value a = args({{"target_id", "deploy"}, {"request_id", id}});
    for (const auto& m : extra.members()) a.set(m.key, m.value);
    secureRequestOptions o;
    o.clock = &clock;
    return secureRequest(client(), dir, a, o);
  }

  // A stop callback that returns true ends the step at that saved state, which stands in for a
  // kill.
  Result<json::Value> apply(const std::string& id = kId, std::function<bool(std::string_view)> stop = {}) {
    secureApplyOptions o;
    o.clock = &clock;
    o.stopAfter = std::move(stop);
    return secureApply(client(), dir, id, o);
  }

  void fill(const std::string& id = kId, const std::string& value = kSecret) {
    controlCall(svc, "POST", "/_emulator/secure-inputs/" + id + "/fill", args({{"value", value}}));
  }

  json::Value serviceRecord(const std::string& id = kId) {
    return controlCall(svc, "GET", "/_emulator/secure-inputs/" + id);
  }

  // A failed load marks the test as failed but lets it go on with an empty record, so later
  // expectations on that record mean nothing.
  secureLocal local(const std::string& id = kId) {
    auto r = loadSecureRecord(secureRecordPath(dir, id));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : secureLocal{};
  }

  // Needs a request the service already knows: the state member is dereferenced unchecked.
  std::string state(const std::string& id = kId) { return serviceRecord(id).find("state")->asString(); }
  // The program adds one "run" line per start, so the text counts runs.
  std::string runs() { return slurp(base + ".runs"); }

  // Every file the tests leave in the profile and the service's whole state:
  // none holds the secret.
  void expectNoSecretAnywhere() {
    auto names = platform::listDirectory(dir);
    ASSERT_TRUE(names.ok());
    for (const std::string& n : *names) {
      EXPECT_EQ(slurp(dir + "/" + n).find(kSecret), std::string::npos) << n;
    }
    EXPECT_EQ(json::write(svc.snapshot()).find(kSecret), std::string::npos);
  }

  LocalService svc;
  // Declared ahead of the three paths below, whose initialisers call it; members are initialised
  // in declaration order.
  TempDir tmp;
  std::string dir = tmp.sub("home/profiles/host");
  std::string exe = tmp.sub("target.sh");
  std::string base = tmp.sub("rec");
  aq::testing::ServiceAgent agent;
  // Time stands still unless a test advances it, which makes the steps around the 600-second
  // lifetime exact.
  aq::testing::ManualClock clock{TimePoint(std::chrono::seconds(1'900'000'000))};
};

TEST_F(SecureInputTest, ARequestIsPublishedVerifiedAndRepublishedByteForByte) {
  std::vector<std::string> bodies;
  json::Value a = args({{"target_id", "deploy"}, {"request_id", kId}});
  auto first = secureRequest(client(&bodies), dir, a, {&clock});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->find("state")->asString(), "pending");
  EXPECT_TRUE(first->find("broker_verified")->asBool());
  EXPECT_EQ(first->find("title")->asString(), "Deploy <key>");

  const std::string path = secureRecordPath(dir, kId);
  EXPECT_EQ(aq::testing::modeOf(path), 0600u);
  secureLocal rec = local();
  EXPECT_FALSE(rec.attempted);
  ASSERT_TRUE(rec.private_key);
  EXPECT_EQ(rec.private_key->size(), 32u);
  EXPECT_EQ(rec.target.conversation_id, agent.profile.ConversationID);
  EXPECT_EQ(rec.server, agent.profile.ServerURL);
  EXPECT_NE(slurp(path).find("\"attempted\": false"), std::string::npos);

  // One second inside the lifetime: 599 of 600. The two seconds added further down make 601 and
  // cross it.
  clock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(secureRequest(client(&bodies), dir, a, {&clock}).ok());
  ASSERT_EQ(bodies.size(), 2u);
  // Equal bytes mean the second call reused the saved key and expiry instead of making a new
  // request, and that the signature repeats too.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_NE(bodies[0].find(R"("title":"Deploy \u003ckey\u003e")"), std::string::npos);
  EXPECT_NE(bodies[0].find(R"({"id":")"), std::string::npos);

  // Past ten minutes it refuses and leaves the record as it was.
  const std::string before = slurp(path);
  clock.advance(std::chrono::seconds(2));
  auto late = request();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(kErrSecureInputUnavailable));
  EXPECT_EQ(slurp(path), before);
}

TEST_F(SecureInputTest, RequestRefusalsAreOpaqueAndSendNothing) {
  struct Case {
    const char* name;
    json::Value args;
  } cases[] = {
      {"numeric target", args({{"target_id", 7}, {"request_id", kId}})},
      {"upper-case id", args({{"target_id", "deploy"}, {"request_id", "0123456789ABCDEF0123456789ABCDEF"}})},
      {"short id", args({{"target_id", "deploy"}, {"request_id", "0123"}})},
      {"unknown target", args({{"target_id", "other"}, {"request_id", kId}})},
      {"other conversation",
       args({{"target_id", "deploy"}, {"request_id", kId}, {"expected_conversation_id", "elsewhere"}})},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    auto r = secureRequest(client(&bodies), dir, c.args, {&clock});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable)) << c.name;
  }
  EXPECT_TRUE(bodies.empty());
  EXPECT_FALSE(platform::isRegularFile(secureRecordPath(dir, kId)));

  // A changed policy entry refuses the same request id.
  ASSERT_TRUE(request().ok());
  // The record of the first request holds the old target, and a mismatch with the policy is
  // refused instead of republished under the same id.
  writeTarget(json::Value::array({json::Value("--other")}));
  EXPECT_FALSE(request().ok());
  // A target whose program was swapped is refused before anything is read.
  writeTarget(json::Value::array());
  aq::testing::writeRecordingTarget(exe, base, "true");
  // A fresh id has no record to conflict with, so the refusal comes from the program itself.
  EXPECT_FALSE(request("ffffffffffffffffffffffffffffffff").ok());
}

TEST_F(SecureInputTest, AProfileWithoutIdsSavesTheRecordButCannotPublish) {
  Profile noOrg = agent.profile;
  // The organisation id is part of the signed document, so without it no signature can be made.
  // The record is saved before that point, which is why a later request with the full profile
  // finds it.
  noOrg.Org = json::Value::object();
  auto c = Client::make(noOrg);
  json::Value a = args({{"target_id", "deploy"}, {"request_id", kId}});
  auto r = secureRequest(*c, dir, a, {&clock});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable));
  const std::string saved = slurp(secureRecordPath(dir, kId));
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(request().ok());
  EXPECT_EQ(slurp(secureRecordPath(dir, kId)), saved);  // the same record, the same key
}

TEST_F(SecureInputTest, ApplyRunsTheProgramOnceWithTheSecretAndReportsIt) {
  ASSERT_TRUE(request().ok());
  auto pending = apply();
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(json::write(*pending), R"({"id":")" + std::string(kId) + R"(","state":"pending"})");
  // A pending answer must leave the record unmarked; once marked, the later apply could not claim.
  EXPECT_FALSE(local().attempted);

  fill();
  auto done = apply();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(json::write(*done), R"({"id":")" + std::string(kId) + R"(","state":"completed"})");
  EXPECT_EQ(runs(), "run\n");
  EXPECT_EQ(slurp(base + ".stdin"), kSecret);
  secureLocal rec = local();
  EXPECT_TRUE(rec.attempted);
  // The key is gone by now, so the repeated apply below relies on the saved result alone.
  EXPECT_FALSE(rec.private_key);
  EXPECT_EQ(rec.result, "completed");
  EXPECT_TRUE(rec.reported);
  EXPECT_EQ(state(), "completed");

  // Again: the report is confirmed once more and nothing runs.
  auto again = apply();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::write(*again), json::write(*done));
  EXPECT_EQ(runs(), "run\n");
  // The claim is one-time at the service as well: the second apply sent a report but no second
  // claim.
  EXPECT_EQ(*serviceRecord().find("claims")->asInt64(), 1);
  ::unlink((base + ".stdin").c_str());
  ::unlink((base + ".env").c_str());
  expectNoSecretAnywhere();
}

TEST_F(SecureInputTest, AVariableTargetGetsTheSecretInItsVariable) {
  writeTarget(json::Value(), "DEPLOY_KEY");
  ASSERT_TRUE(request().ok());
  fill();
  ASSERT_TRUE(apply().ok());
  EXPECT_EQ(slurp(base + ".stdin"), "");
  EXPECT_NE(slurp(base + ".env").find(std::string("DEPLOY_KEY=") + kSecret + "\n"), std::string::npos);
}

// The record is marked attempted before the claim is sent, and a marked record without a result is
// refused from then on. A crash in the first three states therefore loses the run rather than
// risking two. After "executed" the result is saved, so the next apply only has to report it. The
// key outlives the first two states and is wiped before the program starts.
TEST_F(SecureInputTest, ACrashBetweenSavedStatesNeverRunsTheProgramTwice) {
  const struct {
    const char* stopAfter;
    bool laterOk;          // the next apply's outcome
    const char* runs;      // the program's runs in all
    const char* service;   // the service's state at the end
    bool keyLeft;          // the key is still in the record after the crash
  } cases[] = {
      {"claiming", false, "", "submitted", true},
      {"claim-answered", false, "", "consuming", true},
      {"claimed", false, "", "consuming", false},
      {"executed", true, "run\n", "completed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAfter);
    // 31 letters and one digit make a valid 32-digit id, such as "aa…a0" for the first case. This
    // holds for up to ten cases. Separate ids keep the records apart.
    const std::string id = std::string(31, 'a') + std::to_string(n++);
    ::unlink((base + ".runs").c_str());
    ASSERT_TRUE(request(id).ok());
    fill(id);
    auto crashed = apply(id, [&](std::string_view s) { return s == c.stopAfter; });
    EXPECT_FALSE(crashed.ok());
    EXPECT_EQ(local(id).private_key.has_value(), c.keyLeft);
    auto next = apply(id);
    EXPECT_EQ(next.ok(), c.laterOk);
    if (!next.ok()) {
      EXPECT_TRUE(next.error().is(kErrSecureInputUnavailable));
    }
    // A third apply shows that the refusal is lasting and not just the answer to the first retry.
    EXPECT_FALSE(apply(id).ok() && !c.laterOk);
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(state(id), c.service);
    EXPECT_TRUE(local(id).attempted);
  }
}

TEST_F(SecureInputTest, AFailedReportIsSentAgainWithoutASecondRun) {
  ASSERT_TRUE(request().ok());
  fill();
  // The failure applies to one call, so the second apply's report gets through.
  svc.injectFailure({"POST", "/v1/secure-inputs/" + std::string(kId) + "/complete", 503, "unavailable", 1});
  auto failed = apply();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().is(kErrSecureInputUnavailable));  // the service's own error
  // The result is saved before the report goes out; otherwise the retry could not tell that the
  // program had already run.
  EXPECT_EQ(local().result, "completed");
  EXPECT_FALSE(local().reported);
  auto again = apply();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->find("state")->asString(), "completed");
  EXPECT_TRUE(local().reported);
  EXPECT_EQ(runs(), "run\n");
}

TEST_F(SecureInputTest, AChangedPolicyCancelsTheRequest) {
  ASSERT_TRUE(request().ok());
  fill();
  writeTarget(json::Value::array({json::Value("--changed")}));
  auto r = apply();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable));
  // The human's value was already submitted, yet the request is cancelled unclaimed, and with the
  // key wiped this record can no longer open it.
  EXPECT_EQ(state(), "cancelled");
  EXPECT_TRUE(local().attempted);
  EXPECT_FALSE(local().private_key);
  EXPECT_EQ(runs(), "");
}

TEST_F(SecureInputTest, ASwappedProgramIsRefusedAndNotRun) {
  ASSERT_TRUE(request().ok());
  fill();
  // The replacement would leave its own file besides the run log, so both are checked for a start.
  aq::testing::writeRecordingTarget(exe, base, "echo swapped >> '" + base + ".swapped'");
  EXPECT_FALSE(apply().ok());
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(slurp(base + ".swapped"), "");
  EXPECT_EQ(state(), "cancelled");
}

// By the time the envelope is opened the claim is spent, so the failure is an outcome to report:
// apply succeeds with the state "failed" instead of returning the opaque error.
TEST_F(SecureInputTest, AnEnvelopeThatDoesNotOpenIsReportedFailedWithoutARun) {
  for (const char* value : {"tag-only", "nul"}) {
    SCOPED_TRACE(value);
    const std::string id = value == std::string("nul") ? std::string(32, 'b') : std::string(32, 'c');
    ASSERT_TRUE(request(id).ok());
    if (value == std::string("nul")) {
      controlCall(svc, "POST", "/_emulator/secure-inputs/" + id + "/fill",
                  args({{"value_base64", base64Encode(std::string("a\0b", 3))}}));
    } else {
      json::Value env = json::Value::object();
      // Key and nonce have the right lengths, 32 and 12 bytes, and the 16-byte ciphertext has room
      // for a tag alone, so the fault lies in the ciphertext. The other case is sealed properly by
      // the service and fails on its zero byte.
      env.set("public_key", base64Encode(std::string(32, '\x09')));
      env.set("nonce", base64Encode(std::string(12, 'n')));
      env.set("ciphertext", base64Encode(std::string(16, 't')));
      controlCall(svc, "POST", "/_emulator/secure-inputs/" + id + "/fill", args({{"envelope", env}}));
    }
    auto r = apply(id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->find("state")->asString(), "failed");
    EXPECT_EQ(state(id), "failed");
  }
  EXPECT_EQ(runs(), "");
}

TEST_F(SecureInputTest, ApplyRefusesWhatItMustNotTouch) {
  EXPECT_FALSE(apply("XYZ").ok());
  EXPECT_FALSE(apply().ok());  // no record
  ASSERT_TRUE(request().ok());
  // Not verified by the service: a record published under another host key.
  svc.rewriteAnswers("GET", "/v1/secure-inputs/" + std::string(kId),
                     [](json::Value& body) { body.set("broker_verified", false); });
  // Filled while the answer is still altered, so a value is ready and the refusal rests on
  // broker_verified.
  fill();
  EXPECT_FALSE(apply().ok());
  svc.rewriteAnswers("GET", "/v1/secure-inputs/" + std::string(kId), {});
  // Expired.
  clock.advance(std::chrono::seconds(601));
  EXPECT_FALSE(apply().ok());
  EXPECT_EQ(runs(), "");
  // Still submitted: neither refusal claimed or cancelled anything, unlike a policy change.
  EXPECT_EQ(state(), "submitted");
}

TEST_F(SecureInputTest, AClaimAnswerOtherThanConsumingEndsTheRequestForThisHost) {
  ASSERT_TRUE(request().ok());
  fill();
  svc.rewriteAnswers("POST", "/v1/secure-inputs/" + std::string(kId) + "/claim",
                     [](json::Value& body) { body.set("state", "completed"); });
  EXPECT_FALSE(apply().ok());
  EXPECT_TRUE(local().attempted);
  EXPECT_FALSE(local().private_key);
  svc.rewriteAnswers("POST", "/v1/secure-inputs/" + std::string(kId) + "/claim", {});
  // The true answers are back, but the record is already marked and its key wiped, so the request
  // stays refused.
  EXPECT_FALSE(apply().ok());
  EXPECT_EQ(runs(), "");
}

TEST_F(SecureInputTest, AProgramPastTheDeadlineIsReportedFailed) {
  aq::testing::writeRecordingTarget(exe, base, "sleep 30");
  // Pins the slow program just written; without this the request would be refused as a swap.
  writeTarget(json::Value::array());
  ASSERT_TRUE(request().ok());
  fill();
  secureApplyOptions o;
  o.clock = &clock;
  o.deadline = std::chrono::milliseconds(300);
  auto r = secureApply(client(), dir, kId, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->find("state")->asString(), "failed");
  EXPECT_EQ(state(), "failed");
  // The run is logged before the sleep, so a program stopped at 300 ms still counts as its one
  // run.
  EXPECT_EQ(runs(), "run\n");
}

}  // namespace
}  // namespace aq::credentials
