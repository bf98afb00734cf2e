/*
 * Turns the token counts of finished turns into reports that wait on disk until the service
 * acknowledges them, and judges whether the weekly budget allows a new task. CodexUsageRecorder
 * adds each report to its list and saves the whole list to the pending file; flushTokenUsage later
 * posts that file record by record through reportTokenUsage and removes it after the last
 * acknowledgement. On the budget side, weeklyUsageFromJSON checks the service's answer and
 * newTaskNotice reads the resulting record.
 */
#include "client/bridges/token_usage.h"

#include <utility>

#include "client/bridges/ledger_files.h"
#include "client/core/output.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrInvalidWeeklyUsage{"invalid weekly usage response"};
const ErrorIdentity kErrTokenUsageAck{"token usage acknowledgement missing"};
const ErrorIdentity kErrUsageProfileMismatch{
    "usage reporting profile does not match the expected employee and organization"};
const ErrorIdentity kErrTokenUsageFile{"token-usage requires --json-file PATH"};
const ErrorIdentity kErrInvalidTurnUsage{
    "Codex did not provide valid token usage for its completed turn"};

const char* const kNoticeTokensUsedUp =
    "本周 Token 额度已用完，任务尚未执行。请在额度重置或上调后重新发送任务。";
const char* const kNoticeCostUsedUp =
    "本周费用预算已用完，任务尚未执行。请在预算重置或上调后重新发送任务。";
const char* const kNoticeUnpriced =
    "本周有待定价的用量，暂时无法核对剩余预算。请联系管理员补全计价，之后重新发送任务。";

namespace {

bool nonNegative(const std::optional<int64_t>& v) { return v && *v >= 0; }

// An absent or null member stays absent; any other non-integer fails.
bool readCount(const json::Value& obj, const char* key, std::optional<int64_t>& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isNumber()) return false;
  out = v->asInt64();
  return out.has_value();
}

// An absent or null time leaves out untouched, so in a fresh record it stays the zero TimePoint,
// which weeklyUsageFromJSON checks for.
bool readTime(const json::Value& obj, const char* key, TimePoint& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  auto t = parseRFC3339(v->asString());
  if (!t.ok()) return false;
  out = *t;
  return true;
}

// An absent count gets no member at all, so a reader can tell unknown from zero.
void setCount(json::Value& obj, const char* key, const std::optional<int64_t>& v) {
  if (v) obj.set(key, static_cast<long long>(*v));
}

}  // namespace

// Cost figures come together or not at all: a used cost of 5 with a limit of 9 but no unpriced
// count fails. Only blockingUnpriced may be missing beside the other three.
bool WeeklyUsage::validCost() const {
  if (!limitCost && !usedCost && !unpriced && !blockingUnpriced) return true;
  return nonNegative(limitCost) && nonNegative(usedCost) && nonNegative(unpriced) &&
         (!blockingUnpriced || *blockingUnpriced >= 0);
}

// Tokens are judged before cost, so that notice wins when both are used up. A limit of 0 means no
// limit: 100 tokens used against 0 gives no notice.
std::string WeeklyUsage::newTaskNotice() const {
  if (limit && *limit >= 1 && used && *used >= *limit) return kNoticeTokensUsedUp;
  if (limitCost && *limitCost > 0) {
    if (usedCost && *usedCost >= *limitCost) return kNoticeCostUsedUp;
    // blockingUnpriced decides whenever it is present, even at 0: with 5 unpriced and 0 blocking
    // the task runs, while 1 unpriced and no blocking count stops it.
    std::optional<int64_t> waiting = blockingUnpriced ? blockingUnpriced : unpriced;
    if (waiting && *waiting >= 1) return kNoticeUnpriced;
  }
  return {};
}

