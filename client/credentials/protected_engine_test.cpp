/*
 * Drives the protected-operation engine against a local service and a host directory, with fake
 * mail and website adapters that count their calls, so a test can tell what ran from what was
 * merely answered. A fixture owns the service, host, manual clock, adapters and engine; a test
 * begins an invocation, lets the host play the owner who decides and fills in the form, then steps
 * the operation and compares the result with the journal and the service's records. Order matters:
 * a decision needs a begun request, and a failure or rewritten answer must be armed before the
 * step that meets it. The larger tests are tables that run one scenario down the mail and the
 * website path, each on a fresh fixture.
 */
#include "client/credentials/protected_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "client/base/encoding.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/crypto.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/manual_clock.h"
#include "testing/support/protected_host.h"

namespace aq::credentials {
namespace {

using aq::testing::LocalService;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;
using aq::testing::str;

// Contains double quotes, which JSON writes as backslash and quote. A search for the whole value
// would therefore miss a copy inside a JSON file, so the searches use the mark below instead.
constexpr const char* kPassword = "pw-\"engine\"-secret-7781";
// The part of the password that no JSON escape changes: what the greps look for.
constexpr const char* kPasswordMark = "secret-7781";

// No journal, vault file or other file of the host holds the password, nor
// does the step's answer.
void expectNoPassword(const ProtectedHost& host, const std::string& answer, const std::string& what) {
  // This is a plain byte search over the host's files. The sealed copy in the vault does not match
  // it, which is why an operation that saves its credential passes too.
  EXPECT_EQ(host.everything().find(kPasswordMark), std::string::npos) << what << ": a file holds the password";
  EXPECT_EQ(answer.find(kPasswordMark), std::string::npos) << what << ": the answer holds it";
}

// A mail adapter that counts its calls and answers as told.
struct FakeMail final : protectedMail {
  // Mutable because the adapter's methods are const. Tests read these counters to prove that
  // nothing ran, not just that the answer said so.
  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> validates{0};
  // Null means the call succeeds. The pointer is not owned, so it must name an identity that
  // outlives the adapter, as the kErr constants do.
  const ErrorIdentity* readError = nullptr;
  const ErrorIdentity* validateError = nullptr;
  Result<mailResult> Read(const AdapterContext&, const mailPolicy&, std::string_view credentials, std::string_view,
                          const mailQuery&) const override {
    // Counted before the credential is looked at, so a count of zero means the adapter was not
    // entered at all, not that it was entered and refused.
    ++reads;
    auto parsed = parseMailCredentials(credentials);
    // Comparing the password checks the whole way it travelled: form, envelope, and memory or
    // vault. This test comes before readError, so a damaged credential shows up as a refusal
    // whatever error the test configured.
    if (!parsed.ok() || parsed->Password != kPassword) return Error::fixed(kErrReauthRequired);
    if (readError) return Error::fixed(*readError);
    mailResult r;
    // The 7 and 9 are the numbers that invocation puts into a mail.read query. A search gets the
    // same single item.
    r.Items.push_back(mailResultItem{7, 9, "2025-03-01T10:00:00Z", true, 1});
    return r;
  }
  // Does not look at the credential. Unless validateError is set it accepts anything, so a refusal
  // of malformed bytes does not come from here.
  Status Validate(const AdapterContext&, const mailPolicy&, std::string_view) const override {
    ++validates;
    if (validateError) return Error::fixed(*validateError);
    return Status::success();
  }
};

// The website has one call where mail has two: Login is both the check of the credential and the
// execution. Like Validate above, it ignores the bytes it is given.
struct FakeWeb final : protectedWeb {
  mutable std::atomic<int> logins{0};
  const ErrorIdentity* error = nullptr;
  Result<webLoginResult> Login(const std::shared_ptr<CancelToken>&, std::string_view) const override {
    ++logins;
    if (error) return Error::fixed(*error);
    // Saved is not set here, so a test that finds it true is seeing what the engine put there
    // after the login.
    webLoginResult r;
    r.Origin = std::string(websiteBaseURL());
    r.Authenticated = true;
    // A fixed instant in whole seconds, independent of the fixture's clock, so the result is the
    // same on each run.
    r.VerifiedAt = std::chrono::floor<std::chrono::seconds>(TimePoint(std::chrono::seconds(1767000000)));
    return r;
  }
};

using aq::testing::hexID;

// Builds a valid invocation whose identifiers follow from n: n = 4 gives the id hexID(4) and the
// task hexID(1004). The task is part of the session key, so different n in one test mean different
// sessions. The provider stays empty, and file.delete still needs its file_id from the caller.
protectedInvocation invocation(const std::string& action, int n) {
  protectedInvocation in;
  in.id = hexID(n);
  in.task_id = hexID(1000 + n);
  in.thread_id = "thread-1";
  in.runtime_id = "runtime-1";
  in.action = action;
  if (action.starts_with("mail.")) {
    in.query.From = "boss@example.test";
    in.query.Since = "2025-01-01";
    in.query.Before = "2025-02-01";
    in.query.Limit = 10;
    // A read names one message by these two numbers. A search leaves them unset, and the JSON its
    // constraints digest covers then has no keys for them.
    if (action == "mail.read") {
      in.query.UID = 7;
      in.query.UIDValidity = 9;
    }
  }
  return in;
}

// Members are public because the scenario tables and the local subclasses work on a fixture from
// outside. Each instance has its own service, host and engine, so nothing carries over from one
// instance to another.
class EngineTest : public ::testing::Test {
 public:
  // The clock starts at the present cut to whole seconds. Form expiry is kept in Unix seconds, so
  // a fraction here would only blur the comparisons; from then on time moves when a test advances
  // it.
  explicit EngineTest(ProtectedHostOptions options = {})
      : host(svc.url(), svc.createInvitation(), std::move(options)),
        clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {
    engine = host.service(mail, web);
    // Must be set before the first step: an engine without a clock uses the system clock, and
    // advancing the manual one would then expire nothing.
    engine->clock = &clock;
  }

  // advanceLive takes the engine's mu itself, so a test must not hold that lock while it steps.
  protectedStep step(const std::string& id, bool proceed = true) { return engine->advanceLive(nullptr, id, proceed); }
  // What the service recorded. host.journal is the other side, the host's own file, and many tests
  // compare the two.
  json::Value snapshot() { return host.state(); }
  // Begins, approves and (when there is a form) submits; the result of the
  // step that follows.
  protectedStep runApproved(const protectedInvocation& in, bool save = true) {
    auto begun = engine->begin(in);
    EXPECT_TRUE(begun.status.ok());
    host.decide(in.id);
    // An empty form id means the connection already has a saved credential, so there is nothing to
    // fill in. The same helper thus serves a first operation and a later one that reuses the
    // credential.
    if (!begun.result.credential_request_id.empty()) host.submit(begun.result.credential_request_id, "alice", kPassword, save);
    // One step is enough here: with approval and credential both in place, the engine goes from
    // the poll to the final report in a single call.
    return step(in.id);
  }

