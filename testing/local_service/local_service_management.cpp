// The management routes of the local service: what an agent that a human
// authorised to manage an organisation reads and changes under
// /v1/management/, and the employees it creates.
#include <algorithm>
#include <utility>

#include "client/base/crypto.h"
#include "testing/local_service/local_service_routes.h"
#include "testing/local_service/local_service_state.h"

namespace aq::testing::emulator {

namespace {

Answer forbidden() { return refuse(403, "forbidden", "no management authority for that organization"); }

// Answers null both for a caller without an entry and for one whose set is empty, so handlers need
// a single test for having no authority at all. The pointer refers into the state and is not a
// copy. The caller must already be known, since c.user is read unchecked.
const std::set<std::string>* authorityOf(const ServiceState& st, const Call& c) {
  auto it = st.management.authority.find(c.user->id);
  return it == st.management.authority.end() || it->second.empty() ? nullptr : &it->second;
}

bool manages(const ServiceState& st, const Call& c, const std::string& orgId) {
  const std::set<std::string>* orgs = authorityOf(st, c);
  return orgs && orgs->count(orgId) != 0;
}

// The payload digest as the service compares repeats: its canonical text.
std::string digestOf(json::Value payload) {
  // The enrollment_id is left out because employeeCreate compares it on its own, next to the
  // digest.
  json::Value copy = json::Value::object();
  for (const auto& m : payload.members())
    if (m.key != "enrollment_id") copy.set(m.key, m.value);
  return sha256Hex(json::write(copy));
}

// Appends one record naming the caller as actor. Handlers call it after the change has been made,
// so refused requests leave no record, and the org_id given here decides which managers can read
// the entry later.
void audit(ServiceState& st, const Call& c, const std::string& action, const std::string& orgId,
           const std::string& target) {
  st.management.audit.push_back(object({{"id", newHexID()},
                                        {"actor_id", c.user->id},
                                        {"action", action},
                                        {"org_id", orgId},
                                        {"target_id", target},
                                        {"at", nowText()}}));
}

// The read filters: org_id, host_id, id and scope must equal the record's
// member of that name when given; after and before are record ids that the
// page starts after or ends before.
Answer page(const Call& c, const std::vector<const json::Value*>& records) {
  // Works on pointers and copies the records only into the answer, so the records must stay in
  // place until this returns. Filters come first, then after, then before.
  std::vector<const json::Value*> items;
  for (const json::Value* r : records) {
    bool keep = true;
    for (const char* key : {"org_id", "host_id", "id", "scope"}) {
      // A filter that is given is compared even when its value is empty, whereas an empty after or
      // before is ignored.
      if (const std::string* want = c.q(key); want && findMember(*r, key) != *want) keep = false;
    }
    if (keep) items.push_back(r);
  }
  // Searches only what is left at that moment. A cursor naming a record that the filters dropped
  // is therefore refused, and so is a before that lies at or ahead of after.
  auto position = [&](const std::string& id) {
    return std::find_if(items.begin(), items.end(), [&](const json::Value* r) { return findMember(*r, "id") == id; });
  };
  if (const std::string* after = c.q("after"); after && !after->empty()) {
    auto it = position(*after);
    if (it == items.end()) return invalid("after must name a record of this list");
    // The named record goes too: of a, b, c, d, after=b leaves c, d, and a following before=d
    // leaves only c.
    items.erase(items.begin(), it + 1);
  }
  if (const std::string* before = c.q("before"); before && !before->empty()) {
    auto it = position(*before);
    if (it == items.end()) return invalid("before must name a record of this list");
    items.erase(it, items.end());
  }
  json::Value out = json::Value::array();
  for (const json::Value* r : items) out.push(*r);
  return ok(object({{"items", out}}));
}

// The records of the organisations the caller manages.
std::vector<const json::Value*> visible(const ServiceState& st, const Call& c, const std::vector<json::Value>& all,
                                        const char* orgKey = "org_id") {
  // The result points into the vector passed in, so nothing may be added to that vector before the
  // page has been built.
  std::vector<const json::Value*> out;
  for (const auto& r : all)
    if (manages(st, c, findMember(r, orgKey))) out.push_back(&r);
  return out;
}

// Null stands both for an id that does not exist and for a record of an organisation the caller
// does not manage. Callers answer not found in either case, without telling the two apart.
json::Value* visibleRecord(ServiceState& st, const Call& c, std::vector<json::Value>& all, const std::string& id) {
  json::Value* r = findRecord(all, id);
  return r && manages(st, c, findMember(*r, "org_id")) ? r : nullptr;
}

// A write that carries a request_id is done once per caller: a retry gets the
// first answer back.
std::string requestKey(const Call& c, const char* operation) {
  // The key joins caller, operation and request id, as in u1/grant_create/r7, so the same
  // request_id from another caller or for another operation is a separate request. Without a
  // request_id the key is empty, which switches off both remembering and repeating.
  auto id = nonEmptyString(c.body, "request_id");
  return id ? c.user->id + "/" + operation + "/" + *id : "";
}

Answer remembered(ServiceState& st, const std::string& key, Answer a) {
  // Only successes are kept. A request that was refused can be sent again with the same request_id
  // and is then judged afresh.
  if (!key.empty() && a.status >= 200 && a.status < 300) st.management.byRequest[key] = a.body;
  return a;
}

std::optional<Answer> repeated(const ServiceState& st, const std::string& key) {
  if (key.empty()) return std::nullopt;
  auto it = st.management.byRequest.find(key);
  if (it == st.management.byRequest.end()) return std::nullopt;
  // Only the body was stored, so the status is the default of ok and is not taken from the first
  // answer.
  return ok(it->second);
}

// ---- reads -------------------------------------------------------------------

Answer organizations(ServiceState& st, Call& c) {
  const std::set<std::string>* orgs = authorityOf(st, c);
  if (!orgs) return forbidden();
  json::Value items = json::Value::array();
  // An id in the authority set without a matching organisation is passed over.
  for (const std::string& id : *orgs)
    if (const Org* o = st.org(id)) items.push(st.orgJSON(*o));
  return ok(object({{"items", items}}));
}

Answer members(ServiceState& st, Call& c) {
  const std::string& orgId = c.params[0];
  if (!manages(st, c, orgId)) return forbidden();
  // The users are rendered on the fly, so this vector owns the JSON that page reads. Pointers are
  // taken in a second loop, once it is complete, because a growing vector may move its elements
  // and leave earlier pointers dangling.
  std::vector<json::Value> users;
  for (const auto& u : st.users)
    if (u.orgId == orgId && !st.management.removed.count(u.id)) users.push_back(st.userJSON(u));
  std::vector<const json::Value*> records;
  for (const auto& u : users) records.push_back(&u);
  return page(c, records);
}

Answer grants(ServiceState& st, Call& c) {
  // A caller without authority over any organisation is refused, while one whose organisations
  // have no grants gets an empty list. The other list routes below begin the same way.
  if (!authorityOf(st, c)) return forbidden();
  return page(c, visible(st, c, st.management.grants));
}

Answer hosts(ServiceState& st, Call& c) {
  if (!authorityOf(st, c)) return forbidden();
  return page(c, visible(st, c, st.management.hosts));
}

Answer assignments(ServiceState& st, Call& c) {
  if (!authorityOf(st, c)) return forbidden();
  std::vector<const json::Value*> records;
  // An assignment has two sides, and the manager of either may see it: the customer's organisation
  // or the one the agent belongs to. That is why visible, which looks at a single organisation
  // member, is not used here.
  for (const auto& a : st.assignments) {
    const User* agent = st.user(findMember(a, "agent_id"));
    if (manages(st, c, findMember(a, "customer_org_id")) || (agent && manages(st, c, agent->orgId))) {
      records.push_back(&a);
    }
  }
  return page(c, records);
}

Answer auditLog(ServiceState& st, Call& c) {
  if (!authorityOf(st, c)) return forbidden();
  return page(c, visible(st, c, st.management.audit));
}

Answer orders(ServiceState& st, Call& c) {
  if (!authorityOf(st, c)) return forbidden();
  return page(c, visible(st, c, st.management.orders));
}

Answer reports(ServiceState& st, Call& c) {
  // Access is decided by the order alone. Once the caller may see it, its reports are picked by
  // order_id without a further check of their organisation.
  if (!visibleRecord(st, c, st.management.orders, c.params[0])) return notFound();
  // The client repeats the order's id in the query; it names the order, not a report.
  c.query.erase("id");
  std::vector<const json::Value*> records;
  for (const auto& r : st.management.reports)
    if (findMember(r, "order_id") == c.params[0]) records.push_back(&r);
  return page(c, records);
}

// ---- writes ------------------------------------------------------------------

Answer grantCreate(ServiceState& st, Call& c) {
  std::string key = requestKey(c, "grant_create");
  // The look-up comes before anything is written, so a repeat adds neither a second grant nor a
  // second audit record.
  if (auto again = repeated(st, key)) return *again;
  auto orgId = nonEmptyString(c.body, "org_id");
  auto grantee = nonEmptyString(c.body, "grantee_id");
  auto scope = nonEmptyString(c.body, "scope");
  if (!orgId || !grantee || !scope) return invalid("org_id, grantee_id and scope are required");
  if (!manages(st, c, *orgId)) return forbidden();
  if (!st.user(*grantee)) return notFound();
  json::Value grant = object({{"id", newHexID()},
                              {"org_id", *orgId},
                              {"grantee_id", *grantee},
                              {"scope", *scope},
                              {"status", "active"},
                              {"granted_by", c.user->id},
                              {"created_at", nowText()}});
  st.management.grants.push_back(grant);
  audit(st, c, "grant_create", *orgId, findMember(grant, "id"));
  // The grant was copied into the list, so a later revocation changes the stored record but not
  // the body remembered for repeats.
  return remembered(st, key, ok(grant, 201));
}

Answer grantRevoke(ServiceState& st, Call& c) {
  json::Value* grant = visibleRecord(st, c, st.management.grants, c.params[0]);
  if (!grant) return notFound();
  // Revoking twice succeeds both times, but the second call keeps the first revoked_at and writes
  // no audit record.
  if (findMember(*grant, "status") != "revoked") {
    grant->set("status", "revoked");
    grant->set("revoked_at", nowText());
    audit(st, c, "grant_revoke", findMember(*grant, "org_id"), c.params[0]);
  }
  return ok(object({{"ok", true}, {"grant", *grant}}));
}

// Creates the host on first use and updates it afterwards.
Answer hostSet(ServiceState& st, Call& c) {
  const std::string& hostId = c.params[0];
  auto orgId = nonEmptyString(c.body, "org_id");
  if (!orgId) return invalid("org_id is required");
  if (!manages(st, c, *orgId)) return forbidden();
  // Searches all hosts, not just those the caller may see. Otherwise an id taken by another
  // organisation would look free and a second record with the same id would be added.
  json::Value* host = findRecord(st.management.hosts, hostId);
  if (host && findMember(*host, "org_id") != *orgId) return conflict("the host belongs to another organization");
  if (!host) {
    // The path's id is stored as both id and host_id, so the read filter of either name finds the
    // record.
    st.management.hosts.push_back(object({{"id", hostId},
                                          {"host_id", hostId},
                                          {"org_id", *orgId},
                                          {"status", "active"},
                                          {"members", json::Value::array()},
                                          {"created_at", nowText()}}));
    // The pointer is taken only after the insertion, because adding to the vector may move its
    // records.
    host = &st.management.hosts.back();
  }
  // Other members of the body are copied over the record, so those not sent keep their old value.
  // The excluded names are identity and creation data, the member list, which hostBind maintains,
  // and the request_id, which is not part of a host.
  for (const auto& m : c.body.members()) {
    if (!isOneOf(m.key, {"id", "host_id", "org_id", "members", "request_id", "created_at"})) host->set(m.key, m.value);
  }
  host->set("updated_at", nowText());
  audit(st, c, "host_set", *orgId, hostId);
  return ok(*host);
}

Answer hostBind(ServiceState& st, Call& c) {
  json::Value* host = visibleRecord(st, c, st.management.hosts, c.params[0]);
  const User* u = st.user(c.params[1]);
  // An unknown host or user, a host the caller does not manage, a user of another organisation and
  // a removed employee all get the same answer.
  if (!host || !u || u->orgId != findMember(*host, "org_id") || st.management.removed.count(u->id)) return notFound();
  std::string role;
  if (!optionalString(c.body, "role", role)) return invalid("role must be a string");
  // Rebuilds the list without the user and then appends the new entry, so that a user is bound at
  // most once. Binding u1 again in the list u1, u2 gives u2, u1 with a new role and bound_at.
  json::Value members = json::Value::array();
  if (const json::Value* old = host->find("members"))
    for (const auto& m : old->items())
      if (findMember(m, "user_id") != u->id) members.push(m);
  members.push(object({{"user_id", u->id}, {"role", role.empty() ? "operator" : role}, {"bound_at", nowText()}}));
  host->set("members", members);
  host->set("updated_at", nowText());
  audit(st, c, "host_bind", findMember(*host, "org_id"), c.params[0] + "/" + u->id);
  return ok(*host);
}

// Repeats are recognised through the list of creations, not through remembered, because a retry
// must match the whole payload and is answered from the current user and agent.
Answer employeeCreate(ServiceState& st, Call& c) {
  const std::string& orgId = c.params[0];
  if (!manages(st, c, orgId)) return forbidden();
  auto requestId = nonEmptyString(c.body, "request_id");
  auto enrollment = nonEmptyString(c.body, "enrollment_id");
  std::string kind, name;
  if (!requestId || !enrollment || !optionalString(c.body, "kind", kind) ||
      !optionalString(c.body, "display_name", name)) {
    return invalid("request_id and enrollment_id are required");
  }
  // The kind starts out empty, so a request that leaves it out is refused here as well.
  if (kind != "agent") return invalid("only agent employees can be created");
  const std::string digest = digestOf(c.body);
  for (const auto& made : st.management.creations) {
    // A request_id is unique within the organisation here, whichever manager sent it, unlike the
    // keys of requestKey, which belong to one caller.
    if (made.orgId != orgId || made.requestId != *requestId) continue;
    // The same creation again (a client retrying after a lost answer) gets
    // the same employee and token; anything else finds the request used.
    const Agent* a = st.agent(made.agentId);
    // All three must hold for a retry: the agent still exists, the payload has the same digest and
    // the enrollment_id, which the digest leaves out, is the same.
    if (!a || made.digest != digest || made.enrollmentId != *enrollment) {
      return conflict("request_id was used for another creation");
    }
    const User* u = st.user(a->userId);
    return ok(object({{"user", st.userJSON(*u)}, {"agent_token", a->token}}));
  }
  Invitation inv;
  inv.orgId = orgId;
  inv.displayName = name;
  // The device and instance are bound by the employee's first request.
  Agent& a = st.addAgent(inv, *enrollment, "", "", "");
  // The stored agent id is the user id, which is what st.agent looks up when the creation is
  // repeated.
  st.management.creations.push_back({orgId, *requestId, digest, *enrollment, a.userId});
  audit(st, c, "employee_create", orgId, a.userId);
  const User* u = st.user(a.userId);
  return ok(object({{"user", st.userJSON(*u)}, {"agent_token", a.token}}), 201);
}

// Nothing is erased. The agent is marked as revoked and its user id joins the removed set, which
// the member list, hostBind and this route consult, so destroying the same employee again answers
// not found.
Answer employeeDestroy(ServiceState& st, Call& c) {
  const std::string& orgId = c.params[0];
  if (!manages(st, c, orgId)) return forbidden();
  User* u = st.user(c.params[1]);
  Agent* a = u ? st.agent(u->id) : nullptr;
  if (!u || !a || u->orgId != orgId || st.management.removed.count(u->id)) return notFound();
  // Comes before any change, so a caller naming itself keeps its access.
  if (u->id == c.user->id) return conflict("an employee cannot destroy itself");
  a->revoked = true;
  st.management.removed.insert(u->id);
  audit(st, c, "employee_destroy", orgId, u->id);
  return ok(object({{"ok", true}}));
}

Answer assignmentRevoke(ServiceState& st, Call& c) {
  json::Value* a = findRecord(st.assignments, c.params[0]);
  if (!a) return notFound();
  const User* agent = st.user(findMember(*a, "agent_id"));
  // The audit record belongs to the organisation through which the caller has authority. The
  // customer's side is tried first and the agent's own organisation second, so someone who manages
  // both is recorded under the customer.
  std::string orgId = findMember(*a, "customer_org_id");
  if (!manages(st, c, orgId)) {
    if (!agent || !manages(st, c, agent->orgId)) return notFound();
    orgId = agent->orgId;
  }
  // As with grants, a repeated revocation answers ok but leaves the time, the seat and the audit
  // log as they were.
  if (findMember(*a, "status") != "revoked") {
    a->set("status", "revoked");
    a->set("updated_at", nowText());
    // A seat of a revoked assignment can no longer act.
    if (Agent* seat = st.agent(findMember(*a, "seat_user_id"))) seat->revoked = true;
    audit(st, c, "assignment_revoke", orgId, c.params[0]);
  }
  return ok(object({{"ok", true}, {"assignment", *a}}));
}

Answer orderCreate(ServiceState& st, Call& c) {
  std::string key = requestKey(c, "order_create");
  if (auto again = repeated(st, key)) return *again;
  auto orgId = nonEmptyString(c.body, "org_id");
  auto title = nonEmptyString(c.body, "title");
  if (!orgId || !title) return invalid("org_id and title are required");
  if (!manages(st, c, *orgId)) return forbidden();
  // The time is read once, so a new order has equal created_at and updated_at.
  std::string at = nowText();
  json::Value order = object({{"id", newHexID()}, {"org_id", *orgId}, {"created_by", c.user->id}, {"created_at", at}});
  // The members set by the service are skipped so that the body cannot replace them, and status is
  // skipped because it is chosen below. An updated_at in the body is copied but overwritten
  // afterwards.
  for (const auto& m : c.body.members())
    if (!isOneOf(m.key, {"id", "org_id", "created_by", "created_at", "status"})) order.set(m.key, m.value);
  // Host lifecycle orders wait for a human's approval before anything runs.
  bool lifecycle = findMember(c.body, "kind").starts_with("host_");
  // A kind such as host_example starts as awaiting_approval. A kind without that prefix, or none,
  // starts as open.
  order.set("status", lifecycle ? "awaiting_approval" : "open");
  order.set("updated_at", at);
  st.management.orders.push_back(order);
  audit(st, c, "order_create", *orgId, findMember(order, "id"));
  return remembered(st, key, ok(order, 201));
}

Answer orderUpdate(ServiceState& st, Call& c) {
  // Unlike in the create routes, access to the order is checked before the look-up of a repeat, so
  // a retry is answered only while the caller can still see the order.
  json::Value* order = visibleRecord(st, c, st.management.orders, c.params[0]);
  if (!order) return notFound();
  std::string key = requestKey(c, "order_update");
  if (auto again = repeated(st, key)) return *again;
  std::string at = nowText();
  for (const auto& m : c.body.members()) {
    // A report is not stored in the order. It becomes a record of its own, tied to the order by
    // order_id, which the reports route reads back, while the remaining members overwrite those of
    // the order.
    if (m.key == "report") {
      st.management.reports.push_back(object({{"id", newHexID()},
                                              {"order_id", c.params[0]},
                                              {"org_id", findMember(*order, "org_id")},
                                              {"body", m.value},
                                              {"created_by", c.user->id},
                                              {"created_at", at}}));
    } else if (!isOneOf(m.key, {"id", "org_id", "created_by", "created_at", "request_id"})) {
      order->set(m.key, m.value);
    }
  }
  // Set after the loop so that an updated_at sent in the body does not last.
  order->set("updated_at", at);
  audit(st, c, "order_update", findMember(*order, "org_id"), c.params[0]);
  return remembered(st, key, ok(*order));
}

// ---- control -----------------------------------------------------------------

Answer ctlAuthority(ServiceState& st, Call& c) {
  auto agentId = nonEmptyString(c.body, "agent_id");
  std::string orgId;
  if (!agentId || !optionalString(c.body, "org_id", orgId)) return invalid("agent_id is required");
  json::Value orgs = authorizeManagement(st, *agentId, orgId);
  if (orgs.isNull()) return notFound();
  return ok(object({{"agent_id", *agentId}, {"org_ids", orgs}}));
}

}  // namespace

// Adds one organisation to those the agent manages and returns the full set, so repeated calls
// accumulate. An empty orgId means the agent's own organisation. A user that is not an agent gets
// null, as an unknown one does.
json::Value authorizeManagement(ServiceState& st, const std::string& agentId, const std::string& orgId) {
  const User* u = st.user(agentId);
  if (!u || u->kind != "agent") return {};
  const std::string org = orgId.empty() ? u->orgId : orgId;
  if (!st.org(org)) return {};
  // The index operator creates a missing entry, so it is used only after both checks have passed
  // and a failed call leaves the map unchanged.
  std::set<std::string>& orgs = st.management.authority[agentId];
  orgs.insert(org);
  json::Value out = json::Value::array();
  for (const auto& id : orgs) out.push(id);
  return out;
}

// Gives a test the whole management state as JSON, except for the payload digests and the answers
// remembered for repeats.
json::Value ManagementState::snapshot() const {
  json::Value authorityOut = json::Value::object();
  for (const auto& [agent, orgs] : authority) {
    json::Value ids = json::Value::array();
    for (const auto& id : orgs) ids.push(id);
    authorityOut.set(agent, ids);
  }
  json::Value creationsOut = json::Value::array();
  for (const auto& made : creations) {
    creationsOut.push(object({{"org_id", made.orgId},
                              {"request_id", made.requestId},
                              {"enrollment_id", made.enrollmentId},
                              {"agent_id", made.agentId}}));
  }
  json::Value removedOut = json::Value::array();
  for (const auto& id : removed) removedOut.push(id);
  return object({{"authority", authorityOut},
                 {"grants", json::Value::array(grants)},
                 {"hosts", json::Value::array(hosts)},
                 {"orders", json::Value::array(orders)},
                 {"reports", json::Value::array(reports)},
                 {"audit", json::Value::array(audit)},
                 {"employee_creations", creationsOut},
                 {"removed_employees", removedOut}});
}

// Handlers read path parameters by position, so the order of the placeholders matters: with {org}
// before {user}, params[0] is the organisation and params[1] the user.
void addManagementRoutes(const AddRoute& add) {
  add("GET", "/v1/management/organizations", organizations);
  add("GET", "/v1/management/organizations/{org}/members", members);
  add("POST", "/v1/management/organizations/{org}/members", employeeCreate);
  add("DELETE", "/v1/management/organizations/{org}/members/{user}", employeeDestroy);
  add("GET", "/v1/management/grants", grants);
  add("POST", "/v1/management/grants", grantCreate);
  add("DELETE", "/v1/management/grants/{id}", grantRevoke);
  add("GET", "/v1/management/hosts", hosts);
  add("PUT", "/v1/management/hosts/{host}", hostSet);
  add("PUT", "/v1/management/hosts/{host}/members/{user}", hostBind);
  add("GET", "/v1/management/assignments", assignments);
  add("DELETE", "/v1/management/assignments/{id}", assignmentRevoke);
  add("GET", "/v1/management/audit", auditLog);
  add("GET", "/v1/management/orders", orders);
  add("POST", "/v1/management/orders", orderCreate);
  add("PATCH", "/v1/management/orders/{id}", orderUpdate);
  add("GET", "/v1/management/orders/{id}/reports", reports);
  add("POST", "/_emulator/management-authority", ctlAuthority);
}

}  // namespace aq::testing::emulator