json::Value WeeklyUsage::toJSON() const {
  json::Value v = json::Value::record();
  // The two token counts are written even when absent, as null, unlike the cost members below.
  v.set("used_tokens", used ? json::Value(static_cast<long long>(*used)) : json::Value());
  v.set("limit_tokens", limit ? json::Value(static_cast<long long>(*limit)) : json::Value());
  setCount(v, "used_cost_micros", usedCost);
  setCount(v, "limit_cost_micros", limitCost);
  setCount(v, "unpriced_count", unpriced);
  setCount(v, "blocking_unpriced_count", blockingUnpriced);
  if (costBreakdown) v.set("cost_breakdown", *costBreakdown);
  v.set("week_start", formatRFC3339Nano(start));
  v.set("resets_at", formatRFC3339Nano(reset));
  return v;
}

Result<WeeklyUsage> weeklyUsageFromJSON(const json::Value& answer) {
  Error invalid = Error::fixed(kErrInvalidWeeklyUsage);
  if (!answer.isObject()) return invalid;
  WeeklyUsage w;
  if (!readCount(answer, "used_tokens", w.used) || !readCount(answer, "limit_tokens", w.limit) ||
      !readCount(answer, "used_cost_micros", w.usedCost) ||
      !readCount(answer, "limit_cost_micros", w.limitCost) ||
      !readCount(answer, "unpriced_count", w.unpriced) ||
      !readCount(answer, "blocking_unpriced_count", w.blockingUnpriced) ||
      !readTime(answer, "week_start", w.start) || !readTime(answer, "resets_at", w.reset)) {
    return invalid;
  }
  if (const json::Value* b = answer.find("cost_breakdown"); b && !b->isNull()) w.costBreakdown = *b;
  // A missing week_start is still the zero TimePoint and is refused here. The reset must lie after
  // the start, so a week of no length fails too.
  if (!nonNegative(w.used) || !nonNegative(w.limit) || !w.validCost() || w.start == TimePoint{} ||
      w.reset <= w.start) {
    return invalid;
  }
  return w;
}

Result<WeeklyUsage> currentWeeklyUsage(const Client& client) {
  json::Value answer;
  AQ_TRY(client.json("GET", "/v1/agents/me/weekly-usage", nullptr, &answer));
  return weeklyUsageFromJSON(answer);
}

// A call that succeeds is not enough: the body must carry ok as the boolean true, because
// flushTokenUsage removes the pending file on the strength of this result.
Status reportTokenUsage(const Client& client, const json::Value& body) {
  json::Value answer;
  AQ_TRY(client.json("POST", "/v1/agents/me/token-usage", &body, &answer));
  const json::Value* ok = answer.isObject() ? answer.find("ok") : nullptr;
  if (!ok || !ok->isBool() || !ok->asBool()) return Error::fixed(kErrTokenUsageAck);
  return Status();
}

Status weeklyUsageCommand(const Client& client, const std::string& word, const ParsedArgs& args,
                          std::ostream& out) {
  // Giving either flag asks for the check, and then both must be present and match. It runs before
  // any request is sent or file is read.
  if (args.has("expected-user-id") || args.has("expected-org-id")) {
    if (!args.has("expected-user-id") || !args.has("expected-org-id") ||
        args.flag("expected-user-id") != recordID(client.profile().User) ||
        args.flag("expected-org-id") != recordID(client.profile().Org)) {
      return Error::fixed(kErrUsageProfileMismatch);
    }
  }
  if (word == "weekly-usage") {
    AQ_ASSIGN(WeeklyUsage w, currentWeeklyUsage(client));
    return printJSON(out, w.toJSON());
  }
  std::string path = args.flag("json-file");
  if (path.empty()) return Error::fixed(kErrTokenUsageFile);
  AQ_ASSIGN(json::Value body, readLedgerFile(path));
  // The file holds a single report here, not the list that flushTokenUsage reads, so an array is
  // refused before anything is sent.
  if (!body.isObject()) {
    return ledgerReconciliationError();
  }
  AQ_TRY(reportTokenUsage(client, body));
  json::Value ok = json::Value::record();
  ok.set("ok", true);
  return printJSON(out, ok);
}