  // Begins, approves and fills the form in; the form's id.
  std::string submitted(const protectedInvocation& in, bool save) {
    // Stops short of stepping, so the caller can still arm a failure that the next step will meet.
    // Unlike runApproved it insists on a form.
    auto begun = engine->begin(in);
    EXPECT_FALSE(begun.result.credential_request_id.empty());
    host.decide(in.id);
    host.submit(begun.result.credential_request_id, "alice", kPassword, save);
    return begun.result.credential_request_id;
  }
  // The service of another process on the same directory.
  std::unique_ptr<credentialService> otherProcess() {
    // Shares the directory, the adapters and the clock, but has its own mutex, caches and map of
    // unsaved credentials. What the first engine holds only in memory is unknown to this one,
    // while the adapter counters keep adding up across both.
    auto other = host.service(mail, web);
    other->clock = &clock;
    return other;
  }

  // Order matters: host is built from svc, and the engine is declared last so that it is destroyed
  // first, while the clock it points to and the service still exist.
  LocalService svc;
  ProtectedHost host;
  aq::testing::ManualClock clock;
  std::shared_ptr<FakeMail> mail = std::make_shared<FakeMail>();
  std::shared_ptr<FakeWeb> web = std::make_shared<FakeWeb>();
  std::unique_ptr<credentialService> engine;
};

// Each case starts from a valid search and changes it in one respect, so the refusal can be put
// down to that change.
TEST_F(EngineTest, BeginRefusesInputsThatDoNotFitTheActionAndWritesNothing) {
  const struct {
    const char* why;
    std::function<void(protectedInvocation&)> change;
  } cases[] = {
      {"provider of another action", [](auto& in) { in.provider = "plumora-web"; }},
      {"upper-case id", [](auto& in) { in.id = "0000000000000000000000000000000A"; }},
      {"short task id", [](auto& in) { in.task_id = "abc"; }},
      {"thread of 201 bytes", [](auto& in) { in.thread_id = std::string(201, 't'); }},
      {"empty runtime", [](auto& in) { in.runtime_id.clear(); }},
      {"invalid query", [](auto& in) { in.query.Limit = 0; }},
      {"file id on a mail action", [](auto& in) { in.file_id = "doc"; }},
      {"web login on a mail host", [](auto& in) { in = invocation("web.login", 1); }},
      {"file not listed", [](auto& in) { in = invocation("file.delete", 1), in.file_id = "nope"; }},
      {"file id with a dot", [](auto& in) { in = invocation("file.delete", 1), in.file_id = "a.b"; }},
      {"unknown action", [](auto& in) { in.action = "mail.delete"; }},
  };
  for (const auto& c : cases) {
    protectedInvocation in = invocation("mail.search", 1);
    c.change(in);
    auto r = engine->begin(in);
    EXPECT_FALSE(r.status.ok()) << c.why;
    EXPECT_TRUE(r.status.error().is(kErrSecureInputUnavailable)) << c.why;
    // An empty result means the input was refused before a record existed. A begin that fails
    // later, while registering, answers with the state "initializing" instead.
    EXPECT_TRUE(r.result.id.empty()) << c.why;
    EXPECT_FALSE(platform::isRegularFile(engine->path(in.id))) << c.why;
  }
  // One check after the loop covers all the cases: not one of them got as far as asking for a
  // session.
  EXPECT_EQ(svc.requestCount("POST", "/v1/authorization-sessions"), 0u);

  // The edges that pass: a thread of exactly 200 bytes and the provider that fits.
  protectedInvocation in = invocation("mail.search", 2);
  // The limit is inclusive: 200 bytes pass here, and the table above refuses 201.
  in.thread_id = std::string(200, 't');
  in.provider = "imap";
  EXPECT_TRUE(engine->begin(in).status.ok());
}

TEST_F(EngineTest, SystemAuthorizeAnswersLocalPresenceWithoutAnyIO) {
  protectedInvocation in = invocation("system.authorize", 3);
  // Drops whatever the fixture's setup sent, so that the empty list checked below speaks for begin
  // alone.
  svc.clearRequests();
  auto r = engine->begin(in);
  ASSERT_TRUE(r.status.ok());
  // Pins the exact text: the two authorization ids are written even when empty, while the form id
  // and both results are left out when there are none.
  EXPECT_EQ(json::encode(r.result),
            R"({"id":")" + in.id +
                R"(","authorization_session_id":"","authorization_request_id":"","state":"local_presence_required","result_code":"local_presence_required"})");
  EXPECT_FALSE(platform::isRegularFile(engine->path(in.id)));
  EXPECT_TRUE(svc.lastRequests().empty());
  // The directory lock file would exist had begin gone on to the journal, so its absence shows
  // that this action is answered before any locking.
  EXPECT_FALSE(platform::isRegularFile(host.dir + "/.authorization.lock"));
}

