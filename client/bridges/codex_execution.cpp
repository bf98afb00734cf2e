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
#include "client/bridges/bridge_state.h"
#include "client/bridges/codex_prompts.h"
#include "client/bridges/health_reporter.h"
#include "client/bridges/service_errors.h"
#include "client/bridges/token_usage.h"
#include "client/core/identity.h"
#include "client/core/image_archive.h"
#include "client/core/storage.h"
#include "client/core/update_check.h"
#include "client/mcp/guidelines.h"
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

constexpr std::string_view kFullAccess = "danger-full-access";
constexpr std::string_view kNoReply = "[NO_REPLY]";

// A JSON string as the payload writes it (<, > and & escaped).
std::string jsonString(std::string_view text) { return json::write(json::Value(text)); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The messages as the image archive reads them: plain JSON trees.
std::vector<json::Value> messageTrees(const std::vector<CodexBridgeMessage>& messages) {
  std::vector<json::Value> out;
  for (const CodexBridgeMessage& m : messages) {
    Result<json::Value> tree = json::parse(json::write(json::toJSON(m)));
    if (tree.ok()) out.push_back(std::move(tree).value());
  }
  return out;
}

json::Value turnsJSON(const std::vector<CodexBridgeTurn>& turns) {
  json::Value list = json::Value::array();
  for (const CodexBridgeTurn& t : turns) list.push(json::toJSON(t));
  return list;
}

// What the archive holds once Codex has ended, bounded for one message.
Result<std::string> readReplyArchive(const std::string& path, bool privateRun) {
  Result<platform::FileStatus> st = platform::linkStatus(path);
  if (!st.ok() || st.value().type != platform::FileType::Regular) return Error::fixed(kErrInvalidReplyArchive);
  Result<platform::InputFile> file = platform::openForUpdate(path);
  if (!file.ok()) return Error::fixed(kErrReplyUnavailable);
  Result<platform::TargetInfo> opened = file.value().info();
  if (!opened.ok() || opened.value().type != platform::FileType::Regular) {
    return Error::fixed(kErrInvalidReplyArchive);
  }
  if (!file.value().sync().ok()) return Error::fixed(kErrPersistReply);
  std::string text;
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
  const std::string reply = trimmed(text);
  if (reply.empty() || reply == kNoReply) {
    if (privateRun) return Error::fixed(kErrPrivateReplyRequired);
    return std::string();
  }
  return codexBoundedReply(reply);
}

}  // namespace

