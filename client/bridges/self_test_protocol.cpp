/*
 * Carries an agent through a self-test: it creates a test at the service, receives the challenge
 * event, hands its prompt to the caller, then saves the caller's reply and has the service confirm
 * it. Progress lives in one record in the profile directory, whose state moves from pending to
 * running to reply to passed, or to failed. Each move is saved before the step that depends on it,
 * so a restarted process resumes at the right step and does not run the model twice for one
 * challenge. Operations load the record under a named lock, and the command line and the named
 * operations at the end are thin layers over them.
 */
#include "client/bridges/self_test_protocol.h"

#include <utility>

#include "client/base/encoding.h"
#include "client/base/patterns.h"
#include "client/base/text.h"
#include "client/core/inbox.h"
#include "client/core/operations.h"
#include "client/core/output.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/locks.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrSelfTestIdentity{
    "self-test state is invalid or belongs to another identity; preserve it for inspection"};
const ErrorIdentity kErrSelfTestCheckpoint{"invalid self-test checkpoint; state retained"};
const ErrorIdentity kErrSelfTestRuntimeLabel{
    "self-test runtime must be a label matching [A-Za-z][A-Za-z0-9_-]{0,47}"};
const ErrorIdentity kErrSelfTestNotBegun{"self-test has not begun"};
const ErrorIdentity kErrSelfTestIDMismatch{
    "self-test ID does not match the current local challenge; result was not submitted"};
const ErrorIdentity kErrSelfTestPassedOther{
    "self-test is already passed with a different saved reply; result was not replaced"};
const ErrorIdentity kErrSelfTestReplyDiffers{
    "saved self-test reply differs; cannot replace an uncertain completion"};
const ErrorIdentity kErrSelfTestStageCode{
    "self-test stage/code must be short identifiers, never raw model output or logs"};
const ErrorIdentity kErrSelfTestCannotFail{"cannot fail a passed test or replace its saved reply"};
const ErrorIdentity kErrSelfTestBridgeRunning{"stop the running bridge before self-test retry"};
const ErrorIdentity kErrSelfTestInvalidRuntime{"invalid self-test runtime"};
const ErrorIdentity kErrSelfTestTestIDRequired{"a valid current test_id is required"};
const ErrorIdentity kErrSelfTestRetryAuthorization{
    "self-test retry requires explicit user authorization (authorized: true)"};