// Follows one operation from its identifiers through the form, the journal and a replay to its
// expiry. Identifiers are recomputed here from their parts, so a change in their derivation is
// noticed.
TEST_F(EngineTest, BeginJournalsASignedFormWithDerivedIdentifiersAndAReplayIsAnsweredFromTheRecord) {
  protectedInvocation in = invocation("mail.search", 4);
  auto r = engine->begin(in);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.result.state, "awaiting_authorization");
  const std::string org = str(host.profile.Org, "id"), agent = str(host.profile.User, "id");
  const std::string key = sessionKey(org, agent, host.config, in);
  // The first 32 characters of a hash over seven fields in this order. The invocation id is not
  // among them, so two operations of the same task, thread and runtime share a session.
  EXPECT_EQ(key, authorization::Hash(authorization::Fields({org, agent, host.config.owner_id, host.config.host_id,
                                                            in.task_id, in.thread_id, in.runtime_id}))
                     .substr(0, 32));
  EXPECT_EQ(r.result.authorization_session_id, key);
  EXPECT_EQ(r.result.authorization_request_id, in.id);
  // Depends on the invocation id alone, so a restarted process arrives at the same form id, and a
  // test can name the form's path before begin has run.
  EXPECT_EQ(r.result.credential_request_id, authorization::Hash(authorization::Fields({"form", in.id})).substr(0, 32));

  auto record = engine->load(in.id);
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->form);
  const authorization::SecureForm& form = *record->form;
  EXPECT_TRUE(form.Valid());
  // An exact comparison is possible because the manual clock stands still between begin and this
  // line.
  EXPECT_EQ(form.ExpiresUnix,
            std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() + 540);
  EXPECT_EQ(form.Title, "连接邮箱");
  EXPECT_EQ(form.Target, "work mail / localhost");
  auto signingKey = readHostSigningKey(host.dir);
  ASSERT_TRUE(signingKey.ok());
  // The part of the signing key from byte 32 on serves as the public key. A signature that is not
  // base64 becomes an empty string, so the check fails instead of reading a missing value.
  EXPECT_TRUE(authorization::ed25519Verify(signingKey->bytes().substr(32), form.SignedBytes(),
                                           base64Decode(form.Signature).value_or("")));
  // The journaled private key must belong to the published public key, or the envelope sealed to
  // the form could not be opened after a restart.
  EXPECT_EQ(authorization::x25519PublicKey(record->private_key.bytes()), base64Decode(form.PublicKey));
  // The hashed text is compact JSON with the keys in declared order. An empty subject still
  // appears as an empty string, so leaving it out would change the digest and no longer match what
  // the owner approved.
  EXPECT_EQ(record->request.Operation.ConstraintsDigest,
            authorization::Hash(R"({"from":"boss@example.test","subject":"","since":"2025-01-01","before":"2025-02-01","limit":10})"));
  // The service got the very form, and the journal's keys stand in their order.
  const json::Value published = snapshot();
  const json::Value* input = published.find("inputs")->find(form.ID);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(str(*input->find("form"), "signature"), form.Signature);
  const json::Value journal = host.journal(in.id);
  std::vector<std::string> keys;
  for (const auto& m : journal.members()) keys.push_back(m.key);
  // Compared in order, not as a set. The file, the result code and the two results do not appear
  // because they are unset at this point.
  EXPECT_EQ(keys, (std::vector<std::string>{"input", "server", "config_version", "session", "request", "connection",
                                            "form", "private_key", "state", "credential_attempted",
                                            "credential_validated", "credential_reported", "saved",
                                            "execution_attempted", "execution_reported"}));

  // The request count before the replay. That it stays the same below shows the second begin was
  // answered from the host's own record.
  const std::size_t before = svc.lastRequests().size();
  auto again = engine->begin(in);
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(json::encode(again.result), json::encode(r.result));
  EXPECT_EQ(svc.lastRequests().size(), before);
  protectedInvocation other = in;
  // The id alone does not identify an operation. The same id with any different content is refused
  // rather than answered with another caller's result.
  other.runtime_id = "runtime-2";
  EXPECT_FALSE(engine->begin(other).status.ok());
  other = in;
  // "imap" is the provider this host would have chosen anyway, yet the replay is refused: the
  // invocation is compared as it was given, and the first one left the provider empty.
  other.provider = "imap";
  EXPECT_FALSE(engine->begin(other).status.ok());

  // The form expires 540 s after it was made: the next step, even the
  // sweep's, cancels the operation and erases the key.
  clock.advance(std::chrono::seconds(540));
  // At exactly 540 s the clock equals the form's expiry time, and that already counts as expired.
  // Ending an operation needs no caller, so proceed is false.
  auto expired = step(in.id, false);
  EXPECT_TRUE(expired.status.ok());
  EXPECT_EQ(expired.result.state, "cancelled");
  EXPECT_EQ(host.journal(in.id).find("private_key"), nullptr);
}

// Changes one property of a good journal file at a time (size, mode, configuration) and puts the
// others back, so each refusal has a single cause.
TEST_F(EngineTest, JournalFilesAreCheckedBeforeUse) {
  protectedInvocation in = invocation("mail.search", 5);
  ASSERT_TRUE(engine->begin(in).status.ok());
  const std::string file = engine->path(in.id);
  auto text = platform::readFile(file);
  ASSERT_TRUE(text.ok());
  // Padded to exactly the cap it still loads; one byte more does not.
  std::string padded = *text;
  // Spaces go in before the last two bytes, where they do not change the JSON's meaning. A text of
  // 2000 bytes gets 129072 of them and ends at 131072 bytes, the cap.
  padded.insert(padded.size() - 2, kJournalMaxBytes - padded.size(), ' ');
  aq::testing::writeFileOrDie(file, padded);
  // The mode is checked as well, so it is set again after each rewrite; otherwise a refusal could
  // come from the mode and not from the size.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(engine->load(in.id).ok());
  // The extra byte is trailing white space, which is still valid JSON, so only the size can be the
  // reason for the refusal.
  aq::testing::writeFileOrDie(file, padded + " ");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_FALSE(engine->load(in.id).ok());
  aq::testing::writeFileOrDie(file, *text);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(engine->load(in.id).ok()) << "open to others";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto other = host.service(mail);
  // The file is in order again here. What differs is the version this second service was made
  // with, and the last line shows that the first service still reads the same file.
  other->configVersion = std::string(64, 'e');
  EXPECT_FALSE(other->load(in.id).ok()) << "another configuration";
  EXPECT_TRUE(engine->load(in.id).ok());
}

TEST_F(EngineTest, AMailOperationRunsInOneStepOnceApprovedAndSubmitted) {
  protectedInvocation in = invocation("mail.search", 6);
  auto begun = engine->begin(in);
  ASSERT_TRUE(begun.status.ok());
  // Without a decision a step changes nothing and is no error, so a caller may keep asking.
  EXPECT_EQ(step(in.id).result.state, "awaiting_authorization");
  host.decide(in.id);
  EXPECT_EQ(step(in.id, false).result.state, "awaiting_authorization") << "the sweep only polls";
  EXPECT_EQ(step(in.id).result.state, "awaiting_credentials");
  host.submit(begun.result.credential_request_id, "alice", kPassword, true);
  // The same call claims and opens the envelope, checks, saves and reports the credential, then
  // claims the execution, reads the mail and reports the outcome. The flags below are the
  // journal's trace of those stages.
  auto done = step(in.id);
  ASSERT_TRUE(done.status.ok());
  EXPECT_EQ(done.result.state, "succeeded");
  EXPECT_EQ(done.result.result_code, "ok");
  ASSERT_TRUE(done.result.mail_result);
  EXPECT_EQ(done.result.mail_result->Items.size(), 1u);
  const json::Value j = host.journal(in.id);
  for (const char* flag : {"credential_attempted", "credential_validated", "credential_reported", "saved",
                           "execution_attempted", "execution_reported"}) {
    EXPECT_TRUE(j.find(flag)->asBool()) << flag;
  }
  // The form's key goes once the envelope has been opened. It has no further use, because a form's
  // credential is claimed a single time.
  EXPECT_EQ(j.find("private_key"), nullptr);
  EXPECT_EQ(mail->reads.load(), 1);
  const json::Value st = snapshot();
  // The service's own count: it gave this invocation permission to run once, which agrees with the
  // adapter's single read.
  EXPECT_EQ(st.find("executions")->find(in.id)->find("executes")->asInt64(), 1);
  EXPECT_EQ(str(*st.find("completions")->find(in.id), "state"), "succeeded");
  expectNoPassword(host, json::encode(done.result), "only the vault holds it, sealed");
}

