// The service's side of scheduled mail work: jobs and rules the owner
// approved, each job due at its next_run_at until it expires; a claim hands
// the host one run of a due job (execute true once per run; while that run is
// not completed every further claim answers it again with execute false), and
// completion reports are counted so that tests can say "exactly once". The
// /v1/ routes take only host-signed requests; the signature itself is checked
// before any route runs.
//
//   POST /v1/mail-jobs/claim              {} -> MailWork {run, job, rule?, execute}
//   POST /v1/mail-runs/{id}/complete      {state, result_code, items|null}
// Control endpoints:
//   POST /_emulator/mail-jobs    a MailJob (missing members: state "active", revision 1,
//        interval_seconds 3600, next_run_at now, expires_at in a day); started_at: the
//        time its runs are stamped with instead of now; run_id: the id its next run
//        is given, as a faulty service might
//   POST /_emulator/mail-rules   a MailRule (missing: state "active", revision 1,
//        daily_limit 10, expires_at in a day)
//   GET  /_emulator/mail-runs    {claims, runs: [{run, claims, executes, completions,
//        repeats, reports}], jobs: {id: job}}
#include <chrono>
#include <cstdio>

#include "client/base/json_record.h"
#include "client/base/time.h"
#include "packages/authorization-protocol/authorization.h"
#include "testing/local_service/local_service_routes.h"

