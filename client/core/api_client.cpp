/*
 * Turns a profile into checked, authenticated HTTP exchanges with the service. Client::make stores
 * the canonical server URL, request appends a checked path to it, adds the headers and sends
 * through the client's transport, or http::perform when none is set, and json adds encoding and
 * decoding on top. The with... methods change a copy, so a client in use elsewhere keeps its
 * settings. A failed transport is reduced to one fixed error, and a status outside 200 to 299
 * becomes an API error.
 */
#include "client/core/api_client.h"

#include <utility>

#include "client/base/encoding.h"

namespace aq {

const ErrorIdentity kErrServiceRequestFailed{
    "service request failed (network, TLS, timeout, or redirect); no credential was logged"};
const ErrorIdentity kErrInvalidServerURL{"invalid server URL"};
const ErrorIdentity kErrServerRequiresHTTPS{
    "server requires HTTPS (HTTP is allowed only on loopback)"};
const ErrorIdentity kErrInvalidAPIPath{"invalid API path"};

namespace {

// Removes every trailing slash, so "/" becomes empty. This lets request join the server URL and a
// path that starts with a slash without doubling it.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Sends through `base` (http::perform when empty), each request tied to ctx.
http::Transport contextBoundTransport(std::shared_ptr<CancelToken> ctx, http::Transport base) {
  return [ctx = std::move(ctx), base = std::move(base)](const http::Request& req)
             -> Result<http::Response> {
    // Made anew for each call, because several threads may send through this transport at once and
    // each must end only its own exchange.
    std::shared_ptr<CancelToken> own =
        req.cancel ? req.cancel->child() : std::make_shared<CancelToken>();
    uint64_t link = 0;
    if (ctx) {
      // Only a weak hold: the bound context may live far longer than the
      // request, and must not keep finished requests' tokens alive.
      std::weak_ptr<CancelToken> weak = own;
      link = ctx->onCancel([weak] {
        if (auto strong = weak.lock()) strong->cancel();
      });
    }
    // The caller's request is const and keeps its own token; only this copy carries the new one.
    http::Request bound = req;
    bound.cancel = own;
    Result<http::Response> resp = base ? base(bound) : http::perform(bound);
    // The whole answer has been read by now (or streamed to its sink), so
    // the exchange is over either way: undo the link and release the token.
    if (ctx) ctx->remove(link);
    own->cancel();
    return resp;
  };
}

// The path is appended to the server URL as plain text, so without its leading slash "x" would
// turn example.com into example.comx. Two dots are refused anywhere, in "/v1/a..b" and in a query
// too. A lone "/" passes.
bool validPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() >= 2 && path[1] == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.find("..") != std::string_view::npos) return false;
  return true;
}

}  // namespace

Result<std::string> validateServer(std::string_view text) {
  std::string trimmed = trimTrailingSlashes(text);
  auto parsed = parseURL(trimmed);
  if (!parsed.ok()) return Error::fixed(kErrInvalidServerURL);
  const ParsedURL& u = parsed.value();
  // Comes before the scheme check, so a plain HTTP URL that also has a query is reported as
  // invalid, not as lacking HTTPS.
  if (u.host.empty() || u.hasUserinfo || u.hasQuery || u.hasFragment) {
    return Error::fixed(kErrInvalidServerURL);
  }
  bool loopback = isLoopbackHost(u.host);
  if (!(u.scheme == "https" || (u.scheme == "http" && loopback))) {
    return Error::fixed(kErrServerRequiresHTTPS);
  }
  std::string out = u.scheme + "://";
  // The host is held without brackets. An IPv6 address is recognised by its colon and gets them
  // back, or the port could not be told apart: "::1" with port 8080 gives "[::1]:8080".
  out += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) out += ":" + u.port;
  out += trimTrailingSlashes(u.path);
  return out;
}