// The ten points where a website login differs from a mail operation, each
// run down both paths.
struct PathOutcome {
  PathOutcome(std::string s, std::string code, bool e, std::string a = {})
      : state(std::move(s)), resultCode(std::move(code)), error(e), answer(std::move(a)) {}
  std::string state;
  std::string resultCode;
  // Separate from the state, because a failed operation can come with or without an error: a
  // refused credential ends as "failed" on both paths, but only the mail step returns an error.
  bool error = false;
  std::string answer;  // the step's result as JSON, for the secret greps
};

// The same fixture on a host whose website is the build's own. That is what makes its provider
// "plumora-web", so begin accepts web.login.
class EngineWebTest : public EngineTest {
 protected:
  EngineWebTest() : EngineTest(webHost()) {}
  // Static because it runs to produce the base class's argument, before any part of the object
  // exists.
  static ProtectedHostOptions webHost() {
    ProtectedHostOptions o;
    o.website = std::string(websiteBaseURL());
    return o;
  }
};

// One scenario with the outcome expected on each path. The scenario receives the fixture and the
// invocation, so the same function runs unchanged on a mail host and a website host.
struct Difference {
  const char* point;
  // Runs the scenario for the action; returns the step's outcome.
  std::function<PathOutcome(EngineTest&, const protectedInvocation&)> run;
  PathOutcome mail;
  PathOutcome web;
  // Further checks made after the outcome is compared, while the fixture is still alive; null when
  // the outcome says it all.
  std::function<void(EngineTest&, const protectedInvocation&, bool web)> also;
};

PathOutcome outcome(const protectedStep& s) {
  return {s.result.state, s.result.result_code, !s.status.ok(), json::encode(s.result)};
}

// Up to the approved form, without submitting it.
std::string approvedForm(EngineTest& t, const protectedInvocation& in) {
  // Returns the form's id without filling the form in, so a scenario decides what is submitted,
  // and whether anything is. The id is empty when no form was needed.
  auto begun = t.engine->begin(in);
  EXPECT_TRUE(begun.status.ok());
  t.host.decide(in.id);
  return begun.result.credential_request_id;
}

// Each row lists the scenario, the mail outcome, the website outcome and the extra checks, in that
// order. The table is built on first use and holds no fixture, so rows can be run repeatedly.
const std::vector<Difference>& differences() {
  static const std::vector<Difference> table = {
      {"credential input failed",
       [](EngineTest& t, const protectedInvocation& in) {
         approvedForm(t, in);
         json::Value set = json::Value::object();
         set.set("state", "failed");
         // Marks the form as failed in the service's records, without a submission. Mail keeps
         // waiting for a credential, while the website login is cancelled.
         t.host.setRecord("input", formID(in.id), set);
         return outcome(t.step(in.id));
       },
       {"awaiting_credentials", "", false},
       {"cancelled", "cancelled", false},
       nullptr},
      {"credential claimed, answer lost",
       [](EngineTest& t, const protectedInvocation& in) {
         const std::string form = approvedForm(t, in);
         t.host.submit(form, "alice", kPassword, true);
         // The last argument makes the service apply the claim before it answers 500. The engine
         // cannot tell whether the envelope was handed out, so the operation ends as unknown on
         // both paths; only the website path also sets a result code.
         t.host.fail("POST", "/v1/credential-inputs/" + form + "/claim", 500, 1, true);
         return outcome(t.step(in.id));
       },
       {"unknown", "", true},
       {"unknown", "unknown", true},
       nullptr},
      {"check of the credential",
       [](EngineTest& t, const protectedInvocation& in) {
         // The argument is evaluated first, so begin and the approval are done before the form is
         // submitted.
         t.host.submit(approvedForm(t, in), "alice", kPassword, true);
         return outcome(t.step(in.id));
       },
       {"succeeded", "ok", false},
       {"succeeded", "ok", false},
       [](EngineTest& t, const protectedInvocation&, bool web) {
         // Mail checks the credential with a call of its own before it executes. A website login
         // has no separate check, so its one login does both jobs.
         EXPECT_EQ(t.mail->validates.load(), web ? 0 : 1);
         EXPECT_EQ(t.web->logins.load(), web ? 1 : 0);
       }},
      {"vault write fails",
       [](EngineTest& t, const protectedInvocation& in) {
         t.host.submit(approvedForm(t, in), "alice", kPassword, true);
         // The master key is no file any more: even root cannot write a slot.
         const std::string master = t.host.vault + "/.vault-master";
         // A directory takes the file's place for this one step. It is put back before the checks
         // run, since they read the host again, and rmdir succeeds only if the step left nothing
         // inside.
         EXPECT_EQ(::rename(master.c_str(), (master + ".away").c_str()), 0);
         EXPECT_EQ(::mkdir(master.c_str(), 0700), 0);
         auto r = outcome(t.step(in.id));
         EXPECT_EQ(::rmdir(master.c_str()), 0);
         EXPECT_EQ(::rename((master + ".away").c_str(), master.c_str()), 0);
         return r;
       },
       {"unknown", "", true},
       {"succeeded", "ok", false},
       [](EngineTest& t, const protectedInvocation& in, bool web) {
         // Both paths record that the credential was not saved. For mail that ends the operation
         // as unknown, while the website login still succeeds and its result says it was not
         // saved.
         EXPECT_EQ(t.host.journal(in.id).find("saved")->asBool(), false);
         if (web) {
           EXPECT_FALSE(t.engine->load(in.id)->web_result->Saved);
         }
       }},
      {"unsaved credential kept",
       [](EngineTest& t, const protectedInvocation& in) {
         t.host.submit(approvedForm(t, in), "alice", kPassword, false);
         // The completion report fails once, which stops the mail operation at "ready" with its
         // credential still needed. The website path goes on to the end in spite of it.
         t.host.fail("POST", "/v1/credential-inputs/" + formID(in.id) + "/complete", 500, 1);
         auto r = outcome(t.step(in.id));
         // The map is guarded by mu. The lock is taken only now because the step above needs it
         // for itself.
         MutexLock lock(t.engine->mu);
         EXPECT_EQ(t.engine->ephemeral.count(in.id), in.action == "web.login" ? 0u : 1u);
         return r;
       },
       {"ready", "", true},
       {"succeeded", "ok", false},
       nullptr},
      {"form completion fails",
       [](EngineTest& t, const protectedInvocation& in) {
         t.host.submit(approvedForm(t, in), "alice", kPassword, true);
         t.host.fail("POST", "/v1/credential-inputs/" + formID(in.id) + "/complete", 500, 1);
         return outcome(t.step(in.id));
       },
       {"ready", "", true},
       {"succeeded", "ok", false},
       [](EngineTest& t, const protectedInvocation& in, bool web) {
         const json::Value j = t.host.journal(in.id);
         EXPECT_FALSE(j.find("credential_reported")->asBool());
         // Mail does not attempt to execute until the form's completion has been reported. The
         // website path executes regardless, so its flag is already set.
         EXPECT_EQ(j.find("execution_attempted")->asBool(), web);
         if (web) {
           EXPECT_FALSE(j.find("web_result")->find("saved")->asBool()) << "even though the vault holds it";
         }
       }},
      {"credential refused",
       [](EngineTest& t, const protectedInvocation& in) {
         // Both errors are set, and each path meets only its own: validateError stops mail at the
         // check, and the login error stops the website at the login.
         t.mail->validateError = &kErrReauthRequired;
         t.web->error = &kErrWebsiteAuthRejected;
         t.host.submit(approvedForm(t, in), "alice", kPassword, true);
         return outcome(t.step(in.id));
       },
       {"failed", "reauth_required", true},
       {"failed", "reauth_required", false},
       [](EngineTest& t, const protectedInvocation& in, bool web) {
         // Mail learns of the refusal from the check, before any attempt. For the website the
         // login that is refused is itself the attempt, so the flag is set.
         EXPECT_EQ(t.host.journal(in.id).find("execution_attempted")->asBool(), web);
         const json::Value st = t.host.state();
         const json::Value* inputs = st.find("input_completions");
         ASSERT_EQ(inputs->size(), 1u);
         EXPECT_EQ(str(inputs->items()[0], "state"), "failed");
       }},
      {"other adapter failure",
       [](EngineTest& t, const protectedInvocation& in) {
         // Set on the read and not on the check, so the credential is accepted and the failure
         // falls inside the execution.
         t.mail->readError = &kErrSecureInputUnavailable;
         t.web->error = &kErrWebsiteLoginUnknown;
         t.host.submit(approvedForm(t, in), "alice", kPassword, true);
         return outcome(t.step(in.id));
       },
       {"failed", "unavailable", false},
       {"unknown", "unknown", false},
       [](EngineTest& t, const protectedInvocation& in, bool) {
         // Whatever the path decided, the service must have been told the state that the journal
         // holds.
         EXPECT_EQ(str(*t.host.state().find("completions")->find(in.id), "state"),
                   t.host.journal(in.id).find("state")->asString());
       }},
      {"vault slot cannot be opened",
       [](EngineTest& t, const protectedInvocation& in) {
         // A first operation saves the credential; then its slot goes.
         protectedInvocation first = in;
         // Another id and task give the first operation its own record and session. The owner and
         // connection stay the same, so both operations point to the same vault slot.
         first.id = hexID(900);
         first.task_id = hexID(901);
         EXPECT_EQ(t.runApproved(first).result.state, "succeeded");
         // The slot's address is made of the organization, the owner, the connection and the
         // credential version, all of which the first record carries.
         auto record = t.engine->load(first.id);
         EXPECT_TRUE(deleteCredentialSlot(t.host.vault, credentialSlot(record->session.OrgID, record->session.OwnerID,
                                                                        record->connection.ID,
                                                                        record->connection.CredentialVersion))
                         .ok());
         auto begun = t.engine->begin(in);
         // No form is offered, because the service still lists the credential as saved. The
         // missing slot is noticed only when the step tries to open it.
         EXPECT_TRUE(begun.result.credential_request_id.empty());
         t.host.decide(in.id);
         return outcome(t.step(in.id));
       },
       {"failed", "reauth_required", true},
       {"failed", "reauth_required", false},
       nullptr},
      {"credential bytes that do not parse",
       [](EngineTest& t, const protectedInvocation& in) {
         // The envelope arrives, but its content is refused, so the outcome is a definite failure,
         // not the "unknown" of an envelope that cannot be opened. Neither the fake check nor the
         // fake login looks at the bytes, so the refusal is not theirs.
         t.host.submitPlaintext(approvedForm(t, in), "not a credential");
         return outcome(t.step(in.id));
       },
       {"failed", "reauth_required", true},
       {"failed", "reauth_required", false},
       [](EngineTest& t, const protectedInvocation&, bool web) {
         const json::Value st = t.host.state();  // both fail the form; neither reports the connection
         EXPECT_EQ(st.find("input_completions")->size(), 1u) << web;
         EXPECT_EQ(st.find("connection_reports")->size(), 0u);
       }},
  };
  return table;
}

