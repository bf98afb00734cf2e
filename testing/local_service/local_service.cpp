/*
 * Plays the whole service in memory behind a test HTTP server. One catch-all handler takes each
 * request through the same steps: lock, identify the caller, find the route, parse the body, apply
 * scripted failures, run the route's handler on the shared state, then add delays and rewrites.
 * Handlers rely on those steps, so the ones under /v1/ use the caller without testing for it.
 * Control routes under /_emulator/ and the public methods at the end work on the same state, which
 * lets a test steer the service while a client talks to it.
 */
#include "testing/local_service/local_service.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "client/base/time.h"
#include "testing/local_service/local_service_routes.h"
#include "testing/local_service/local_service_state.h"

namespace aq::testing {

using emulator::Agent;
using emulator::Answer;
using emulator::Call;
using emulator::conflict;
using emulator::Conversation;
using emulator::findMember;
using emulator::findRecord;
using emulator::invalid;
using emulator::isOneOf;
using emulator::Message;
using emulator::newHexID;
using emulator::nonEmptyString;
using emulator::notFound;
using emulator::nowText;
using emulator::object;
using emulator::ok;
using emulator::optionalString;
using emulator::refuse;
using emulator::ServiceState;
using emulator::User;

namespace emulator {

// Every JSON answer is built here, refusals included: refuse passes its error document through
// with another status.
Answer ok(json::Value body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// With an empty message the error holds only its code, as in {"error":{"code":"conflict"}}.
Answer refuse(int status, const std::string& code, const std::string& message) {
  json::Value error = object({{"code", code}});
  if (!message.empty()) error.set("message", message);
  return ok(object({{"error", error}}), status);
}

Answer notFound() { return refuse(404, "not_found"); }
Answer invalid(const std::string& message) { return refuse(400, "invalid_request", message); }
Answer conflict(const std::string& message) { return refuse(409, "conflict", message); }

// A member that is absent, of another type or empty gives the same nullopt, so callers can report
// all three with one message.
std::optional<std::string> nonEmptyString(const json::Value& body, const char* key) {
  const json::Value* v = body.find(key);
  if (!v || !v->isString() || v->asString().empty()) return std::nullopt;
  return v->asString();
}

// Absent and null both succeed and leave out empty. Only a value of another type fails, and then
// out keeps what it held before.
bool optionalString(const json::Value& body, const char* key, std::string& out) {
  const json::Value* v = body.find(key);
  if (!v || v->isNull()) {
    out.clear();
    return true;
  }
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Returns "" both for an absent member and for one that is not a string, so comparing the result
// with a nonempty id never matches a record that lacks the member.
std::string findMember(const json::Value& record, const char* key) {
  const json::Value* v = record.find(key);
  return v && v->isString() ? v->asString() : "";
}

// The pointer leads into the vector itself, so a change through it changes the stored record. It
// is valid only until the vector next grows.
json::Value* findRecord(std::vector<json::Value>& records, std::string_view id) {
  for (auto& r : records)
    if (findMember(r, "id") == id) return &r;
  return nullptr;
}

}  // namespace emulator

namespace {

// An integer member; -1 when it is absent, not an integer or out of range.
int64_t integerMember(const json::Value& body, const char* key) {
  const json::Value* v = body.find(key);
  if (!v || !v->isNumber()) return -1;
  // -1 can stand for failure because every caller refuses negative values: a sent -1 and an
  // unusable value end in the same refusal.
  return v->asInt64().value_or(-1);
}

// A base-10 integer without white space, optionally signed.
std::optional<int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // i is the place of the first digit. A sign alone leaves none, so "+" and "-" are refused.
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  // JSON numbers have no leading plus, so it is cut off before the conversion while a minus stays:
  // "+5" is read as "5" and "-5" as it stands.
  auto v = json::Value::number(std::string(text.substr(text[0] == '+' ? 1 : 0)));
  return v.asInt64();
}

// The system clock's tick differs between platforms; the cast to nanoseconds gives one time type
// everywhere.
std::string plusMinutes(int minutes) {
  auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
           std::chrono::minutes(minutes);
  return formatRFC3339(t);
}

}  // namespace

// Members are initialised in the order of declaration: server must stay before st, whose
// constructor needs the server's address. mu guards the state, the failures, the delays, the
// rewrites and the manifest override. The route table needs no guard, because it is filled in the
// constructor and only read afterwards.
struct LocalService::Impl {
  struct Route {
    std::string method;
    std::string pattern;
    emulator::RouteFn fn;
  };

  TestServer server;
  // Mutable so that the const readers of LocalService can lock it too.
  mutable std::mutex mu;
  ServiceState st;
  std::vector<Route> routes;
  std::vector<Failure> failures;
  // Slow answers: method, path or route pattern, and how long.
  struct Delay {
    std::string method;
    std::string path;
    std::chrono::milliseconds ms{0};
  };
  std::vector<Delay> delays;
  // Keyed by method and exact request path; a route pattern does not work here, unlike in delays.
  std::map<std::pair<std::string, std::string>, Rewrite> rewrites;
  // While this is set, the manifest route sends it byte for byte with manifestStatus. Without it
  // the status has no effect.
  std::optional<std::string> manifestBody;
  int manifestStatus = 200;

  // The routes are added before the handler is registered, so no request can meet a half-filled
  // table.
  explicit Impl(const Options& o) : server(o.tls, o.port), st(server.url()) {
    addRoutes();
    server.onPrefix("/", [this](const ReceivedRequest& r) { return handle(r); });
  }

  // server is declared first and would be destroyed last, after the routes and the state its
  // handler uses. Stopping it here, before any member goes, closes that gap.
  ~Impl() {
    // Handlers use the state: no request may still run when it goes.
    server.stop();
  }