CodexUsageRecorder::CodexUsageRecorder(std::string path, std::string taskID, Clock& clock)
    : path_(std::move(path)), taskID_(std::move(taskID)), clock_(clock) {}

void CodexUsageRecorder::record(std::optional<int64_t> input, std::optional<int64_t> output,
                                std::optional<int64_t> cachedInput,
                                std::optional<int64_t> cacheWriteInput) {
  // The first failure is final: later turns are ignored and err_ keeps its first value.
  if (err_) return;
  // The sum is tested by subtraction so that it cannot overflow; input at kMaxSafeInteger with
  // output 1 is refused. Checking output first keeps the right side from going negative.
  if (!input || !output || *input < 0 || *output < 0 || *output > kMaxSafeInteger ||
      *input > kMaxSafeInteger - *output) {
    err_ = Error::fixed(kErrInvalidTurnUsage);
    return;
  }
  // The cache counts are only detail, so one that is negative or larger than the input is dropped
  // without failing the turn.
  auto keep = [&](const std::optional<int64_t>& v) -> std::optional<int64_t> {
    if (v && *v >= 0 && *v <= *input) return v;
    return std::nullopt;
  };
  std::optional<int64_t> cacheRead = keep(cachedInput);
  std::optional<int64_t> cacheWrite = keep(cacheWriteInput);
  std::optional<int64_t> plainInput;
  // Uncached input can be derived only when both cache counts are known: 10 with 4 read and 3
  // written leaves 3. With 6 and 6 the rest is -2, so the counts contradict the input and both are
  // dropped.
  if (cacheRead && cacheWrite) {
    int64_t rest = *input - *cacheRead - *cacheWrite;
    if (rest >= 0) {
      plainInput = rest;
    } else {
      cacheRead.reset();
      cacheWrite.reset();
    }
  }
  json::Value detail = json::Value::record();
  setCount(detail, "input_tokens", plainInput);
  setCount(detail, "cache_read_tokens", cacheRead);
  setCount(detail, "cache_write_tokens", cacheWrite);
  setCount(detail, "output_tokens", output);

  TimePoint now = clock_.now();
  json::Value report = json::Value::record();
  // The number is the report's place in this run, counted from 1. The id is stored with the
  // report, so a later resend carries the same one.
  report.set("usage_id",
             "codex-" + codexMessageKey(taskID_) + "-" + std::to_string(reports_.size() + 1));
  report.set("task_id", taskID_);
  report.set("total_tokens", static_cast<long long>(*input + *output));
  report.set("occurred_at", formatRFC3339Nano(now));
  report.set("pricing_detail", std::move(detail));
  reports_.push_back(std::move(report));

  Status dir = ensurePrivateDir(platform::parentPath(path_));
  // Each save writes this recorder's list alone, so reports left at path_ by an earlier run have
  // to be flushed before the first turn is recorded.
  Status saved = dir.ok() ? saveJSON(path_, json::Value::array(reports_)) : dir;
  if (!saved.ok()) err_ = saved.error();
}

Status flushTokenUsage(const Client& client, const std::string& ledgerDir) {
  std::string path = platform::joinPath(ledgerDir, kPendingTokenUsageFile);
  auto pending = readLedgerFile(path);
  if (!pending.ok()) {
    // No file means nothing is pending, which is a success.
    if (platform::isNotFound(pending.error())) return Status();
    return pending.error();
  }
  Error reconcile = ledgerReconciliationError();
  if (!pending->isArray()) return reconcile;
  // All records are checked before the first post, so a damaged file sends nothing, not even its
  // good records.
  for (const json::Value& r : pending->items()) {
    const json::Value* id = r.isObject() ? r.find("usage_id") : nullptr;
    if (!id || !id->isString()) return reconcile;
  }
  // A failure returns before the removal, so the next flush starts again at the first record and
  // repeats those already accepted.
  for (const json::Value& r : pending->items()) AQ_TRY(reportTokenUsage(client, r));
  return platform::removeFile(path);
}

}  // namespace aq
