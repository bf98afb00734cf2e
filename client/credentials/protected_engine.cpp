// Starting a protected operation: the checks of its input, the journal record
// it begins as, and its registration with the service (session, connection,
// request and, when the host holds no usable credential, a signed form).
#include "client/credentials/protected_engine.h"

#include <utility>

#include "client/base/encoding.h"
#include "client/core/fixed_errors.h"
#include "client/core/profile.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/crypto.h"

namespace aq::credentials {

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

bool localID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool emptyQuery(const mailQuery& q) {
  return q.From.empty() && q.Subject.empty() && q.Since.empty() && q.Before.empty() && q.Limit == 0 && q.UID == 0 &&
         q.UIDValidity == 0;
}

std::string actionProvider(std::string_view action) {
  if (action == "mail.search" || action == "mail.read") return "imap";
  if (action == "web.login") return "plumora-web";
  return {};
}

std::string prefix32(const std::string& digest) { return digest.substr(0, 32); }

// The operation the owner approves for a credential connection.
authorization::Operation connectionOperation(const protectedInvocation& input,
                                             const authorization::Connection& connection) {
  authorization::Operation op;
  op.Adapter = "mail";
  op.Action = input.action;
  op.Resource = connection.ID;
  op.ResourceVersion = connection.ResourceVersion();
  op.ConstraintsDigest = mailConstraintsDigest(input.query);
  op.Display = mailQueryDisplay(input.query.From, input.query.Subject, input.query.Since, input.query.Before,
                                input.query.Limit);
  if (input.action == "web.login") {
    const std::string base(websiteBaseURL());
    op.Adapter = "web";
    op.ConstraintsDigest = authorization::Hash(authorization::Fields(
        {base, "POST /api/user/login", "GET /api/user/profile", "identity-proof-only-v1"}));
    op.Display = "登录 " + base + " 并只读核验当前账号；不执行网站其他操作，不返回密码或登录令牌";
  }
  return op;
}

authorization::Operation fileOperation(const protectedInvocation& input, const credentialHostConfig& config,
                                       const protectedFileSnapshot& snapshot) {
  authorization::Operation op;
  op.Adapter = "file";
  op.Action = input.action;
  op.Resource = prefix32(authorization::Hash(authorization::Fields({config.host_id, config.owner_id, input.file_id})));
  op.ResourceVersion = snapshot.digest;
  op.ConstraintsDigest = authorization::Hash(authorization::Fields({"permanent", "single-regular-file", snapshot.path}));
  op.Display = "永久删除 1 个文件：" + snapshot.path;
  return op;
}

json::Value connectionBody(const credentialHostConfig& config, const std::string& sessionID) {
  json::Value body = json::Value::record();
  body.set("id", config.connection_id);
  body.set("authorization_session_id", sessionID);
  body.set("alias", config.alias);
  body.set("provider", provider(config));
  return body;
}

}  // namespace

std::string mailConstraintsDigest(const mailQuery& query) { return authorization::Hash(json::encode(query)); }

std::string sessionKey(const std::string& orgID, const std::string& agentID, const credentialHostConfig& config,
                       const protectedInvocation& input) {
  return prefix32(authorization::Hash(authorization::Fields(
      {orgID, agentID, config.owner_id, config.host_id, input.task_id, input.thread_id, input.runtime_id})));
}

std::string formID(const std::string& invocationID) {
  return prefix32(authorization::Hash(authorization::Fields({"form", invocationID})));
}

int64_t credentialService::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

protectedStep credentialService::begin(const protectedInvocation& invocation) {
  MutexLock lock(mu);
  return beginLocked(invocation);
}