// The JSON answer is left out of the comparison; it is carried along for the password search.
void expectOutcome(const PathOutcome& got, const PathOutcome& want, const std::string& what) {
  EXPECT_EQ(got.state, want.state) << what;
  EXPECT_EQ(got.resultCode, want.resultCode) << what;
  EXPECT_EQ(got.error, want.error) << what;
}

TEST(EngineDifferencesTest, TheWebsitePathDiffersFromTheMailPathAtTenPoints) {
  // Ties the table to the test's name, so adding or dropping a row has to be a deliberate change.
  ASSERT_EQ(differences().size(), 10u);
  int n = 100;
  for (const Difference& d : differences()) {
    {
      // The fixture is abstract until TestBody is defined, so an empty one makes it usable as a
      // plain object. The enclosing block destroys it before the other path's service and host are
      // built.
      struct MailT : EngineTest {
        void TestBody() override {}
      } t;
      // Counts up for each path: the first row runs as 101 for mail and 102 for the website, the
      // tenth as 119 and 120.
      protectedInvocation in = invocation("mail.search", ++n);
      const PathOutcome got = d.run(t, in);
      expectOutcome(got, d.mail, std::string("mail: ") + d.point);
      if (d.also) d.also(t, in, false);
      expectNoPassword(t.host, got.answer, std::string("mail: ") + d.point);
    }
    {
      struct WebT : EngineWebTest {
        void TestBody() override {}
      } t;
      protectedInvocation in = invocation("web.login", ++n);
      const PathOutcome got = d.run(t, in);
      expectOutcome(got, d.web, std::string("web: ") + d.point);
      if (d.also) d.also(t, in, true);
      expectNoPassword(t.host, got.answer, std::string("web: ") + d.point);
    }
  }
}

TEST_F(EngineWebTest, ASavedWebsiteLoginProvesItselfAndTheSecondNeedsNoForm) {
  auto first = runApproved(invocation("web.login", 40));
  ASSERT_TRUE(first.status.ok());
  EXPECT_EQ(first.result.state, "succeeded");
  ASSERT_TRUE(first.result.web_result);
  EXPECT_TRUE(first.result.web_result->Saved);
  auto second = engine->begin(invocation("web.login", 41));
  // The first login left the connection with a saved credential, so the second asks the owner for
  // approval but not for a password.
  EXPECT_TRUE(second.result.credential_request_id.empty());
  host.decide(hexID(41));
  auto done = step(hexID(41));
  EXPECT_EQ(done.result.state, "succeeded");
  EXPECT_TRUE(done.result.web_result->Saved);
  // A saved credential spares the form, not the login: each operation proves itself against the
  // website once.
  EXPECT_EQ(web->logins.load(), 2);
}

