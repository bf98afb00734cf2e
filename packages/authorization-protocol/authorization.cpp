/*
 * Turns a service request into the text that gets signed. SignedBytes drives the chain: Canonical
 * rewrites the body in one form, Hash digests it, and Fields joins that digest with the other
 * request fields. SchemaDigest uses Hash and Fields again over fixed name lists. Only a body that
 * does not parse makes a call fail.
 */
#include "packages/authorization-protocol/authorization.h"

#include <string>

#include "client/base/crypto.h"
#include "client/base/json.h"

namespace aq::authorization {

const ErrorIdentity errInvalidProtocol{"invalid authorization protocol"};

const HexPattern IDPattern{32};
const HexPattern DigestPattern{64};

bool HexPattern::match(std::string_view text) const {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Fields(std::span<const std::string_view> items) {
  std::size_t total = 0;
  // A 64-bit size has at most 20 decimal digits, and the colon makes 21, so the reserve always
  // covers the result.
  for (std::string_view item : items) total += item.size() + 21;
  std::string out;
  out.reserve(total);
  for (std::string_view item : items) {
    out += std::to_string(item.size());
    out += ':';
    out += item;
  }
  return out;
}

std::string Fields(std::initializer_list<std::string_view> items) {
  return Fields(std::span<const std::string_view>(items.begin(), items.size()));
}

std::string Hash(std::string_view bytes) { return sha256Hex(bytes); }

Result<std::string> Canonical(std::string_view json) {
  // Spans are never looked at here, and keeping them would copy the body.
  json::ParseOptions opts;
  opts.keepSpans = false;
  // Reading stops after the first value: "[1,2]]" parses as [1,2], and the last bracket is
  // ignored.
  Result<json::Value> v = json::parseFirst(json, nullptr, opts);
  if (!v.ok()) return Error::fixed(errInvalidProtocol);
  // The reader's objects are maps, which the writer orders by key bytes; its
  // strings are valid UTF-8, with bad bytes and lone surrogates already U+FFFD.
  std::string out;
  out.reserve(json.size());
  json::writeTo(out, *v, json::WriteOptions{.escapeHTML = true, .indent = 0});
  return out;
}

Result<std::string> SignedBytes(std::string_view org, std::string_view user, std::string_view host,
                                int64_t keyVersion, std::string_view method, std::string_view path,
                                std::string_view body) {
  // Only a body of zero bytes becomes "{}"; one of blanks alone reaches the parser and fails.
  AQ_ASSIGN(std::string canonical, Canonical(body.empty() ? std::string_view("{}") : body));
  std::string version = std::to_string(keyVersion);
  std::string bodyHash = Hash(canonical);
  return Fields({"orvane-host-authorization-v1", org, user, host, version, method, path, bodyHash});
}

std::string SchemaDigest(std::string_view schema) {
  if (schema == "api_key") return Hash(Fields({"api_key", "value", "save_connection"}));
  if (schema == "password_pair") return Hash(Fields({"password_pair", "username", "password", "save_connection"}));
  if (schema == "otp") return Hash(Fields({"otp", "value"}));
  // An unknown schema gives empty text, which cannot be mistaken for a 64-character digest.
  return {};
}

}  // namespace aq::authorization
