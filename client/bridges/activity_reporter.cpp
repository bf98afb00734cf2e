/*
 * Reports the phase of a run to the service and derives phases from Codex's output.
 * CodexActivityOutput cuts the byte stream into lines and hands tool phases and token usage to its
 * two sinks. ActivityReporter keeps the newest phase in a slot under a mutex; its thread empties
 * the slot on each tick and posts through sendActivity, repeating a record that is not confirmed.
 * finishActivity posts the closing phase from another thread, under the same run id but with the
 * highest sequence number. Both senders give up on 401, 403 and 404.
 */
#include "client/bridges/activity_reporter.h"

#include "client/base/encoding.h"
#include "client/base/http.h"
#include "client/base/json.h"
#include "client/base/time.h"
#include "client/bridges/bridge_state.h"

namespace aq::bridges {

namespace {

constexpr auto kActivityTimeout = std::chrono::seconds(2);
constexpr auto kTick = std::chrono::seconds(1);
// Counted from the start of the last send, so a request that uses up its two-second timeout leaves
// about one second before the repeat.
constexpr auto kResendAfter = std::chrono::seconds(3);
constexpr auto kRefreshAfter = std::chrono::seconds(15);
constexpr auto kToolPhaseLasts = std::chrono::seconds(5);
constexpr auto kFinalRetryDelay = std::chrono::milliseconds(500);
constexpr int kFinalAttempts = 3;

bool confirmed(int status) { return status >= 200 && status <= 299; }
// Other statuses outside 200 to 299, and the 0 for no answer, are worth another try.
bool silenced(int status) { return status == 401 || status == 403 || status == 404; }

}  // namespace

std::string activityRunID(std::string_view sourceMessageID) { return "codex-" + codexMessageKey(sourceMessageID); }

int sendActivity(const Client& client, Clock& clock, const std::string& conversationID,
                 const std::string& sourceMessageID, const std::string& runID, std::string_view phase,
                 int64_t seq) {
  json::Value body = json::Value::record();
  // Stamped on each call, so a repeated record carries a new time with its old seq.
  body.set("observed_at", json::Value(formatRFC3339Nano(clock.now())));
  body.set("phase", json::Value(std::string(phase)));
  body.set("run_id", json::Value(runID));
  body.set("seq", json::Value(seq));
  body.set("source_message_id", json::Value(sourceMessageID));
  const Profile& p = client.profile();
  Result<http::Response> resp = client.request(
      "POST", "/v1/conversations/" + escapePathSegment(conversationID) + "/activity", json::write(body),
      "application/json", [&p](http::Request& req) {
        // Only these four: activity is not an API request and names no client.
        req.headers = {{"Authorization", "Bearer " + p.Token},
                       {"X-Device-ID", p.DeviceID},
                       {"X-Instance-ID", p.InstanceID},
                       {"Content-Type", "application/json"}};
        req.timeout = kActivityTimeout;
        req.successLimit = 4096;
        req.errorLimit = 4096;
      });
  if (resp.ok()) return static_cast<int>(resp->status);
  const Error* api = resp.error().find(Error::Kind::Api);
  return api != nullptr ? api->apiStatus() : 0;
}

ActivityReporter::ActivityReporter(Client client, std::string conversationID, std::string sourceMessageID,
                                   Clock& clock)
    : client_(std::move(client)),
      conversation_(std::move(conversationID)),
      source_(std::move(sourceMessageID)),
      run_(activityRunID(source_)),
      clock_(clock) {
  // Started in the body, when all members are set up, because loop uses them at once.
  thread_ = std::thread([this] { loop(); });
}

ActivityReporter::~ActivityReporter() { close(); }

void ActivityReporter::update(std::string phase) {
  // Taken here and not when the loop picks the phase up, so the five seconds of a tool phase run
  // from its arrival.
  const TimePoint at = clock_.now();
  MutexLock lock(mu_);
  slot_ = Update{std::move(phase), at};
}

std::optional<ActivityReporter::Update> ActivityReporter::takeUpdate() {
  MutexLock lock(mu_);
  std::optional<Update> p = std::move(slot_);
  // Moving out of an optional leaves it engaged; without the reset the next tick would find an
  // update again.
  slot_.reset();
  return p;
}

void ActivityReporter::close() {
  std::call_once(once_, [this] {
    // Cancelling comes first, or the join would wait on a loop that goes on ticking. The token
    // reaches only the sleep, so a send under way is waited for.
    stop_->cancel();
    if (thread_.joinable()) thread_.join();
  });
}

void ActivityReporter::loop() {
  int64_t seq = 1;
  std::string sent = "working";
  std::string wanted = "working";
  TimePoint wantedAt = clock_.now();
  bool unconfirmed = true;
  TimePoint sentAt = wantedAt;
  TimePoint confirmedAt = wantedAt;
  auto send = [&]() -> bool {
    sentAt = clock_.now();
    const int status = sendActivity(client_, clock_, conversation_, source_, run_, sent, seq);
    if (confirmed(status)) {
      unconfirmed = false;
      confirmedAt = clock_.now();
    }
    return !silenced(status);
  };
  if (!send()) return;
  while (!clock_.sleepFor(kTick, stop_.get())) {
    // The queue is looked at on each tick: a phase that arrived since the
    // last one is sent on this tick, and of two only the newer.
    if (std::optional<Update> u = takeUpdate()) {
      wanted = std::move(u->phase);
      wantedAt = u->at;
    }
    const TimePoint now = clock_.now();
    // A tool result gives way to "working" unless a newer phase came: tool_done from second 10
    // ends on the first tick at or after second 15.
    if ((wanted == "tool_done" || wanted == "tool_failed") && now - wantedAt >= kToolPhaseLasts) wanted = "working";
    if (unconfirmed && now - sentAt >= kResendAfter) {
      if (!send()) return;
    }
    // While a record is unconfirmed a newer phase waits in wanted. If the repeat above was just
    // confirmed, it can go out on this same tick.
    if (unconfirmed) continue;
    // A refresh of an unchanged phase is a new record with its own seq, unlike a repeat, which
    // keeps the old one.
    if (wanted != sent || now - confirmedAt >= kRefreshAfter) {
      ++seq;
      sent = wanted;
      unconfirmed = true;
      if (!send()) return;
    }
  }
}

ActivityFinish finishActivity(const Client& client, const std::string& conversationID,
                              const std::string& sourceMessageID, std::string phase, Clock& clock) {
  // The thread owns copies of everything but the clock, which it holds by reference, so the clock
  // must outlive the thread.
  std::thread t([c = client, conversationID, sourceMessageID, phase = std::move(phase), &clock] {
    const std::string run = activityRunID(sourceMessageID);
    for (int attempt = 1; attempt <= kFinalAttempts; ++attempt) {
      const int status = sendActivity(c, clock, conversationID, sourceMessageID, run, phase, kFinalActivitySeq);
      if (confirmed(status) || silenced(status)) return;
      if (attempt < kFinalAttempts) clock.sleepFor(kFinalRetryDelay);
    }
  });
  return ActivityFinish(std::move(t));
}

std::size_t CodexActivityOutput::write(std::string_view bytes) {
  for (char ch : bytes) {
    if (ch == '\n') {
      if (!discard_) consume(line_);
      line_.clear();
      discard_ = false;
    } else if (!discard_) {
      // A line of exactly kCodexLineLimit bytes still fits; one byte more drops all of it up to
      // its newline. line_ and discard_ last between calls, so a line may arrive in pieces.
      if (line_.size() >= kCodexLineLimit) {
        line_.clear();
        discard_ = true;
      } else {
        line_.push_back(ch);
      }
    }
  }
  return bytes.size();
}

namespace {

std::string memberString(const json::Value& v, std::string_view key) {
  const json::Value* m = v.isObject() ? v.find(key) : nullptr;
  return m != nullptr && m->isString() ? m->asString() : std::string();
}

std::optional<int64_t> memberInt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.isObject() ? v.find(key) : nullptr;
  if (m == nullptr || !m->isNumber()) return std::nullopt;
  return m->asInt64();
}

bool toolItem(std::string_view type) {
  return type == "web_search" || type == "file_change" || type == "mcp_tool_call" || type == "command_execution";
}

}  // namespace

