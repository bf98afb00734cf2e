#include "client/credentials/credential_broker.h"

#include <thread>

#include "client/base/mutex.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/imap_mail.h"

namespace aq::credentials {

const json::FieldTable<protectedReference>& protectedReference::jsonFields() {
  static const json::FieldTable<protectedReference> t{
      json::field("id", &protectedReference::id),
      json::field("owner_id", &protectedReference::owner_id),
      json::field("conversation_id", &protectedReference::conversation_id),
      json::field("provider", &protectedReference::provider),
  };
  return t;
}

namespace {

// Request bodies: one more byte than any real body needs, so a cut-off value
// is told from a complete one.
constexpr std::size_t kBodyBytes = 8193;

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

LoopbackResponse errorAnswer(int status, const char* code) {
  json::Value body = json::Value::object();
  body.set("error", code);
  return credentialResponse(status, body);
}

LoopbackResponse unauthorized() { return errorAnswer(401, "unauthorized"); }
LoopbackResponse refused() { return errorAnswer(409, "protected_operation_unavailable"); }

LoopbackResponse stepAnswer(const protectedStep& step) {
  if (!step.status.ok()) return refused();
  return credentialResponse(200, step.result);
}

}  // namespace

LoopbackResponse credentialResponse(int status, const json::Value& value) { return brokerAnswer(status, value); }

std::string inferredProvider(std::string_view action) {
  if (action == "mail.search" || action == "mail.read") return "imap";
  if (action == "web.login") return "plumora-web";
  return "";
}

json::Value credentialCapabilities(const credentialHostConfig& config) {
  json::Value actions = json::Value::array();
  if (supportsProvider(config, "imap")) {
    actions.push("mail.search");
    actions.push("mail.read");
  }
  if (supportsProvider(config, "plumora-web")) actions.push("web.login");
  if (!config.protected_files.empty()) actions.push("file.delete");

  json::Value native = json::Value::object();
  native.set("native_auth_types", json::Value::array());
  native.set("platform", "windows");
  native.set("reason",
             "No verified native authentication adapter is installed; complete the original OS challenge locally.");
  native.set("remote_secret_entry", false);
  native.set("state", "local_presence_required");

  // The configuration's map keeps its ids in ascending byte order.
  json::Value files = json::Value::array();
  for (const auto& entry : config.protected_files) files.push(entry.first);

  json::Value scopes = json::Value::array();
  for (const char* scope : {"once", "session", "persistent"}) scopes.push(scope);

  json::Value doc = json::Value::object();
  doc.set("actions", std::move(actions));
  doc.set("conversation_id", config.conversation_id);
  doc.set("host_id", config.host_id);
  doc.set("mail_output_policy", "metadata-only-v1");
  doc.set("multi_user", config.multiUser());
  doc.set("native_auth", std::move(native));
  doc.set("owner_id", config.owner_id);
  doc.set("protected_files", std::move(files));
  doc.set("protocol_version", 1);
  doc.set("scopes", std::move(scopes));
  doc.set("website", config.website.value_or(""));
  return doc;
}

credentialBroker::credentialBroker(std::shared_ptr<credentialService> root, Secret token,
                                   std::shared_ptr<CancelToken> ctx)
    : root_(std::move(root)),
      token_(std::move(token)),
      ctx_(std::move(ctx)),
      capabilities_(credentialResponse(200, credentialCapabilities(root_->config))) {}

bool credentialBroker::authenticate(const LoopbackRequest& req) const {
  // Browsers always send an Origin on cross-site requests: no web page may
  // reach the broker, whatever it learned of the token.
  if (auto origin = req.header("Origin"); origin && !origin->empty()) return false;
  std::string_view given = req.header("Authorization").value_or("");
  static constexpr std::string_view kScheme = "Bearer ";
  if (given.starts_with(kScheme)) given.remove_prefix(kScheme.size());
  return brokerTokenMatches(given, token_);
}

LoopbackHandler credentialBroker::handler() const {
  std::shared_ptr<const credentialBroker> self = shared_from_this();
  return [self](const LoopbackRequest& req) {
    if (!self->authenticate(req)) return unauthorized();
    return self->route(req);
  };
}

LoopbackResponse credentialBroker::route(const LoopbackRequest& req) const {
  enum class Serve { Capabilities, Start, Status, Cancel, Renew };
  struct Route {
    std::string_view method;
    std::string_view path;
    Serve serve;
  };
  static const Route kRoutes[] = {
      {"GET", "/v1/capabilities", Serve::Capabilities},     {"POST", "/v1/operations/start", Serve::Start},
      {"POST", "/v1/operations/status", Serve::Status},     {"POST", "/v1/operations/cancel", Serve::Cancel},
      {"POST", "/v1/operations/renew", Serve::Renew},
  };
  for (const Route& r : kRoutes) {
    if (r.path != req.path) continue;
    const bool head = r.method == "GET" && req.method == "HEAD";
    if (r.method != req.method && !head) {
      LoopbackResponse res = LoopbackResponse::text(405, "Method Not Allowed\n");
      res.headers.emplace_back("Allow", r.method == "GET" ? "GET, HEAD" : std::string(r.method));
      return res;
    }
    switch (r.serve) {
      case Serve::Capabilities: {
        LoopbackResponse res = capabilities(req);
        // The server frames what it is given; a HEAD answer carries the
        // headers alone.
        if (head) res.body.clear();
        return res;
      }
      case Serve::Start:
        return start(req);
      case Serve::Status:
        return status(req);
      case Serve::Cancel:
        return cancelOrRenew(req, true);
      case Serve::Renew:
        return cancelOrRenew(req, false);
    }
  }
  return LoopbackResponse::text(404, "404 page not found\n");
}

// The configuration never changes after start, so the answer made at start
// stands and no lock is taken.
LoopbackResponse credentialBroker::capabilities(const LoopbackRequest&) const { return capabilities_; }

LoopbackResponse credentialBroker::start(const LoopbackRequest& req) const {
  protectedInvocation in;
  if (!readBrokerBody(req, in)) return refused();
  const std::string inferred = inferredProvider(in.action);
  // A provider the action does not use (any provider, for an action that
  // uses none) is a caller's mistake, not a choice.
  if (!in.provider.empty() && in.provider != inferred) return refused();
  if (ctx_->cancelled()) return refused();
  auto svc = root_->forProvider(in.owner_id, in.conversation_id, inferred);
  if (!svc.ok()) return refused();
  return stepAnswer((*svc)->begin(in));
}

LoopbackResponse credentialBroker::status(const LoopbackRequest& req) const {
  protectedReference ref;
  if (!readBrokerBody(req, ref)) return refused();
  if (ctx_->cancelled()) return refused();
  auto svc = root_->forProvider(ref.owner_id, ref.conversation_id, ref.provider);
  if (!svc.ok()) return refused();
  return stepAnswer((*svc)->advanceLive(ctx_, ref.id, true));
}

LoopbackResponse credentialBroker::cancelOrRenew(const LoopbackRequest& req, bool cancel) const {
  protectedReference ref;
  if (!readBrokerBody(req, ref)) return refused();
  if (ctx_->cancelled()) return refused();
  auto resolved = root_->forProvider(ref.owner_id, ref.conversation_id, ref.provider);
  if (!resolved.ok()) return refused();
  credentialService& svc = **resolved;
  MutexLock lock(svc.mu);
  auto journalLock = lockNamed(svc.dir, kAuthorizationLock, false);
  if (!journalLock.ok()) return refused();
  auto loaded = svc.load(ref.id);
  if (!loaded.ok()) return refused();
  protectedRecord record = std::move(loaded).value();
  // The form's key is needed by nothing here; it goes however this ends.
  struct KeyWipe {
    protectedRecord& r;
    ~KeyWipe() { r.dropKey(); }
  } wipe{record};

  const std::string session = "/v1/authorization-sessions/" + record.session.ID;
  json::Value body = json::Value::object();
  if (cancel) {
    if (!svc.api("POST", session + "/close", body, nullptr).ok()) return refused();
    if (!record.execution_attempted) {
      record.state = "cancelled";
    } else if (!record.execution_reported) {
      record.state = "unknown";
    }
    record.dropKey();
    svc.clearEphemeral(ref.id);
    if (!svc.save(record).ok()) return refused();
  } else {
    Clock& clock = svc.clock != nullptr ? *svc.clock : systemClock();
    body.set("runtime_id", record.session.RuntimeID);
    body.set("issued_at",
             static_cast<int64_t>(
                 std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count()));
    if (!svc.api("POST", session + "/renew", body, nullptr).ok()) return refused();
  }
  return credentialResponse(200, resultOf(record));
}

LoopbackLimits credentialBrokerOptions::defaultLimits() {
  LoopbackLimits limits;
  limits.headerRead = std::chrono::seconds(5);
  limits.requestRead = std::chrono::seconds(10);
  limits.write = std::chrono::seconds(100);
  limits.idle = std::chrono::seconds(15);
  limits.headerBytes = 4096;
  limits.bodyBytes = kBodyBytes;
  return limits;
}

namespace {

// No decrypted credential outlives the broker: the root's and every
// child's, the root's lock taken first.
void wipeEphemeral(credentialService& root) {
  MutexLock rootLock(root.mu);
  for (auto& [id, secret] : root.ephemeral) secret.wipe();
  root.ephemeral.clear();
  for (auto& [name, child] : root.children) {
    if (!child) continue;
    MutexLock childLock(child->mu);
    for (auto& [id, secret] : child->ephemeral) secret.wipe();
    child->ephemeral.clear();
  }
}

}  // namespace

Status serveCredentialBrokerReady(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                                  const std::string& profileDir, const std::string& listen,
                                  const std::string& tokenFile, const std::function<void()>& ready,
                                  const credentialBrokerOptions& options) {
  auto host = loadCredentialHost(profileDir);
  if (!host.ok() || !host->config.isolation_verified) return unavailable();
  if (!checkSecureVaultDirectory(host->config.vault_directory).ok()) return unavailable();
  {
    // Every signed request needs the key; a host without one cannot serve.
    auto key = readHostSigningKey(profileDir);
    if (!key.ok()) return unavailable();
  }
  auto token = loadBrokerToken(tokenFile);
  if (!token.ok()) return unavailable();
  auto address = parseLoopbackListen(listen);
  if (!address.ok()) return unavailable();
  auto brokerLock = lockNamed(profileDir, kCredentialBrokerLock, true);
  if (!brokerLock.ok()) return unavailable();

  Clock& clock = options.clock != nullptr ? *options.clock : systemClock();
  // What requests run (engine steps, service calls) ends only after the
  // grace of the stop, not with ctx, so a request in flight may finish.
  auto requests = std::make_shared<CancelToken>();
  auto root = std::make_shared<credentialService>(bindToContext(client, requests));
  root->dir = profileDir;
  root->config = host->config;
  root->configVersion = host->version;
  root->mail = options.mail ? options.mail : std::make_shared<imapMail>();
  root->web = options.web;
  root->clock = options.clock;
  auto broker = std::make_shared<const credentialBroker>(root, std::move(token).value(), requests);

  auto server = LoopbackServer::listen(address->host, address->port, options.limits, broker->handler());
  if (!server.ok()) return unavailable();
  std::shared_ptr<LoopbackServer> listener = std::move(server).value();
  if (options.listening) options.listening(listener->port(), root);

  BrokerServing serving(listener);
  if (ready) ready();
  std::shared_ptr<CancelToken> maintenance = ctx->child();
  std::thread maintaining([root, &clock, interval = options.maintenanceInterval, maintenance] {
    // Maintenance, then the mail step, on the root; never two at once.
    runTicker(clock, interval, maintenance, [&root, &maintenance] {
      root->maintain(maintenance);
      if (!maintenance->cancelled()) root->tickMail(maintenance);
    });
  });
  const bool servingFailed = serving.waitForEnd(ctx);
  // A server that stopped by itself ends the broker as an interrupt does,
  // but as a failure: a service manager then sees it stopped by a fault.
  maintenance->cancel();
  (void)listener->shutdown(options.stopGrace);
  requests->cancel();
  serving.join();
  // The pass holds the root while it runs; it ends soon after its context.
  maintaining.join();
  wipeEphemeral(*root);
  listener.reset();
  if (servingFailed) return unavailable();
  return Status();
}

}  // namespace aq::credentials
