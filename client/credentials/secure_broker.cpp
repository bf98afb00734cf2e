#include "client/credentials/secure_broker.h"

#include <algorithm>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "client/base/encoding.h"
#include "client/base/ip_address.h"
#include "client/base/json_time.h"
#include "client/base/mutex.h"
#include "client/base/patterns.h"
#include "client/base/text.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/secure_input.h"
#include "client/credentials/secure_target.h"
#include "client/credentials/vault_use.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq::credentials {

const json::FieldTable<secureBrokerRequest>& secureBrokerRequest::jsonFields() {
  static const json::FieldTable<secureBrokerRequest> t{
      json::field("target_id", &secureBrokerRequest::target_id),
      json::field("request_id", &secureBrokerRequest::request_id),
      json::field("conversation_id", &secureBrokerRequest::conversation_id),
  };
  return t;
}

const json::FieldTable<secureVaultUseRequest>& secureVaultUseRequest::jsonFields() {
  static const json::FieldTable<secureVaultUseRequest> t{
      json::field("operation_id", &secureVaultUseRequest::operation_id),
      json::field("use_id", &secureVaultUseRequest::use_id),
      json::field("request_id", &secureVaultUseRequest::request_id),
      json::field("conversation_id", &secureVaultUseRequest::conversation_id),
  };
  return t;
}

namespace {

constexpr std::size_t kRecordMaxBytes = 65536;

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

LoopbackResponse refused() {
  json::Value body = json::Value::object();
  body.set("error", "secure broker request unavailable");
  return brokerAnswer(400, body);
}

bool conversationID(std::string_view s) { return matches(Pattern::kBrokerID, s); }
bool localID(std::string_view s) { return matches(Pattern::kVaultID, s); }
bool requestID(std::string_view s) { return matches(Pattern::kProtocolID, s); }

// The service's view of one request, read leniently.
struct secureInputAnswer {
  std::string id;
  std::string conversation_id;
  std::string state;
  bool broker_verified = false;
  static const json::FieldTable<secureInputAnswer>& jsonFields() {
    static const json::FieldTable<secureInputAnswer> t{
        json::field("id", &secureInputAnswer::id),
        json::field("conversation_id", &secureInputAnswer::conversation_id),
        json::field("state", &secureInputAnswer::state),
        json::field("broker_verified", &secureInputAnswer::broker_verified),
    };
    return t;
  }
};

}  // namespace

namespace {

// The record's bytes: by its own status a regular file (not a link) of a
// record's size, then opened without following a link and capped again.
Result<std::string> readSecureRecordBytes(const std::string& profileDir, const std::string& requestId) {
  auto text = readStateFile(secureRecordPath(profileDir, requestId), kRecordMaxBytes);
  if (!text.ok()) return unavailable();
  return text;
}

}  // namespace

Result<secureLocal> readSecureRecord(const std::string& profileDir, const std::string& requestId) {
  AQ_ASSIGN(std::string text, readSecureRecordBytes(profileDir, requestId));
  return decodeSecureRecord(text);
}

namespace {

bool knownState(std::string_view s) {
  static constexpr std::string_view kStates[] = {"pending",   "submitted", "consuming", "completed",
                                                 "failed",    "cancelled", "expired"};
  return std::find(std::begin(kStates), std::end(kStates), s) != std::end(kStates);
}

}  // namespace

bool secureBroker::authenticate(const LoopbackRequest& req) const {
  auto header = req.header("Authorization");
  if (!header) return false;
  static constexpr std::string_view kScheme = "Bearer ";
  if (!header->starts_with(kScheme)) return false;
  std::string_view given = header->substr(kScheme.size());
  const std::string& token = token_.bytes();
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  }
  return diff == 0;
}

Status secureBroker::record(const std::string& requestId, const std::string& conversation) const {
  if (!requestID(requestId) || !conversationID(conversation)) return unavailable();
  Result<std::string> text = unavailable();
  {
    auto lock = lockNamed(dir_, kSecureLock, false);
    if (!lock.ok()) return unavailable();
    text = readSecureRecordBytes(dir_, requestId);
  }
  // The bytes read under the lock are what the lock vouches for; turning
  // them into a record needs no one else to wait.
  if (!text.ok()) return unavailable();
  auto local = decodeSecureRecord(*text);
  if (!local.ok()) return unavailable();
  if (local->id != requestId || local->server != client_.serverURL() ||
      local->target.conversation_id != conversation) {
    return unavailable();
  }
  return Status();
}

Result<std::string> secureBroker::status(const std::string& requestId, const std::string& conversation) const {
  secureInputAnswer answer;
  if (!client_.jsonInto("GET", "/v1/secure-inputs/" + requestId, nullptr, answer).ok()) return unavailable();
  if (answer.id != requestId || answer.conversation_id != conversation || !answer.broker_verified) {
    return unavailable();
  }
  if (!knownState(answer.state)) return unavailable();
  return answer.state;
}