void CodexActivityOutput::consume(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed.ok() || !parsed.value().isObject()) return;
  const json::Value& ev = parsed.value();
  const std::string type = memberString(ev, "type");
  if (type == "turn.completed") {
    if (!usage_) return;
    const json::Value* u = ev.find("usage");
    // Without a usage member this null value leaves all four counts empty, and the sink is still
    // called.
    const json::Value none;
    const json::Value& usage = u != nullptr ? *u : none;
    usage_(CodexTurnUsage{memberInt(usage, "input_tokens"), memberInt(usage, "output_tokens"),
                          memberInt(usage, "cached_input_tokens"), memberInt(usage, "cache_write_input_tokens")});
    return;
  }
  const json::Value* itemPtr = ev.find("item");
  if (itemPtr == nullptr || !phases_) return;
  const json::Value& item = *itemPtr;
  const std::string itemType = memberString(item, "type");
  if (type == "item.completed" || type == "item.failed") {
    if (!toolItem(itemType)) return;
    bool failed = type == "item.failed" || memberString(item, "status") == "failed";
    // The status alone does not decide: a completed command with exit_code 1 is reported as
    // tool_failed. A null exit_code is passed over.
    if (const json::Value* code = item.isObject() ? item.find("exit_code") : nullptr; code != nullptr && !code->isNull()) {
      failed = failed || code->asInt64() != std::optional<int64_t>(0);
    }
    phases_(failed ? "tool_failed" : "tool_done");
  } else if (type == "item.started") {
    if (itemType == "web_search") phases_("searching");
    else if (itemType == "file_change") phases_("writing");
    else if (itemType == "mcp_tool_call" || itemType == "command_execution") phases_("running");
  }
}

}  // namespace aq::bridges