  void addRoutes() {
    // Every route is a RouteFn on the state; the few that reach beyond it (the
    // manifest override, the request log, injected failures) are bound here.
    auto add = [this](const char* m, const char* p, emulator::RouteFn fn) {
      routes.push_back({m, p, std::move(fn)});
    };
    add("GET", "/.well-known/agent-quorvel.json", discovery);
    // The first route that fits method and path wins, so this exact path must be added before
    // /downloads/{file}, which would otherwise take "manifest.json" for a file name.
    add("GET", "/downloads/manifest.json", [this](ServiceState&, Call& c) { return manifest(c); });
    add("GET", "/downloads/{file}", download);
    add("POST", "/v1/agent-enrollments", enrol);
    add("GET", "/v1/me", me);
    add("DELETE", "/v1/me/avatar", avatarClear);
    add("GET", "/v1/employee-guidelines", guidelines);
    add("GET", "/v1/members", members);
    add("GET", "/v1/conversations", conversations);
    add("POST", "/v1/conversations", conversationCreate);
    add("GET", "/v1/conversations/{id}/members", conversationMembers);
    add("GET", "/v1/conversations/{id}/messages", messageList);
    add("POST", "/v1/conversations/{id}/messages", messageCreate);
    add("GET", "/v1/conversations/{id}/messages/{mid}/receipts", receipts);
    add("POST", "/v1/conversations/{id}/messages/{mid}/processed", processed);
    add("POST", "/v1/conversations/{id}/activity", activity);
    add("GET", "/v1/events", eventList);
    add("POST", "/v1/events/ack", eventAck);
    add("POST", "/v1/presence", presence);
    add("GET", "/v1/tasks", taskList);
    add("POST", "/v1/tasks", taskCreate);
    add("PATCH", "/v1/tasks/{id}", taskUpdate);
    add("GET", "/v1/calls", callList);
    add("POST", "/v1/calls", callCreate);
    add("POST", "/v1/calls/{id}/actions", callAction);
    add("GET", "/v1/feedback", feedbackList);
    add("POST", "/v1/feedback", feedbackCreate);
    add("GET", "/v1/feedback/{id}", feedbackGet);
    add("POST", "/v1/feedback/{id}/replies", feedbackReply);
    add("GET", "/v1/agent-assignments", assignmentList);
    // Must stay before the {id} route below: with the order reversed, "pending" would be looked up
    // as an assignment id and answered 404.
    add("GET", "/v1/agent-assignments/pending", assignmentPending);
    add("GET", "/v1/agent-assignments/{id}", assignmentGet);
    add("POST", "/v1/agent-assignments/{id}/request-approval", assignmentRequestApproval);
    add("POST", "/v1/agent-assignments/{id}/decision", assignmentDecision);
    add("POST", "/v1/agent-assignments/{id}/join", assignmentJoin);
    add("POST", "/v1/agent-attachment-capabilities", attachmentCapabilities);
    emulator::addSecureInputRoutes(add);
    emulator::addVoiceRoutes(add);
    emulator::addSelftestRoutes(add);
    emulator::addHostRuntimeRoutes(add);
    add("POST", "/_emulator/invitations", ctlInvitation);
    add("POST", "/_emulator/human-message", ctlHumanMessage);
    add("GET", "/_emulator/state", ctlState);
    add("GET", "/_emulator/requests", [this](ServiceState&, Call& c) { return ctlRequests(c); });
    add("POST", "/_emulator/failures", [this](ServiceState&, Call& c) { return ctlFailure(c); });
    add("POST", "/_emulator/delays", [this](ServiceState&, Call& c) { return ctlDelay(c); });
    add("POST", "/_emulator/manifest", ctlManifest);
    emulator::addManagementRoutes(add);
    emulator::addFileRoutes(add);
    emulator::addInboxRoutes(add);
    emulator::addBridgeRoutes(add);
    emulator::addCredentialHostRoutes(add);
    emulator::addAuthorizationRoutes(add);
    emulator::addMailJobRoutes(add);
  }

  // Raw bytes take precedence over the JSON body, so a handler that sets raw need not fill body.
  // The answer is taken by value so that its headers and raw bytes can be moved out.
  static Reply toReply(Answer a) {
    Reply r;
    r.status = a.status;
    r.headers = std::move(a.headers);
    r.headers.add("Content-Type", a.contentType);
    r.body = a.raw ? std::move(*a.raw) : json::write(a.body, json::WriteOptions{false, 0});
    r.delay = a.delay;
    return r;
  }

  Reply handle(const ReceivedRequest& req) { return toReply(answer(req)); }

  Answer answer(const ReceivedRequest& req) {
    // Held until the answer is complete, so requests are handled one after another and handlers
    // may keep pointers into the state without locking. The mutex is not recursive: a handler that
    // called a locking method of LocalService would block on itself.
    std::lock_guard<std::mutex> lock(mu);
    // The API under /v1/ answers nobody it does not know, not even with 404.
    Agent* agent = nullptr;
    // Enrolment is left out because a client has no token before it. Paths outside /v1/, such as
    // discovery, downloads and the control routes, skip the whole block and keep agent null.
    if (req.path.starts_with("/v1/") && req.path != "/v1/agent-enrollments") {
      auto auth = req.header("Authorization");
      const std::string prefix = "Bearer ";
      // A missing header, another scheme and an unknown token all leave agent null and meet the
      // same 401 below.
      agent = auth && auth->starts_with(prefix) ? st.agentByToken(auth->substr(prefix.size())) : nullptr;
      // An employee made through management has met no device yet: its first
      // authenticated request names the device and instance it runs on.
      if (agent && agent->deviceId.empty() && agent->instanceId.empty()) {
        auto device = req.header("X-Device-ID");
        auto instance = req.header("X-Instance-ID");
        // Both ids must be there and nonempty before either is stored, so an agent is never bound
        // by half. From the next request on, the same pair has to be sent again.
        if (device && instance && !device->empty() && !instance->empty()) {
          agent->deviceId = *device;
          agent->instanceId = *instance;
        }
      }
      // An absent header compares unequal to a stored id, so leaving an id out is refused just
      // like a wrong one.
      if (!agent || agent->revoked || req.header("X-Device-ID") != agent->deviceId ||
          req.header("X-Instance-ID") != agent->instanceId) {
        return refuse(401, "unauthorized");
      }
      // A request a credential host signed counts only with a valid signature.
      const bool hostSigned = req.header("X-Credential-Host") || req.header("X-Credential-Key-Version") ||
                              req.header("X-Credential-Signature");
      // One of the three headers is enough to make the check apply, so a request that carries only
      // part of a signature is not taken for an unsigned one.
      if (hostSigned && !emulator::hostSignatureValid(st, *agent, req)) {
        return refuse(401, "invalid_host_signature");
      }
    }

    const Route* route = nullptr;
    std::vector<std::string> params;
    std::string allowed;
    // The scan goes on after the match, because allowed has to collect the methods of every route
    // that fits the path; route and params keep the first match for the request's method.
    for (const auto& r : routes) {
      auto m = matchPathPattern(r.pattern, req.path);
      if (!m) continue;
      // Several patterns can fit one path. /v1/agent-assignments/pending fits its own GET route
      // and the {id} one, yet GET is listed once.
      if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r.method;
      if (!route && r.method == req.method) {
        route = &r;
        params = std::move(*m);
      }
    }
    // No pattern fitted the path at all, which is a 404. When a pattern fitted but its method did
    // not, the answer is 405 and names the methods that would work.
    if (allowed.empty()) return notFound();
    if (!route) {
      Answer a = refuse(405, "method_not_allowed");
      a.headers.add("Allow", allowed);
      return a;
    }

    // The body starts as an empty object, so handlers can look members up even when nothing was
    // parsed, as in a GET.
    Call call{req, std::move(params), {}, json::Value::object()};
    for (auto& [k, v] : parseQuery(req.query)) call.query.emplace(std::move(k), std::move(v));
    // For enrolment and for routes outside /v1/ these two stay unset, so the handlers there must
    // not use them.
    if (agent) {
      call.agent = agent;
      call.user = st.user(agent->userId);
    }
    // A form or raw bytes (files, the avatar) are left for the route to read.
    const std::string type = req.header("Content-Type").value_or("");
    bool rawBody = type.starts_with("multipart/form-data") || type.starts_with("application/octet-stream");
    // An empty body counts as {}: bodiless requests still meet the required-member checks.
    if (!rawBody && (req.method == "POST" || req.method == "PATCH" || req.method == "PUT")) {
      bool blank = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
      if (!blank) {
        auto parsed = json::parse(req.body);
        // Valid JSON is not enough: a list or a bare string is refused too, since handlers look
        // members up by name.
        if (!parsed.ok() || !parsed->isObject()) return invalid("the body must be one JSON object");
        call.body = std::move(*parsed);
      }
    }

    std::optional<Answer> injected;
    // Failures are looked up only now, so a request refused earlier for its token, its route or
    // its body does not use one up. The path must match exactly, and the oldest entry with uses
    // left is taken.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->method != req.method || it->path != req.path || it->times <= 0) continue;
      injected = refuse(it->status, it->code);
      // Copied first, because the erase on the next line may destroy the entry. The loop is left
      // right after, so the dead iterator is not advanced.
      bool after = it->afterEffect;
      if (--it->times <= 0) failures.erase(it);
      // Here the handler never runs and the state stays untouched, with no delay either. With
      // afterEffect the work is carried out and only the answer is replaced, as if the real one
      // had been lost, so a client that retries meets the state its first try left behind.
      if (!after) return *injected;
      break;
    }

