#include "client/credentials/mail_query.h"

#include <chrono>
#include <optional>

#include "client/base/crypto.h"
#include "client/base/json.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/secret_json.h"

namespace aq::credentials {
namespace {

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool boundedText(std::string_view s, size_t minBytes, size_t maxBytes) {
  return s.size() >= minBytes && s.size() <= maxBytes && !hasLineBreakOrNul(s);
}

// Zeroes every string a parsed value holds and the copy of the source text it
// keeps, so the password leaves nothing behind in freed memory.
std::optional<std::chrono::sys_days> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

}  // namespace

mailCredentials::mailCredentials(mailCredentials&& other) noexcept
    : Username(std::move(other.Username)), Password(std::move(other.Password)),
      SaveConnection(other.SaveConnection) {
  secureZero(other.Username);
  secureZero(other.Password);
}

mailCredentials::~mailCredentials() {
  secureZero(Username);
  secureZero(Password);
}

const json::FieldTable<mailCredentials>& mailCredentials::jsonFields() {
  static const json::FieldTable<mailCredentials> t{
      json::field("username", &mailCredentials::Username),
      json::field("password", &mailCredentials::Password),
      json::field("save_connection", &mailCredentials::SaveConnection),
  };
  return t;
}

Result<mailCredentials> parseMailCredentials(std::string_view bytes) {
  const Error unavailable = Error::fixed(kErrSecureInputUnavailable);
  // parse() takes exactly one value with only white space after it.
  auto parsed = json::parse(bytes);
  if (!parsed.ok()) return unavailable;
  json::Value& v = parsed.value();
  mailCredentials out;
  Status decoded = json::fromJSON(v, out, json::kStrict);
  bool good = decoded.ok() && v.isObject();
  wipeJSON(v);
  if (!good || !boundedText(out.Username, 1, 320) || !boundedText(out.Password, 1, 8192)) return unavailable;
  return out;
}

bool mailQuery::valid(std::string_view action) const {
  auto since = parseDay(Since);
  auto before = parseDay(Before);
  if (!since || !before || *before <= *since || (*before - *since).count() > 366) return false;
  if (Limit < 1 || Limit > 20) return false;
  if (!boundedText(From, 0, 254) || !boundedText(Subject, 0, 200)) return false;
  if (From.empty() && Subject.empty()) return false;
  if (action == "mail.search") return UID == 0 && UIDValidity == 0;
  if (action == "mail.read") return UID != 0 && UIDValidity != 0 && Limit == 1;
  return false;
}

std::string mailQueryDisplay(std::string_view from, std::string_view subject, std::string_view since,
                             std::string_view before, int64_t limit) {
  std::string out = "只读邮箱查询；发件人：";
  out.append(from);
  out += "；主题条件：";
  out.append(subject);
  out += "；日期：";
  out.append(since);
  out += " 至 ";
  out.append(before);
  out += "；最多 ";
  out += std::to_string(limit);
  out += " 封；仅返回匹配编号、日期和附件数量";
  return out;
}

const json::FieldTable<mailQuery>& mailQuery::jsonFields() {
  static const json::FieldTable<mailQuery> t{
      json::field("from", &mailQuery::From),
      json::field("subject", &mailQuery::Subject),
      json::field("since", &mailQuery::Since),
      json::field("before", &mailQuery::Before),
      json::field("limit", &mailQuery::Limit),
      json::field("uid", &mailQuery::UID, json::Omit::Empty),
      json::field("uid_validity", &mailQuery::UIDValidity, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<mailResultItem>& mailResultItem::jsonFields() {
  static const json::FieldTable<mailResultItem> t{
      json::field("uid", &mailResultItem::UID),
      json::field("uid_validity", &mailResultItem::UIDValidity),
      json::field("date", &mailResultItem::Date),
      json::field("matched_search", &mailResultItem::MatchedSearch),
      json::field("attachment_count", &mailResultItem::AttachmentCount),
  };
  return t;
}

const json::FieldTable<mailResult>& mailResult::jsonFields() {
  static const json::FieldTable<mailResult> t{
      json::field("items", &mailResult::Items),
      json::field("untrusted_content", &mailResult::UntrustedContent),
      json::field("output_policy", &mailResult::OutputPolicy),
  };
  return t;
}

}  // namespace aq::credentials
