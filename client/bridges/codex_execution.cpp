/*
 * Turns one batch of conversation messages into a Codex reply. CodexRunner::executeModeBatch
 * confirms the identity, admits a business run, builds the MCP override, creates the reply
 * archive, composes prompt and arguments, records the launch in the ledger and only then starts
 * the child. launchCodex runs that child under two deadlines, and its last message comes back
 * through the archive file, not its standard output, which feeds just activity and token usage.
 * The order matters: a failure up to the ledger record is a preflight error that clears an archive
 * made by this call, while later failures leave archive and claims in place.
 */
#include "client/bridges/codex_execution.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <thread>
#include <utility>

#include "client/base/http.h"
#include "client/base/json.h"
#include "client/base/patterns.h"
#include "client/bridges/activity_reporter.h"
#include "client/bridges/codex_prompts.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/service_errors.h"
#include "client/bridges/token_usage.h"
#include "client/core/guidelines.h"
#include "client/core/identity.h"
#include "client/core/image_archive.h"
#include "client/core/storage.h"
#include "client/core/update_check.h"
#include "client/mcp/tools.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"

namespace aq::bridges {

const ErrorIdentity kErrNoBatchMessages{"no accumulated messages to execute"};
const ErrorIdentity kErrSessionEmployeeDiffers{"authenticated employee differs from this bridge session"};
const ErrorIdentity kErrSessionOrgDiffers{"authenticated organization differs from this bridge session"};
const ErrorIdentity kErrConversationUnavailable{"current conversation is unavailable to this employee"};
const ErrorIdentity kErrCreateReplyArchive{"cannot create private Codex reply archive"};
const ErrorIdentity kErrInvalidBridgeMCPProfile{"invalid bridge MCP profile"};
const ErrorIdentity kErrResolveNativeClient{"cannot resolve native client for feedback MCP"};
const ErrorIdentity kErrResolvePrivateProfile{"cannot resolve private profile for feedback MCP"};
const ErrorIdentity kErrCodexIncomplete{"Codex execution did not complete"};
const ErrorIdentity kErrCodexNoUsage{"Codex completed without reporting task token usage"};
const ErrorIdentity kErrInvalidReplyArchive{"invalid Codex reply archive"};
const ErrorIdentity kErrReplyUnavailable{"Codex reply unavailable"};
const ErrorIdentity kErrPersistReply{"cannot persist Codex reply"};
const ErrorIdentity kErrReadReply{"cannot read Codex reply"};
const ErrorIdentity kErrPrivateReplyRequired{"private self-test requires its exact nonempty response"};

namespace {

// Compared with the Sandbox option in two places that have to agree: the tools feedbackMCPOverride
// enables and approves, and the approval and web search settings codexArgs adds.
constexpr std::string_view kFullAccess = "danger-full-access";
// The exact text by which the model chooses silence. It is compared after trimming, so "
// [NO_REPLY]\n" counts as silence but "[NO_REPLY] thanks" is an ordinary reply.
constexpr std::string_view kNoReply = "[NO_REPLY]";

// A JSON string as the payload writes it (<, > and & escaped).
std::string jsonString(std::string_view text) { return json::write(json::Value(text)); }

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string trimmed(std::string_view text) {
  // A fixed set of ASCII whitespace, independent of the locale. Text made of nothing else trims to
  // an empty string.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The messages as the image archive reads them: plain JSON trees.
std::vector<json::Value> messageTrees(const std::vector<CodexBridgeMessage>& messages) {
  // A message whose written form does not parse back is left out without an error, so the result
  // can be shorter than the batch.
  std::vector<json::Value> out;
  for (const CodexBridgeMessage& m : messages) {
    Result<json::Value> tree = json::parse(json::write(json::toJSON(m)));
    if (tree.ok()) out.push_back(std::move(tree).value());
  }
  return out;
}

// Keeps the turns in their stored order; no turns give an empty array, which differs from the
// unset value taskInput uses when there is no history.
json::Value turnsJSON(const std::vector<CodexBridgeTurn>& turns) {
  json::Value list = json::Value::array();
  for (const CodexBridgeTurn& t : turns) list.push(json::toJSON(t));
  return list;
}

// What the archive holds once Codex has ended, bounded for one message.
Result<std::string> readReplyArchive(const std::string& path, bool privateRun) {
  // The path itself is examined first, so a symbolic link in the archive's place is refused. The
  // type is asked again on the opened file, since the path could name something else by then.
  Result<platform::FileStatus> st = platform::linkStatus(path);
  if (!st.ok() || st.value().type != platform::FileType::Regular) return Error::fixed(kErrInvalidReplyArchive);
  Result<platform::InputFile> file = platform::openForUpdate(path);
  if (!file.ok()) return Error::fixed(kErrReplyUnavailable);
  Result<platform::TargetInfo> opened = file.value().info();
  if (!opened.ok() || opened.value().type != platform::FileType::Regular) {
    return Error::fixed(kErrInvalidReplyArchive);
  }
  // A reply is passed on only once the file has been synced; if that fails, the run fails even
  // though the text might be readable.
  if (!file.value().sync().ok()) return Error::fixed(kErrPersistReply);
  std::string text;
  // One byte over the limit is enough to tell "exactly full" from "too large". With a limit of
  // 8388608 bytes, 128 reads of 65536 reach the limit and the next asks for just 1 byte: if it
  // arrives, the reply is oversized.
  const std::size_t cap = kReplyArchiveLimit + 1;
  char buf[65536];
  while (text.size() < cap) {
    Result<std::size_t> n = file.value().read(buf, std::min(sizeof buf, cap - text.size()));
    if (!n.ok()) return Error::fixed(kErrReadReply);
    if (n.value() == 0) break;
    text.append(buf, n.value());
  }
  // An oversized reply is bounded as it stands: trimming could only change
  // which bytes of it are shown.
  if (text.size() > kReplyArchiveLimit) return codexBoundedReply(text);
  // Blank text and the silence marker both become an empty string, which a business run reports as
  // success without a reply. The private self-test has to see an answer, so there the same content
  // is an error.
  const std::string reply = trimmed(text);
  if (reply.empty() || reply == kNoReply) {
    if (privateRun) return Error::fixed(kErrPrivateReplyRequired);
    return std::string();
  }
  return codexBoundedReply(reply);
}

// A new reply archive, closed and private to us.
Status closePrivate(platform::File file, const std::string& path) {
  // The file is closed before its permissions are set by path, and a failed close is returned
  // without touching them.
  AQ_TRY(file.close());
  return privatePermissions(path, false);
}

// The model's turn on the health reporter, from just before the launch is
// recorded to its end. A run that failed before launch leaves no failure of
// the model there.
class ModelTurn {
 public:
  // A null health reporter is allowed and makes the whole object do nothing. Otherwise the
  // constructor's modelStart is paired with exactly one modelEnd from the destructor, on every way
  // out of the scope, which is why copying is deleted.
  ModelTurn(BridgeHealth* health, TimePoint deadline) : health_(health) {
    if (health_ != nullptr) health_->modelStart(deadline);
  }
  ~ModelTurn() {
    if (health_ != nullptr) health_->modelEnd(final_);
  }
  ModelTurn(const ModelTurn&) = delete;
  ModelTurn& operator=(const ModelTurn&) = delete;
  // Keeps only an error. Without this call, or after a successful result, modelEnd receives
  // success, so an early return from a failed ledger record does not count as the model's failure.
  void ended(const Result<std::string>& result) {
    if (!result.ok()) final_ = result.error();
  }

 private:
  BridgeHealth* health_;
  Status final_ = Status::success();
};

}  // namespace

CodexLaunchResult launchCodex(const CodexBridgeOptions& opts, const std::vector<std::string>& env, Clock& clock,
                              const std::shared_ptr<CancelToken>& ctx, const CodexLaunch& launch) {
  // A child token lets the deadline stop this run without cancelling the caller's ctx; launch
  // relies on that to tell a cancelled bridge from a run that timed out.
  std::shared_ptr<CancelToken> run = ctx ? ctx->child() : std::make_shared<CancelToken>();
  // The deadline is watched on the bridge's clock; the runner's own deadline
  // below is the same one on the system's, so a clock that never wakes cannot
  // keep a Codex alive (the real one retries forever when its model server
  // refuses connections).
  std::shared_ptr<CancelToken> watchEnd = run->child();
  // Written by the watcher thread and read by this one, hence atomic. The watcher also holds
  // references to it and to the clock, so it has to be joined before this function returns.
  std::atomic<bool> deadlinePassed{false};
  std::thread watcher([&clock, &deadlinePassed, run, watchEnd, timeout = launch.timeout] {
    // A false result with watchEnd still uncancelled is taken to mean that the full timeout went
    // by. The second test keeps a run that has just ended from being marked as late.
    if (!clock.sleepFor(timeout, watchEnd.get()) && !watchEnd->cancelled()) {
      deadlinePassed = true;
      run->cancel();
    }
  });

  platform::SpawnOptions spawn;
  spawn.executable = opts.Executable;
  spawn.args = launch.args;
  spawn.workingDirectory = opts.Workspace;
  spawn.environment = env;
  // Makes the child the leader of its own group, so that its pid is also the group's number;
  // recordProcess saves it as such.
  spawn.ownProcessGroup = true;
  // Nothing of a run may outlive the bridge: the child gets the parent-death
  // signal and its whole group a guard, and a run that is recorded lets a
  // later start end what is left even where those failed.
  spawn.endWithParent = true;
  spawn.endGroupWithParent = true;
  // Runs the caller's hook with the child's pid before the child executes anything, so the ledger
  // can know the process before it has any effect.
  spawn.beforeRun = launch.started;
  platform::RunOptions how;
  how.input = launch.input;
  // Both output limits are cleared: a long event stream must not end the run or lose the usage
  // events in it.
  how.outputLimit.reset();
  how.errorOutputLimit.reset();
  how.outputSink = launch.output;
  // Rounded up so the runner's own deadline is not shorter than the configured one: 1500001 ns
  // becomes 2 ms, where a plain cast would give 1 ms.
  how.timeout = std::chrono::ceil<std::chrono::milliseconds>(launch.timeout);
  how.cancel = run;
  how.drainAfterExit = kCodexOutputWait;
  Result<platform::RunResult> ran = platform::runProcess(std::move(spawn), how);

  // Wakes the watcher if the child ended early; otherwise the join would wait out the rest of the
  // timeout. Joining also settles deadlinePassed before it is read below.
  watchEnd->cancel();
  watcher.join();
  CodexLaunchResult out;
  // Either clock may have ended the run. A deadline that passes just as the child exits cleanly
  // can leave both timedOut and completed true, so callers should test timedOut first.
  out.timedOut = deadlinePassed || (ran.ok() && ran.value().timedOut);
  out.completed = ran.ok() && ran.value().exit.success() && !ran.value().timedOut && !ran.value().cancelled;
  return out;
}

// Rebuilds the environment entry by entry: the client's own variables are dropped, and CODEX_HOME
// is replaced only when the options name one. With that option empty, an inherited CODEX_HOME
// passes through.
std::vector<std::string> CodexRunner::codexEnvironment() const {
  std::vector<std::string> env;
  const bool ownHome = !ledger_.options().CodexHome.empty();
  for (std::string& entry : platform::currentEnvironment()) {
    // Names are compared in upper case, so a differently cased spelling is filtered too. An entry
    // without '=' is treated as all name, because substr then takes the whole string.
    const std::string name = upper(std::string_view(entry).substr(0, entry.find('=')));
    if (startsWith(name, "AGENT_QUORVEL_")) continue;
    if (ownHome && name == "CODEX_HOME") continue;
    env.push_back(std::move(entry));
  }
  // Added after the inherited value was skipped, so the child does not see two settings of the
  // same name.
  if (ownHome) env.push_back("CODEX_HOME=" + ledger_.options().CodexHome);
  return env;
}

Result<std::string> CodexRunner::feedbackMCPOverride(bool privateRun) const {
  // The profile name is checked before it becomes a command argument in the override; a name
  // outside the pattern ends the run before launch.
  if (!matches(Pattern::kProfileName, ledger_.options().Profile)) return Error::fixed(kErrInvalidBridgeMCPProfile);
  Result<std::string> exe = platform::executablePath();
  if (!exe.ok()) return Error::fixed(kErrResolveNativeClient);
  Result<std::string> profile = platform::absolutePath(ledger_.profileDir());
  if (!profile.ok()) return Error::fixed(kErrResolvePrivateProfile);
  // The home is two levels above the profile directory: /h/profiles/dev gives /h. The path is made
  // absolute first, since the server may be started from another directory.
  const std::string home = platform::parentPath(platform::parentPath(profile.value()));

  // Builds one inline TOML table on a single line. This part leaves two braces open, the server's
  // and env's, so each branch below has to begin by closing env and end by closing the server.
  std::string text = "mcp_servers." + ledger_.options().MCPName + "={command=" + jsonString(exe.value()) +
                     ",args=[\"mcp\",\"--profile\"," + jsonString(ledger_.options().Profile) +
                     "],env={AGENT_QUORVEL_HOME=" + jsonString(home);
  // The self-test still starts the server but offers it no tools, so its answer has to come from
  // the model alone.
  if (privateRun) {
    text += "},enabled=true,enabled_tools=[]}";
  } else if (ledger_.options().Sandbox == kFullAccess) {
    // Two parallel lists over the same tools. For tools a and b, names is "a","b" and approvals is
    // "a"={approval_mode="approve"},"b"={approval_mode="approve"}; the separator is added before
    // each tool but the first.
    std::string names, approvals;
    for (const Tool& tool : allTools()) {
      if (!names.empty()) {
        names += ',';
        approvals += ',';
      }
      names += jsonString(tool.name);
      approvals += jsonString(tool.name) + "={approval_mode=\"approve\"}";
    }
    text += "},enabled=true,enabled_tools=[" + names + "],tools={" + approvals + "}}";
  } else {
    // Other sandboxes get just four feedback tools. The two that write are approved in advance,
    // while list and get carry no approval setting.
    text +=
        "},enabled=true,enabled_tools=[\"feedback_list\",\"feedback_get\",\"feedback_create\",\"feedback_reply\"],"
        "tools={feedback_create={approval_mode=\"approve\"},feedback_reply={approval_mode=\"approve\"}}}";
  }
  return text;
}

Result<std::string> CodexRunner::executeModeBatch(const std::shared_ptr<CancelToken>& ctx,
                                                  const std::vector<CodexBridgeMessage>& messages,
                                                  bool privateRun) {
  if (messages.empty()) return Error::fixed(kErrNoBatchMessages);
  const CodexBridgeMessage& first = messages.front();
  // The archive path derives from the first message's id, which also stands for the whole batch in
  // the pending record and usage reports.
  const std::string archive = ledger_.replyArchivePath(first.id);
  bool archiveCreated = false;
  auto preflight = [&](const Error& cause) -> Error {
    // Clears the archive only if this call created it. When creation itself fails, whatever is
    // already at that path stays untouched.
    if (archiveCreated) (void)ledger_.clearEmptyPreflightArchive(first.id);
    return codexPreflightError(cause);
  };

  Result<EmployeeGuidelines> guidelines = confirmIdentity();
  if (!guidelines.ok()) return preflight(guidelines.error());
  std::string kind = "private_self_test";
  if (!privateRun) {
    Result<Admission> admitted = admitBusinessRun(first);
    if (!admitted.ok()) return preflight(admitted.error());
    // A used-up budget is answered with its notice instead of a run.
    if (admitted.value().notice) return *admitted.value().notice;
    kind = admitted.value().kind;
  }
  Result<std::string> override = feedbackMCPOverride(privateRun);
  if (!override.ok()) return preflight(override.error());
  // Created ahead of the launch so that Codex writes its last message into a file whose
  // permissions are already restricted.
  Result<platform::File> created = platform::createNewFile(archive, 0600);
  if (!created.ok()) return preflight(Error::fixed(kErrCreateReplyArchive));
  archiveCreated = true;
  if (Status s = closePrivate(std::move(created).value(), archive); !s.ok()) return preflight(s.error());

  Task task;
  // Needs confirmIdentity to have run, because the prompt reads the identity and leader context
  // which that step stored in the client.
  task.input = taskInput(messages, kind, guidelines.value(), privateRun);
  task.args = codexArgs(messages, override.value(), archive, privateRun);
  // Declared before recordLaunch so the turn covers the ledger write, and destroyed on return,
  // after ended has passed on the result.
  ModelTurn turn(runtime_.health, runtime_.clock.now() + ledger_.options().Timeout);
  if (Status s = recordLaunch(messages, privateRun); !s.ok()) return preflight(s.error());
  // Codex counts as launched from here on: whatever happens, the archive and
  // the claims stay for the message loop to judge.
  Result<std::string> result = launch(ctx, first, std::move(task), archive, privateRun);
  turn.ended(result);
  return result;
}

// Who runs: the service's view of the agent now, which must still be the
// agent this bridge's state belongs to, and the guidelines it works under.
Result<EmployeeGuidelines> CodexRunner::confirmIdentity() {
  // The checks come before setIdentity, so a mismatch with the ledger returns before this step
  // stores the new identity. The user must be the ledger's, be of kind "agent" and belong to the
  // organization reported beside it.
  AQ_ASSIGN(Profile me, currentIdentity(client_));
  const std::string orgID = identityString(me.Org, "id");
  if (identityString(me.User, "id") != ledger_.state().User || identityString(me.User, "kind") != "agent" ||
      identityString(me.User, "org_id") != orgID) {
    return Error::fixed(kErrSessionEmployeeDiffers);
  }
  const std::string storedOrg = identityString(client_.profile().Org, "id");
  // A profile without a stored organization accepts the one the service reports; once one is
  // stored, it has to match.
  if (!storedOrg.empty() && orgID != storedOrg) return Error::fixed(kErrSessionOrgDiffers);
  client_.setIdentity(me.User, me.Org);

  AQ_ASSIGN(EmployeeGuidelines g, employeeGuidelinesForIdentity(client_, me));
  client_.setLeaderContext(leaderContextOf(g));
  return g;
}

// Where a business run answers: a conversation the bridge may still serve,
// with its usage reported and budget left for a new task.
Result<CodexRunner::Admission> CodexRunner::admitBusinessRun(const CodexBridgeMessage& first) {
  // Refreshed first because the lookup below reads the cache, and access or a pause may have
  // changed since the messages arrived.
  AQ_TRY(conversations_.refreshConversations());
  const CodexBridgeConversation* c = conversations_.cached(first.conversation_id);
  if (c == nullptr || !conversations_.permits(*c) || c->automation_paused) {
    return Error::fixed(kErrConversationUnavailable);
  }
  Admission admitted;
  admitted.kind = c->kind;
  // Pending usage is sent before the weekly figure is fetched, so that earlier runs can count
  // toward the budget. If sending fails, the run is not admitted.
  AQ_TRY(flushTokenUsage(client_, ledger_.ledgerDir()));
  AQ_ASSIGN(WeeklyUsage weekly, currentWeeklyUsage(client_));
  if (std::string notice = weekly.newTaskNotice(); !notice.empty()) admitted.notice = std::move(notice);
  return admitted;
}

// The task: the conversation as the service knows it, its bounded history
// and the batch, after the identity, leader context and guidelines.
std::string CodexRunner::taskInput(const std::vector<CodexBridgeMessage>& messages, const std::string& kind,
                                   const EmployeeGuidelines& g, bool privateRun) {
  const CodexBridgeMessage& first = messages.front();
  const CodexBridgeState& state = ledger_.state();
  json::Value conversation = json::Value::record();
  conversation.set("id", first.conversation_id);
  conversation.set("kind", kind);
  json::Value history;
  if (!privateRun) {
    // When per-conversation histories exist they alone decide: a conversation missing from them
    // gets no history. The single older list is used only without them, and only for the
    // configured conversation, so turns of one conversation do not reach another's prompt.
    if (state.histories) {
      auto h = state.histories->find(first.conversation_id);
      if (h != state.histories->end()) history = turnsJSON(h->second);
    } else if (first.conversation_id == ledger_.options().Conversation && !state.history.empty()) {
      history = turnsJSON(state.history);
    }
  }
  json::Value incoming = json::Value::array();
  for (const CodexBridgeMessage& m : messages) incoming.push(json::toJSON(m));
  json::Value payload = json::Value::record();
  payload.set("authenticated_conversation", std::move(conversation));
  payload.set("recent_conversation", std::move(history));
  // The first message appears twice, alone here and again at the head of incoming_messages; the
  // count tells the model how many belong to the batch.
  payload.set("incoming_message", json::toJSON(first));
  payload.set("incoming_messages", std::move(incoming));
  payload.set("incoming_message_count", static_cast<long long>(messages.size()));
  if (!privateRun) {
    ClientUpdateStatus update = checkClientUpdate(client_, ledger_.profileDir());
    if (update.notifyAgent) payload.set("client_update", json::toJSON(update));
  }
  // The payload goes last, after the instructions. Only the business prompt gets a blank line
  // added before it here.
  const std::string prompt = (privateRun ? std::string(kSelfTestPrompt)
                                         : businessPrompt(ledger_.options().Sandbox, messages.size()) + "\n\n") +
                             json::write(payload);
  return identityInstructions(client_.profile()) + "\n\n" +
         leaderContextInstructions(client_.profile().LeaderContext) + "\n\n" +
         guidelinesInstructions(g.PolicyID, g.Version, g.Content, g.SHA256, g.ContentURL, g.Scope,
                                g.BusinessRoleStatus, g.BusinessTraining, g.ClaimScope, g.Context) +
         "\n\n" + prompt;
}

// The private self-test runs read-only without the web; a business run gets
// the bridge's sandbox (full access never asks and searches live) and the
// batch's original images.
std::vector<std::string> CodexRunner::codexArgs(const std::vector<CodexBridgeMessage>& messages,
                                                const std::string& mcpOverride, const std::string& archive,
                                                bool privateRun) const {
  const CodexBridgeOptions& o = ledger_.options();
  // --output-last-message names the archive that readReplyArchive opens after the run, so both
  // have to receive the same path.
  std::vector<std::string> args = {"exec", "--json", "--ephemeral", "-s",
                                   privateRun ? std::string("read-only") : o.Sandbox,
                                   "-C", o.Workspace, "--skip-git-repo-check",
                                   "-c", mcpOverride,
                                   "--output-last-message", archive};
  if (privateRun) {
    args.insert(args.end(), {"-c", "web_search=\"disabled\""});
  } else if (o.Sandbox == kFullAccess) {
    args.insert(args.end(), {"-c", "approval_policy=\"never\"", "-c", "web_search=\"live\""});
  }
  if (!o.Model.empty()) args.insert(args.end(), {"--model", o.Model});
  if (!privateRun) {
    for (const std::string& image : codexOriginalImages(ledger_.profileDir(), messageTrees(messages))) {
      args.insert(args.end(), {"--image", image});
    }
  }
  // Tells codex exec to read its prompt from standard input, where launchCodex passes the task's
  // input. It follows all options because it is the positional prompt argument.
  args.push_back("-");
  return args;
}

// The evidence a crash leaves of a launch: claims of a business batch, and
// its pending record moved on to "running".
Status CodexRunner::recordLaunch(const std::vector<CodexBridgeMessage>& messages, bool privateRun) {
  // Claims are made before the phase changes, so a record saved here as running belongs to a batch
  // already claimed. A private run claims nothing.
  if (!privateRun) AQ_TRY(ledger_.claimExecution(messages));
  std::optional<CodexBridgePending>& pending = ledger_.state().pending;
  // Moves only this batch's record, and only from preflight; a missing record, another batch's or
  // a later phase is left as it is without an error.
  if (pending && pending->message.id == messages.front().id && pending->phase == kPhasePreflight) {
    pending->phase = std::string(kPhaseRunning);
    AQ_TRY(ledger_.save());
  }
  return Status::success();
}

// The batch's process group, saved before Codex may run.
Status CodexRunner::recordProcess(const CodexBridgeMessage& first, int pid) {
  std::optional<CodexBridgePending>& pending = ledger_.state().pending;
  if (!pending || pending->message.id != first.id) return Status::success();
  // The start time is kept beside the pid because systems reuse pids: together they let a later
  // start tell this process from a stranger with the same number. If it cannot be read, the error
  // stops the launch.
  AQ_ASSIGN(std::uint64_t started, platform::processStartTime(pid));
  pending->codex_process_group = pid;
  pending->codex_start_time = static_cast<int64_t>(started);
  return ledger_.save();
}

// Runs Codex (a business run reporting its activity and usage as it goes)
// and judges how it ended.
Result<std::string> CodexRunner::launch(const std::shared_ptr<CancelToken>& ctx, const CodexBridgeMessage& first,
                                        Task task, const std::string& archive, bool privateRun) {
  const CodexBridgeOptions& o = ledger_.options();
  Clock& clock = runtime_.clock;
  // The hook holds first by reference, which is sound because launchCodex returns only after the
  // child's run is over.
  CodexLaunch run{std::move(task.args), std::move(task.input),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(o.Timeout), nullptr,
                  [this, &first](int pid) { return recordProcess(first, pid); }};
  // The order of these three matters: stream's callbacks refer to activity and usage, and locals
  // are destroyed in reverse, so stream goes first. For a private run they stay empty and the
  // output is discarded.
  std::optional<ActivityReporter> activity;
  std::optional<CodexUsageRecorder> usage;
  std::optional<CodexActivityOutput> stream;
  if (!privateRun) {
    activity.emplace(client_, first.conversation_id, first.id, clock);
    usage.emplace(platform::joinPath(ledger_.ledgerDir(), kPendingTokenUsageFile), first.id, clock);
    stream.emplace([&activity](std::string phase) { activity->update(std::move(phase)); },
                   [&usage](const CodexTurnUsage& u) {
                     usage->record(u.inputTokens, u.outputTokens, u.cacheReads, u.cacheWrites);
                   });
    run.output = [&stream](std::string_view bytes) { stream->write(bytes); };
  }
  const CodexLaunchResult ran = launchCodex(o, codexEnvironment(), clock, ctx, run);
  if (activity) activity->close();

  // The order decides which error is reported. A usage recording failure wins even over a good
  // reply, cancellation by the caller comes before a timeout, and the timeout before plain
  // failure, since a late run is usually incomplete as well.
  if (usage && usage->error()) return *usage->error();
  if (ctx && ctx->cancelled()) return Error::fixed(http::kCancelled);
  if (ran.timedOut) return Error::fixed(privateRun ? kErrCodexIncomplete : kErrCodexDeadline);
  if (!ran.completed) return Error::fixed(kErrCodexIncomplete);
  // A clean exit without any usage report fails a business run before its reply is read, so no
  // reply is given whose tokens went uncounted.
  if (usage && usage->reports().empty()) return Error::fixed(kErrCodexNoUsage);
  return readReplyArchive(archive, privateRun);
}

}  // namespace aq::bridges