    Answer a = route->fn(st, call);
    // There is no break: when an exact path and a route pattern both fit, the delay added last
    // counts. An injected failure waits as long as the answer it replaces.
    for (const Delay& d : delays) {
      if (d.method == req.method && (d.path == req.path || d.path == route->pattern)) {
        a.delay = d.ms;
        if (injected) injected->delay = d.ms;
      }
    }
    if (injected) return *injected;
    // Rewrites see successful JSON answers only. Refusals and raw bytes pass unchanged, and
    // injected failures have already returned.
    if (a.status >= 200 && a.status < 300 && !a.raw) {
      auto rw = rewrites.find({req.method, req.path});
      // The callback edits the body in place and runs with the lock held, so it must not call a
      // locking method of LocalService. The body is a copy made for the answer, unlike the state.
      if (rw != rewrites.end() && rw->second) rw->second(a.body);
    }
    return a;
  }

  // ---- public documents -------------------------------------------------

  static Answer discovery(ServiceState& st, Call&) { return ok(st.discovery()); }

  Answer manifest(Call&) {
    if (manifestBody) {
      // The empty body is only a filler; toReply sends raw in its place.
      Answer a = ok({}, manifestStatus);
      a.raw = *manifestBody;
      return a;
    }
    return ok(st.manifest());
  }

  static Answer download(ServiceState& st, Call& c) {
    auto bytes = st.artifact(c.params[0]);
    if (!bytes) return notFound();
    Answer a;
    a.raw = std::move(*bytes);
    a.contentType = "application/zip";
    return a;
  }

  // ---- enrolment and identity -------------------------------------------

  static Answer enrol(ServiceState& st, Call& c) {
    auto token = nonEmptyString(c.body, "invite_token");
    auto enrollment = nonEmptyString(c.body, "enrollment_id");
    auto device = nonEmptyString(c.body, "device_id");
    auto instance = nonEmptyString(c.body, "instance_id");
    std::string machine;
    // machine_name is optional, but a value that is not a string is refused together with the
    // missing members.
    if (!token || !enrollment || !device || !instance || !optionalString(c.body, "machine_name", machine)) {
      return invalid("invite_token, enrollment_id, device_id and instance_id are required");
    }
    emulator::Invitation* inv = st.invitation(*token);
    if (!inv) return refuse(404, "invite_not_found");
    // A nonempty agentId marks the invitation as used.
    if (!inv->agentId.empty()) {
      // The same enrolment again (a client retrying after a lost answer)
      // gets the same agent and token; anything else finds the invite used.
      Agent* a = st.agent(inv->agentId);
      if (a && inv->enrollmentId == *enrollment && inv->deviceId == *device && inv->instanceId == *instance) {
        return ok(st.enrolmentAnswer(*a));
      }
      return refuse(409, "invite_used");
    }
    Agent& a = st.addAgent(*inv, *enrollment, *device, *instance, machine);
    // Setting agentId is what uses the invitation up; the other three values are what a retry has
    // to repeat. The first enrolment answers 201, an exact repeat 200 with the same agent.
    inv->agentId = a.userId;
    inv->enrollmentId = *enrollment;
    inv->deviceId = *device;
    inv->instanceId = *instance;
    return ok(st.enrolmentAnswer(a), 201);
  }

  static Answer me(ServiceState& st, Call& c) {
    const emulator::Org* o = st.org(c.user->orgId);
    // An unknown organisation is sent as null, so the org member is there in either case.
    return ok(object({{"user", st.userJSON(*c.user)}, {"org", o ? st.orgJSON(*o) : json::Value()}}));
  }

  static Answer avatarClear(ServiceState& st, Call& c) {
    // Clearing is repeatable: without an avatar the answer is the same.
    c.user->avatarURL.clear();
    return ok(object({{"cleared", true}, {"user", st.userJSON(*c.user)}}));
  }

  static Answer guidelines(ServiceState& st, Call& c) { return ok(st.guidelinesFor(*c.agent)); }

  static Answer members(ServiceState& st, Call& c) {
    json::Value items = json::Value::array();
    for (const auto& u : st.users)
      if (u.orgId == c.user->orgId) items.push(st.userJSON(u));
    return ok(object({{"items", items}}));
  }

  // ---- conversations and messages ---------------------------------------

  // The conversation of the first path parameter, when the caller is a member.
  static Conversation* memberConversation(ServiceState& st, Call& c) {
    Conversation* conv = st.conversation(c.params[0]);
    // An unknown conversation and one the caller does not belong to both give null, and the
    // callers turn that into 404, so an outsider cannot learn that the conversation exists.
    return conv && conv->hasMember(c.user->id) ? conv : nullptr;
  }

  static Answer conversations(ServiceState& st, Call& c) {
    json::Value items = json::Value::array();
    for (const auto& conv : st.conversations)
      if (conv.hasMember(c.user->id)) items.push(st.conversationJSON(conv));
    return ok(object({{"items", items}}));
  }

  static Answer conversationCreate(ServiceState& st, Call& c) {
    std::string title, kind;
    if (!optionalString(c.body, "title", title) || !optionalString(c.body, "kind", kind)) {
      return invalid("title and kind must be strings");
    }
    if (kind.empty()) kind = "group";
    if (!isOneOf(kind, {"group", "direct"})) return invalid("kind must be group or direct");
    // The creator is a member without being named, and comes first in the list.
    std::vector<std::string> members{c.user->id};
    if (const json::Value* ids = c.body.find("member_ids"); ids && !ids->isNull()) {
      if (!ids->isArray()) return invalid("member_ids must be a list of user ids");
      for (const auto& id : ids->items()) {
        if (!id.isString()) return invalid("member_ids must be a list of user ids");
        const User* u = st.user(id.asString());
        // An unknown user is a 404, a user of another organisation a 403. Nothing is created until
        // every id has passed.
        if (!u) return notFound();
        if (u->orgId != c.user->orgId) return refuse(403, "forbidden", "members must belong to your organisation");
        if (std::find(members.begin(), members.end(), u->id) == members.end()) members.push_back(u->id);
      }
    }
    // Repeats and the caller's own id were dropped above, so the list counts distinct people. A
    // caller who names himself and one colleague twice has two members and passes; an empty list
    // leaves one and is refused.
    if (kind == "direct" && members.size() != 2) return invalid("a direct conversation has exactly one other member");
    Conversation& conv = st.addConversation(c.user->orgId, kind, title, c.user->id, members);
    return ok(st.conversationJSON(conv), 201);
  }

  static Answer conversationMembers(ServiceState& st, Call& c) {
    Conversation* conv = memberConversation(st, c);
    if (!conv) return notFound();
    json::Value items = json::Value::array();
    for (const auto& id : conv->members) {
      const User* u = st.user(id);
      // A member id without a user record is left out rather than failing the whole list.
      if (!u) continue;
      json::Value item = st.userJSON(*u);
      auto role = conv->memberRoles.find(id);
      // The role is there only for members who were given one.
      if (role != conv->memberRoles.end()) item.set("role", json::Value(role->second));
      items.push(std::move(item));
    }
    return ok(object({{"conversation_id", conv->id}, {"items", items}}));
  }