namespace aq::testing::emulator {

namespace {

using namespace std::chrono_literals;
using authorization::MailJob;
using authorization::MailRule;
using authorization::MailWork;
using Run = ServiceState::MailJobRun;

TimePoint now() {
  return std::chrono::floor<std::chrono::seconds>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string counterID(const char* prefix, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%024x", prefix, n);
  return buf;
}

// The id of the registered host that signed the request, or empty.
std::string signingHost(ServiceState& st, Call& c) {
  auto id = c.req.header("X-Credential-Host");
  if (!id || !st.credentialHosts.count(*id)) return {};
  return *id;
}

MailWork workOf(ServiceState& st, const Run& r, bool execute) {
  MailWork w;
  w.Run = r.run;
  w.Execute = execute;
  auto job = st.mailJobs.jobs.find(r.run.JobID);
  if (job != st.mailJobs.jobs.end()) w.Job = job->second;
  if (!w.Job.RuleID.empty()) {
    auto rule = st.mailJobs.rules.find(w.Job.RuleID);
    if (rule != st.mailJobs.rules.end()) w.Rule = rule->second;
  }
  return w;
}

Answer claim(ServiceState& st, Call& c) {
  const std::string host = signingHost(st, c);
  if (host.empty()) return refuse(401, "host_signature_required");
  auto& m = st.mailJobs;
  ++m.claims;
  // One run at a time per host: an unfinished run is answered again, never
  // to be executed a second time.
  for (auto& [id, r] : m.runs) {
    if (r.run.HostID == host && r.completions == 0) {
      ++r.claims;
      return ok(json::toJSON(workOf(st, r, false)));
    }
  }
  const TimePoint t = now();
  for (auto& [id, job] : m.jobs) {
    if (job.Binding.HostID != host || job.State != "active" || job.NextRunAt > t || job.ExpiresAt <= t) continue;
    Run r;
    r.run.ID = counterID("6d61696c", m.nextRun++);
    if (auto given = m.runIDs.find(job.ID); given != m.runIDs.end()) {
      r.run.ID = given->second;
      m.runIDs.erase(given);
    }
    r.run.JobID = job.ID;
    r.run.RuleID = job.RuleID;
    r.run.OwnerID = job.Binding.OwnerID;
    r.run.HostID = host;
    auto stamped = m.startedAt.find(job.ID);
    r.run.StartedAt = stamped != m.startedAt.end() ? stamped->second : t;
    r.run.State = "claimed";
    r.claims = 1;
    r.executes = 1;
    job.NextRunAt = t + std::chrono::seconds(job.IntervalSeconds);
    job.LastRunID = r.run.ID;
    auto& stored = m.runs[r.run.ID] = std::move(r);
    return ok(json::toJSON(workOf(st, stored, true)));
  }
  return ok(json::toJSON(MailWork{}));
}

Answer complete(ServiceState& st, Call& c) {
  const std::string host = signingHost(st, c);
  if (host.empty()) return refuse(401, "host_signature_required");
  auto it = st.mailJobs.runs.find(c.params[0]);
  if (it == st.mailJobs.runs.end() || it->second.run.HostID != host) return notFound();
  Run& r = it->second;
  const std::string state = findMember(c.body, "state");
  const std::string code = findMember(c.body, "result_code");
  if (!isOneOf(state, {"succeeded", "failed", "unknown"}) || code.empty()) return invalid("state and result_code");
  std::vector<authorization::MailItem> items;
  const json::Value* given = c.body.find("items");
  if (!given || (!given->isNull() && !json::fromJSON(*given, items, json::kLenient).ok())) {
    return invalid("items must be a list or null");
  }
  r.reports.push_back(c.body);
  if (r.completions > 0) {
    if (r.run.State != state || r.run.ResultCode != code) return conflict("the run was completed otherwise");
    ++r.repeats;
    return ok(json::toJSON(r.run));
  }
  r.completions = 1;
  r.run.State = state;
  r.run.ResultCode = code;
  r.run.Items = std::move(items);
  r.run.CompletedAt = now();
  return ok(json::toJSON(r.run));
}

// ---- the owner's side ----------------------------------------------------------

Answer ctlJob(ServiceState& st, Call& c) {
  auto& m = st.mailJobs;
  MailJob job;
  job.State = "active";
  job.Revision = 1;
  job.IntervalSeconds = 3600;
  job.NextRunAt = now();
  job.ExpiresAt = now() + 24h;
  if (!json::fromJSON(c.body, job, json::kLenient).ok()) return invalid("the job is malformed");
  if (job.ID.empty()) job.ID = counterID("6a6f6273", static_cast<int>(m.jobs.size()) + 1);
  const std::string startedAt = findMember(c.body, "started_at");
  if (!startedAt.empty()) {
    auto t = parseRFC3339(startedAt);
    if (!t.ok()) return invalid("started_at is not a time");
    m.startedAt[job.ID] = *t;
  }
  if (const std::string runID = findMember(c.body, "run_id"); !runID.empty()) m.runIDs[job.ID] = runID;
  m.jobs[job.ID] = job;
  return ok(json::toJSON(job), 201);
}

Answer ctlRule(ServiceState& st, Call& c) {
  MailRule rule;
  rule.State = "active";
  rule.Revision = 1;
  rule.DailyLimit = 10;
  rule.ExpiresAt = now() + 24h;
  if (!json::fromJSON(c.body, rule, json::kLenient).ok() || rule.ID.empty()) return invalid("the rule is malformed");
  st.mailJobs.rules[rule.ID] = rule;
  return ok(json::toJSON(rule), 201);
}

Answer ctlRuns(ServiceState& st, Call&) {
  const auto& m = st.mailJobs;
  json::Value runs = json::Value::array();
  for (const auto& [id, r] : m.runs) {
    runs.push(object({{"run", json::toJSON(r.run)},
                      {"claims", r.claims},
                      {"executes", r.executes},
                      {"completions", r.completions},
                      {"repeats", r.repeats},
                      {"reports", json::Value::array(r.reports)}}));
  }
  json::Value jobs = json::Value::object();
  for (const auto& [id, job] : m.jobs) jobs.set(id, json::toJSON(job));
  return ok(object({{"claims", m.claims}, {"runs", runs}, {"jobs", jobs}}));
}

}  // namespace

void addMailJobRoutes(const AddRoute& add) {
  add("POST", "/v1/mail-jobs/claim", claim);
  add("POST", "/v1/mail-runs/{id}/complete", complete);
  add("POST", "/_emulator/mail-jobs", ctlJob);
  add("POST", "/_emulator/mail-rules", ctlRule);
  add("GET", "/_emulator/mail-runs", ctlRuns);
}

}  // namespace aq::testing::emulator
