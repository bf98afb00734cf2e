/*
 * Turns a named operation and an argument map into one HTTP request under a fixed prefix.
 * performManagement looks the name up in a constant table, fills the path pattern from the
 * arguments, compares the entry with the method and only then sends. A read gets a query built
 * from the arguments, while a POST, PUT or PATCH carries a JSON object that is put in canonical
 * form and searched for the profile's token. A write of employee_create leaves this path before
 * the lookup and goes to createManagedProfile.
 */
#include "client/core/management.h"

#include <array>
#include <map>
#include <vector>

#include "client/base/encoding.h"
#include "client/core/assignment_join.h"
#include "client/core/operations.h"

namespace aq {

const ErrorIdentity kErrUnknownManagementOperation{"unknown management operation"};
const ErrorIdentity kErrInvalidManagementIdentifier{"invalid management identifier"};
const ErrorIdentity kErrManagementMismatch{"management read/write operation mismatch"};
const ErrorIdentity kErrManagementPayload{"management writes require a structured payload"};
const ErrorIdentity kErrManagementCredential{"management payload contains the profile credential"};

namespace {

constexpr std::string_view kPrefix = "/v1/management/";

// One operation: its method and its path after the prefix, where "{key}"
// stands for the identifier argument of that name.
struct ManagementOperation {
  std::string_view name;
  std::string_view method;
  std::string_view path;
};

// The method alone decides how performManagement treats a row: GET is a read, DELETE goes without
// a body, and the others need a payload. The employee_create row is reached only from the read
// entry, where it gives the mismatch error instead of an unknown operation.
constexpr std::array<ManagementOperation, 17> kOperations = {{
    {"organizations", "GET", "organizations"},
    {"members", "GET", "organizations/{org_id}/members"},
    {"grants", "GET", "grants"},
    {"hosts", "GET", "hosts"},
    {"assignments", "GET", "assignments"},
    {"audit", "GET", "audit"},
    {"orders", "GET", "orders"},
    {"reports", "GET", "orders/{id}/reports"},
    {"grant_create", "POST", "grants"},
    {"grant_revoke", "DELETE", "grants/{id}"},
    {"host_set", "PUT", "hosts/{host_id}"},
    {"host_bind", "PUT", "hosts/{host_id}/members/{user_id}"},
    {"employee_create", "POST", "organizations/{org_id}/members"},
    {"employee_destroy", "DELETE", "organizations/{org_id}/members/{user_id}"},
    {"assignment_revoke", "DELETE", "assignments/{id}"},
    {"order_create", "POST", "orders"},
    {"order_update", "PATCH", "orders/{id}"},
}};

// The filters a read passes on; identifiers that stand in the path are
// repeated here when given, and none of them is checked: a query value
// cannot leave its place.
constexpr std::array<const char*, 6> kReadFilters = {"org_id", "host_id", "id", "after", "before",
                                                     "scope"};

const ManagementOperation* findOperation(std::string_view name) {
  for (const ManagementOperation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// The path after the prefix with each identifier read, checked and escaped in
// the order it stands there.
Result<std::string> expandPath(std::string_view pattern, const json::Value& args) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    // For "organizations/{org_id}/members" and "a b", the braces are at 14 and 21. The first turn
    // appends "organizations/" and "a%20b" and sets i to 22; the second finds no brace and appends
    // "/members". Each '{' in a table pattern must have its '}'.
    std::size_t open = pattern.find('{', i);
    if (open == std::string_view::npos) {
      out.append(pattern.substr(i));
      break;
    }
    std::size_t close = pattern.find('}', open);
    out.append(pattern.substr(i, open - i));
    AQ_ASSIGN(std::string id, required(args, pattern.substr(open + 1, close - open - 1)));
    // Checked on the raw value, because escaping leaves dots alone and ".." would reach the path
    // as a parent segment.
    if (!safePathIdentifier(id)) return Error::fixed(kErrInvalidManagementIdentifier);
    out += escapePathSegment(id);
    i = close + 1;
  }
  return out;
}

std::string readQuery(const json::Value& args) {
  std::map<std::string, std::string> query;
  for (const char* key : kReadFilters) {
    if (std::string v = stringArg(args, key); !v.empty()) query[key] = std::move(v);
  }
  return query.empty() ? std::string() : "?" + encodeQuery(query);
}


}  // namespace

json::Value canonicalPayload(const json::Value& v) {
  if (v.isArray()) {
    std::vector<json::Value> items;
    items.reserve(v.size());
    // Elements keep their order, since it is part of an array's value; only objects inside them
    // are rewritten.
    for (const json::Value& item : v.items()) items.push_back(canonicalPayload(item));
    return json::Value::array(std::move(items));
  }
  if (!v.isObject()) return v;
  // A map object: written in key order, the last of a repeated key counting.
  json::Value out = json::Value::object();
  for (const json::Member& m : v.members()) out.set(m.key, canonicalPayload(m.value));
  return out;
}

bool safePathIdentifier(std::string_view id) {
  if (id == "." || id == "..") return false;
  // The explicit length 5 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return id.find_first_of(std::string_view("/\\?#\0", 5)) == std::string_view::npos;
}

std::string managementPayloadText(const json::Value& payload) {
  return json::write(canonicalPayload(payload));
}

Status checkPayloadCredential(const Profile& profile, std::string_view payloadText) {
  // An empty token is tested first because a search for an empty string succeeds at position 0 and
  // would refuse every payload.
  if (!profile.Token.empty() && payloadText.find(profile.Token) != std::string_view::npos) {
    return Error::fixed(kErrManagementCredential);
  }
  return Status::success();
}

Result<json::Value> performManagement(const Client& client, const std::string& profileDir,
                                      std::string_view entry, const json::Value& args) {
  AQ_ASSIGN(std::string name, required(args, "operation"));
  const bool write = entry == "management_write";
  // Must precede the lookup, or the table row would send it as a plain POST.
  if (write && name == "employee_create") return createManagedProfile(client, profileDir, args);

  const ManagementOperation* op = findOperation(name);
  if (op == nullptr) return Error::fixed(kErrUnknownManagementOperation);
  AQ_ASSIGN(std::string rest, expandPath(op->path, args));
  const bool read = op->method == "GET";
  // Equal flags mean a GET through the write entry (both true) or a change through the read entry
  // (both false).
  if (read == write) return Error::fixed(kErrManagementMismatch);
  std::string path = std::string(kPrefix) + rest;

  if (read) {
    json::Value answer;
    AQ_TRY(client.json(op->method, path + readQuery(args), nullptr, &answer));
    return answer;
  }
  if (op->method == "DELETE") {
    // Whatever the service says beyond success is not ours to pass on.
    AQ_TRY(client.json(op->method, path, nullptr, nullptr));
    json::Value done = json::Value::object();
    done.set("ok", true);
    return done;
  }
  const json::Value* payload = args.isObject() ? args.find("payload") : nullptr;
  if (payload == nullptr || !payload->isObject()) return Error::fixed(kErrManagementPayload);
  json::Value body = canonicalPayload(*payload);
  AQ_TRY(checkPayloadCredential(client.profile(), json::write(body)));
  json::Value answer;
  AQ_TRY(client.json(op->method, path, &body, &answer));
  return answer;
}

}  // namespace aq