std::string serviceErrorCode(std::string_view body) {
  // Only the first JSON value within the limit counts, so text after it does no harm. An object
  // cut off by the limit fails to parse and yields no code.
  auto v = json::parseFirst(body.substr(0, kErrorBodyLimit));
  if (!v.ok() || !v->isObject()) return {};
  const json::Value* err = v->find("error");
  if (err == nullptr || !err->isObject()) return {};
  const json::Value* code = err->find("code");
  if (code == nullptr || !code->isString()) return {};
  const std::string& c = code->asString();
  // The code ends up in error messages, so one with a space or line break, or longer than 80
  // bytes, is replaced.
  if (c.size() > 80 || c.find_first_of("\r\n ") != std::string::npos) return "request_failed";
  return c;
}

Result<Client> Client::make(const Profile& profile) {
  AQ_ASSIGN(std::string canonical, validateServer(profile.ServerURL));
  Client c;
  c.p_ = profile;
  c.p_.ServerURL = canonical;
  return c;
}

Client Client::withTimeout(std::chrono::milliseconds timeout) const {
  Client c = *this;
  c.timeout_ = timeout;
  return c;
}

Client Client::withCancel(std::shared_ptr<CancelToken> cancel) const {
  Client c = *this;
  c.cancel_ = std::move(cancel);
  return c;
}

Client Client::withServerOnly() const {
  // Starts from an empty client instead of a copy, so nothing else of the profile comes along. A
  // new setting in Client has to be copied here by hand.
  Client c;
  c.p_.ServerURL = p_.ServerURL;
  c.timeout_ = timeout_;
  c.cancel_ = cancel_;
  c.transport_ = transport_;
  return c;
}

Client Client::withTransport(http::Transport transport) const {
  Client c = *this;
  c.transport_ = std::move(transport);
  return c;
}

Client bindToContext(const Client& client, std::shared_ptr<CancelToken> ctx) {
  // Wraps the transport the client already has, so binding a bound client again leaves both
  // contexts in force.
  return client.withTransport(contextBoundTransport(std::move(ctx), client.transport()));
}

Result<http::Response> Client::request(std::string_view method, std::string_view path,
                                       std::optional<std::string> body,
                                       std::string_view contentType,
                                       const std::function<void(http::Request&)>& prepare) const {
  if (!validPath(path)) return Error::fixed(kErrInvalidAPIPath);
  http::Request req;
  req.method = std::string(method);
  req.url = p_.ServerURL + std::string(path);
  // The token decides for all three headers: without it the device and instance ids are not sent
  // either.
  if (!p_.Token.empty()) {
    req.headers.push_back({"Authorization", "Bearer " + p_.Token});
    req.headers.push_back({"X-Device-ID", p_.DeviceID});
    req.headers.push_back({"X-Instance-ID", p_.InstanceID});
  }
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"User-Agent", std::string("agent-quorvel-client/") + kClientVersion});
  if (!contentType.empty()) req.headers.push_back({"Content-Type", std::string(contentType)});
  req.body = std::move(body);
  req.timeout = timeout_;
  req.cancel = cancel_;
  req.errorLimit = kErrorBodyLimit;
  // Runs after the defaults are set, so it can override any of them, headers and time-out
  // included.
  if (prepare) prepare(req);

  auto resp = transport_ ? transport_(req) : http::perform(req);
  // The cause may name the address or carry curl's words; neither is shown.
  if (!resp.ok()) return Error::fixed(kErrServiceRequestFailed);
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp).value();
  return Error::api(static_cast<int>(resp->status), serviceErrorCode(resp->body));
}

Status Client::json(std::string_view method, std::string_view path, const json::Value* send,
                    json::Value* dest) const {
  std::optional<std::string> body;
  if (send != nullptr) body = json::write(*send);
  auto resp = request(method, path, std::move(body), "application/json",
                      [dest](http::Request& r) {
                        r.successLimit = kAnswerLimit;
                        r.discardSuccessBody = dest == nullptr;
                      });
  if (!resp.ok()) return resp.error();
  if (dest == nullptr) return Status();
  // An empty answer, such as a 204, is an error when the caller wants a value. An answer cut at
  // kAnswerLimit fails here too if its first value is incomplete.
  AQ_ASSIGN(*dest, json::parseFirst(resp->body));
  return Status();
}

}  // namespace aq