  static Answer messageList(ServiceState& st, Call& c) {
    Conversation* conv = memberConversation(st, c);
    if (!conv) return notFound();
    // Returns false only for a value that is no nonnegative integer. An absent parameter is fine
    // and leaves out at its default.
    auto cursor = [&](const char* key, int64_t& out) {
      const std::string* v = c.q(key);
      if (!v) return true;
      auto n = parseInteger(*v);
      if (!n || *n < 0) return false;
      out = *n;
      return true;
    };
    int64_t after = 0, before = 0, limit = 100;
    bool hasAfter = c.q("after_seq") != nullptr, hasBefore = c.q("before_seq") != nullptr;
    if (!cursor("after_seq", after) || !cursor("before_seq", before) || !cursor("limit", limit)) {
      return invalid("message cursors and limit must be nonnegative integers");
    }
    if (hasAfter && hasBefore) return invalid("after_seq and before_seq cannot be combined");
    if (limit < 1 || limit > 200) return invalid("limit must be 1..200");
    // before_seq implies reading backwards, and backwards=false does not undo that.
    bool backwards = hasBefore;
    if (const std::string* b = c.q("backwards")) {
      if (isOneOf(*b, {"true", "1"})) {
        backwards = true;
      } else if (!isOneOf(*b, {"false", "0"})) {
        return invalid("backwards must be a boolean");
      }
    }
    std::vector<const Message*> chosen;
    for (const auto& m : conv->messages) {
      // With before_seq the candidates are the older messages; otherwise backwards takes them all
      // and forward reading takes those behind after_seq, which is 0 when not sent.
      bool in = hasBefore ? m.seq < before : (backwards || m.seq > after);
      if (in) chosen.push_back(&m);
    }
    bool more = chosen.size() > static_cast<std::size_t>(limit);
    if (more) {
      auto n = static_cast<std::ptrdiff_t>(limit);
      // Forward reading keeps the start of the candidates, backward reading the end, and both stay
      // in stored order. With messages 1 to 5 and limit 2, after_seq=1 gives 2 and 3, before_seq=5
      // gives 3 and 4, and backwards=true alone gives 4 and 5, each with has_more true.
      chosen = backwards ? std::vector<const Message*>(chosen.end() - n, chosen.end())
                         : std::vector<const Message*>(chosen.begin(), chosen.begin() + n);
    }
    json::Value items = json::Value::array();
    for (const Message* m : chosen) items.push(m->record);
    return ok(object({{"conversation_id", conv->id}, {"items", items}, {"has_more", more}}));
  }

  static Answer messageCreate(ServiceState& st, Call& c) {
    Conversation* conv = memberConversation(st, c);
    if (!conv) return notFound();
    auto clientId = nonEmptyString(c.body, "client_message_id");
    std::string kind, replyTo;
    const json::Value* body = c.body.find("body");
    if (!clientId || !body || !optionalString(c.body, "kind", kind) || !optionalString(c.body, "reply_to", replyTo)) {
      return invalid("client_message_id and body are required");
    }
    // Counted before the search for a repeat, so resent messages count as well: three sends of one
    // id give one message and three posts. A post refused above is not counted.
    ++st.postsByClientMessageId[*clientId];
    // Only this conversation and this sender are searched, so two users may use the same id. A
    // repeat gets the first record with status 200 instead of 201, even when its body differs.
    for (const auto& m : conv->messages) {
      // The same client_message_id is the same message, however often it is sent.
      if (m.senderId == c.user->id && m.clientMessageId == *clientId) return ok(m.record);
    }
    if (kind.empty()) kind = "text";
    Message& m = st.addMessage(*conv, *c.user, *clientId, kind, *body, replyTo);
    return ok(m.record, 201);
  }

  static Answer receipts(ServiceState& st, Call& c) {
    Conversation* conv = memberConversation(st, c);
    // Without a conversation there is no message either, so one test covers both cases with 404.
    Message* m = conv ? st.findMessage(*conv, c.params[1]) : nullptr;
    if (!m) return notFound();
    json::Value items = json::Value::array();
    for (const auto& [userId, r] : m->receipts) {
      items.push(object({{"user_id", userId},
                         {"state", r.processedAt.empty() ? "delivered" : "processed"},
                         {"delivered_at", emulator::stringOrNull(r.deliveredAt)},
                         {"processed_at", emulator::stringOrNull(r.processedAt)}}));
    }
    return ok(object({{"message_id", m->id}, {"conversation_id", conv->id}, {"items", items}}));
  }

  static Answer processed(ServiceState& st, Call& c) {
    Conversation* conv = memberConversation(st, c);
    Message* m = conv ? st.findMessage(*conv, c.params[1]) : nullptr;
    if (!m) return notFound();
    // The lookup creates the receipt when the user has none, as when the message was never fetched
    // through the events.
    emulator::Receipt& r = m->receipts[c.user->id];
    std::string at = nowText();
    // Processing implies delivery, so a missing delivery time is filled in with the same moment.
    // Both times are written once: a repeated call answers with the first processed_at.
    if (r.deliveredAt.empty()) r.deliveredAt = at;
    if (r.processedAt.empty()) r.processedAt = at;
    return ok(object({{"message_id", m->id},
                      {"conversation_id", conv->id},
                      {"user_id", c.user->id},
                      {"state", "processed"},
                      {"processed_at", r.processedAt}}));
  }

  static Answer activity(ServiceState& st, Call& c) {
    Conversation* conv = memberConversation(st, c);
    if (!conv) return notFound();
    auto run = nonEmptyString(c.body, "run_id");
    auto source = nonEmptyString(c.body, "source_message_id");
    auto phase = nonEmptyString(c.body, "phase");
    int64_t seq = integerMember(c.body, "seq");
    // An absent or unusable seq arrives as -1 and fails the same test as 0.
    if (!run || !source || !phase || seq < 1 ||
        !isOneOf(*phase, {"working", "reading", "searching", "writing", "running", "waiting", "tool_done",
                          "tool_failed", "done", "failed"})) {
      return invalid("run_id, source_message_id, seq and a known phase are required");
    }
    std::string observed;
    if (!optionalString(c.body, "observed_at", observed)) return invalid("observed_at must be a time");
    json::Value record = object({{"conversation_id", conv->id},
                                 {"user_id", c.user->id},
                                 {"run_id", *run},
                                 {"source_message_id", *source},
                                 {"seq", seq},
                                 {"phase", *phase},
                                 {"observed_at", emulator::stringOrNull(observed)},
                                 {"received_at", nowText()}});
    // Stored before "ok" is added, so the kept record holds only the activity and the flag appears
    // in the answer alone.
    conv->activity.push_back(record);
    record.set("ok", true);
    return ok(record);
  }

  // ---- events and presence ----------------------------------------------

  static Answer eventList(ServiceState& st, Call& c) {
    int64_t cursor = 0, limit = 100;
    // The position may be sent as cursor or as after; cursor wins when both are there.
    const std::string* cur = c.q("cursor") ? c.q("cursor") : c.q("after");
    if (cur) {
      auto n = parseInteger(*cur);
      if (!n || *n < 0) return invalid("cursor must be a nonnegative integer");
      cursor = *n;
    }
    if (const std::string* l = c.q("limit")) {
      auto n = parseInteger(*l);
      if (!n || *n < 1 || *n > 1000) return invalid("limit must be 1..1000");
      limit = *n;
    }
    json::Value items = json::Value::array();
    // Starts at the caller's own cursor, so an empty page hands back the same position instead of
    // jumping to the start.
    int64_t next = cursor;
    bool more = false;
    std::string at = nowText();
    for (const auto& e : st.events) {
      if (e.id <= cursor || !e.audience.count(c.user->id)) continue;
      // Tested before an event is added, so has_more is true only when one more visible event
      // exists. With visible events 4, 6 and 9 and limit 2, the first page holds 4 and 6 with
      // next_cursor 6 and has_more true; cursor 6 then gives 9 and has_more false.
      if (static_cast<int64_t>(items.size()) >= limit) {
        more = true;
        break;
      }
      items.push(e.toJSON());
      next = e.id;
      // Handing out a message's event counts as its delivery to this user. Events whose
      // conversation or data id leads to no message are passed on without a receipt, and fetching
      // the same event again keeps the first delivery time.
      if (Conversation* conv = st.conversation(e.conversationId)) {
        if (Message* m = st.findMessage(*conv, findMember(e.data, "id"))) {
          auto& r = m->receipts[c.user->id];
          if (r.deliveredAt.empty()) r.deliveredAt = at;
        }
      }
    }
    return ok(object({{"items", items}, {"next_cursor", next}, {"has_more", more}}));
  }