CodexLaunchResult launchCodex(const CodexBridgeOptions& opts, const std::vector<std::string>& env, Clock& clock,
                              const std::shared_ptr<CancelToken>& ctx, const CodexLaunch& launch) {
  std::shared_ptr<CancelToken> run = ctx ? ctx->child() : std::make_shared<CancelToken>();
  // The deadline is watched on the bridge's clock; the runner's own deadline
  // below is the same one on the system's, so a clock that never wakes cannot
  // keep a Codex alive (the real one retries forever when its model server
  // refuses connections).
  std::shared_ptr<CancelToken> watchEnd = run->child();
  std::atomic<bool> deadlinePassed{false};
  std::thread watcher([&clock, &deadlinePassed, run, watchEnd, timeout = launch.timeout] {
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
  spawn.ownProcessGroup = true;
  platform::RunOptions how;
  how.input = launch.input;
  how.outputLimit.reset();
  how.errorOutputLimit.reset();
  how.outputSink = launch.output;
  how.timeout = std::chrono::ceil<std::chrono::milliseconds>(launch.timeout);
  how.cancel = run;
  how.drainAfterExit = kCodexOutputWait;
  Result<platform::RunResult> ran = platform::runProcess(std::move(spawn), how);

  watchEnd->cancel();
  watcher.join();
  CodexLaunchResult out;
  out.timedOut = deadlinePassed || (ran.ok() && ran.value().timedOut);
  out.completed = ran.ok() && ran.value().exit.success() && !ran.value().timedOut && !ran.value().cancelled;
  return out;
}

std::vector<std::string> CodexBridge::codexEnvironment() const {
  std::vector<std::string> env;
  const bool ownHome = !options_.CodexHome.empty();
  for (std::string& entry : platform::currentEnvironment()) {
    const std::string name = upper(std::string_view(entry).substr(0, entry.find('=')));
    if (startsWith(name, "AGENT_QUORVEL_")) continue;
    if (ownHome && name == "CODEX_HOME") continue;
    env.push_back(std::move(entry));
  }
  if (ownHome) env.push_back("CODEX_HOME=" + options_.CodexHome);
  return env;
}

Result<std::string> CodexBridge::feedbackMCPOverride(bool privateRun) const {
  if (!matches(Pattern::kProfileName, options_.Profile)) return Error::fixed(kErrInvalidBridgeMCPProfile);
  Result<std::string> exe = platform::executablePath();
  if (!exe.ok()) return Error::fixed(kErrResolveNativeClient);
  Result<std::string> profile = platform::absolutePath(profileDir_);
  if (!profile.ok()) return Error::fixed(kErrResolvePrivateProfile);
  const std::string home = platform::parentPath(platform::parentPath(profile.value()));

  std::string text = "mcp_servers." + options_.MCPName + "={command=" + jsonString(exe.value()) +
                     ",args=[\"mcp\",\"--profile\"," + jsonString(options_.Profile) +
                     "],env={AGENT_QUORVEL_HOME=" + jsonString(home);
  if (privateRun) {
    text += "},enabled=true,enabled_tools=[]}";
  } else if (options_.Sandbox == kFullAccess) {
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
    text +=
        "},enabled=true,enabled_tools=[\"feedback_list\",\"feedback_get\",\"feedback_create\",\"feedback_reply\"],"
        "tools={feedback_create={approval_mode=\"approve\"},feedback_reply={approval_mode=\"approve\"}}}";
  }
  return text;
}

Result<std::string> CodexBridge::executeModeBatch(const std::shared_ptr<CancelToken>& ctx,
                                                  const std::vector<CodexBridgeMessage>& messages,
                                                  bool privateRun) {
  if (messages.empty()) return Error::fixed(kErrNoBatchMessages);
  const CodexBridgeMessage& first = messages.front();
  const std::string archive = platform::joinPath(stateDir_, codexMessageKey(first.id) + ".reply.txt");
  bool archiveCreated = false;
  auto preflight = [&](const Error& cause) -> Error {
    if (archiveCreated) (void)clearEmptyPreflightArchive(first.id);
    return codexPreflightError(cause);
  };
  auto failed = [&](const Status& s) -> std::optional<Error> {
    if (s.ok()) return std::nullopt;
    return preflight(s.error());
  };

  // Who runs: the service's view of the agent now, which must still be the
  // agent this bridge's state belongs to.
  Result<Profile> identity = currentIdentity(client_);
  if (!identity.ok()) return preflight(identity.error());
  const Profile& me = identity.value();
  const std::string orgID = identityString(me.Org, "id");
  if (identityString(me.User, "id") != state_.User || identityString(me.User, "kind") != "agent" ||
      identityString(me.User, "org_id") != orgID) {
    return preflight(Error::fixed(kErrSessionEmployeeDiffers));
  }
  const std::string storedOrg = identityString(client_.profile().Org, "id");
  if (!storedOrg.empty() && orgID != storedOrg) return preflight(Error::fixed(kErrSessionOrgDiffers));
  client_.setIdentity(me.User, me.Org);

  Result<EmployeeGuidelines> guidelines = employeeGuidelinesForIdentity(client_, me);
  if (!guidelines.ok()) return preflight(guidelines.error());
  const EmployeeGuidelines& g = guidelines.value();
  client_.setLeaderContext(leaderContextOf(g));

  std::string kind = "private_self_test";
  if (!privateRun) {
    if (auto e = failed(refreshConversations())) return *e;
    auto it = conversations_->find(first.conversation_id);
    if (it == conversations_->end() || !permits(it->second) || it->second.automation_paused) {
      return preflight(Error::fixed(kErrConversationUnavailable));
    }
    kind = it->second.kind;
    if (auto e = failed(flushTokenUsage(client_, ledgerDir_))) return *e;
    Result<WeeklyUsage> weekly = currentWeeklyUsage(client_);
    if (!weekly.ok()) return preflight(weekly.error());
    // A used-up budget is answered with its notice instead of a run.
    std::string notice = weekly.value().newTaskNotice();
    if (!notice.empty()) return notice;
  }

  Result<std::string> override = feedbackMCPOverride(privateRun);
  if (!override.ok()) return preflight(override.error());

  Result<platform::File> created = platform::createNewFile(archive, 0600);
  if (!created.ok()) return preflight(Error::fixed(kErrCreateReplyArchive));
  archiveCreated = true;
  if (auto e = failed(created.value().close())) return *e;
  if (auto e = failed(privatePermissions(archive, false))) return *e;

  // The task: the conversation as the service knows it, its bounded history
  // and the batch.
  json::Value conversation = json::Value::record();
  conversation.set("id", first.conversation_id);
  conversation.set("kind", kind);
  json::Value history;
  if (!privateRun) {
    if (state_.histories) {
      auto h = state_.histories->find(first.conversation_id);
      if (h != state_.histories->end()) history = turnsJSON(h->second);
    } else if (first.conversation_id == options_.Conversation && !state_.history.empty()) {
      history = turnsJSON(state_.history);
    }
  }
  json::Value incoming = json::Value::array();
  for (const CodexBridgeMessage& m : messages) incoming.push(json::toJSON(m));
  json::Value payload = json::Value::record();
  payload.set("authenticated_conversation", std::move(conversation));
  payload.set("recent_conversation", std::move(history));
  payload.set("incoming_message", json::toJSON(first));
  payload.set("incoming_messages", std::move(incoming));
  payload.set("incoming_message_count", static_cast<long long>(messages.size()));
  if (!privateRun) {
    ClientUpdateStatus update = checkClientUpdate(client_, profileDir_);
    if (update.notifyAgent) payload.set("client_update", json::toJSON(update));
  }
  const std::string prompt =
      (privateRun ? std::string(kSelfTestPrompt) : businessPrompt(options_.Sandbox, messages.size()) + "\n\n") +
      json::write(payload);
  const std::string input =
      identityInstructions(client_.profile()) + "\n\n" + leaderContextInstructions(client_.profile().LeaderContext) +
      "\n\n" +
      guidelinesInstructions(g.PolicyID, g.Version, g.Content, g.SHA256, g.ContentURL, g.Scope,
                             g.BusinessRoleStatus, g.BusinessTraining, g.ClaimScope, g.Context) +
      "\n\n" + prompt;

  std::vector<std::string> args = {"exec", "--json", "--ephemeral", "-s",
                                   privateRun ? std::string("read-only") : options_.Sandbox,
                                   "-C", options_.Workspace, "--skip-git-repo-check",
                                   "-c", override.value(),
                                   "--output-last-message", archive};
  if (privateRun) {
    args.insert(args.end(), {"-c", "web_search=\"disabled\""});
  } else if (options_.Sandbox == kFullAccess) {
    args.insert(args.end(), {"-c", "approval_policy=\"never\"", "-c", "web_search=\"live\""});
  }
  if (!options_.Model.empty()) args.insert(args.end(), {"--model", options_.Model});
  if (!privateRun) {
    for (const std::string& image : codexOriginalImages(profileDir_, messageTrees(messages))) {
      args.insert(args.end(), {"--image", image});
    }
  }
  args.push_back("-");

  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.Timeout);
  bool launched = false;
  Status final = Status::success();
  if (health != nullptr) health->modelStart(clock->now() + options_.Timeout);
  struct ModelEnd {
    BridgeHealth* health;
    const bool& launched;
    const Status& final;
    ~ModelEnd() {
      if (health != nullptr) health->modelEnd(launched ? final : Status::success());
    }
  } modelEnd{health, launched, final};

  if (!privateRun) {
    if (auto e = failed(claimExecution(messages))) return *e;
  }
  if (state_.pending && state_.pending->message.id == first.id && state_.pending->phase == kPhasePreflight) {
    state_.pending->phase = std::string(kPhaseRunning);
    if (auto e = failed(save())) return *e;
  }

  // Codex counts as launched from here on: whatever happens, the archive and
  // the claims stay for the message loop to judge.
  launched = true;
  CodexLaunch launch{std::move(args), input, timeout, nullptr};
  std::optional<ActivityReporter> activity;
  std::optional<CodexUsageRecorder> usage;
  std::optional<CodexActivityOutput> stream;
  if (!privateRun) {
    activity.emplace(client_, first.conversation_id, first.id, *clock);
    usage.emplace(platform::joinPath(ledgerDir_, kPendingTokenUsageFile), first.id, *clock);
    stream.emplace([&activity](std::string phase) { activity->update(std::move(phase)); },
                   [&usage](const CodexTurnUsage& u) {
                     usage->record(u.inputTokens, u.outputTokens, u.cacheReads, u.cacheWrites);
                   });
    launch.output = [&stream](std::string_view bytes) { stream->write(bytes); };
  }
  const CodexLaunchResult ran = launchCodex(options_, codexEnvironment(), *clock, ctx, launch);
  if (activity) activity->close();

  auto outcome = [&]() -> Result<std::string> {
    if (usage && usage->error()) return *usage->error();
    if (ctx && ctx->cancelled()) return Error::fixed(http::kCancelled);
    if (ran.timedOut) return Error::fixed(privateRun ? kErrCodexIncomplete : kErrCodexDeadline);
    if (!ran.completed) return Error::fixed(kErrCodexIncomplete);
    if (usage && usage->reports().empty()) return Error::fixed(kErrCodexNoUsage);
    return readReplyArchive(archive, privateRun);
  };
  Result<std::string> result = outcome();
  if (!result.ok()) final = result.error();
  return result;
}

}  // namespace aq::bridges