TEST_F(EngineWebTest, AnUnsavedWebsiteLoginLeavesNothingInTheVaultAndDisconnectsTheConnection) {
  auto done = runApproved(invocation("web.login", 42), false);
  ASSERT_TRUE(done.status.ok());
  EXPECT_EQ(done.result.state, "succeeded");
  ASSERT_TRUE(done.result.web_result);
  EXPECT_FALSE(done.result.web_result->Saved);
  auto record = engine->load(hexID(42));
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(record->credential_reported);
  // The flag above says the service was told about the credential; this shows that telling it did
  // not put anything into the slot.
  EXPECT_FALSE(openSecureVault(host.vault, credentialSlot(record->session.OrgID, record->session.OwnerID,
                                                          record->connection.ID, record->connection.CredentialVersion))
                   .ok());
  std::vector<std::string> reports;
  const json::Value st = snapshot();
  for (const auto& r : st.find("connection_reports")->items()) {
    const json::Value* body = r.find("body");
    // Labels a report "active unsaved" only when it is active and its saved flag is false. That
    // flag is read for active reports alone, so a report of another state need not carry it.
    reports.push_back(str(*body, "state") + (str(*body, "state") == "active" && !body->find("saved")->asBool()
                                                 ? " unsaved"
                                                 : ""));
  }
  // The order counts: the connection is reported as active without a saved credential first, and
  // as disconnected afterwards.
  EXPECT_EQ(reports, (std::vector<std::string>{"active unsaved", "disconnected"}));
  MutexLock lock(engine->mu);
  EXPECT_TRUE(engine->ephemeral.empty());
}

// Answers a service should never give: each is refused clearly and nothing runs.
TEST_F(EngineTest, HostileServiceAnswersAreRefusedAndNothingRuns) {
  const struct {
    const char* why;
    const char* method;
    const char* path;  // "{id}" is the invocation's id
    std::function<void(json::Value&)> rewrite;
    // Tells where the false answer is met: during begin, or in the step after the owner's
    // approval. The expected state differs accordingly.
    bool atBegin;
  } cases[] = {
      {"session of another owner", "POST", "/v1/authorization-sessions",
       [](json::Value& v) { v.set("owner_id", "ffffffffffffffffffffffffffffffff"); }, true},
      {"session of another configuration", "POST", "/v1/authorization-sessions",
       [](json::Value& v) { v.set("config_version", std::string(64, 'f')); }, true},
      {"oversized session", "POST", "/v1/authorization-sessions",
       [](json::Value& v) { v.set("padding", std::string(1100000, 'x')); }, true},
      {"malformed session", "POST", "/v1/authorization-sessions",
       [](json::Value& v) { v.set("expires_at", "yesterday"); }, true},
      {"connection of another id", "POST", "/v1/credential-connections",
       [](json::Value& v) { v.set("id", "44444444444444444444444444444444"); }, true},
      {"request turned into another operation", "POST", "/v1/authorization-requests",
       [](json::Value& v) { v.set("operation_digest", std::string(64, 'a')); }, true},
      {"poll naming another digest", "GET", "/v1/authorization-requests/{id}",
       [](json::Value& v) { v.find("request")->set("operation_digest", std::string(64, 'b')); }, false},
      {"poll naming another session", "GET", "/v1/authorization-requests/{id}",
       [](json::Value& v) { v.find("session")->set("id", "55555555555555555555555555555555"); }, false},
      {"claim of another execution", "POST", "/v1/authorization-executions/claim",
       [](json::Value& v) { v.find("execution")->set("id", "66666666666666666666666666666666"); }, false},
  };
  int n = 200;
  for (const auto& c : cases) {
    protectedInvocation in = invocation("mail.search", ++n);
    std::string path = c.path;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, in.id);
    // Installed before begin in either case. The paths marked as not atBegin are first asked for
    // by the step, so begin itself goes through normally.
    svc.rewriteAnswers(c.method, path, c.rewrite);
    if (c.atBegin) {
      auto b = engine->begin(in);
      EXPECT_FALSE(b.status.ok()) << c.why;
      EXPECT_TRUE(b.result.state.empty() || b.result.state == "initializing") << c.why;
      // All the cases share one service, so a rule left in place would spoil the cases after it.
      svc.rewriteAnswers(c.method, path, nullptr);
      continue;
    }
    auto r = runApproved(in);
    svc.rewriteAnswers(c.method, path, nullptr);
    // The attempt is journaled before the execution is claimed, so a wrong claim answer can no
    // longer be undone and ends as unknown. A wrong poll answer comes earlier and leaves the
    // operation waiting.
    if (std::string(c.path).find("claim") != std::string::npos) {
      EXPECT_EQ(r.result.state, "unknown") << c.why;
    } else {
      EXPECT_FALSE(r.status.ok()) << c.why;
      EXPECT_EQ(r.result.state, "awaiting_authorization") << c.why;
    }
    EXPECT_EQ(mail->reads.load(), 0) << c.why;
  }
  EXPECT_EQ(mail->reads.load(), 0);
}