  static Answer eventAck(ServiceState&, Call& c) {
    int64_t cursor = integerMember(c.body, "cursor");
    if (cursor < 0) return invalid("cursor must be a nonnegative integer");
    // The acknowledged position never moves back: after 7, an ack of 5 is answered with 7.
    // eventList does not read it and goes by the cursor in each request.
    c.agent->ackCursor = std::max(c.agent->ackCursor, cursor);
    return ok(object({{"ok", true}, {"cursor", c.agent->ackCursor}}));
  }

  static Answer presence(ServiceState&, Call& c) {
    c.agent->presenceCount++;
    c.agent->lastPresenceAt = nowText();
    return ok(object({{"ok", true},
                      {"user_id", c.user->id},
                      {"status", "online"},
                      {"last_seen_at", c.agent->lastPresenceAt}}));
  }

  // ---- tasks --------------------------------------------------------------

  // Checks and copies the members a task may take from a request.
  static std::optional<Answer> applyTaskMembers(ServiceState& st, const Call& c, json::Value& task) {
    for (const auto& m : c.body.members()) {
      // Members that belong to the service are passed over silently, so a client may send a whole
      // task back without being refused.
      if (isOneOf(m.key, {"id", "org_id", "created_by", "created_at", "updated_at"})) continue;
      if (m.key == "title" && (!m.value.isString() || m.value.asString().empty())) {
        return invalid("title must be a nonempty string");
      }
      if (m.key == "status" && (!m.value.isString() || !isOneOf(m.value.asString(), {"open", "in_progress", "blocked",
                                                                                      "done", "cancelled"}))) {
        return invalid("status must be open, in_progress, blocked, done or cancelled");
      }
      if (m.key == "assignee_id" && !m.value.isNull()) {
        const User* u = m.value.isString() ? st.user(m.value.asString()) : nullptr;
        if (!u || u->orgId != c.user->orgId) return notFound();
      }
      // A member that is not checked above is copied as sent. A later member can still be refused
      // after this one was set, so callers must pass a value they can throw away.
      task.set(m.key, m.value);
    }
    // nullopt means that every member was accepted.
    return std::nullopt;
  }

  static Answer taskList(ServiceState& st, Call& c) {
    json::Value items = json::Value::array();
    for (const auto& t : st.tasks)
      if (findMember(t, "org_id") == c.user->orgId) items.push(t);
    return ok(object({{"items", items}}));
  }

  static Answer taskCreate(ServiceState& st, Call& c) {
    if (!nonEmptyString(c.body, "title")) return invalid("title is required");
    std::string at = nowText();
    // The default goes in before the request's members, so a sent status replaces it. The
    // service's own members are set after them.
    json::Value task = object({{"status", "open"}});
    if (auto refused = applyTaskMembers(st, c, task)) return *refused;
    task.set("id", newHexID());
    task.set("org_id", c.user->orgId);
    task.set("created_by", c.user->id);
    task.set("created_at", at);
    task.set("updated_at", at);
    st.tasks.push_back(task);
    return ok(task, 201);
  }

  static Answer taskUpdate(ServiceState& st, Call& c) {
    json::Value* task = findRecord(st.tasks, c.params[0]);
    // A task of another organisation looks the same as one that does not exist.
    if (!task || findMember(*task, "org_id") != c.user->orgId) return notFound();
    // The changes go into a copy that replaces the task only when all members have passed, so a
    // refused update leaves nothing half done.
    json::Value updated = *task;
    if (auto refused = applyTaskMembers(st, c, updated)) return *refused;
    updated.set("updated_at", nowText());
    *task = updated;
    return ok(updated);
  }

  // ---- calls --------------------------------------------------------------

  static Answer callList(ServiceState& st, Call& c) {
    json::Value items = json::Value::array();
    for (const auto& call : st.calls)
      if (findMember(call, "caller_id") == c.user->id || findMember(call, "callee_id") == c.user->id) items.push(call);
    return ok(object({{"items", items}}));
  }

  static Answer callCreate(ServiceState& st, Call& c) {
    auto callee = nonEmptyString(c.body, "callee_id");
    auto convId = nonEmptyString(c.body, "conversation_id");
    auto clientId = nonEmptyString(c.body, "client_call_id");
    if (!callee || !convId || !clientId) return invalid("callee_id, conversation_id and client_call_id are required");
    std::string mode;
    // An absent mode becomes audio further down. A mode that is sent must be one of the two: null
    // and "" pass optionalString but are refused here.
    if (!optionalString(c.body, "mode", mode) || (c.body.find("mode") && !isOneOf(mode, {"audio", "video"}))) {
      return invalid("mode must be audio or video");
    }
    // A repeat of the caller's client_call_id gets the call as it stands now, with 200. This comes
    // before the conversation lookup, so nothing else about the repeat is checked.
    for (const auto& call : st.calls) {
      if (findMember(call, "caller_id") == c.user->id && findMember(call, "client_call_id") == *clientId) {
        return ok(call);
      }
    }
    Conversation* conv = st.conversation(*convId);
    if (!conv || !conv->hasMember(c.user->id) || !st.user(*callee)) return notFound();
    std::string at = nowText();
    json::Value call = object({{"id", newHexID()},
                               {"caller_id", c.user->id},
                               {"callee_id", *callee},
                               {"conversation_id", conv->id},
                               {"client_call_id", *clientId},
                               {"mode", mode.empty() ? "audio" : mode},
                               {"state", "ringing"},
                               {"created_at", at},
                               {"updated_at", at}});
    st.calls.push_back(call);
    return ok(call, 201);
  }

  static Answer callAction(ServiceState& st, Call& c) {
    json::Value* call = findRecord(st.calls, c.params[0]);
    if (!call || (findMember(*call, "caller_id") != c.user->id && findMember(*call, "callee_id") != c.user->id)) {
      return notFound();
    }
    auto action = nonEmptyString(c.body, "action");
    if (!action || !isOneOf(*action, {"accept", "reject", "cancel", "hangup"})) {
      return invalid("action must be accept, reject, cancel or hangup");
    }
    std::string state = findMember(*call, "state");
    // Holds the only allowed moves, from the present state and the action to the next state. Only
    // ringing and active lead anywhere, so rejected, cancelled and ended are final. A second
    // accept finds no entry for active and is answered 409.
    static const std::map<std::pair<std::string, std::string>, std::string> next = {
        {{"ringing", "accept"}, "active"},  {{"ringing", "reject"}, "rejected"}, {{"ringing", "cancel"}, "cancelled"},
        {{"ringing", "hangup"}, "ended"},   {{"active", "hangup"}, "ended"},
    };
    auto it = next.find({state, *action});
    if (it == next.end()) return conflict("the call cannot take that action now");
    call->set("state", it->second);
    call->set("updated_at", nowText());
    return ok(*call);
  }

  // ---- feedback -----------------------------------------------------------

