/*
 * Builds mail jobs and rules for a protected host, posts them to the emulator's control endpoints
 * and reads back the runs and receipts that follow. A job or rule is a plain value until it is
 * posted, and its binding is taken from the host at the time it is built. Since setHostSMTP sets
 * configVersion anew, call it before building records that should carry the new version. The
 * binding and the vault slot use the same organisation, owner, connection and credential version.
 */
#include "testing/support/mail_job_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/core/profile.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/protected_answers.h"
#include "client/platform/files.h"
#include "testing/support/json_members.h"
#include "testing/support/scratch.h"

namespace aq::testing {

namespace {

// Removes each member with the key and does nothing when there is none.
void dropMember(json::Value& v, std::string_view key) {
  std::erase_if(v.members(), [&](const json::Member& m) { return m.key == key; });
}

}  // namespace

authorization::MailBinding mailBinding(const ProtectedHost& host) {
  authorization::MailBinding b;
  b.OrgID = recordID(host.profile.Org);
  b.OwnerID = host.config.owner_id;
  b.AgentID = recordID(host.profile.User);
  b.HostID = host.config.host_id;
  b.KeyVersion = host.config.key_version;
  b.ConfigVersion = host.configVersion;
  b.ConnectionID = host.config.connection_id;
  // Must stay equal to the version in the slot that saveMailCredential writes, or the job would
  // name a credential that was not saved.
  b.CredentialVersion = 1;
  b.ConversationID = host.config.conversation_id;
  return b;
}

authorization::MailJob mailSearchJob(const ProtectedHost& host, const std::string& id) {
  authorization::MailJob job;
  job.Binding = mailBinding(host);
  job.ID = id;
  job.Action = "mail.search";
  job.Query.From = "boss@example.test";
  job.Query.Since = "2025-01-01";
  job.Query.Before = "2025-03-01";
  job.Query.Limit = 10;
  job.IntervalSeconds = 3600;
  job.State = "active";
  job.Revision = 1;
  return job;
}

authorization::MailJob mailSendJob(const ProtectedHost& host, const std::string& id, const std::string& ruleID) {
  authorization::MailJob job;
  job.Binding = mailBinding(host);
  job.ID = id;
  job.Action = "mail.send";
  job.RuleID = ruleID;
  // Matches the Revision that mailRule gives a new rule; a test that changes one has to change the
  // other.
  job.RuleRevision = 1;
  job.IntervalSeconds = 3600;
  job.State = "active";
  job.Revision = 1;
  return job;
}

authorization::MailRule mailRule(const ProtectedHost& host, const std::string& id) {
  authorization::MailRule rule;
  rule.Binding = mailBinding(host);
  rule.ID = id;
  rule.Template.To = {"team-lead@example.test"};
  rule.Template.Subject = "Weekly digest ready";
  rule.Template.Body = "The digest body that only the rule holds.";
  rule.Revision = 1;
  rule.DailyLimit = 10;
  rule.State = "active";
  return rule;
}

void createMailJob(const ProtectedHost& host, const authorization::MailJob& job, const std::string& startedAt,
                   const std::string& runID) {
  json::Value body = json::toJSON(job);
  // The service schedules it: due now unless the job says otherwise.
  if (job.NextRunAt == kZeroTime) dropMember(body, "next_run_at");
  // A zero time stands for "not set" in these records, so the member is left out instead of being
  // sent as a date.
  if (job.ExpiresAt == kZeroTime) dropMember(body, "expires_at");
  if (!startedAt.empty()) body.set("started_at", startedAt);
  if (!runID.empty()) body.set("run_id", runID);
  // A null answer is a failure that does not stop the test, so the caller carries on without the
  // job.
  EXPECT_FALSE(host.control("POST", "/_emulator/mail-jobs", &body).isNull());
}

void createMailRule(const ProtectedHost& host, const authorization::MailRule& rule) {
  json::Value body = json::toJSON(rule);
  if (rule.ExpiresAt == kZeroTime) dropMember(body, "expires_at");
  EXPECT_FALSE(host.control("POST", "/_emulator/mail-rules", &body).isNull());
}

json::Value mailRuns(const ProtectedHost& host) { return host.control("GET", "/_emulator/mail-runs", nullptr); }

// Returns the whole entry, with its counters beside the inner "run" object, not just that object.
// Entries without a "run" are ignored. With several matches the last is returned and the test is
// marked as failed.
json::Value mailRunOf(const ProtectedHost& host, const std::string& jobID) {
  json::Value found;
  int n = 0;
  const json::Value all = mailRuns(host);
  if (const json::Value* runs = all.find("runs")) {
    for (const json::Value& r : runs->items()) {
      const json::Value* run = r.find("run");
      if (run && str(*run, "job_id") == jobID) found = r, ++n;
    }
  }
  EXPECT_LE(n, 1) << "runs of " << jobID;
  return found;
}

void saveMailCredential(const ProtectedHost& host, const std::string& username, const std::string& password) {
  json::Value creds = json::Value::record();
  creds.set("username", username);
  creds.set("password", password);
  const std::string slot = credentials::credentialSlot(recordID(host.profile.Org), host.config.owner_id,
                                                       host.config.connection_id, 1);
  // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(credentials::putCredential(host.vault, slot, credentials::Secret(json::encode(creds))).ok());
}

std::vector<std::string> mailReceipts(const ProtectedHost& host) {
  std::vector<std::string> out;
  // A directory that cannot be listed gives the same empty result as one without receipts.
  auto names = platform::listDirectory(host.dir);
  if (!names.ok()) return out;
  for (const std::string& n : *names) {
    if (n.starts_with("mail-run-")) out.push_back(n);
  }
  // Sorting makes the result independent of the order in which the directory is listed.
  std::sort(out.begin(), out.end());
  return out;
}

void setHostSMTP(ProtectedHost& host, const std::string& address, bool startTLS) {
  host.config.smtp.address = address;
  host.config.smtp.server_name = "localhost";
  host.config.smtp.start_tls = startTLS ? std::optional<bool>(true) : std::nullopt;
  const std::string file = host.dir + "/" + credentials::kCredentialHostFile;
  writeFileOrDie(file, json::encode(host.config));
  ASSERT_TRUE(platform::setPrivateAccess(file).ok());
  // The version is read back from the file just written, so bindings made afterwards agree with
  // what a service loading this directory sees. If a step above fails, host.config is already
  // changed while configVersion keeps its former value.
  auto loaded = credentials::loadCredentialHost(host.dir);
  ASSERT_TRUE(loaded.ok());
  host.configVersion = loaded->version;
}

}  // namespace aq::testing
