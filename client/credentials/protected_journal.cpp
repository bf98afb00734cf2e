// The journal of protected operations and the small operations of a
// credential service around it: the record's JSON form, its storage, the
// configuration check and the one signed road to the service.
#include <utility>

#include "client/base/encoding.h"
#include "client/base/text.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secret_json.h"
#include "client/credentials/signed_transport.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::json {

// The form's private key: standard base64 in the journal, raw bytes in a
// Secret everywhere else.
template <>
struct Codec<credentials::Secret> {
  // The returned value is the key in readable form, so whoever encodes a record has to wipe the
  // tree afterwards, as save does.
  static Value encode(const credentials::Secret& s) { return Value(base64Encode(s.bytes())); }
  // A value that is no string and a string that is no base64 are both reported as mismatches, and
  // out is assigned only after the decoding has succeeded.
  static Status decode(const Value& v, credentials::Secret& out, Decoder& d) {
    if (!v.isString()) return d.mismatch(v, "string");
    auto bytes = base64Decode(v.asString());
    if (!bytes) return d.mismatch(v, "base64");
    out = credentials::Secret(std::move(*bytes));
    return Status::success();
  }
  // Decides whether Omit::Empty drops the key from the journal, so a record without a key has no
  // private_key entry at all.
  static bool empty(const credentials::Secret& s) { return s.size() == 0; }
};

}  // namespace aq::json

namespace aq::credentials {

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

}  // namespace

// The table is built on the first call and shared from then on. The quoted names are the stored
// form, so renaming one makes existing journals read differently, while renaming a C++ member does
// not.
const json::FieldTable<protectedInvocation>& protectedInvocation::jsonFields() {
  using I = protectedInvocation;
  static const json::FieldTable<I> t{
      json::field("provider", &I::provider, json::Omit::Empty),
      json::field("owner_id", &I::owner_id, json::Omit::Empty),
      json::field("conversation_id", &I::conversation_id, json::Omit::Empty),
      json::field("id", &I::id),
      json::field("task_id", &I::task_id),
      json::field("thread_id", &I::thread_id),
      json::field("runtime_id", &I::runtime_id),
      json::field("action", &I::action),
      json::field("query", &I::query),
      json::field("file_id", &I::file_id, json::Omit::Empty),
  };
  return t;
}

// Compares value by value, so two requests with the same id but a different Limit or UID are not
// the same. A field added to either struct goes unnoticed here until it joins this chain.
bool sameInvocation(const protectedInvocation& a, const protectedInvocation& b) {
  const mailQuery& p = a.query;
  const mailQuery& q = b.query;
  return a.provider == b.provider && a.owner_id == b.owner_id && a.conversation_id == b.conversation_id &&
         a.id == b.id && a.task_id == b.task_id && a.thread_id == b.thread_id && a.runtime_id == b.runtime_id &&
         a.action == b.action && a.file_id == b.file_id && p.From == q.From && p.Subject == q.Subject &&
         p.Since == q.Since && p.Before == q.Before && p.Limit == q.Limit && p.UID == q.UID &&
         p.UIDValidity == q.UIDValidity;
}

