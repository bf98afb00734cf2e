// Recurring mail work the owner approved on the service: the receipt a run
// leaves in the broker's directory, so that a run the broker claimed is
// attempted at most once and its outcome reaches the service even across a
// crash.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/base/time.h"
#include "client/credentials/mail_query.h"
#include "packages/authorization-protocol/records.h"

namespace aq::credentials {

class credentialService;

// The largest receipt file that is read back.
inline constexpr std::size_t kMailReceiptMaxBytes = 65536;

// "mail-run-<run id>.json": what was claimed (never the rule, whose template
// holds recipients, subject and body) and how the run ended.
struct mailReceipt {
  authorization::MailWork work;  // as claimed, without its rule
  std::string state;             // "unknown" until the run ends
  std::string result_code;       // "unknown" until the run ends
  std::vector<authorization::MailItem> items;
  bool reported = false;

  static const json::FieldTable<mailReceipt>& jsonFields();
};

// The receipt file of a run in the directory.
std::string mailReceiptPath(const std::string& dir, const std::string& runID);

// Writes the receipt privately under its run id (which must be a protocol id).
// Every failure is the opaque secure-input error.
Status saveMailReceipt(const std::string& dir, const mailReceipt& receipt);

// Sends an unreported receipt's outcome, marks it reported and removes its
// file. Any failure leaves the file for a later pass.
void reportMail(const credentialService& service, mailReceipt& receipt);

// The job's search, its dates replaced by the look-back window (whole UTC days
// up to the run's start day) when the job has one.
mailQuery mailJobQuery(const authorization::MailJob& job, TimePoint startedAt);

// Whether the claimed rule is the one the job was approved with: the same
// binding, id and revision.
bool mailRuleMatches(const authorization::MailJob& job, const std::optional<authorization::MailRule>& rule);

}  // namespace aq::credentials