LoopbackHandler secureBroker::handler() const {
  std::shared_ptr<const secureBroker> self = shared_from_this();
  return [self](const LoopbackRequest& req) {
    if (!self->authenticate(req)) {
      json::Value body = json::Value::object();
      body.set("error", "unauthorized");
      return brokerAnswer(401, body);
    }
    return self->route(req);
  };
}

LoopbackResponse secureBroker::route(const LoopbackRequest& req) const {
  struct Route {
    std::string_view method;
    std::string_view path;
    LoopbackResponse (secureBroker::*serve)(const LoopbackRequest&) const;
  };
  static const Route kRoutes[] = {
      {"GET", "/v1/targets", &secureBroker::targets},
      {"GET", "/v1/vault-operations", &secureBroker::vaultOperations},
      {"POST", "/v1/request", &secureBroker::request},
      {"POST", "/v1/status", nullptr},
      {"POST", "/v1/cancel", nullptr},
      {"POST", "/v1/vault-use", &secureBroker::vaultUseRoute},
  };
  for (const Route& r : kRoutes) {
    if (r.path != req.path) continue;
    if (r.method != req.method) {
      LoopbackResponse res = LoopbackResponse::text(405, "Method Not Allowed\n");
      res.headers.emplace_back("Allow", std::string(r.method));
      return res;
    }
    if (r.serve == nullptr) return statusOrCancel(req, r.path == "/v1/cancel");
    return (this->*r.serve)(req);
  }
  return LoopbackResponse::text(404, "404 page not found\n");
}

LoopbackResponse secureBroker::targets(const LoopbackRequest& req) const {
  std::string conversation = req.queryValue("conversation_id").value_or("");
  if (!conversationID(conversation)) return refused();
  auto policy = securePolicy(dir_);
  if (!policy.ok()) return refused();
  json::Value items = json::Value::array();
  // The policy is a map, so its ids come in ascending byte order.
  for (const auto& [id, target] : *policy) {
    if (!localID(id) || !resolveSecureTarget(conversation, target).ok()) continue;
    json::Value item = json::Value::object();
    item.set("target_id", id);
    item.set("title", target.title);
    item.set("purpose", target.purpose);
    item.set("destination", target.destination);
    items.push(std::move(item));
  }
  json::Value body = json::Value::object();
  body.set("items", std::move(items));
  return brokerAnswer(200, body);
}

LoopbackResponse secureBroker::vaultOperations(const LoopbackRequest& req) const {
  std::string conversation = req.queryValue("conversation_id").value_or("");
  if (!conversationID(conversation)) return refused();
  auto operations = secureVaultOperations(dir_);
  if (!operations.ok()) return refused();
  json::Value items = json::Value::array();
  for (const auto& [id, op] : *operations) {
    if (!localID(id) || op.conversation_id != conversation || op.title.empty() || op.purpose.empty()) continue;
    json::Value item = json::Value::object();
    item.set("operation_id", id);
    item.set("title", op.title);
    item.set("purpose", op.purpose);
    items.push(std::move(item));
  }
  json::Value body = json::Value::object();
  body.set("items", std::move(items));
  return brokerAnswer(200, body);
}

LoopbackResponse secureBroker::request(const LoopbackRequest& req) const {
  secureBrokerRequest body;
  if (!readBrokerBody(req, body)) return refused();
  if (!localID(body.target_id) || !requestID(body.request_id) || !conversationID(body.conversation_id)) {
    return refused();
  }
  json::Value args = json::Value::object();
  args.set("target_id", body.target_id);
  args.set("request_id", body.request_id);
  args.set("expected_conversation_id", body.conversation_id);
  if (!secureRequest(client_, dir_, args).ok()) return refused();
  auto state = status(body.request_id, body.conversation_id);
  if (!state.ok()) return refused();
  json::Value answer = json::Value::object();
  answer.set("request_id", body.request_id);
  answer.set("state", *state);
  return brokerAnswer(200, answer);
}

LoopbackResponse secureBroker::statusOrCancel(const LoopbackRequest& req, bool cancel) const {
  secureBrokerRequest body;
  if (!readBrokerBody(req, body) || !body.target_id.empty()) return refused();
  if (!record(body.request_id, body.conversation_id).ok()) return refused();
  auto state = status(body.request_id, body.conversation_id);
  if (!state.ok()) return refused();
  std::string answered = *state;
  if (cancel) {
    json::Value empty = json::Value::object();
    secureInputAnswer cancelled;
    if (!client_.jsonInto("POST", "/v1/secure-inputs/" + body.request_id + "/cancel", &empty, cancelled).ok() ||
        cancelled.id != body.request_id || cancelled.state != "cancelled") {
      return refused();
    }
    answered = "cancelled";
  }
  json::Value answer = json::Value::object();
  answer.set("request_id", body.request_id);
  answer.set("state", answered);
  return brokerAnswer(200, answer);
}