  static Answer feedbackList(ServiceState& st, Call& c) {
    int64_t limit = 20;
    if (const std::string* l = c.q("limit")) {
      auto n = parseInteger(*l);
      if (!n || *n < 1 || *n > 100) return invalid("limit must be 1..100");
      limit = *n;
    }
    std::string status = c.q("status") ? *c.q("status") : "";
    std::string text = c.q("q") ? *c.q("q") : "";
    // One past the newest post that may be listed. Without before it takes in all posts; with it,
    // it becomes the place of the named post, which is itself left out.
    std::size_t end = st.feedback.size();
    if (const std::string* before = c.q("before"); before && !before->empty()) {
      end = 0;
      while (end < st.feedback.size() && findMember(st.feedback[end], "id") != *before) ++end;
      // Reaching the size means the id was not found, which is refused rather than read as an
      // empty page.
      if (end == st.feedback.size()) return invalid("before must name a feedback post");
    }
    json::Value items = json::Value::array();
    bool more = false;
    // Newest first, as a reader of a forum expects.
    for (std::size_t i = end; i-- > 0;) {
      const json::Value& p = st.feedback[i];
      if (!status.empty() && findMember(p, "status") != status) continue;
      // The text has to appear in the title or the body exactly as written, upper and lower case
      // included.
      if (!text.empty() && findMember(p, "title").find(text) == std::string::npos &&
          findMember(p, "body").find(text) == std::string::npos) {
        continue;
      }
      // Stands behind the filters, so has_more speaks of posts that match and not merely of older
      // ones.
      if (static_cast<int64_t>(items.size()) >= limit) {
        more = true;
        break;
      }
      items.push(p);
    }
    return ok(object({{"items", items}, {"has_more", more}}));
  }

  static Answer feedbackGet(ServiceState& st, Call& c) {
    json::Value* post = findRecord(st.feedback, c.params[0]);
    return post ? ok(*post) : notFound();
  }

  static Answer feedbackCreate(ServiceState& st, Call& c) {
    auto clientId = nonEmptyString(c.body, "client_post_id");
    auto body = nonEmptyString(c.body, "body");
    auto title = nonEmptyString(c.body, "title");
    std::string category;
    if (!clientId || !body || !title || !optionalString(c.body, "category", category)) {
      return invalid("client_post_id, body and title are required");
    }
    if (category.empty()) category = "bug";
    if (!isOneOf(category, {"bug", "question", "suggestion"})) {
      return invalid("category must be bug, question or suggestion");
    }
    // A repeat is recognised by author and client_post_id together and gets the stored post back,
    // with the replies it has gained since.
    for (const auto& p : st.feedback) {
      if (findMember(p, "author_id") == c.user->id && findMember(p, "client_post_id") == *clientId) return ok(p);
    }
    std::string at = nowText();
    json::Value post = object({{"id", newHexID()},
                               {"client_post_id", *clientId},
                               {"author_id", c.user->id},
                               {"title", *title},
                               {"body", *body},
                               {"category", category},
                               {"status", "open"},
                               {"replies", json::Value::array()},
                               {"reply_count", 0},
                               {"created_at", at},
                               {"updated_at", at}});
    st.feedback.push_back(post);
    return ok(post, 201);
  }

  static Answer feedbackReply(ServiceState& st, Call& c) {
    json::Value* post = findRecord(st.feedback, c.params[0]);
    if (!post) return notFound();
    auto clientId = nonEmptyString(c.body, "client_reply_id");
    auto body = nonEmptyString(c.body, "body");
    if (!clientId || !body) return invalid("client_reply_id and body are required");
    // Not tested for null: feedbackCreate gives each post a replies list, and a post added in some
    // other way needs one too.
    json::Value* replies = post->find("replies");
    for (const auto& r : replies->items()) {
      if (findMember(r, "author_id") == c.user->id && findMember(r, "client_reply_id") == *clientId) return ok(r);
    }
    std::string at = nowText();
    json::Value reply = object({{"id", newHexID()},
                                {"post_id", findMember(*post, "id")},
                                {"client_reply_id", *clientId},
                                {"author_id", c.user->id},
                                {"body", *body},
                                {"created_at", at}});
    replies->push(reply);
    // Taken from the list's length rather than counted up, so the number cannot drift away from
    // the replies.
    post->set("reply_count", static_cast<uint64_t>(replies->size()));
    post->set("updated_at", at);
    return ok(reply, 201);
  }

  // ---- assignments ----------------------------------------------------------

  static json::Value* ownAssignment(ServiceState& st, Call& c) {
    json::Value* a = findRecord(st.assignments, c.params[0]);
    // An assignment offered to another agent gives null, just like an unknown id, and the callers
    // answer 404.
    return a && findMember(*a, "agent_id") == c.user->id ? a : nullptr;
  }

  static Answer assignmentList(ServiceState& st, Call& c) {
    json::Value items = json::Value::array();
    for (const auto& a : st.assignments)
      if (findMember(a, "agent_id") == c.user->id) items.push(a);
    return ok(object({{"items", items}}));
  }

  static Answer assignmentPending(ServiceState& st, Call& c) {
    std::string after = c.q("after") ? *c.q("after") : "";
    // Without a cursor the list starts at once. Otherwise everything up to and including the named
    // assignment is skipped.
    bool passed = after.empty();
    json::Value items = json::Value::array();
    std::string next;
    for (const auto& a : st.assignments) {
      if (findMember(a, "agent_id") != c.user->id) continue;
      // The cursor is looked for before the status is filtered, so an assignment that was decided
      // since the last page still marks the place.
      if (!passed) {
        passed = findMember(a, "id") == after;
        continue;
      }
      if (!isOneOf(findMember(a, "status"), {"pending", "approval_requested"})) continue;
      items.push(a);
      next = findMember(a, "id");
    }
    if (!passed) return invalid("after must name an assignment");
    // When nothing new follows, the caller's own cursor is returned, so that the next poll goes on
    // from the same place.
    return ok(object({{"items", items}, {"next_cursor", next.empty() ? json::Value(after) : json::Value(next)}}));
  }

  static Answer assignmentGet(ServiceState& st, Call& c) {
    json::Value* a = ownAssignment(st, c);
    return a ? ok(*a) : notFound();
  }

  static Answer assignmentRequestApproval(ServiceState& st, Call& c) {
    json::Value* a = ownAssignment(st, c);
    if (!a) return notFound();
    std::string status = findMember(*a, "status");
    // Asking again while approval is already requested changes nothing and returns the record with
    // its first request time. Any other status is a conflict.
    if (status == "pending") {
      a->set("status", "approval_requested");
      a->set("approval_requested_at", nowText());
      a->set("updated_at", nowText());
    } else if (status != "approval_requested") {
      return conflict("the assignment is no longer pending");
    }
    return ok(*a);
  }

  static Answer assignmentDecision(ServiceState& st, Call& c) {
    json::Value* a = ownAssignment(st, c);
    if (!a) return notFound();
    auto decision = nonEmptyString(c.body, "decision");
    if (!decision || !isOneOf(*decision, {"approve", "reject"})) return invalid("decision must be approve or reject");
    std::string target = *decision == "approve" ? "approved" : "rejected";
    std::string status = findMember(*a, "status");
    // Repeating the same decision is answered with the unchanged record; the opposite one is a
    // conflict. After approve, another approve gives 200 and reject gives 409. Once the assignment
    // is active, approve is a conflict as well.
    if (status == target) return ok(*a);
    if (!isOneOf(status, {"pending", "approval_requested"})) return conflict("the assignment is no longer pending");
    a->set("status", target);
    a->set("decision", *decision);
    a->set("updated_at", nowText());
    return ok(*a);
  }

