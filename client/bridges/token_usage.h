// Weekly usage and token usage: what the host's model spent, kept in a
// pending file until the service accepted it, and the weekly budget check
// that turns a task into a notice when the budget is used up.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/time.h"
#include "client/core/api_client.h"
#include "client/core/args.h"

namespace aq {

extern const ErrorIdentity kErrInvalidWeeklyUsage;       // "invalid weekly usage response"
extern const ErrorIdentity kErrTokenUsageAck;            // "token usage acknowledgement missing"
extern const ErrorIdentity kErrUsageProfileMismatch;     // "usage reporting profile does not match ..."
extern const ErrorIdentity kErrTokenUsageFile;           // "token-usage requires --json-file PATH"
extern const ErrorIdentity kErrInvalidTurnUsage;         // "Codex did not provide valid token usage ..."

inline constexpr const char* kPendingTokenUsageFile = "pending-token-usage.json";
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

extern const char* const kNoticeTokensUsedUp;
extern const char* const kNoticeCostUsedUp;
extern const char* const kNoticeUnpriced;

struct WeeklyUsage {
  std::optional<int64_t> used;
  std::optional<int64_t> limit;
  std::optional<int64_t> usedCost;
  std::optional<int64_t> limitCost;
  std::optional<int64_t> unpriced;
  std::optional<int64_t> blockingUnpriced;
  std::optional<json::Value> costBreakdown;
  TimePoint start{};
  TimePoint reset{};

  bool validCost() const;
  // Empty when the task may run.
  std::string newTaskNotice() const;
  json::Value toJSON() const;
};

// The answer read leniently; on a failed check the record comes with the
// error "invalid weekly usage response" (see weeklyUsageFromJSON).
Result<WeeklyUsage> currentWeeklyUsage(const Client& client);
// The checks of the answer; counts that are not integers fail them too.
Result<WeeklyUsage> weeklyUsageFromJSON(const json::Value& answer);

Status reportTokenUsage(const Client& client, const json::Value& body);

// `weekly-usage` and `token-usage --json-file PATH`.
Status weeklyUsageCommand(const Client& client, const std::string& word, const ParsedArgs& args,
                          std::ostream& out);

// One business run's recorder: each completed turn becomes one record in the
// pending file.
class CodexUsageRecorder {
 public:
  CodexUsageRecorder(std::string path, std::string taskID, Clock& clock = systemClock());

  void record(std::optional<int64_t> input, std::optional<int64_t> output,
              std::optional<int64_t> cachedInput, std::optional<int64_t> cacheWriteInput);

  const std::optional<Error>& error() const { return err_; }
  const std::vector<json::Value>& reports() const { return reports_; }

 private:
  std::string path_;
  std::string taskID_;
  Clock& clock_;
  std::vector<json::Value> reports_;
  std::optional<Error> err_;
};

// Delivers every record of ledgerDir/"pending-token-usage.json" in order and
// removes the file once all were accepted; the first failure leaves it whole.
Status flushTokenUsage(const Client& client, const std::string& ledgerDir);

}  // namespace aq