// Hostile answers after the owner's approval, down the mail and the website
// path: the step refuses or ends the operation, and no adapter runs.
TEST(EngineHostileStepTest, HostileAnswersAfterApprovalRunNothingOnEitherPath) {
  // Both paths share the state and the error; the result code is given for each, because an
  // envelope that cannot be used leaves it empty for mail and "unknown" for the website.
  struct Want {
    std::string state;
    std::string mailCode;
    std::string webCode;
    bool error;
  };
  const struct {
    const char* why;
    const char* method;
    const char* path;  // "{id}" is the invocation's id, "{form}" its form's
    std::function<void(json::Value&)> rewrite;
    Want want;
    bool opens = false;  // the envelope arrives and its opening fails
  } cases[] = {
      {"envelope that is not base64", "POST", "/v1/credential-inputs/{form}/claim",
       [](json::Value& v) { v.find("envelope")->set("nonce", "!!not base64!!"); },
       {"unknown", "", "unknown", true}, true},
      {"envelope sealed to another key", "POST", "/v1/credential-inputs/{form}/claim",
       [](json::Value& v) {
         auto other = authorization::x25519GenerateKey();
         // Should key generation fail, 32 equal bytes stand in: still the length of an X25519 key,
         // and still not the key the envelope was sealed with.
         v.find("envelope")->set("public_key", base64Encode(other.ok() ? other->second : std::string(32, 'k')));
       },
       {"unknown", "", "unknown", true}, true},
      {"claim answer without an envelope", "POST", "/v1/credential-inputs/{form}/claim",
       [](json::Value& v) { v.set("envelope", "none"); }, {"unknown", "", "unknown", true}},
      {"oversized envelope", "POST", "/v1/credential-inputs/{form}/claim",
       [](json::Value& v) { v.find("envelope")->set("ciphertext", std::string(1100000, 'A')); },
       {"unknown", "", "unknown", true}},
      {"input state of the wrong type", "GET", "/v1/credential-inputs/{form}",
       [](json::Value& v) { v.set("state", 7); }, {"awaiting_authorization", "", "", true}},
      {"poll naming another owner", "GET", "/v1/authorization-requests/{id}",
       [](json::Value& v) { v.find("session")->set("owner_id", "ffffffffffffffffffffffffffffffff"); },
       {"awaiting_authorization", "", "", true}},
      {"poll nested too deep", "GET", "/v1/authorization-requests/{id}",
       [](json::Value& v) {
         json::Value deep = json::Value::array();
         // Each pass wraps the value in one more array, so 2000 passes around the empty one give
         // 2001 levels. Moving the inner value avoids copying the growing nest each time.
         for (int i = 0; i < 2000; ++i) {
           json::Value outer = json::Value::array();
           outer.push(std::move(deep));
           deep = std::move(outer);
         }
         v.set("padding", std::move(deep));
       },
       {"awaiting_authorization", "", "", true}},
      {"session gone back to closed", "GET", "/v1/authorization-requests/{id}",
       [](json::Value& v) { v.find("session")->set("state", "closed"); }, {"cancelled", "", "", false}},
      {"claim of another operation digest", "POST", "/v1/authorization-executions/claim",
       [](json::Value& v) { v.find("execution")->set("operation_digest", std::string(64, 'c')); },
       {"unknown", "unknown", "unknown", false}},
      {"execute of the wrong type", "POST", "/v1/authorization-executions/claim",
       [](json::Value& v) { v.set("execute", "true"); }, {"unknown", "unknown", "unknown", true}},
      {"oversized execution claim", "POST", "/v1/authorization-executions/claim",
       [](json::Value& v) { v.set("padding", std::string(1100000, 'x')); }, {"unknown", "unknown", "unknown", true}},
  };
  int n = 400;
  for (const auto& c : cases) {
    for (const bool web : {false, true}) {
      const std::string what = std::string(web ? "web: " : "mail: ") + c.why;
      struct MailT : EngineTest {
        void TestBody() override {}
      };
      struct WebT : EngineWebTest {
        void TestBody() override {}
      };
      // Held through the base type because the host's kind is chosen at run time. A new fixture
      // for each case and path keeps the adapter counts at zero to begin with.
      std::unique_ptr<EngineTest> t;
      if (web) {
        t = std::make_unique<WebT>();
      } else {
        t = std::make_unique<MailT>();
      }
      protectedInvocation in = invocation(web ? "web.login" : "mail.search", ++n);
      std::string path = c.path;
      if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, in.id);
      // The form's id follows from the invocation id, so the path can be completed before the form
      // exists.
      if (auto at = path.find("{form}"); at != std::string::npos) path.replace(at, 6, formID(in.id));
      t->svc.rewriteAnswers(c.method, path, c.rewrite);
      auto r = t->runApproved(in);
      t->svc.rewriteAnswers(c.method, path, nullptr);
      EXPECT_EQ(r.result.state, c.want.state) << what;
      EXPECT_EQ(r.result.result_code, web ? c.want.webCode : c.want.mailCode) << what;
      EXPECT_EQ(!r.status.ok(), c.want.error) << what;
      // Nothing executes; a credential is checked only when the hostile
      // answer is the execution claim's.
      const bool atClaim = std::string(c.path) == "/v1/authorization-executions/claim";
      // Counts executions only: mail reads and website logins. The mail check is counted apart,
      // since it may rightly have happened by then.
      auto ran = [&] { return t->mail->reads.load() + t->web->logins.load(); };
      EXPECT_EQ(ran(), 0) << what;
      // The execution claim comes after the mail credential's check, so that check has run once by
      // then. The website path has no check of its own, and the other answers come before it.
      EXPECT_EQ(t->mail->validates.load(), atClaim && !web ? 1 : 0) << what;
      // An envelope that would not open has still cost the form its key, and
      // an operation the answer ended stays ended when the service behaves.
      if (c.opens) {
        EXPECT_EQ(t->host.journal(in.id).find("private_key"), nullptr) << what;
      }
      if (r.result.state == "unknown" || r.result.state == "cancelled") {
        // The rewriting is off by now, so the service answers honestly. The operation still must
        // not move on, because these states are final.
        EXPECT_EQ(t->step(in.id).result.state, r.result.state) << what;
        EXPECT_EQ(ran(), 0) << what;
      }
      expectNoPassword(t->host, json::encode(r.result), what);
    }
  }
}

// Two ways in which the connection rules out an operation before a form is registered. Both end
// with a state and a code but without an error, since the engine reached a definite answer.
TEST_F(EngineTest, ConnectionChangesBeforeRegistrationEndTheOperationWithoutAForm) {
  // The request fails once, so registration is left to the next step; the
  // connection's credential version moves in between.
  protectedInvocation moved = invocation("mail.search", 300);
  // Begin has journaled the operation by the time this request fails, which is why its answer is
  // "initializing" and a later step can take it up again.
  host.fail("POST", "/v1/authorization-requests");
  auto begun = engine->begin(moved);
  EXPECT_FALSE(begun.status.ok());
  EXPECT_EQ(begun.result.state, "initializing");
  json::Value set = json::Value::object();
  // The journal holds the version the connection had at begin. Finding 2 there now means the
  // approval would concern another credential, so the operation fails instead of adopting the new
  // one.
  set.set("credential_version", 2);
  host.setRecord("connection", host.config.connection_id, set);
  auto r = step(moved.id);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.result.state, "failed");
  EXPECT_EQ(r.result.result_code, "resource_changed");
  // The key was made for a form that will not be used, so ending the operation erases it as well.
  EXPECT_EQ(host.journal(moved.id).find("private_key"), nullptr);

  // Active without a saved credential: nothing to use and nothing to ask for.
  set = json::Value::object();
  set.set("state", "active");
  set.set("saved", false);
  host.setRecord("connection", host.config.connection_id, set);
  auto unsaved = engine->begin(invocation("mail.search", 301));
  EXPECT_TRUE(unsaved.status.ok());
  // The whole decision falls within begin: no step is needed to end this operation.
  EXPECT_EQ(unsaved.result.state, "failed");
  EXPECT_EQ(unsaved.result.result_code, "unavailable");
  EXPECT_TRUE(unsaved.result.credential_request_id.empty());
  EXPECT_EQ(mail->reads.load(), 0);
}

TEST_F(EngineTest, ASessionPastItsIdleTimeCancelsAnApprovedOperation) {
  protectedInvocation in = invocation("mail.search", 302);
  auto begun = engine->begin(in);
  host.decide(in.id);
  clock.advance(std::chrono::minutes(31));
  // Stepped as the sweep would, so an approved operation is cancelled without a caller coming back
  // for it.
  auto r = step(in.id, false);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.result.state, "cancelled");
  EXPECT_EQ(host.journal(in.id).find("private_key"), nullptr);
  // A form filled in too late does not revive the operation: "cancelled" is final, even for a
  // caller's step that may proceed.
  host.submit(begun.result.credential_request_id, "alice", kPassword, true);
  EXPECT_EQ(step(in.id).result.state, "cancelled");
  EXPECT_EQ(mail->reads.load(), 0);
}

