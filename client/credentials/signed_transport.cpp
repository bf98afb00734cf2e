/*
 * Sends a JSON request to the service with a signature made by the credential host's own key. The
 * URL and path rules are applied first, then the body is encoded, signed together with the
 * identity, method and path, and sent with the host headers. The same encoded string is signed and
 * transmitted, which is what lets the service verify it. Every refusal ends in the same fixed
 * error.
 */
#include "client/credentials/signed_transport.h"

#include "client/base/encoding.h"
#include "client/core/fixed_errors.h"
#include "client/core/profile.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/crypto.h"

namespace aq::credentials {
namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

// Tests the shape only: "1.2" passes as well, so signedServerURLAllowed also asks isLoopbackHost
// before it accepts the host.
bool ipLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6, brackets already gone
  if (host.empty()) return false;
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

bool signedServerURLAllowed(const std::string& serverURL) {
  auto url = parseURL(serverURL);
  if (!url.ok() || url->hasUserinfo || url->hasQuery || url->hasFragment || url->host.empty()) return false;
  if (url->scheme == "https") return true;
  // A name, localhost included, is whatever the resolver says it is.
  return url->scheme == "http" && ipLiteral(url->host) && isLoopbackHost(url->host);
}

bool signedPathAllowed(const std::string& path) {
  // The search is anchored at position 0, so "/v1/" must be the start. Two dots are refused
  // anywhere, which also rules out a harmless "/v1/a..b".
  return path.rfind("/v1/", 0) == 0 && path.find_first_of("?\\#") == std::string::npos &&
         path.find("..") == std::string::npos;
}

Status authorizationHTTP(const Client& client, const std::string& keyDir, const std::string& method,
                         const std::string& path, const json::Value& body, const credentialHostConfig& config,
                         json::Value* result) {
  const Profile& p = client.profile();
  // Comes before the key is read, so a forbidden address or path never gets a signature.
  if (!signedServerURLAllowed(p.ServerURL) || !signedPathAllowed(path)) return unavailable();
  const std::string org = recordID(p.Org), user = recordID(p.User);
  if (org.empty() || user.empty()) return unavailable();
  // Encoded once and reused below; a second encoding that differed by one byte would break the
  // signature.
  const std::string encoded = json::write(body, json::WriteOptions{.escapeHTML = true, .indent = 0});
  auto signedBytes = authorization::SignedBytes(org, user, config.host_id, config.key_version, method, path, encoded);
  if (!signedBytes.ok()) return unavailable();
  std::string signature;
  {
    // The inner block ends the key's life before the network call, so it is not held while waiting
    // for an answer.
    AQ_ASSIGN(Secret key, readHostSigningKey(keyDir));
    auto sig = authorization::ed25519Sign(key.bytes(), *signedBytes);
    if (!sig) return unavailable();
    signature = base64Encode(*sig);
  }
  auto resp = client.request(method, path, encoded, "application/json", [&](http::Request& r) {
    r.headers.push_back({"X-Credential-Host", config.host_id});
    r.headers.push_back({"X-Credential-Key-Version", std::to_string(config.key_version)});
    r.headers.push_back({"X-Credential-Signature", signature});
    // A refused request's answer is never read, so its error code cannot
    // reach the caller.
    r.errorLimit = 0;
    r.successLimit = result != nullptr ? kSignedAnswerLimit : kSignedDrainLimit;
  });
  if (!resp.ok()) return unavailable();
  if (result == nullptr) return Status::success();
  auto value = json::parseFirst(resp->body);
  // The caller's result is assigned only after a successful parse and keeps its old content on
  // failure.
  if (!value.ok()) return unavailable();
  *result = std::move(value).value();
  return Status::success();
}

}  // namespace aq::credentials