LoopbackResponse secureBroker::vaultUseRoute(const LoopbackRequest& req) const {
  secureVaultUseRequest body;
  if (!readBrokerBody(req, body)) return refused();
  auto state = vaultUse(body.operation_id, body.use_id, body.request_id, body.conversation_id);
  if (!state.ok()) return refused();
  json::Value answer = json::Value::object();
  answer.set("state", *state);
  answer.set("use_id", body.use_id);
  return brokerAnswer(200, answer);
}

Status secureBroker::sweep() const {
  auto names = platform::listDirectory(dir_);
  if (!names.ok()) return names.error();
  std::vector<std::string> sorted = std::move(names).value();
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    static constexpr std::string_view kPrefix = "secure-";
    static constexpr std::string_view kSuffix = ".json";
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!requestID(id)) continue;
    std::string path = platform::joinPath(dir_, name);
    auto type = platform::linkType(path);
    if (!type.ok() || *type != platform::FileType::Regular) continue;
    auto local = readSecureRecord(dir_, id);
    if (!local.ok() || local->id != id || local->server != client_.serverURL() || local->reported) continue;
    // The key is not needed here: it goes at once.
    local->private_key.reset();
    if (local->result.empty()) {
      auto expires = parseRecordTime(local->expires);
      if (local->attempted || !expires.ok() || clock_.now() > *expires) continue;
      // The service is asked without the lock; an unreachable service ends
      // the pass and later records wait for the next tick.
      auto state = status(id, local->target.conversation_id);
      if (!state.ok()) return state.error();
      if (*state != "submitted") continue;
    }
    secureApplyOptions apply;
    apply.clock = &clock_;
    (void)secureApply(client_, dir_, id, apply);
  }
  return Status();
}

LoopbackLimits secureBrokerOptions::defaultLimits() {
  LoopbackLimits limits;
  limits.headerRead = std::chrono::seconds(5);
  limits.requestRead = std::chrono::seconds(10);
  limits.write = std::chrono::seconds(90);
  limits.idle = std::chrono::seconds(15);
  limits.headerBytes = 4096;
  limits.bodyBytes = 4096;
  return limits;
}

namespace {

// Tells the stop when the sweep thread has ended.
struct sweepRun {
  Mutex mu;
  CondVar changed;
  bool sweepEnded AQ_GUARDED_BY(mu) = false;
};

}  // namespace

Status serveSecureBroker(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                         const std::string& profileDir, const std::string& listen, const std::string& tokenFile,
                         const secureBrokerOptions& options) {
  auto brokerLock = lockNamed(profileDir, kSecureBrokerLock, true);
  if (!brokerLock.ok()) return unavailable();
  AQ_ASSIGN(Secret token, loadBrokerToken(tokenFile));
  AQ_ASSIGN(loopbackListenAddress address, parseLoopbackListen(listen));
  {
    auto key = brokerPrivate(profileDir);
    if (!key.ok()) return unavailable();
  }
  Clock& clock = options.clock != nullptr ? *options.clock : systemClock();
  // Everything the broker starts ends with ctx; a failed serve ends it too.
  std::shared_ptr<CancelToken> run = ctx->child();
  auto broker = std::make_shared<const secureBroker>(bindToContext(client, run), profileDir, std::move(token), clock);
  auto server = LoopbackServer::listen(address.host, address.port, options.limits, broker->handler());
  if (!server.ok()) return unavailable();
  std::shared_ptr<LoopbackServer> listener = std::move(server).value();
  if (options.listening) options.listening(listener->port());

  BrokerServing serving(listener);
  auto state = std::make_shared<sweepRun>();
  std::thread sweeping([broker, &clock, interval = options.sweepInterval, run, state] {
    runTicker(clock, interval, run, [&broker] { (void)broker->sweep(); });
    MutexLock lock(state->mu);
    state->sweepEnded = true;
    state->changed.notifyAll();
  });
  const bool servingFailed = serving.waitForEnd(run);
  run->cancel();
  // Running requests get the grace to finish; whether they did is not ours
  // to report.
  (void)listener->shutdown(options.stopGrace);
  serving.join();
  {
    // A sweep pass that is running a target program may outlast the grace;
    // it finishes on its own, holding what it uses.
    MutexLock lock(state->mu);
    const auto deadline = std::chrono::steady_clock::now() + options.stopGrace;
    while (!state->sweepEnded && state->changed.waitUntil(state->mu, deadline)) {
    }
    if (!state->sweepEnded) {
      lock.unlock();
      sweeping.detach();
    }
  }
  if (sweeping.joinable()) sweeping.join();
  if (servingFailed) return unavailable();
  return Status();
}

}  // namespace aq::credentials
