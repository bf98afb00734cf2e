// The mail-job side of a protected host's tests: jobs and rules made on the
// local service as the owner approves them, bound to the host's
// configuration and connection, the credential saved in the host's vault, and
// the runs and receipts that follow.
#pragma once

#include <string>
#include <vector>

#include "client/base/json.h"
#include "packages/authorization-protocol/records.h"
#include "testing/support/protected_host.h"

namespace aq::testing {

// The binding of a job or rule to the host, its configuration and connection.
authorization::MailBinding mailBinding(const ProtectedHost& host);
// A search job bound to the host (its query: a sender, 2025-01-01 to
// 2025-03-01, 10 results).
authorization::MailJob mailSearchJob(const ProtectedHost& host, const std::string& id);
// A send job under the rule, and that rule, both bound to the host.
authorization::MailJob mailSendJob(const ProtectedHost& host, const std::string& id, const std::string& ruleID);
authorization::MailRule mailRule(const ProtectedHost& host, const std::string& id);

// Made on the service; startedAt (RFC 3339), when given, stamps its runs, and
// runID names its next run.
void createMailJob(const ProtectedHost& host, const authorization::MailJob& job, const std::string& startedAt = {},
                   const std::string& runID = {});
void createMailRule(const ProtectedHost& host, const authorization::MailRule& rule);
// GET /_emulator/mail-runs: {claims, runs: [{run, claims, executes, completions, repeats, reports}], jobs}.
json::Value mailRuns(const ProtectedHost& host);
// The one run of the job (null when it has none; a failure when it has more).
json::Value mailRunOf(const ProtectedHost& host, const std::string& jobID);

// Saves {"username","password"} in the vault slot of the host's connection
// (credential version 1).
void saveMailCredential(const ProtectedHost& host, const std::string& username, const std::string& password);
// The names of the receipt files in the host's directory.
std::vector<std::string> mailReceipts(const ProtectedHost& host);

// Points the host's SMTP block at address (STARTTLS when startTLS) and
// rewrites its configuration file; the host's configVersion follows.
void setHostSMTP(ProtectedHost& host, const std::string& address, bool startTLS);

}  // namespace aq::testing
