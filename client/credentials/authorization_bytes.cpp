/*
 * Builds the bytes a host signs for a request: the body is reduced to canonical JSON and hashed,
 * and the hash joins the request's other fields in one length-prefixed string.
 */
#include "client/credentials/authorization_bytes.h"

#include "client/base/crypto.h"
#include "client/base/json.h"

namespace aq::credentials {
namespace {

const ErrorIdentity kInvalidProtocol{"invalid authorization protocol"};

}  // namespace

// The byte counts keep the borders between items distinct: "a", "bc" gives 1:a2:bc, but "ab", "c"
// gives 2:ab1:c.
std::string Fields(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += std::to_string(item.size());
    out += ':';
    out += item;
  }
  return out;
}

std::string Hash(std::string_view bytes) { return sha256Hex(bytes); }

Result<std::string> Canonical(std::string_view bytes) {
  auto value = json::parseFirst(bytes);
  if (!value.ok()) return Error::fixed(kInvalidProtocol);
  return json::write(*value, json::WriteOptions{.escapeHTML = true, .indent = 0});
}

Result<std::string> SignedBytes(const std::string& org, const std::string& user, const std::string& host,
                                std::int64_t keyVersion, const std::string& method, const std::string& path,
                                std::string_view body) {
  // A body without a valid JSON value returns here, so no bytes are produced for it.
  AQ_ASSIGN(std::string canonical, Canonical(body.empty() ? std::string_view("{}") : body));
  return Fields({"orvane-host-authorization-v1", org, user, host, std::to_string(keyVersion), method, path,
                 Hash(canonical)});
}

}  // namespace aq::credentials
