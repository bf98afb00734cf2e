// The website-login adapter: proves that an account on the one website this
// build knows accepts a login, by logging in and reading the account's
// profile once. Only that proof leaves it, never a token or a detail of the
// account.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/http.h"
#include "client/base/json_record.h"
#include "client/base/json_time.h"
#include "client/base/time.h"

namespace aq::credentials {

// The website's origin ("https://host[:port]"), fixed when the program is built.
std::string_view websiteBaseURL();

struct webLoginResult {
  std::string Origin;
  bool Authenticated = false;
  TimePoint VerifiedAt{};  // whole seconds, UTC
  bool Saved = false;

  static const json::FieldTable<webLoginResult>& jsonFields();
};

// What both answers of the website are read into; the profile answer uses
// only status and data.user_id.
struct webLoginData {
  std::string access_token;
  std::string token;
  uint64_t user_id = 0;
  ~webLoginData();
  static const json::FieldTable<webLoginData>& jsonFields();
};
struct webLoginAnswer {
  std::string status;
  webLoginData data;
  static const json::FieldTable<webLoginAnswer>& jsonFields();
};
struct webProfileData {
  uint64_t user_id = 0;
  static const json::FieldTable<webProfileData>& jsonFields();
};
struct webProfileAnswer {
  std::string status;
  webProfileData data;
  static const json::FieldTable<webProfileAnswer>& jsonFields();
};

// A website answer: a JSON content type, at most 65,536 body bytes, one JSON
// value (undeclared keys ignored). Anything else is kErrWebsiteLoginUnknown.
// The body bytes are wiped on every way out.
Status decodeWebResponse(http::Response& response, webLoginAnswer& target);
Status decodeWebResponse(http::Response& response, webProfileAnswer& target);

// The body limit that makes an over-long answer visible: one byte past what
// decodeWebResponse accepts.
inline constexpr std::size_t kWebBodyReadLimit = 65537;

// How the engine reaches the website adapter (tests of the engine put a fake here).
class protectedWeb {
 public:
  virtual ~protectedWeb() = default;
  // Fails with kErrWebsiteAuthRejected when the website refuses the login
  // (or the credential bytes are malformed), kErrWebsiteLoginUnknown for
  // every other failure.
  virtual Result<webLoginResult> Login(const std::shared_ptr<CancelToken>& cancel,
                                       std::string_view credentialBytes) const = 0;
};

struct plumoraWeb final : protectedWeb {
  // Sends each request; unset: the program's HTTPS transport. Tests point it
  // at a local site.
  http::Transport transport;
  // For verified_at; unset: the system clock.
  Clock* clock = nullptr;

  Result<webLoginResult> Login(const std::shared_ptr<CancelToken>& cancel,
                               std::string_view credentialBytes) const override;
};

}  // namespace aq::credentials
