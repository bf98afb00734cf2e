/*
 * Tells the service which host program and model an agent runs with. Free-text values pass through
 * runtimeMetadataValue, which trims them and refuses whatever looks like a URL, a path or a
 * credential. runtimeReportOperation checks the caller's arguments, posts them and returns the
 * receipt or the error. CodexRuntimeReport does its work on a thread of its own instead, asking
 * the executable for its version first, and drops any failure, so a host is not held up until it
 * joins.
 */
#include "client/bridges/runtime_metadata.h"

#include <chrono>
#include <utility>

#include "client/base/text.h"
#include "client/base/time.h"
#include "client/bridges/reply_session.h"
#include "client/platform/process.h"

namespace aq {

const ErrorIdentity kErrRuntimeMetadataName{
    "runtime metadata must be a short name, never a URL, credential or local path"};
const ErrorIdentity kErrRuntimeMetadataControl{"runtime metadata contains a control character"};
const ErrorIdentity kErrRuntimeReportArguments{
    "runtime_report accepts only host_name, host_version, model and model_source strings"};
const ErrorIdentity kErrModelSource{"model_source must be configured, observed or unknown"};
const ErrorIdentity kErrUnknownModelSource{"an unknown model requires model_source unknown"};
const ErrorIdentity kErrRuntimeMetadataReceipt{"invalid runtime metadata receipt"};

namespace {

// C0, DEL and C1 (U+0080..U+009F, which UTF-8 writes as C2 80..C2 9F).
bool hasControl(std::string_view s) {
  // C2 matters only together with the byte after it: C2 85 is a control character, whereas C2 A0
  // and the C3 A9 of "é" pass.
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// The trailing space matters: output is trimmed before the comparison, so a bare "codex-cli" does
// not match and a match leaves at least one character of version.
constexpr std::string_view kVersionPrefix = "codex-cli ";

}  // namespace

json::Value RuntimeMetadataReceipt::toJSON() const {
  json::Value v = json::Value::record();
  v.set("ok", ok);
  v.set("reported_at", reportedAt);
  return v;
}

// The limit is in bytes and applies after trimming. An empty value is accepted, so callers decide
// whether they need one.
Result<std::string> runtimeMetadataValue(std::string_view value, std::size_t maxBytes) {
  std::string_view t = trimSpace(value);
  // "C:x" fails on its second character, "a@b" on the at sign and "/x" on its first slash, while
  // "a/b" passes because an inner slash is allowed. UTF-8 is checked first, so hasControl reads
  // well-formed text.
  if (!validUTF8(t) || t.size() > maxBytes || t.find_first_of("\\@?#") != std::string_view::npos ||
      t.find("://") != std::string_view::npos || t.starts_with("/") ||
      (t.size() >= 2 && t[1] == ':')) {
    return Error::fixed(kErrRuntimeMetadataName);
  }
  if (hasControl(t)) return Error::fixed(kErrRuntimeMetadataControl);
  return std::string(t);
}

Result<RuntimeMetadata> runtimeMetadataArguments(const json::Value& args) {
  RuntimeMetadata m;
  // Null counts as no arguments at all; the checks below still apply to the result.
  if (!args.isNull() && !args.isObject()) return Error::fixed(kErrRuntimeReportArguments);
  if (args.isObject()) {
    for (const auto& member : args.members()) {
      std::string* slot = nullptr;
      if (member.key == "host_name") slot = &m.hostName;
      else if (member.key == "host_version") slot = &m.hostVersion;
      else if (member.key == "model") slot = &m.model;
      else if (member.key == "model_source") slot = &m.modelSource;
      // An unknown key leaves slot null and is refused just like a value that is not a string.
      if (!slot || !member.value.isString()) return Error::fixed(kErrRuntimeReportArguments);
      *slot = member.value.asString();
    }
  }
  // The trimmed text replaces the original, so what is sent is exactly what was checked.
  // model_source is not trimmed and must match to the letter.
  AQ_ASSIGN(m.hostName, runtimeMetadataValue(m.hostName, kRuntimeNameMax));
  AQ_ASSIGN(m.hostVersion, runtimeMetadataValue(m.hostVersion, kRuntimeNameMax));
  AQ_ASSIGN(m.model, runtimeMetadataValue(m.model, kRuntimeModelMax));
  if (m.modelSource != "configured" && m.modelSource != "observed" && m.modelSource != "unknown") {
    return Error::fixed(kErrModelSource);
  }
  // The rule works one way only: an empty model needs "unknown", but a named model may carry it
  // too.
  if (m.model.empty() && m.modelSource != "unknown") return Error::fixed(kErrUnknownModelSource);
  return m;
}

Result<RuntimeMetadataReceipt> reportRuntimeMetadata(const Client& client, const RuntimeMetadata& m) {
  json::Value body = json::Value::record();
  body.set("host_name", m.hostName);
  body.set("host_version", m.hostVersion);
  body.set("model", m.model);
  body.set("model_source", m.modelSource);
  json::Value answer;
  AQ_TRY(client.json("POST", "/v1/agent-runtime-metadata", &body, &answer));
  const json::Value* ok = answer.isObject() ? answer.find("ok") : nullptr;
  const json::Value* at = answer.isObject() ? answer.find("reported_at") : nullptr;
  // An answer with ok set to false is refused like a malformed one, so a receipt that is returned
  // always has ok true and a time that parses.
  if (!ok || !ok->isBool() || !ok->asBool() || !at || !at->isString() ||
      !parseRFC3339(at->asString()).ok()) {
    return Error::fixed(kErrRuntimeMetadataReceipt);
  }
  RuntimeMetadataReceipt r;
  r.ok = true;
  r.reportedAt = at->asString();
  return r;
}

Result<json::Value> runtimeReportOperation(const Client& client, const json::Value& args) {
  AQ_ASSIGN(RuntimeMetadata m, runtimeMetadataArguments(args));
  AQ_ASSIGN(RuntimeMetadataReceipt r, reportRuntimeMetadata(client, m));
  return r.toJSON();
}

// Every failure yields an empty string, and the report then goes out without a version.
std::string codexRuntimeVersion(const std::shared_ptr<CancelToken>& cancel,
                                const std::string& executable) {
  if (executable.empty()) return {};
  platform::SpawnOptions spawn;
  spawn.executable = executable;
  spawn.args = {"--version"};
  platform::RunOptions run;
  // One byte past the cap is enough to know that the output was too long.
  run.outputLimit = kRuntimeVersionOutputMax + 1;
  run.errorOutputLimit.reset();
  run.timeout = std::chrono::seconds(2);
  run.drainAfterExit = std::chrono::seconds(1);
  if (cancel) run.cancel = cancel->child();
  auto result = platform::runProcess(spawn, run);
  if (!result.ok()) return {};
  const platform::RunResult& r = *result;
  // Output one byte over the cap still fits outputLimit, so the size is tested besides the
  // truncation flag.
  if (r.timedOut || r.cancelled || r.outputTruncated || r.output.size() > kRuntimeVersionOutputMax ||
      !r.exit.success()) {
    return {};
  }
  // "codex-cli X.Y" with a line break gives "X.Y"; anything after a further space makes the whole
  // version empty, since a space is not in the permitted set.
  std::string_view text = trimSpace(r.output);
  if (!text.starts_with(kVersionPrefix)) return {};
  std::string_view rest = text.substr(kVersionPrefix.size());
  for (char ch : rest) {
    bool okChar = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == '.' || ch == '-' || ch == '+';
    if (!okChar) return {};
  }
  // The characters are already restricted, so this mainly enforces the length limit.
  auto checked = runtimeMetadataValue(rest, kRuntimeNameMax);
  return checked.ok() ? *checked : std::string();
}

RuntimeMetadata CodexRuntimeReport::metadataFor(const std::string& version, const std::string& model) {
  RuntimeMetadata m;
  m.hostName = "codex";
  m.hostVersion = version;
  // A model that is refused or empty is reported as "unknown" with no name, the pairing
  // runtimeMetadataArguments insists on as well.
  auto checked = runtimeMetadataValue(model, kRuntimeModelMax);
  if (checked.ok() && !checked->empty()) {
    m.model = *checked;
    m.modelSource = "configured";
  } else {
    m.modelSource = "unknown";
  }
  return m;
}

CodexRuntimeReport::CodexRuntimeReport(const std::shared_ptr<CancelToken>& cancel,
                                       const Client& client, std::string executable,
                                       std::string model) {
  auto made = newClient(credentialProfile(client));
  // Without a client there is no thread, and join() has nothing to do.
  if (!made.ok()) return;
  Client reporter = made->withTransport(client.transport()).withTimeout(std::chrono::seconds(2));
  if (cancel) reporter = reporter.withCancel(cancel);
  // The thread gets its own copies and does not capture this object, so it reads no member while
  // running.
  thread_ = std::make_unique<std::thread>(
      [cancel, reporter, executable = std::move(executable), model = std::move(model)] {
        std::string version = codexRuntimeVersion(cancel, executable);
        (void)reportRuntimeMetadata(reporter, metadataFor(version, model));
      });
}

// Destroying a std::thread that is still joinable terminates the process, so the join has to come
// first.
CodexRuntimeReport::~CodexRuntimeReport() { join(); }

void CodexRuntimeReport::join() {
  if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace aq
