/*
 * Proves a website login with two requests: a POST of the username and password, then a GET of the
 * profile with the token from the first answer. Both answers pass through decodeAnswer, which
 * checks type and size, parses the JSON and wipes the body. The login succeeds only if both
 * answers name the same non-zero user_id. Every failure is folded into one of two fixed errors,
 * rejected or unknown, so no text from the website reaches the caller. Passwords and tokens sit in
 * types whose destructors zero them, which also covers the early returns.
 */
#include "client/credentials/website_login.h"

#include <chrono>

#include "client/base/crypto.h"
#include "client/base/json.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/line_text.h"
#include "client/credentials/mail_query.h"
#include "client/credentials/secret_json.h"

#ifndef AQ_WEBSITE_BASE_URL
// Request paths that start with a slash are appended directly, so the value must not end in one.
#define AQ_WEBSITE_BASE_URL "https://www.plumora.example"
#endif

namespace aq::credentials {

namespace {

constexpr std::size_t kWebBodyMax = kWebBodyReadLimit - 1;
constexpr std::size_t kTokenMax = 16384;
constexpr std::chrono::milliseconds kRequestTimeout{20000};

Error unknown() { return Error::fixed(kErrWebsiteLoginUnknown); }
Error rejected() { return Error::fixed(kErrWebsiteAuthRejected); }

// Compares without regard to ASCII case and by prefix, so "APPLICATION/JSON; charset=utf-8" passes
// while "text/json" or a missing header fails.
bool isJSONContentType(const http::Response& response) {
  std::string type = response.header("Content-Type").value_or("");
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type.starts_with("application/json");
}

// Type and size are checked before parsing: a body of 65,536 bytes is parsed, one of 65,537 is
// not. The caller must judge the HTTP status itself, as it plays no part here.
template <class T>
Status decodeAnswer(http::Response& response, T& target) {
  Status s = Status::success();
  if (!isJSONContentType(response) || response.truncated || response.body.size() > kWebBodyMax) {
    s = unknown();
  } else if (!decodeSecretJSON(response.body, target, json::kLenient).ok()) {
    s = unknown();
  }
  secureZero(response.body);
  return s;
}

// Zeroes the secrets a request carries once it has been sent.
struct WipedRequest {
  http::Request req;
  ~WipedRequest() {
    if (req.body) secureZero(*req.body);
    for (http::Header& h : req.headers) secureZero(h.value);
  }
};

}  // namespace

std::string_view websiteBaseURL() { return AQ_WEBSITE_BASE_URL; }

const json::FieldTable<webLoginResult>& webLoginResult::jsonFields() {
  static const json::FieldTable<webLoginResult> t{
      json::field("origin", &webLoginResult::Origin),
      json::field("authenticated", &webLoginResult::Authenticated),
      json::field("verified_at", &webLoginResult::VerifiedAt),
      json::field("saved", &webLoginResult::Saved),
  };
  return t;
}

// Runs on every return from Login once the answer object exists, including those for a refused or
// malformed answer.
webLoginData::~webLoginData() {
  secureZero(access_token);
  secureZero(token);
}

const json::FieldTable<webLoginData>& webLoginData::jsonFields() {
  static const json::FieldTable<webLoginData> t{
      json::field("access_token", &webLoginData::access_token),
      json::field("token", &webLoginData::token),
      json::field("user_id", &webLoginData::user_id),
  };
  return t;
}

const json::FieldTable<webLoginAnswer>& webLoginAnswer::jsonFields() {
  static const json::FieldTable<webLoginAnswer> t{
      json::field("status", &webLoginAnswer::status),
      json::field("data", &webLoginAnswer::data),
  };
  return t;
}

const json::FieldTable<webProfileData>& webProfileData::jsonFields() {
  static const json::FieldTable<webProfileData> t{
      json::field("user_id", &webProfileData::user_id),
  };
  return t;
}

const json::FieldTable<webProfileAnswer>& webProfileAnswer::jsonFields() {
  static const json::FieldTable<webProfileAnswer> t{
      json::field("status", &webProfileAnswer::status),
      json::field("data", &webProfileAnswer::data),
  };
  return t;
}

Status decodeWebResponse(http::Response& response, webLoginAnswer& target) { return decodeAnswer(response, target); }
Status decodeWebResponse(http::Response& response, webProfileAnswer& target) {
  return decodeAnswer(response, target);
}

Result<webLoginResult> plumoraWeb::Login(const std::shared_ptr<CancelToken>& cancel,
                                         std::string_view credentialBytes) const {
  Result<mailCredentials> creds = parseMailCredentials(credentialBytes);
  if (!creds.ok()) return rejected();

  // An unset transport is an empty std::function, which tests as false and gives way to
  // http::perform.
  const http::Transport send = transport ? transport : http::Transport(&http::perform);
  auto request = [&](std::string method, std::string_view path) {
    WipedRequest w;
    w.req.method = std::move(method);
    w.req.url = std::string(websiteBaseURL()) + std::string(path);
    w.req.timeout = kRequestTimeout;
    w.req.cancel = cancel;
    // A redirect comes back as the answer instead of being followed, so the password or token is
    // not sent on to the Location target.
    w.req.redirectIsAnswer = true;
    // One byte more than decodeAnswer accepts; with a limit of exactly 65,536, an over-long body
    // could look like one that just fits.
    w.req.successLimit = kWebBodyReadLimit;
    w.req.errorLimit = kWebBodyReadLimit;
    return w;
  };

  WipedRequest login = request("POST", "/api/user/login");
  login.req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  std::string body = "{\"username\":";
  // The website's credentials are written through the JSON escaper, so a quote in the password
  // cannot end the string early: pw"S3cret is sent as pw\"S3cret.
  json::writeString(body, creds->Username, true);
  body += ",\"password\":";
  json::writeString(body, creds->Password, true);
  body += "}";
  login.req.body = std::move(body);
  secureZero(body);

  Result<http::Response> answer = send(login.req);
  if (!answer.ok()) return unknown();
  webLoginAnswer loginAnswer;
  // Decoded before the status is looked at, so that the body is wiped even for a 401. The outcome
  // is kept aside because 401 and 403 mean a refusal whether or not the body is JSON.
  Status decoded = decodeWebResponse(*answer, loginAnswer);
  const long status = answer->status;
  if (status == 401 || status == 403) return rejected();
  if (!decoded.ok()) return unknown();
  // A well-formed "error" answer counts as a refusal even with status 200 or 302. 429 and the 5xx
  // codes are left out because they speak of load or server trouble, not of the password.
  if (loginAnswer.status == "error" && status >= 200 && status <= 499 && status != 429) return rejected();
  // A missing user_id keeps its default of 0 and is therefore treated like an explicit zero.
  if (status != 200 || loginAnswer.status != "ok" || loginAnswer.data.user_id == 0) return unknown();
  // A reference into loginAnswer, not a copy, so the token stays in the object whose destructor
  // wipes it.
  const std::string& token =
      loginAnswer.data.access_token.empty() ? loginAnswer.data.token : loginAnswer.data.access_token;
  // The token goes into a header line next, so an empty one, one with a CR or NUL, or one longer
  // than 16,384 bytes stops here.
  if (!boundedLine(token, kTokenMax)) return unknown();

  WipedRequest profile = request("GET", "/api/user/profile");
  profile.req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  Result<http::Response> profileAnswer = send(profile.req);
  if (!profileAnswer.ok()) return unknown();
  webProfileAnswer who;
  // Any fault at this stage is unknown, even a 401: the website has already accepted the password,
  // so it must not be reported as rejected.
  if (!decodeWebResponse(*profileAnswer, who).ok() || profileAnswer->status != 200 || who.status != "ok" ||
      who.data.user_id != loginAnswer.data.user_id) {
    return unknown();
  }

  Clock& c = clock ? *clock : systemClock();
  webLoginResult result;
  result.Origin = std::string(websiteBaseURL());
  result.Authenticated = true;
  result.VerifiedAt = std::chrono::floor<std::chrono::seconds>(c.now());
  // The adapter stores nothing; advanceWebLogin fills this in once it knows whether the credential
  // was kept.
  result.Saved = false;
  return result;
}

}  // namespace aq::credentials