protectedStep credentialService::beginLocked(const protectedInvocation& in) {
  const protectedStep refused{{}, unavailable()};
  const std::string needed = actionProvider(in.action);
  if (!in.provider.empty() && (in.provider != provider(config) || in.provider != needed)) return refused;
  if (!current().ok()) return refused;
  if (!authorization::IDPattern.match(in.id) || !authorization::IDPattern.match(in.task_id)) return refused;
  if (in.thread_id.empty() || in.thread_id.size() > 200 || in.runtime_id.empty() || in.runtime_id.size() > 200) {
    return refused;
  }
  const bool website = config.website.has_value() && !config.website->empty();
  if (in.action == "mail.search" || in.action == "mail.read") {
    if (website || !in.query.valid(in.action) || !in.file_id.empty()) return refused;
  } else if (in.action == "web.login") {
    if (!config.website || *config.website != websiteBaseURL() || !emptyQuery(in.query) || !in.file_id.empty()) {
      return refused;
    }
  } else if (in.action == "file.delete") {
    auto it = config.protected_files.find(in.file_id);
    if (!localID(in.file_id) || it == config.protected_files.end() || it->second.empty() || !emptyQuery(in.query)) {
      return refused;
    }
  } else if (in.action == "system.authorize") {
    protectedResult r;
    r.id = in.id;
    r.state = "local_presence_required";
    r.result_code = "local_presence_required";
    return {r, Status::success()};
  } else {
    return refused;
  }

  auto held = lockNamed(dir, kAuthorizationLock, false);
  if (!held.ok()) return refused;

  auto status = platform::linkStatus(path(in.id));
  if (status.ok()) {
    auto stored = load(in.id);
    if (!stored.ok() || !sameInvocation(stored->input, in)) return refused;
    return {resultOf(*stored), Status::success()};
  }
  if (!platform::isNotFound(status.error())) return refused;

  const std::string orgID = recordID(client.profile().Org);
  const std::string agentID = recordID(client.profile().User);
  if (orgID.empty() || agentID.empty()) return refused;
  const std::string key = sessionKey(orgID, agentID, config, in);

  protectedRecord record;
  record.input = in;
  record.server = client.serverURL();
  record.config_version = configVersion;
  record.state = "initializing";

  json::Value sessionBody = json::Value::record();
  sessionBody.set("id", key);
  sessionBody.set("conversation_id", config.conversation_id);
  sessionBody.set("task_id", in.task_id);
  sessionBody.set("thread_id", in.thread_id);
  sessionBody.set("runtime_id", in.runtime_id);
  json::Value answer;
  if (!api("POST", "/v1/authorization-sessions", sessionBody, &answer).ok()) return refused;
  if (!json::fromJSON(answer, record.session, json::kLenient).ok()) return refused;
  // The service answers for the session we asked for, of our owner and
  // configuration; anything else is not ours to act on.
  if (record.session.State != "active" || record.session.OwnerID != config.owner_id ||
      record.session.ConfigVersion != configVersion || record.session.ID != key) {
    return refused;
  }

  authorization::Operation op;
  if (in.action == "file.delete") {
    auto snapshot = snapshotProtectedFile(config.protected_files.at(in.file_id));
    if (!snapshot.ok()) return refused;
    record.file = *snapshot;
    op = fileOperation(in, config, *snapshot);
  } else {
    json::Value conn;
    if (!api("POST", "/v1/credential-connections", connectionBody(config, key), &conn).ok()) return refused;
    if (!json::fromJSON(conn, record.connection, json::kLenient).ok()) return refused;
    if (record.connection.State == "revoked" || record.connection.ID != config.connection_id) return refused;
    op = connectionOperation(in, record.connection);
  }

  record.request.ID = in.id;
  record.request.SessionID = key;
  record.request.InvocationID = in.id;
  record.request.OperationDigest = op.Digest();
  record.request.Operation = std::move(op);

  if (!save(record).ok()) return refused;
  Status init = initialize(record);
  return {resultOf(record), init};
}