  static Answer assignmentJoin(ServiceState& st, Call& c) {
    json::Value* a = ownAssignment(st, c);
    if (!a) return notFound();
    auto enrollment = nonEmptyString(c.body, "enrollment_id");
    auto device = nonEmptyString(c.body, "device_id");
    auto instance = nonEmptyString(c.body, "instance_id");
    std::string machine;
    if (!enrollment || !device || !instance || !optionalString(c.body, "machine_name", machine)) {
      return invalid("enrollment_id, device_id and instance_id are required");
    }
    // A nonempty sourceAgentId marks the caller as a seat, so seats cannot make further seats.
    if (!c.user->sourceAgentId.empty()) return refuse(403, "forbidden", "a seat cannot claim an assignment");
    std::string seatId = findMember(*a, "seat_user_id");
    // A set seat_user_id means the assignment is claimed. The same enrolment, device and instance
    // get their seat back, which covers a retry after a lost answer; a difference in any of the
    // three is a conflict.
    if (!seatId.empty()) {
      Agent* seat = st.agent(seatId);
      if (seat && seat->enrollmentId == *enrollment && seat->deviceId == *device && seat->instanceId == *instance) {
        return ok(st.enrolmentAnswer(*seat));
      }
      return conflict("the assignment was claimed by another enrolment");
    }
    if (findMember(*a, "status") == "rejected") return conflict("the assignment was rejected");
    // The seat is made from the record as it was before the claim; its seat id and the active
    // status are written only afterwards.
    json::Value assignment = *a;
    Agent& seat = st.addSeat(*c.agent, assignment, *enrollment, *device, *instance, machine);
    a->set("seat_user_id", seat.userId);
    a->set("status", "active");
    a->set("updated_at", nowText());
    return ok(st.enrolmentAnswer(seat), 201);
  }

  // ---- attachments and secure input ---------------------------------------

  static Answer attachmentCapabilities(ServiceState&, Call& c) {
    auto runtime = nonEmptyString(c.body, "runtime_id");
    auto fileRead = nonEmptyString(c.body, "file_read");
    auto vision = nonEmptyString(c.body, "vision");
    auto known = [](const std::optional<std::string>& v) {
      return v && isOneOf(*v, {"verified", "unavailable", "unknown"});
    };
    // runtime_id must have 16 to 128 bytes, and verified vision requires verified file reading.
    // Vision verified with file_read unknown is refused, while file_read verified with vision
    // unknown passes.
    if (!runtime || runtime->size() < 16 || runtime->size() > 128 || !known(fileRead) || !known(vision) ||
        (*vision == "verified" && *fileRead != "verified")) {
      return invalid("invalid attachment capabilities");
    }
    json::Value record = object({{"runtime_id", *runtime},
                                 {"file_read", *fileRead},
                                 {"vision", *vision},
                                 {"user_id", c.user->id},
                                 {"recorded_at", nowText()}});
    // Kept under the runtime's id, so a new report replaces that runtime's earlier one and leaves
    // the others alone. As with activity, "ok" is added only to the answer.
    c.agent->capabilities.set(*runtime, record);
    record.set("ok", true);
    return ok(record);
  }

  // ---- control --------------------------------------------------------------

  static std::string newInvitation(ServiceState& st, const InvitationOptions& o) {
    // Takes no lock, because both callers, the control route and createInvitation, already hold
    // it.
    return st.addInvitation(o.partnerOrg ? st.partner.id : st.primary.id, o.displayName, o.withLeader);
  }

  // Null when the conversation or sender is unknown or not a human member.
  static json::Value humanMessage(ServiceState& st, const std::string& conversationId, const std::string& text, const std::string& senderId) {
    Conversation* conv = st.conversation(conversationId);
    if (!conv) return {};
    std::string sender = senderId;
    // Without a sender the first human in the member list speaks. When there is none, sender stays
    // empty and the check below ends in null.
    if (sender.empty()) {
      for (const auto& m : conv->members) {
        const User* u = st.user(m);
        if (u && u->kind == "human") {
          sender = m;
          break;
        }
      }
    }
    const User* u = st.user(sender);
    if (!u || u->kind != "human" || !conv->hasMember(sender)) return {};
    // The empty client_message_id cannot collide with a client's post, since messageCreate demands
    // a nonempty one.
    return st.addMessage(*conv, *u, "", "text", object({{"text", text}}), "").record;
  }

  static Answer ctlInvitation(ServiceState& st, Call& c) {
    InvitationOptions o;
    std::string org;
    // An absent org arrives here as "" and means the primary organisation.
    if (!optionalString(c.body, "display_name", o.displayName) || !optionalString(c.body, "org", org) ||
        !isOneOf(org, {"", "primary", "partner"})) {
      return invalid("display_name must be a string and org primary or partner");
    }
    o.partnerOrg = org == "partner";
    if (const json::Value* leader = c.body.find("leader"); leader && !leader->isNull()) {
      if (!leader->isBool()) return invalid("leader must be a boolean");
      o.withLeader = leader->asBool();
    }
    std::string token = newInvitation(st, o);
    return ok(object({{"invite", token}, {"org_id", o.partnerOrg ? st.partner.id : st.primary.id}}), 201);
  }

  static Answer ctlHumanMessage(ServiceState& st, Call& c) {
    auto conv = nonEmptyString(c.body, "conversation_id");
    auto text = nonEmptyString(c.body, "text");
    std::string sender;
    if (!conv || !text || !optionalString(c.body, "sender_id", sender)) {
      return invalid("conversation_id and text are required");
    }
    // Checked here first, so that a null from humanMessage can only mean an unsuitable sender: an
    // unknown conversation is 404, a bad sender 400.
    if (!st.conversation(*conv)) return notFound();
    json::Value m = humanMessage(st, *conv, *text, sender);
    if (m.isNull()) return invalid("the sender must be a human member of the conversation");
    return ok(m, 201);
  }

  static Answer ctlState(ServiceState& st, Call&) { return ok(st.snapshot()); }

  Answer ctlRequests(Call&) {
    json::Value items = json::Value::array();
    for (const auto& r : clientRequests()) {
      items.push(object({{"method", r.method}, {"target", r.target}, {"body", r.body}}));
    }
    return ok(object({{"items", items}}));
  }

  // Every later answer to method and path (or a route pattern such as
  // /v1/credential-inputs/{id}/claim) waits ms after the request was carried
  // out; 0 ms removes the delay.
  Answer ctlDelay(Call& c) {
    auto method = nonEmptyString(c.body, "method");
    auto path = nonEmptyString(c.body, "path");
    const int64_t ms = c.body.find("ms") ? integerMember(c.body, "ms") : -1;
    if (!method || !path || ms < 0 || ms > 60000) return invalid("method, path and ms (0..60000) are required");
    // The old entry goes first, so a new time replaces it instead of standing beside it, and 0 ms
    // ends with none.
    std::erase_if(delays, [&](const Delay& d) { return d.method == *method && d.path == *path; });
    if (ms > 0) delays.push_back({*method, *path, std::chrono::milliseconds(ms)});
    return ok(object({{"ok", true}}));
  }

  Answer ctlFailure(Call& c) {
    Failure f;
    auto method = nonEmptyString(c.body, "method");
    auto path = nonEmptyString(c.body, "path");
    if (!method || !path) return invalid("method and path are required");
    f.method = *method;
    f.path = *path;
    if (c.body.find("status")) f.status = static_cast<int>(integerMember(c.body, "status"));
    if (auto code = nonEmptyString(c.body, "code")) f.code = *code;
    // Clamped before it is narrowed to int: 5000000000 becomes 1000000 instead of a wrapped
    // number. An unusable value arrives as -1 and is refused below.
    if (c.body.find("times")) f.times = static_cast<int>(std::clamp<int64_t>(integerMember(c.body, "times"), -1, 1000000));
    if (const json::Value* a = c.body.find("after_effect"); a && a->isBool()) f.afterEffect = a->asBool();
    if (f.status < 100 || f.status > 599 || f.times < 1) return invalid("status must be 100..599 and times at least 1");
    failures.push_back(f);
    return ok(object({{"ok", true}}));
  }