namespace {

constexpr std::size_t kSelfTestFileMax = 1u << 20;

const ErrorIdentity kErrSelfTestUsage{"self-test requires begin, status, complete, fail or retry"};
const ErrorIdentity kErrSelfTestReplyFlags{
    "self-test complete requires --reply-file TEXT or --json-file containing {reply}"};
const ErrorIdentity kErrSelfTestReplyUnreadable{"cannot read self-test reply file"};
const ErrorIdentity kErrSelfTestReplyOversized{"invalid or oversized self-test reply file"};
const ErrorIdentity kErrSelfTestReplyJSON{"invalid self-test reply JSON"};
const ErrorIdentity kErrSelfTestUnknownOperation{"unknown self-test operation"};

// View and error travel together, so a caller can show where the test stands and still report the
// failure.
SelfTestOutcome withError(SelfTestRun view, Error err) { return {std::move(view), std::move(err)}; }
// The view's empty State is what tells runSelfTestCommand to print nothing.
SelfTestOutcome emptyWith(Error err) { return {SelfTestRun{}, std::move(err)}; }
SelfTestOutcome viewOnly(SelfTestRun view) { return {std::move(view), std::nullopt}; }
SelfTestOutcome viewWithStatus(SelfTestRun view, const Status& st) {
  if (st.ok()) return viewOnly(std::move(view));
  return withError(std::move(view), st.error());
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// An absent or null member counts as success and leaves the output untouched, so the caller's
// default stands; only a wrong type fails.
bool readString(const json::Value& obj, const char* key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

bool readInt(const json::Value& obj, const char* key, int64_t& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  // A number that has no int64 value is refused like a wrong type.
  if (!v->isNumber() || !v->asInt64()) return false;
  out = *v->asInt64();
  return true;
}

bool decodeState(const json::Value& v, SelfTestState& s) {
  if (!v.isObject()) return false;
  // Cleared first so that a record without "version" is read as 0 and refused by loadSelfTest,
  // instead of passing on the type's default. newSelfTest sets no version itself, so that default
  // has to remain 1.
  s.Version = 0;
  return readInt(v, "version", s.Version) && readString(v, "server", s.Server) &&
         readString(v, "user", s.User) && readString(v, "device", s.Device) &&
         readString(v, "instance", s.Instance) && readString(v, "client_test_id", s.ClientTestID) &&
         readString(v, "test_id", s.TestID) && readInt(v, "event_id", s.EventID) &&
         readString(v, "state", s.State) && readString(v, "stage", s.Stage) &&
         readString(v, "code", s.Code) && readString(v, "runtime", s.Runtime) &&
         readString(v, "reply", s.Reply) && readString(v, "completed_at", s.CompletedAt);
}

struct Metadata {
  std::string ID;
  int64_t EventID = 0;
  std::string State;
  std::string CompletedAt;
};

// Checks types only. Missing members stay empty or 0, and it is up to the callers to compare ID,
// event and state with what they expect.
Result<Metadata> metadataFrom(const json::Value& v) {
  Metadata m;
  if (!v.isObject() || !readString(v, "id", m.ID) || !readInt(v, "event_id", m.EventID) ||
      !readString(v, "state", m.State) || !readString(v, "completed_at", m.CompletedAt)) {
    return Error::plain("invalid self-test answer");
  }
  return m;
}

// A malformed answer comes back as a plain error without an API code, so callers treat it like a
// failed request and use their fallback code.
Result<Metadata> request(const Client& client, const std::string& method, const std::string& path,
                         const json::Value* body) {
  json::Value answer;
  AQ_TRY(client.json(method, path, body, &answer));
  return metadataFrom(answer);
}

std::string testPath(const std::string& testID) {
  // Escaping keeps an ID containing a slash within one path segment.
  return "/v1/agent-self-tests/" + escapePathSegment(testID);
}

Status save(const std::string& profileDir, const SelfTestState& s) {
  return saveJSON(selfTestPath(profileDir), s.toJSON());
}

Result<NamedLock> selfTestLock(const std::string& profileDir) {
  // The directory has to exist before a lock can be taken in it.
  AQ_TRY(ensurePrivateDir(profileDir));
  return lockNamed(profileDir, kSelfTestLock, false);
}

// Every operation loads the record afresh under the lock and keeps the lock
// until it returns.
struct Locked {
  NamedLock lock;
  std::optional<SelfTestState> record;
};

Result<Locked> lockAndLoad(const Client& client, const std::string& profileDir) {
  Locked out;
  // The lock comes before the load; the other way round, another process could change the record
  // between the read and this operation's save.
  AQ_ASSIGN(out.lock, selfTestLock(profileDir));
  AQ_ASSIGN(out.record, loadSelfTest(client, profileDir));
  return out;
}

// Ends the attempt: begin refuses a failed record, and only a retry replaces it. A save error
// takes the place of the self-test error, but the view still says failed.
SelfTestOutcome selfTestFailure(const std::string& profileDir, SelfTestState& s,
                                const std::string& stage, const std::string& code) {
  s.State = "failed";
  s.Stage = stage;
  s.Code = code;
  Status saved = save(profileDir, s);
  if (!saved.ok()) return withError(selfTestResult(s), saved.error());
  return withError(selfTestResult(s), selfTestError(s));
}

// A transient failure: the record stays where it is with the step's code;
// the next begin repeats the step.
SelfTestOutcome selfTestPause(const std::string& profileDir, SelfTestState& s,
                              const std::string& stage, const std::string& code) {
  // State is deliberately left alone. The result of the save is dropped because the record already
  // on disk leads to the same step; a failed save loses only the newer details, such as the code.
  s.Stage = stage;
  s.Code = code;
  (void)save(profileDir, s);
  return withError(selfTestResult(s), selfTestError(s));
}

// Expects a record in state "reply" that is already on disk. Sending the same saved reply again is
// how an interrupted confirmation is resumed.
SelfTestOutcome confirmSelfTest(const Client& client, const std::string& profileDir, SelfTestState& s) {
  if (s.Reply.empty() || s.TestID.empty()) {
    return selfTestFailure(profileDir, s, "confirm", "missing_saved_reply");
  }
  json::Value body = json::Value::record();
  body.set("reply", s.Reply);
  auto answer = request(client, "POST", testPath(s.TestID) + "/complete", &body);
  if (!answer.ok()) {
    const Error& err = answer.error();
    std::string code = selfTestAPICode(err, "confirmation_failed");
    const Error* api = err.find(Error::Kind::Api);
    // These statuses end the test, since repeating the request would not help. Others, such as a
    // 500, and errors without a status only pause: the state stays "reply", and the next begin
    // sends the saved reply again.
    if (api && (api->apiStatus() == 404 || api->apiStatus() == 410 || api->apiStatus() == 422)) {
      return selfTestFailure(profileDir, s, "confirm", code);
    }
    return selfTestPause(profileDir, s, "confirm", code);
  }
  const Metadata& m = *answer;
  // A 200 answer counts only if it names this test and this event, says passed and carries a
  // completion time.
  if (m.ID != s.TestID || m.EventID != s.EventID || m.State != "passed" || m.CompletedAt.empty()) {
    return selfTestFailure(profileDir, s, "confirm", "invalid_confirmation");
  }
  s.State = "passed";
  s.Stage = "complete";
  s.Code.clear();
  s.CompletedAt = m.CompletedAt;
  // If this save fails, the disk still says "reply", so the next begin confirms the same reply
  // once more.
  return viewWithStatus(selfTestResult(s), save(profileDir, s));
}

struct Challenge {
  bool found = false;
  std::string prompt;
  bool valid = false;
};

// Accepts an event only if it has the self-test type, belongs to no conversation and carries this
// record's test ID with a prompt that is not blank and fits the byte limit. Every early return
// leaves valid false.
Challenge checkChallenge(const Event& e, const SelfTestState& s) {
  Challenge c;
  c.found = true;
  if (e.Type != "agent.self_test" || !e.ConversationID.empty() || !e.Data.isObject()) return c;
  std::string testID;
  const json::Value* t = e.Data.find("test_id");
  const json::Value* p = e.Data.find("prompt");
  if (!t || !t->isString() || !p || !p->isString()) return c;
  if (t->asString() != s.TestID) return c;
  c.prompt = p->asString();
  c.valid = !blank(c.prompt) && c.prompt.size() <= kSelfTestPromptMax;
  return c;
}

SelfTestOutcome receiveChallenge(const Client& client, const std::string& profileDir, SelfTestState& s) {
  for (int round = 0; round < kSelfTestReceiveRounds; ++round) {
    // Starts one before the wanted event: for event 42 it passes 41. beginSelfTest accepts only
    // created tests with an event ID of at least 1, so the position does not go below 0.
    auto page = fetchEvents(client, profileDir, s.EventID - 1, 100);
    if (!page.ok()) {
      return selfTestPause(profileDir, s, "receive", selfTestAPICode(page.error(), "delivery_failed"));
    }
    for (const Event& e : page->events) {
      // The page may hold ordinary events too; they are skipped here.
      if (e.ID != s.EventID) continue;
      Challenge c = checkChallenge(e, s);
      if (!c.valid) return selfTestFailure(profileDir, s, "receive", "invalid_challenge");
      // The event may have been waiting for a while, so the service is asked whether the test is
      // still pending before a model run is spent on it.
      auto status = request(client, "GET", testPath(s.TestID), nullptr);
      if (!status.ok()) {
        return selfTestPause(profileDir, s, "receive", selfTestAPICode(status.error(), "status_failed"));
      }
      if (status->ID != s.TestID || status->EventID != s.EventID || status->State != "pending") {
        return selfTestFailure(profileDir, s, "receive", "expired_or_changed_test");
      }
      // The running state is saved before the prompt is handed out. If the process dies during the
      // model run, the next begin finds "running" and refuses, rather than running the model a
      // second time.
      s.State = "running";
      s.Stage = "model";
      s.Code.clear();
      SelfTestRun view = selfTestResult(s);
      Status saved = save(profileDir, s);
      if (!saved.ok()) return withError(view, saved.error());
      // Set only after the save succeeded, so a caller never gets a prompt for a run that is not
      // on record.
      view.RunModel = true;
      view.Prompt = c.prompt;
      return viewOnly(view);
    }
  }
  // Not seeing the event is no final failure: the record stays pending with its test ID, and the
  // next begin looks again.
  return selfTestPause(profileDir, s, "receive", "challenge_not_received");
}

// The view for a profile without a record, which is why its stage is always "not_run".
SelfTestRun viewState(const std::string& state, bool required) {
  SelfTestRun v;
  v.State = state;
  v.Stage = "not_run";
  v.Required = required;
  return v;
}

}  // namespace

// The form kept on disk, including the reply. Members left out when empty or 0 are read back as
// the same defaults by decodeState, so saving and loading agree.
json::Value SelfTestState::toJSON() const {
  json::Value v = json::Value::record();
  v.set("version", static_cast<long long>(Version));
  v.set("server", Server);
  v.set("user", User);
  v.set("device", Device);
  v.set("instance", Instance);
  v.set("client_test_id", ClientTestID);
  if (!TestID.empty()) v.set("test_id", TestID);
  if (EventID != 0) v.set("event_id", static_cast<long long>(EventID));
  v.set("state", State);
  v.set("stage", Stage);
  if (!Code.empty()) v.set("code", Code);
  if (!Runtime.empty()) v.set("runtime", Runtime);
  if (!Reply.empty()) v.set("reply", Reply);
  if (!CompletedAt.empty()) v.set("completed_at", CompletedAt);
  return v;
}

// The form shown to callers. It leaves out the saved reply and the identity fields, and run_model
// is written even when false so that callers can test it directly.
json::Value SelfTestRun::toJSON() const {
  json::Value v = json::Value::record();
  if (!TestID.empty()) v.set("test_id", TestID);
  if (!Prompt.empty()) v.set("prompt", Prompt);
  v.set("state", State);
  v.set("run_model", RunModel);
  v.set("stage", Stage);
  if (!Code.empty()) v.set("code", Code);
  if (!Runtime.empty()) v.set("runtime", Runtime);
  v.set("required", Required);
  if (!CompletedAt.empty()) v.set("completed_at", CompletedAt);
  return v;
}

std::string selfTestPath(const std::string& profileDir) {
  return platform::joinPath(profileDir, kSelfTestFile);
}

// RunModel and Prompt are not filled in, as the record holds neither; receiveChallenge adds them.
// Required is true because a record exists.
SelfTestRun selfTestResult(const SelfTestState& s) {
  SelfTestRun v;
  v.TestID = s.TestID;
  v.State = s.State;
  v.Stage = s.Stage;
  v.Code = s.Code;
  v.Runtime = s.Runtime;
  v.CompletedAt = s.CompletedAt;
  v.Required = true;
  return v;
}

Error selfTestError(const SelfTestState& s) {
  std::string head = "self-test " + s.State + " at " + s.Stage + " (" + s.Code + "); normal bridge delivery is paused. ";
  // These two states can be resumed by a restart; "running" and "failed" need an explicit retry. A
  // failed create, for example, reads "self-test pending at create (request_failed); ..." and gets
  // the restart advice.
  if (s.State == "pending" || s.State == "reply") {
    return Error::plain(head +
                        "Restart the bridge to retry receipt/confirmation only; a saved model result "
                        "will not be generated again");
  }
  return Error::plain(head +
                      "Inspect self-test status; stop the bridge and use self-test retry explicitly "
                      "before restarting");
}

// The service's code is used only if it has the form of a short identifier, because it is saved in
// the record and shown in messages. Anything else, including an error that is not from the API,
// gives the fallback.
std::string selfTestAPICode(const Error& err, const std::string& fallback) {
  const Error* api = err.find(Error::Kind::Api);
  if (api && matches(Pattern::kSelfTestCode, api->apiCode())) return api->apiCode();
  return fallback;
}

// Only builds the record; the caller must save it. Server, user, device and instance tie it to one
// identity, which loadSelfTest compares with the client's on each load.
SelfTestState newSelfTest(const Client& client, const std::string& runtime) {
  SelfTestState s;
  s.Server = client.serverURL();
  s.User = recordID(client.profile().User);
  s.Device = client.profile().DeviceID;
  s.Instance = client.profile().InstanceID;
  s.ClientTestID = "self-test-" + secretID();
  s.State = "pending";
  s.Stage = "create";
  s.Runtime = runtime;
  return s;
}

Result<std::optional<SelfTestState>> loadSelfTest(const Client& client, const std::string& profileDir) {
  // The record holds at most a 64 KiB reply; anything far larger is no record of ours.
  platform::ReadOptions opts;
  opts.maxBytes = kSelfTestFileMax;
  opts.regularOnly = true;
  auto text = platform::readFile(selfTestPath(profileDir), opts);
  if (!text.ok()) {
    // No file is a normal answer, an empty optional. Other read errors are passed on, so an
    // unreadable record is not mistaken for a missing one.
    if (platform::isNotFound(text.error())) return std::optional<SelfTestState>();
    return text.error();
  }
  SelfTestState s;
  auto parsed = json::parse(*text);
  // A record that does not parse or was written for another server, user, device or instance is
  // refused and left on disk unchanged.
  if (!parsed.ok() || !decodeState(*parsed, s) || s.Version != 1 || s.Server != client.serverURL() ||
      s.User != recordID(client.profile().User) || s.Device != client.profile().DeviceID ||
      s.Instance != client.profile().InstanceID || s.ClientTestID.empty()) {
    return Error::fixed(kErrSelfTestIdentity);
  }
  if (s.State != "pending" && s.State != "running" && s.State != "reply" && s.State != "passed" &&
      s.State != "failed") {
    return Error::fixed(kErrSelfTestCheckpoint);
  }
  return std::optional<SelfTestState>(std::move(s));
}

// Can be called again at any point: it reads the saved state and carries on from there, so a
// restart needs no separate resume call.
SelfTestOutcome beginSelfTest(const Client& client, const std::string& profileDir,
                              const std::string& runtime) {
  if (!matches(Pattern::kSelfTestRuntime, runtime)) return emptyWith(Error::fixed(kErrSelfTestRuntimeLabel));
  auto loaded = lockAndLoad(client, profileDir);
  if (!loaded.ok()) return emptyWith(loaded.error());

  SelfTestState s;
  if (!loaded->record) {
    // The profile's requirement matters only while there is no record; an existing one is followed
    // either way.
    if (!client.profile().SelfTestRequired) return viewOnly(viewState("not_required", false));
    s = newSelfTest(client, runtime);
    // The client test ID must be on disk before the request below. If the answer is lost, the next
    // begin then sends the same ID instead of a fresh one.
    Status saved = save(profileDir, s);
    if (!saved.ok()) return withError(selfTestResult(s), saved.error());
  } else {
    s = *loaded->record;
  }

  if (s.State == "passed") return viewOnly(selfTestResult(s));
  // A reply is already saved, so only the confirmation is repeated and no model is run.
  if (s.State == "reply") return confirmSelfTest(client, profileDir, s);
  if (s.State == "running" || s.State == "failed") {
    SelfTestRun view = selfTestResult(s);
    // A run that was interrupted has no code of its own, so the view supplies one. The record on
    // disk is not changed.
    if (view.Code.empty()) view.Code = "model_result_unknown";
    return withError(view, selfTestError(s));
  }

  s.Runtime = runtime;
  // A test ID from an earlier begin skips creation and goes straight to receiving the challenge.
  if (s.TestID.empty()) {
    json::Value body = json::Value::record();
    body.set("client_test_id", s.ClientTestID);
    auto created = request(client, "POST", "/v1/agent-self-tests", &body);
    if (!created.ok()) {
      return selfTestPause(profileDir, s, "create", selfTestAPICode(created.error(), "request_failed"));
    }
    // An event ID below 1 is refused because receiving starts at the event ID minus one.
    if (created->ID.empty() || created->EventID < 1 || created->State != "pending") {
      return selfTestFailure(profileDir, s, "create", "invalid_or_expired_test");
    }
    s.TestID = created->ID;
    s.EventID = created->EventID;
    s.Stage = "receive";
    s.Code.clear();
    // The test and event IDs are saved before waiting, so an interrupted wait resumes with the
    // same test.
    Status saved = save(profileDir, s);
    if (!saved.ok()) return withError(selfTestResult(s), saved.error());
  }
  return receiveChallenge(client, profileDir, s);
}

// An empty test ID means the caller makes no claim about which test it answers, and the ID check
// is skipped.
SelfTestOutcome completeSelfTestID(const Client& client, const std::string& profileDir,
                                   const std::string& testID, const std::string& reply) {
  auto loaded = lockAndLoad(client, profileDir);
  if (!loaded.ok()) return emptyWith(loaded.error());
  if (!loaded->record) return emptyWith(Error::fixed(kErrSelfTestNotBegun));
  SelfTestState s = *loaded->record;
  SelfTestRun view = selfTestResult(s);
  if (!testID.empty() && testID != s.TestID) return withError(view, Error::fixed(kErrSelfTestIDMismatch));
  if (s.State == "passed") {
    // Repeating the accepted reply succeeds without another request, so a caller unsure of the
    // first result can call again.
    if (reply == s.Reply) return viewOnly(view);
    return withError(view, Error::fixed(kErrSelfTestPassedOther));
  }
  if (s.State != "running" && s.State != "reply") return withError(view, selfTestError(s));
  if (blank(reply) || reply.size() > kSelfTestReplyMax) {
    return selfTestFailure(profileDir, s, "model", "empty_or_oversized_reply");
  }
  // The first reply may have reached the service even if no answer came back, so only an identical
  // one may be sent again.
  if (s.State == "reply" && reply != s.Reply) return withError(view, Error::fixed(kErrSelfTestReplyDiffers));
  s.Reply = reply;
  s.State = "reply";
  s.Stage = "confirm";
  s.Code.clear();
  // The reply must be on disk before it is sent. If the confirmation fails or the process stops,
  // the next begin can finish without the model.
  Status saved = save(profileDir, s);
  if (!saved.ok()) return withError(selfTestResult(s), saved.error());
  return confirmSelfTest(client, profileDir, s);
}

SelfTestOutcome completeSelfTest(const Client& client, const std::string& profileDir,
                                 const std::string& reply) {
  return completeSelfTestID(client, profileDir, "", reply);
}

SelfTestOutcome completeSelfTestForID(const Client& client, const std::string& profileDir,
                                      const std::string& testID, const std::string& reply) {
  // A blank ID is refused here because completeSelfTestID would take an empty one as permission to
  // skip the match.
  if (blank(testID) || testID.size() > 128) return emptyWith(Error::fixed(kErrSelfTestTestIDRequired));
  return completeSelfTestID(client, profileDir, testID, reply);
}

SelfTestOutcome failSelfTest(const Client& client, const std::string& profileDir,
                             const std::string& stage, const std::string& code) {
  if (!matches(Pattern::kSelfTestCode, stage) || !matches(Pattern::kSelfTestCode, code)) {
    return emptyWith(Error::fixed(kErrSelfTestStageCode));
  }
  auto loaded = lockAndLoad(client, profileDir);
  if (!loaded.ok()) return emptyWith(loaded.error());
  if (!loaded->record) return emptyWith(Error::fixed(kErrSelfTestNotBegun));
  SelfTestState s = *loaded->record;
  // A passed test is final, and a saved reply may already have been accepted by the service, so
  // neither can be turned into a failure. Pending, running and failed records can.
  if (s.State == "passed" || s.State == "reply") {
    return withError(selfTestResult(s), Error::fixed(kErrSelfTestCannotFail));
  }
  s.State = "failed";
  s.Stage = stage;
  s.Code = code;
  // Unlike selfTestFailure, this returns no error once the record is saved, since recording the
  // failure is what the caller asked for.
  return viewWithStatus(selfTestResult(s), save(profileDir, s));
}

SelfTestOutcome statusSelfTest(const Client& client, const std::string& profileDir) {
  auto loaded = lockAndLoad(client, profileDir);
  if (!loaded.ok()) return emptyWith(loaded.error());
  if (loaded->record) return viewOnly(selfTestResult(*loaded->record));
  // A required test without a record has simply not been begun yet.
  if (client.profile().SelfTestRequired) return viewOnly(viewState("waiting_bridge", true));
  return viewOnly(viewState("not_required", false));
}

SelfTestOutcome retrySelfTest(const Client& client, const std::string& profileDir,
                              const std::string& runtime) {
  Status dir = ensurePrivateDir(profileDir);
  if (!dir.ok()) return emptyWith(dir.error());
  // Taken before the self-test lock and held until return, so the record is not replaced while a
  // bridge holds its own lock.
  auto bridge = lockNamed(profileDir, kBridgeLock, true);
  if (!bridge.ok()) {
    if (platform::isLockConflict(bridge.error())) return emptyWith(Error::fixed(kErrSelfTestBridgeRunning));
    return emptyWith(bridge.error());
  }
  auto lock = selfTestLock(profileDir);
  if (!lock.ok()) return emptyWith(lock.error());
  std::string label = runtime.empty() ? "manual" : runtime;
  if (!matches(Pattern::kSelfTestRuntime, label)) return emptyWith(Error::fixed(kErrSelfTestInvalidRuntime));
  // Loading also applies the identity checks, so a retry does not overwrite a damaged record or
  // one of another identity.
  auto loaded = loadSelfTest(client, profileDir);
  if (!loaded.ok()) return emptyWith(loaded.error());
  if (loaded->has_value()) {
    // The old record is set aside before it is replaced, and if that fails the retry stops with
    // the record intact. One previous record is kept; the next retry writes over it.
    Status kept = saveJSON(platform::joinPath(profileDir, kSelfTestPreviousFile), (*loaded)->toJSON());
    if (!kept.ok()) return emptyWith(kept.error());
  }
  // Only the local record is reset. Its new client test ID makes the next begin create a new test
  // at the service.
  SelfTestState s = newSelfTest(client, label);
  return viewWithStatus(selfTestResult(s), save(profileDir, s));
}

// Undoes the step to "running" when the model was not run after all. The test ID is kept, so the
// next begin fetches the same challenge again instead of creating a test.
Status returnSelfTestChallenge(const Client& client, const std::string& profileDir,
                               const std::string& testID) {
  AQ_ASSIGN(Locked loaded, lockAndLoad(client, profileDir));
  // A record that has moved on or belongs to another test is left as it is, and that counts as
  // success.
  if (!loaded.record || loaded.record->TestID != testID || loaded.record->State != "running") {
    return Status();
  }
  SelfTestState& s = *loaded.record;
  s.State = "pending";
  s.Stage = "receive";
  s.Code = "preflight_unavailable";
  return save(profileDir, s);
}

Status runSelfTestCommand(const Client& client, const std::string& profileDir,
                          const ParsedArgs& args, std::ostream& out) {
  if (args.positional.size() != 2) return Error::fixed(kErrSelfTestUsage);
  const std::string& op = args.positional[1];
  SelfTestOutcome r;
  if (op == "begin") {
    std::string runtime = args.flag("runtime");
    r = beginSelfTest(client, profileDir, runtime.empty() ? "manual" : runtime);
  } else if (op == "status") {
    r = statusSelfTest(client, profileDir);
  } else if (op == "retry") {
    r = retrySelfTest(client, profileDir, args.flag("runtime"));
  } else if (op == "fail") {
    r = failSelfTest(client, profileDir, args.flag("stage"), args.flag("code"));
  } else if (op == "complete") {
    std::string replyFile = args.flag("reply-file");
    std::string jsonFile = args.flag("json-file");
    // If both flags are given, --reply-file wins and its content is taken as plain text.
    bool fromJSON = replyFile.empty() && !jsonFile.empty();
    std::string path = replyFile.empty() ? jsonFile : replyFile;
    if (path.empty()) return Error::fixed(kErrSelfTestReplyFlags);
    platform::ReadOptions opts;
    // The cap applies to the whole file, so with --json-file the JSON around the reply counts too.
    opts.maxBytes = kSelfTestReplyMax;
    auto content = platform::readFile(path, opts);
    if (!content.ok()) {
      const Error& e = content.error();
      // Separates a file that cannot be read from one that is too large. A directory also gives a
      // system error, but is reported as invalid rather than unreadable.
      if (platform::isNotFound(e) || (e.find(Error::Kind::System) && !e.is(platform::kFileTooLarge))) {
        if (!platform::isRegularFile(path) && platform::isRealDirectory(path)) {
          return Error::fixed(kErrSelfTestReplyOversized);
        }
        return Error::fixed(kErrSelfTestReplyUnreadable);
      }
      return Error::fixed(kErrSelfTestReplyOversized);
    }
    std::string reply = std::move(content).value();
    if (fromJSON) {
      auto parsed = json::parse(reply);
      const json::Value* member = parsed.ok() && parsed->isObject() ? parsed->find("reply") : nullptr;
      if (!parsed.ok() || !parsed->isObject() || (member && !member->isString() && !member->isNull())) {
        return Error::fixed(kErrSelfTestReplyJSON);
      }
      // An absent or null member becomes an empty reply and is judged by the same blank check as
      // an empty text file.
      reply = member && member->isString() ? member->asString() : std::string();
    }
    std::string testID = args.flag("test-id");
    r = testID.empty() ? completeSelfTest(client, profileDir, reply)
                       : completeSelfTestForID(client, profileDir, testID, reply);
  } else {
    return Error::fixed(kErrSelfTestUnknownOperation);
  }
  // Printed before the error is returned, so the state stays visible when the operation fails.
  if (!r.view.State.empty()) AQ_TRY(printJSON(out, r.view.toJSON()));
  if (r.error) return *r.error;
  return Status();
}

// Unlike the command, this returns an error without the view. A name other than the three compared
// here is handled as a retry.
Result<json::Value> selfTestOperation(const Client& client, const std::string& profileDir,
                                      const std::string& name, const json::Value& args) {
  auto runtimeArg = [&]() {
    const json::Value* v = args.isObject() ? args.find("runtime") : nullptr;
    // The label is never empty here, so the "manual" default in retrySelfTest does not apply to
    // these operations.
    return v && v->isString() && !v->asString().empty() ? v->asString() : std::string("custom");
  };
  SelfTestOutcome r;
  if (name == "self_test_begin") {
    r = beginSelfTest(client, profileDir, runtimeArg());
  } else if (name == "self_test_status") {
    r = statusSelfTest(client, profileDir);
  } else if (name == "self_test_complete") {
    AQ_ASSIGN(std::string testID, required(args, "test_id"));
    AQ_ASSIGN(std::string reply, required(args, "reply"));
    r = completeSelfTestForID(client, profileDir, testID, reply);
  } else {
    const json::Value* authorized = args.isObject() ? args.find("authorized") : nullptr;
    // Only the boolean true counts; the string "true" or the number 1 is refused.
    if (!authorized || !authorized->isBool() || !authorized->asBool()) {
      return Error::fixed(kErrSelfTestRetryAuthorization);
    }
    r = retrySelfTest(client, profileDir, runtimeArg());
  }
  if (r.error) return *r.error;
  return r.view.toJSON();
}

}  // namespace aq