Status credentialService::initialize(protectedRecord& record) {
  const std::string digest = record.request.Operation.Digest();
  json::Value body = json::Value::record();
  body.set("id", record.request.ID);
  body.set("authorization_session_id", record.session.ID);
  body.set("invocation_id", record.input.id);
  body.set("operation", json::toJSON(record.request.Operation));
  json::Value answer;
  if (!api("POST", "/v1/authorization-requests", body, &answer).ok()) return unavailable();
  authorization::Request request = record.request;
  if (!json::fromJSON(answer, request, json::kLenient).ok()) return unavailable();
  // The owner approves what we asked for: a request that the service turned
  // into another one would let it execute something nobody approved.
  if (request.ID != record.input.id || request.InvocationID != record.input.id ||
      request.SessionID != record.session.ID || request.OperationDigest != digest ||
      !(request.Operation == record.request.Operation)) {
    return unavailable();
  }
  record.request = std::move(request);

  if (!record.file) {
    json::Value conn;
    if (!api("POST", "/v1/credential-connections", connectionBody(config, record.session.ID), &conn).ok()) {
      return unavailable();
    }
    authorization::Connection connection;
    if (!json::fromJSON(conn, connection, json::kLenient).ok() || connection.ID != config.connection_id) {
      return unavailable();
    }
    if (connection.ResourceVersion() != record.request.Operation.ResourceVersion || connection.State == "revoked") {
      record.dropKey();
      record.state = "failed";
      record.result_code = "resource_changed";
      return save(record);
    }
    if (connection.State == "active") {
      record.dropKey();
      if (!connection.Saved) {
        record.state = "failed";
        record.result_code = "unavailable";
        return save(record);
      }
      record.form.reset();
    }
    record.connection = std::move(connection);
  }

  if (!record.file && record.connection.State != "active") AQ_TRY(publishForm(record));

  record.state = "awaiting_authorization";
  return save(record);
}

Status credentialService::publishForm(protectedRecord& record) {
  if (!record.form) {
    auto pair = authorization::x25519GenerateKey();
    if (!pair.ok()) return unavailable();
    authorization::SecureForm form;
    const authorization::Session& s = record.session;
    const bool website = record.input.action == "web.login";
    form.ProtocolVersion = 2;
    form.ID = formID(record.input.id);
    form.OrgID = s.OrgID;
    form.AgentID = s.AgentID;
    form.OwnerID = s.OwnerID;
    form.HostID = s.HostID;
    form.KeyVersion = config.key_version;
    form.SessionID = s.ID;
    form.RequestID = record.request.ID;
    form.InvocationID = record.input.id;
    form.OperationDigest = record.request.OperationDigest;
    form.ConversationID = s.ConversationID;
    form.ConnectionID = record.connection.ID;
    form.CredentialVersion = record.connection.CredentialVersion;
    form.Schema = "password_pair";
    form.SchemaDigest = authorization::SchemaDigest("password_pair");
    form.Title = website ? "登录网站" : "连接邮箱";
    form.Target = website ? std::string(websiteBaseURL()) : config.alias + " / " + config.mail.server_name;
    form.Purpose = website ? "仅登录该网站并核验当前账号；密码只发往此 HTTPS 站点，不执行其他操作"
                           : "验证邮箱连接并恢复已批准的查询";
    form.PublicKey = base64Encode(pair->second);
    form.ExpiresUnix = nowUnix() + kFormLifetimeSeconds;
    {
      auto signingKey = readHostSigningKey(signingDir());
      if (!signingKey.ok()) return unavailable();
      auto signature = authorization::ed25519Sign(signingKey->bytes(), form.SignedBytes());
      if (!signature) return unavailable();
      form.Signature = base64Encode(*signature);
    }
    record.form = std::move(form);
    record.private_key = Secret(std::string(pair->first.view()));
    if (!save(record).ok()) return unavailable();
  }
  if (!api("POST", "/v1/credential-inputs", json::toJSON(*record.form), nullptr).ok()) return unavailable();
  return Status::success();
}

}  // namespace aq::credentials
