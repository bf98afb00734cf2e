// Recurring mail work the owner approved on the service. A claimed run leaves
// its receipt on disk, saying "unknown", before anything is attempted: a
// broker that dies in the middle reports the run as unknown later and never
// attempts it again.
#include "client/credentials/mail_jobs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/protected_answers.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::credentials {

namespace {

using authorization::MailJob;
using authorization::MailWork;

constexpr std::string_view kReceiptPrefix = "mail-run-";
constexpr std::string_view kReceiptSuffix = ".json";
// A window longer than a year is refused by the mail adapter anyway; the
// bound keeps a hostile look-back from leaving the calendar's range.
constexpr int64_t kLookbackBound = 367;

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

std::string dayText(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

mailPolicy imapPolicyOf(const credentialHostConfig& config) {
  return mailPolicy{config.mail.address, config.mail.server_name, config.mail.mailbox};
}

smtpPolicy smtpPolicyOf(const credentialHostConfig& config) {
  return smtpPolicy{config.smtp.address, config.smtp.server_name, config.smtp.start_tls.value_or(false)};
}

const protectedSMTP& smtpAdapter(const credentialService& service) {
  static const smtpMail fallback;
  return service.smtp ? *service.smtp : fallback;
}

const protectedMail& imapAdapter(const credentialService& service) {
  static const imapMail fallback;
  return service.mail ? *service.mail : fallback;
}

// A receipt left by an earlier pass, when the file is one this host wrote for
// the run it names.
std::optional<mailReceipt> storedReceipt(const std::string& dir, const std::string& name, const std::string& hostID) {
  const std::string file = platform::joinPath(dir, name);
  auto status = platform::linkStatus(file);
  if (!status.ok() || status->type != platform::FileType::Regular || status->size > kMailReceiptMaxBytes) {
    return std::nullopt;
  }
  if (!verifyVaultACL(file, true).ok()) return std::nullopt;
  auto text = readStateFile(file, kMailReceiptMaxBytes);
  if (!text.ok()) return std::nullopt;
  mailReceipt receipt;
  if (!json::decode(*text, receipt, json::kLenient).ok()) return std::nullopt;
  const std::string& runID = receipt.work.Run.ID;
  if (!authorization::IDPattern.match(runID) || mailReceiptPath(dir, runID) != file ||
      receipt.work.Job.Binding.HostID != hostID) {
    return std::nullopt;
  }
  return receipt;
}

void setOutcome(mailReceipt& receipt, const char* state, const char* code) {
  receipt.state = state;
  receipt.result_code = code;
}

// Runs one claimed job with the owner's saved credential and writes the
// outcome into the receipt. Nothing here is an error of the broker: every
// refusal is an outcome the service hears about.
void runMailWork(credentialService& root, const std::shared_ptr<CancelToken>& cancel, const MailWork& work,
                 mailReceipt& receipt) {
  const MailJob& job = work.Job;
  const authorization::MailBinding& b = job.Binding;
  auto resolved = root.forProvider(b.OwnerID, b.ConversationID, "imap");
  if (!resolved.ok() || b.HostID != root.config.host_id || b.KeyVersion != root.config.key_version ||
      b.ConfigVersion != root.configVersion || (*resolved)->config.connection_id != b.ConnectionID) {
    return setOutcome(receipt, "failed", "unavailable");
  }
  const credentialService& owner = **resolved;
  auto opened =
      openSecureVault(owner.config.vault_directory, credentialSlot(b.OrgID, b.OwnerID, b.ConnectionID, b.CredentialVersion));
  if (!opened.ok()) return setOutcome(receipt, "failed", "reauth_required");
  Secret credential = std::move(opened).value();

  AdapterContext ctx;
  ctx.cancel = cancel.get();
  ctx.deadline = TransportClock::now() + root.mailRunDeadline;
  if (job.Action == "mail.send" && mailRuleMatches(job, work.Rule)) {
    smtpOutcome sent =
        smtpAdapter(owner).Send(ctx, smtpPolicyOf(owner.config), credential.bytes(), work.Rule->Template, work.Run.ID);
    receipt.state = sent.State;
    receipt.result_code = sent.Code;
  } else if (job.Action == "mail.search") {
    auto read = imapAdapter(owner).Read(ctx, imapPolicyOf(owner.config), credential.bytes(), "mail.search",
                                        mailJobQuery(job, work.Run.StartedAt));
    if (read.ok()) {
      setOutcome(receipt, "succeeded", "ok");
      for (const mailResultItem& item : read->Items) {
        receipt.items.push_back({item.UID, item.UIDValidity, item.Date, item.MatchedSearch, item.AttachmentCount});
      }
    } else {
      setOutcome(receipt, "failed", read.error().is(kErrReauthRequired) ? "reauth_required" : "unavailable");
    }
  } else {
    // A send without the rule it was approved under, or an action this host
    // does not run: nothing was attempted, so the run plainly failed.
    setOutcome(receipt, "failed", "unavailable");
  }
  credential.wipe();
}

}  // namespace

const json::FieldTable<mailReceipt>& mailReceipt::jsonFields() {
  static const json::FieldTable<mailReceipt> t{
      json::field("work", &mailReceipt::work),
      json::field("state", &mailReceipt::state),
      json::field("result_code", &mailReceipt::result_code),
      json::field("items", &mailReceipt::items, json::Omit::Empty),
      json::field("reported", &mailReceipt::reported),
  };
  return t;
}

std::string mailReceiptPath(const std::string& dir, const std::string& runID) {
  return platform::joinPath(dir, std::string(kReceiptPrefix) + runID + std::string(kReceiptSuffix));
}

Status saveMailReceipt(const std::string& dir, const mailReceipt& receipt) {
  if (!authorization::IDPattern.match(receipt.work.Run.ID)) return unavailable();
  const std::string file = mailReceiptPath(dir, receipt.work.Run.ID);
  Status written = Status::success();
  if (receipt.work.Rule) {
    // The template's recipients, subject and body never reach the disk.
    mailReceipt bare = receipt;
    bare.work.Rule.reset();
    written = saveJSON(file, bare);
  } else {
    written = saveJSON(file, receipt);
  }
  if (!written.ok() || !privatePermissions(file, false).ok()) return unavailable();
  return Status::success();
}

void reportMail(const credentialService& service, mailReceipt& receipt) {
  if (receipt.reported || !authorization::IDPattern.match(receipt.work.Run.ID)) return;
  json::Value body = json::Value::record();
  body.set("state", receipt.state);
  body.set("result_code", receipt.result_code);
  body.set("items", receipt.items.empty() ? json::Value() : json::toJSON(receipt.items));
  if (!service.api("POST", "/v1/mail-runs/" + receipt.work.Run.ID + "/complete", body, nullptr).ok()) return;
  receipt.reported = true;
  const std::string dir = service.signingDir();
  if (!saveMailReceipt(dir, receipt).ok()) return;
  (void)platform::removeFile(mailReceiptPath(dir, receipt.work.Run.ID));
}

mailQuery mailJobQuery(const MailJob& job, TimePoint startedAt) {
  mailQuery q;
  q.From = job.Query.From;
  q.Subject = job.Query.Subject;
  q.Since = job.Query.Since;
  q.Before = job.Query.Before;
  q.Limit = job.Query.Limit;
  q.UID = job.Query.UID;
  q.UIDValidity = job.Query.UIDValidity;
  if (job.LookbackDays > 0) {
    const auto day = std::chrono::floor<std::chrono::days>(startedAt);
    const int64_t lookback = std::min(job.LookbackDays, kLookbackBound);
    q.Since = dayText(day + std::chrono::days(1 - lookback));
    q.Before = dayText(day + std::chrono::days(1));
  }
  return q;
}

bool mailRuleMatches(const MailJob& job, const std::optional<authorization::MailRule>& rule) {
  return rule && rule->Binding == job.Binding && rule->Revision == job.RuleRevision && rule->ID == job.RuleID;
}

void credentialService::tickMail(const std::shared_ptr<CancelToken>& cancel) {
  if (!current().ok()) return;
  // Receipts live in the root's directory, also on a multi-user host.
  const std::string home = signingDir();

  auto listed = platform::listDirectory(home);
  std::vector<std::string> names = listed.ok() ? std::move(listed).value() : std::vector<std::string>{};
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() <= kReceiptPrefix.size() + kReceiptSuffix.size() || !name.starts_with(kReceiptPrefix) ||
        !name.ends_with(kReceiptSuffix)) {
      continue;
    }
    if (auto receipt = storedReceipt(home, name, config.host_id)) reportMail(*this, *receipt);
  }
  if (cancel && cancel->cancelled()) return;

  MailWork work;
  if (!fetchAnswer(*this, "POST", "/v1/mail-jobs/claim", json::Value::object(), work).ok() || !work.Execute) return;

  mailReceipt receipt;
  receipt.work = work;
  receipt.work.Rule.reset();
  setOutcome(receipt, "unknown", "unknown");
  // Without a receipt on disk a crash could not tell the run was attempted.
  if (!saveMailReceipt(home, receipt).ok()) return;

  runMailWork(*this, cancel, work, receipt);
  if (saveMailReceipt(home, receipt).ok()) reportMail(*this, receipt);
}

}  // namespace aq::credentials