// In both cases the engine sees a failed claim and cannot tell them apart, so it must treat them
// alike. Only the service's record shows whether the claim was applied.
TEST_F(EngineTest, AnAttemptWhoseClaimWasLostOrRefusedIsReportedUnknownAndNeverRuns) {
  const struct {
    const char* why;
    bool afterEffect;
    int status;
  } cases[] = {{"claim never arrived", false, 503}, {"claim applied, answer lost", true, 502}};
  int n = 310;
  for (const auto& c : cases) {
    protectedInvocation in = invocation("mail.search", ++n);
    auto begun = engine->begin(in);
    host.decide(in.id);
    // The first case saves its credential before its claim fails, so the second can come without a
    // form.
    if (!begun.result.credential_request_id.empty()) host.submit(begun.result.credential_request_id, "alice", kPassword, true);
    host.fail("POST", "/v1/authorization-executions/claim", c.status, 1, c.afterEffect);
    auto r = step(in.id);
    EXPECT_FALSE(r.status.ok()) << c.why;
    EXPECT_EQ(r.result.state, "unknown") << c.why;
    // The report, failing once more, is sent again by every later step, the sweep's too.
    host.fail("POST", "/v1/authorization-executions/" + in.id + "/complete", 500, 1);
    // The step that lost the claim did not report the outcome. The next sweep meets the armed
    // failure and leaves the flag false, and the one after it gets through and sets it.
    EXPECT_FALSE(host.journal(in.id).find("execution_reported")->asBool()) << c.why;
    EXPECT_EQ(step(in.id, false).result.state, "unknown") << c.why;
    EXPECT_FALSE(host.journal(in.id).find("execution_reported")->asBool()) << c.why;
    EXPECT_EQ(step(in.id, false).result.state, "unknown") << c.why;
    EXPECT_TRUE(host.journal(in.id).find("execution_reported")->asBool()) << c.why;
    const json::Value st = snapshot();
    EXPECT_EQ(str(*st.find("completions")->find(in.id), "result_code"), "unknown") << c.why;
    // A repeated claim would now say execute false; nothing asks again.
    const json::Value* exec = st.find("executions")->find(in.id);
    // A claim that did not arrive leaves no execution record, which counts as 0 here; an applied
    // one counts 1. Any higher number would mean a later step had claimed again.
    EXPECT_EQ(exec ? exec->find("claims")->asInt64().value_or(0) : 0, c.afterEffect ? 1 : 0) << c.why;
  }
  EXPECT_EQ(mail->reads.load(), 0);
}

// Guards against a tempting fallback: the connection's slot holds a usable credential, but it is
// not the one the owner gave for this operation and chose not to keep.
TEST_F(EngineTest, AnUnsavedCredentialLostAfterItsReportIsAskedForAgainNotTakenFromTheVault) {
  // An earlier operation keeps its credential in the connection's slot.
  ASSERT_EQ(runApproved(invocation("mail.search", 320)).result.state, "succeeded");
  ASSERT_EQ(mail->reads.load(), 1);
  // A second one on a connection that needs a form again: its owner types a
  // credential and does not keep it.
  json::Value set = json::Value::object();
  // Makes begin ask for a form again. The first operation's credential stays in the vault, so a
  // wrong fallback would find something to use.
  set.set("state", "disconnected");
  set.set("saved", false);
  host.setRecord("connection", host.config.connection_id, set);
  protectedInvocation in = invocation("mail.search", 321);
  submitted(in, false);
  // The process dies after the credential was reported and before the
  // attempt: the journal says so, and the memory copy is gone with it.
  host.fail("POST", "/v1/authorization-executions/claim", 500, 1);
  (void)step(in.id);
  {
    // The inner block frees the lock as soon as the map has been looked at.
    MutexLock lock(engine->mu);
    EXPECT_EQ(engine->ephemeral.count(in.id), 0u) << "kept in memory for an operation that never runs";
  }
  auto record = engine->load(in.id);
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->credential_reported);
  // Turns the journal back by hand to the moment between the credential's report and the attempt.
  // credential_reported stays true, so the record claims a credential that no process holds any
  // more.
  record->state = "ready";
  record->result_code.clear();
  record->execution_attempted = false;
  ASSERT_TRUE(engine->save(*record).ok());
  auto lost = otherProcess()->advanceLive(nullptr, in.id, true);
  EXPECT_FALSE(lost.status.ok());
  EXPECT_EQ(lost.result.state, "failed");
  EXPECT_EQ(lost.result.result_code, "reauth_required");
  EXPECT_EQ(mail->reads.load(), 1) << "it ran with the credential another operation kept";
  // The service learns that the connection needs a new credential, not just that this one
  // operation failed.
  EXPECT_EQ(str(*snapshot().find("connections")->find(host.config.connection_id), "state"), "reauth_required");
}

TEST_F(EngineTest, AnUnsavedCredentialIsWipedFromMemoryOnceAnotherProcessEndedItsOperation) {
  protectedInvocation in = invocation("mail.search", 322);
  // The argument is evaluated first: begin, approval and submission happen before the failure is
  // armed, and the step after that meets it.
  host.fail("POST", "/v1/credential-inputs/" + submitted(in, false) + "/complete", 500, 1);
  EXPECT_EQ(step(in.id).result.state, "ready");
  // Another process on the same directory holds no copy and ends it.
  EXPECT_EQ(otherProcess()->advanceLive(nullptr, in.id, true).result.state, "failed");
  // This engine still held the credential in memory. Reading the ended record, even as the sweep,
  // is its occasion to drop it.
  EXPECT_EQ(step(in.id, false).result.state, "failed");
  MutexLock lock(engine->mu);
  EXPECT_EQ(engine->ephemeral.count(in.id), 0u) << "a password kept for an operation that can never run";
}

TEST_F(EngineTest, AnAnswerThatGoesBackToPendingOnlyKeepsTheOperationWaiting) {
  // A request that goes back to "pending" after its credential was kept
  // only keeps the operation waiting.
  protectedInvocation in = invocation("mail.search", 299);
  auto begun = engine->begin(in);
  host.decide(in.id);
  host.submit(begun.result.credential_request_id, "alice", kPassword, true);
  // Holds the operation at "ready", with the credential accepted and nothing executed yet, which
  // is the moment at which the decision is taken back.
  host.fail("POST", "/v1/credential-inputs/" + begun.result.credential_request_id + "/complete", 500, 1);
  EXPECT_EQ(step(in.id).result.state, "ready");
  host.decide(in.id, "pending");
  // The engine goes by the service's present answer, not by the approval it saw before. "pending"
  // is no refusal, so the operation is neither run nor cancelled.
  EXPECT_EQ(step(in.id).result.state, "ready");
  EXPECT_EQ(mail->reads.load(), 0);
}

}  // namespace
}  // namespace aq::credentials