// The progress flags and state have no omit rule, so a false is written out and can be told from
// an entry that is absent. The optional parts, such as form and file, leave no entry when empty.
const json::FieldTable<protectedRecord>& protectedRecord::jsonFields() {
  using R = protectedRecord;
  static const json::FieldTable<R> t{
      json::field("input", &R::input),
      json::field("server", &R::server),
      json::field("config_version", &R::config_version),
      json::field("session", &R::session),
      json::field("request", &R::request),
      json::field("connection", &R::connection),
      json::field("form", &R::form, json::Omit::Empty),
      json::field("private_key", &R::private_key, json::Omit::Empty),
      json::field("file", &R::file, json::Omit::Empty),
      json::field("state", &R::state),
      json::field("credential_attempted", &R::credential_attempted),
      json::field("credential_validated", &R::credential_validated),
      json::field("credential_reported", &R::credential_reported),
      json::field("saved", &R::saved),
      json::field("execution_attempted", &R::execution_attempted),
      json::field("execution_reported", &R::execution_reported),
      json::field("result_code", &R::result_code, json::Omit::Empty),
      json::field("mail_result", &R::mail_result, json::Omit::Empty),
      json::field("web_result", &R::web_result, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<protectedResult>& protectedResult::jsonFields() {
  using P = protectedResult;
  static const json::FieldTable<P> t{
      json::field("id", &P::id),
      json::field("authorization_session_id", &P::authorization_session_id),
      json::field("authorization_request_id", &P::authorization_request_id),
      json::field("credential_request_id", &P::credential_request_id, json::Omit::Empty),
      json::field("state", &P::state),
      json::field("result_code", &P::result_code, json::Omit::Empty),
      json::field("mail_result", &P::mail_result, json::Omit::Empty),
      json::field("web_result", &P::web_result, json::Omit::Empty),
  };
  return t;
}

// Copies out only what a caller may see of a record: the form contributes its ID, while the
// private key, server and configuration version stay behind.
protectedResult resultOf(const protectedRecord& record) {
  protectedResult r;
  r.id = record.input.id;
  r.authorization_session_id = record.session.ID;
  r.authorization_request_id = record.request.ID;
  // Without a form the field keeps its empty default, and the table above then leaves it out of
  // the JSON.
  if (record.form) r.credential_request_id = record.form->ID;
  r.state = record.state;
  r.result_code = record.result_code;
  r.mail_result = record.mail_result;
  r.web_result = record.web_result;
  return r;
}

// The web name needs a configured website equal to the base URL. A missing website and one with
// another address both give "imap".
std::string provider(const credentialHostConfig& config) {
  return config.website && *config.website == websiteBaseURL() ? "plumora-web" : "imap";
}

// An id of x1 becomes authorization-x1.json under dir. The id goes in as it is, which is why load
// matches it against the pattern before calling this.
std::string credentialService::path(const std::string& id) const {
  return platform::joinPath(dir, "authorization-" + id + ".json");
}

// With no separate root, the journal directory also serves for signing and for the host
// configuration.
std::string credentialService::signingDir() const { return rootDir.empty() ? dir : rootDir; }

void credentialService::clearEphemeral(const std::string& id) {
  auto it = ephemeral.find(id);
  if (it == ephemeral.end()) return;
  // Wiped while the entry still exists, since erase only releases the memory. An unknown id
  // returns earlier, so clearing twice does no harm.
  it->second.wipe();
  ephemeral.erase(it);
}

Status credentialService::save(const protectedRecord& record) const {
  const std::string file = path(record.input.id);
  // The text holds the form's key while the record does: both are wiped here
  // rather than left to the allocator.
  json::Value tree = json::toJSON(record);
  std::string text = stateFileText(tree);
  wipeJSON(tree);
  // The outcome is kept and looked at only after the wipe, so a failed write clears the text as
  // well.
  Status written = atomicWrite(file, text, 0600);
  secureZero(text);
  if (!written.ok()) return unavailable();
  // Runs once the new file is in place, so an error from here does not mean that the earlier
  // record is still on disk.
  if (!privatePermissions(file, false).ok()) return unavailable();
  return Status::success();
}

// Reads a record back in steps that each must pass before the next: id, file type, access list,
// bounded read, decoding, and a match with this service. Every failure gives the same error, so a
// caller cannot tell a missing record from a rejected one.
Result<protectedRecord> credentialService::load(const std::string& id) const {
  if (!authorization::IDPattern.match(id)) return unavailable();
  const std::string file = path(id);
  auto type = platform::linkType(file);
  if (!type.ok() || *type != platform::FileType::Regular) return unavailable();
  if (!verifyVaultACL(file, true).ok()) return unavailable();
  auto read = readStateFile(file, kJournalMaxBytes);
  if (!read.ok()) return unavailable();
  // The text may contain the form's key in base64, so it moves into a Secret instead of staying a
  // plain string.
  Secret text(std::move(read).value());
  protectedRecord record;
  if (!decodeSecretJSON(text.bytes(), record, json::kLenient).ok()) return unavailable();
  // Ties the content to its file name and to this service. A journal copied under another id is
  // refused, as is one written for another server or configuration version.
  if (record.input.id != id || record.server != client.serverURL() || record.config_version != configVersion) {
    return unavailable();
  }
  return record;
}

namespace {

// What loading the host configuration reads: the file's bytes, owner and
// access list, those of its directory and the directory's parent, and the
// owner, mode and spelling of every directory above.
std::vector<stampedPath> configurationPaths(const std::string& signingDir) {
  // For /srv/a/b this lists the host file, /srv/a/b and /srv/a as Exact, then /srv and / as
  // Access. Cleaning first matters, because the walk climbs by parentPath and must not meet dot
  // elements.
  const std::string dir = platform::cleanPath(signingDir);
  std::vector<stampedPath> paths;
  paths.push_back({platform::joinPath(dir, kCredentialHostFile), stampCompare::Exact, {}});
  paths.push_back({dir, stampCompare::Exact, {}});
  std::string above = platform::parentPath(dir);
  // The root is its own parent, so there is nothing above it to add. The loop below ends on the
  // same condition.
  if (above == dir) return paths;
  paths.push_back({above, stampCompare::Exact, {}});
  for (std::string next = platform::parentPath(above); next != above; next = platform::parentPath(above)) {
    paths.push_back({next, stampCompare::Access, {}});
    // Moving from next is fine here because the loop step assigns it anew from above before it is
    // read again.
    above = std::move(next);
  }
  return paths;
}

}  // namespace

Status credentialService::current() const {
  // Every status step asks; the answer is read again only when something it
  // depends on may have changed.
  if (configVerdict.holds()) return Status::success();
  // Made before the load on purpose: a draft made afterwards could take in a change that the load
  // had not read, and the old answer would then be kept for it.
  auto draft = configVerdict.prepare(configurationPaths(signingDir()));
  auto host = loadCredentialHost(signingDir());
  // The configuration must load, carry the version this service was set up with and be marked as
  // isolated. A refusal is not remembered: the verdict is dropped, and the next call loads again.
  if (!host.ok() || host->version != configVersion || !host->config.isolation_verified) {
    configVerdict.forget();
    return unavailable();
  }
  configVerdict.keep(draft);
  return Status::success();
}

// Signs from signingDir(), the directory whose configuration current() checks, not from the
// journal's dir. The parameter path is the request's path and hides the member function of that
// name. This does not call current() itself.
Status credentialService::api(const std::string& method, const std::string& path, const json::Value& body,
                              json::Value* target) const {
  return authorizationHTTP(client, signingDir(), method, path, body, config, target);
}

}  // namespace aq::credentials