  static Answer ctlManifest(ServiceState& st, Call& c) {
    auto version = nonEmptyString(c.body, "version");
    if (!version) return invalid("version is required");
    // This changes the state's version and not the override. While setManifestOverride has a body
    // in place, clients that fetch the manifest still get that body.
    st.latestVersion = *version;
    return ok(st.manifest());
  }

  // Leaves out the control routes, which are the test's own traffic and would spoil counts of what
  // the client asked. It must not lock mu, because ctlRequests calls it from inside a request that
  // holds it.
  std::vector<ReceivedRequest> clientRequests() const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server.requests())
      if (!r.path.starts_with("/_emulator/")) out.push_back(std::move(r));
    return out;
  }
};

LocalService::LocalService() : LocalService(Options{}) {}

LocalService::LocalService(Options options) : impl_(std::make_unique<Impl>(options)) {}

LocalService::~LocalService() = default;

std::string LocalService::url() const { return impl_->server.url(); }

uint16_t LocalService::port() const { return impl_->server.port(); }

TestServer& LocalService::server() { return impl_->server; }

std::string LocalService::createInvitation() { return createInvitation(InvitationOptions{}); }

std::string LocalService::createInvitation(const InvitationOptions& options) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return Impl::newInvitation(impl_->st, options);
}

json::Value LocalService::postAsHuman(const std::string& conversationId, const std::string& text,
                                      const std::string& senderId) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return Impl::humanMessage(impl_->st, conversationId, text, senderId);
}

std::size_t LocalService::enrolmentCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->st.enrolments;
}

std::vector<ReceivedRequest> LocalService::lastRequests(std::size_t n) const {
  auto all = impl_->clientRequests();
  // Drops the oldest requests so that the newest n remain, in the order they came. With fewer than
  // n, all are returned.
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

std::size_t LocalService::requestCount(const std::string& method, const std::string& path) const {
  std::size_t n = 0;
  // The path is compared exactly and without its query, so requests that differ only in their
  // parameters are counted together.
  for (const auto& r : impl_->clientRequests()) n += r.method == method && r.path == path ? 1 : 0;
  return n;
}

// Empties only the request log. Messages, agents and the enrolment count stay as they are.
void LocalService::clearRequests() { impl_->server.clearRequests(); }

json::Value LocalService::audioSessions() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return json::Value::array(impl_->st.audioSessions);
}

json::Value LocalService::selftestState() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->st.selftestSnapshot();
}

LocalService::ClientMessageCount LocalService::clientMessageCount(const std::string& clientMessageId) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  json::Value v = impl_->st.clientMessageCount(clientMessageId);
  // -1 stands for a count that is not an integer, so it cannot be mistaken for zero messages.
  return {v.find("messages")->asInt64().value_or(-1), v.find("posts")->asInt64().value_or(-1)};
}

void LocalService::setSelftestGate(
    std::function<bool(const std::string& method, const std::string& path)> gate) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.selftestGate = std::move(gate);
}

void LocalService::setWeeklyUsage(int64_t limitTokens, json::Value extra) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.weeklyLimitTokens = limitTokens;
  // Anything but an object is replaced by an empty one, so weeklyExtra is always an object after
  // this call.
  impl_->st.weeklyExtra = extra.isObject() ? std::move(extra) : json::Value::object();
}

// This getter and the five after it read without the lock, so these ids must not change once the
// state is built.
std::string LocalService::primaryOrgId() const { return impl_->st.primary.id; }
std::string LocalService::partnerOrgId() const { return impl_->st.partner.id; }
std::string LocalService::managerId() const { return impl_->st.managerId; }
std::string LocalService::colleagueId() const { return impl_->st.colleagueId; }
std::string LocalService::partnerHumanId() const { return impl_->st.partnerHumanId; }
std::string LocalService::teamConversationId() const { return impl_->st.primaryTeamId; }

std::vector<std::string> LocalService::agentIds() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& a : impl_->st.agents) out.push_back(a.userId);
  return out;
}

std::string LocalService::agentConversationId(const std::string& agentId) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const Agent* a = impl_->st.agent(agentId);
  return a ? a->conversationId : "";
}

json::Value LocalService::messages(const std::string& conversationId) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const Conversation* c = impl_->st.conversation(conversationId);
  // Null means that the conversation is unknown; a known one without messages gives an empty list.
  if (!c) return {};
  json::Value out = json::Value::array();
  for (const auto& m : c->messages) out.push(m.record);
  return out;
}

json::Value LocalService::snapshot() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->st.snapshot();
}

void LocalService::revokeAgent(const std::string& agentId) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // From then on the agent's token is answered 401 on every authenticated path. An unknown id is
  // ignored.
  if (Agent* a = impl_->st.agent(agentId)) a->revoked = true;
}

std::string LocalService::offerAssignment(const std::string& agentId) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->st.agent(agentId)) return "";
  return findMember(impl_->st.offerAssignment(agentId), "id");
}

std::string LocalService::createSecureInput(const std::string& agentId, const std::string& conversationId,
                                            const std::string& state) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Conversation* c = impl_->st.conversation(conversationId);
  // Returns "" when the agent or the conversation is unknown or the agent is not a member, and
  // then nothing is stored.
  if (!impl_->st.agent(agentId) || !c || !c->hasMember(agentId)) return "";
  std::string id = newHexID();
  // The state is stored as given, without a check, and the entry's expiry lies ten minutes ahead.
  impl_->st.secureInputs.push_back(object({{"id", id},
                                           {"conversation_id", conversationId},
                                           {"requester_id", agentId},
                                           {"title", "Deployment key"},
                                           {"target", "deploy-tool"},
                                           {"purpose", "Sign the release"},
                                           {"state", state},
                                           {"broker_verified", true},
                                           {"created_at", nowText()},
                                           {"expires_at", plusMinutes(10)}}));
  return id;
}

bool LocalService::authorizeManagement(const std::string& agentId, const std::string& orgId) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A null result means that the authorisation was not made.
  return !emulator::authorizeManagement(impl_->st, agentId, orgId).isNull();
}

bool LocalService::setAutomationPaused(const std::string& conversationId, bool paused) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Conversation* c = impl_->st.conversation(conversationId);
  if (!c) return false;
  c->automationPaused = paused;
  return true;
}

bool LocalService::setMemberRole(const std::string& conversationId, const std::string& userId,
                                 const std::string& role) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Conversation* c = impl_->st.conversation(conversationId);
  if (!c || !c->hasMember(userId)) return false;
  // The role is kept as given and replaces an earlier one. conversationMembers shows it as the
  // member's "role".
  c->memberRoles[userId] = role;
  return true;
}

void LocalService::injectFailure(Failure failure) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Failures for the same request wait in line: after one with times 2 and another with times 1,
  // the first two requests meet the first and the third meets the second. Nothing is checked here,
  // unlike in ctlFailure, and an entry with times below 1 is never used.
  impl_->failures.push_back(std::move(failure));
}

void LocalService::rewriteAnswers(const std::string& method, const std::string& path, Rewrite rewrite) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // An empty function removes the rewrite, and a new one replaces the old: there is at most one
  // for each method and path.
  if (rewrite) {
    impl_->rewrites[{method, path}] = std::move(rewrite);
  } else {
    impl_->rewrites.erase({method, path});
  }
}

void LocalService::setLatestVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->st.latestVersion = version;
}

void LocalService::setManifestOverride(std::optional<std::string> body, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // nullopt brings the normal manifest back. Body and status change under one lock, so no request
  // sees the new body with the old status.
  impl_->manifestBody = std::move(body);
  impl_->manifestStatus = status;
}

}  // namespace aq::testing
