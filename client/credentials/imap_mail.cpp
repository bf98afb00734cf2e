/*
 * Answers a mailbox check and a bounded mail search, each over an IMAP session of its own that
 * ends with the call. Both go through connect, which checks its input, dials, reads the greeting
 * and logs in, in that order. Validate then just opens the mailbox; Read goes on to search for
 * UIDs and fetch their dates and structures. Failures are reduced to two fixed errors: one asks
 * for a new login, the other covers everything else and gives no cause.
 */
#include "client/credentials/imap_mail.h"

#include <cstdio>
#include <memory>
#include <set>

#include "client/core/fixed_errors.h"
#include "client/credentials/imap_client.h"

namespace aq::credentials {
namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

// The length counts bytes, not characters. The explicit size 3 keeps the NUL in the set; without
// it the view would end there and just CR and LF would be refused.
bool validMailbox(std::string_view m) {
  return !m.empty() && m.size() <= 128 && m.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One logged-in connection. The hook goes before the connection closes, and
// no LOGOUT is ever sent: closing is the whole goodbye.
struct Session {
  std::unique_ptr<TlsLineTransport> conn;
  TlsLineTransport::CancelHook hook;
  std::unique_ptr<ImapClient> client;

  ~Session() {
    // The client holds a reference to the transport, so it goes first.
    client.reset();
    hook = TlsLineTransport::CancelHook();
    if (conn) conn->close();
  }
};

bool deadlinePassed(const AdapterContext& ctx) {
  return ctx.deadline && TransportClock::now() >= *ctx.deadline;
}

Result<std::unique_ptr<Session>> connect(const imapMail& adapter, const AdapterContext& ctx,
                                         const mailPolicy& policy, std::string_view credentials) {
  auto creds = parseMailCredentials(credentials);
  if (!creds.ok()) return unavailable();
  auto hp = splitHostPort(policy.Address);
  // Everything that can be judged locally is refused before a connection is opened.
  if (!hp || policy.ServerName.empty() || !validMailbox(policy.Mailbox)) return unavailable();
  if (ctx.cancelled()) return unavailable();

  const TlsBaseConfig* base = adapter.tlsConfig ? &*adapter.tlsConfig : nullptr;
  auto conn = TlsLineTransport::dialTls(hp->host, hp->port, policy.ServerName, base,
                                        ctx.bound(adapter.timeouts.dial), ctx.cancel);
  if (!conn.ok()) return unavailable();
  auto s = std::make_unique<Session>();
  s->conn = std::move(conn).value();
  // readGreeting sets no deadline of its own and runs under this one; later commands each bring
  // theirs. From here on, an early return destroys the session and so closes the connection.
  s->conn->setDeadline(ctx.bound(adapter.timeouts.greeting));
  if (ctx.cancel != nullptr) s->hook = s->conn->closeOnCancel(*ctx.cancel);
  s->client = std::make_unique<ImapClient>(*s->conn, adapter.timeouts.command, ctx.deadline);
  if (!s->client->readGreeting().ok()) return unavailable();
  if (!s->client->login(creds->Username, creds->Password).ok()) {
    // A call that was cancelled or ran out of time says nothing about the
    // credential: only a login that failed on its own asks for a new one.
    if (ctx.cancelled() || deadlinePassed(ctx)) return unavailable();
    return Error::fixed(kErrReauthRequired);
  }
  return s;
}

// YYYY-MM-DD (already checked) as IMAP's d-Mon-yyyy.
std::string imapDate(const std::string& day) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Reads fixed positions: "2025-03-05" gives month 3 and day 5, hence "5-Mar-2025". A month
  // outside 1 to 12 would index past kMonths.
  int month = (day[5] - '0') * 10 + (day[6] - '0');
  int dayOfMonth = (day[8] - '0') * 10 + (day[9] - '0');
  return std::to_string(dayOfMonth) + "-" + kMonths[month - 1] + "-" + day.substr(0, 4);
}

// RFC 3339 in UTC without fractions; nullopt outside the years 0 to 9999.
std::optional<std::string> utcText(int64_t seconds) {
  using namespace std::chrono;
  // Rounds down for times before 1970, where plain division would round towards zero. For -1 this
  // gives day -1 and a rest of 86399, which is 1969-12-31T23:59:59Z.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return std::string(buf);
}

}  // namespace

const json::FieldTable<mailPolicy>& mailPolicy::jsonFields() {
  static const json::FieldTable<mailPolicy> t{
      json::field("address", &mailPolicy::Address),
      json::field("server_name", &mailPolicy::ServerName),
      json::field("mailbox", &mailPolicy::Mailbox),
  };
  return t;
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    // The bracketed form is for IPv6: "[::1]:993" gives host "::1" and port "993". A colon must
    // follow the bracket directly.
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.find(':');
    // Without brackets exactly one colon is allowed, since in "::1:993" the start of the port
    // could not be told.
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    hp.host = std::string(address.substr(0, colon));
    hp.port = std::string(address.substr(colon + 1));
  }
  if (hp.host.empty() || hp.port.empty()) return std::nullopt;
  return hp;
}

Status imapMail::Validate(const AdapterContext& ctx, const mailPolicy& policy, std::string_view credentials) const {
  AQ_ASSIGN(auto session, connect(*this, ctx, policy, credentials));
  if (!session->client->examine(policy.Mailbox).ok()) return unavailable();
  return Status::success();
}

Result<mailResult> imapMail::Read(const AdapterContext& ctx, const mailPolicy& policy, std::string_view credentials,
                                  std::string_view action, const mailQuery& query) const {
  // Comes first because the date conversion and the limit below rely on a checked query.
  if (!query.valid(action)) return unavailable();
  AQ_ASSIGN(auto session, connect(*this, ctx, policy, credentials));
  ImapClient& imap = *session->client;

  auto validity = imap.examine(policy.Mailbox);
  if (!validity.ok()) return unavailable();

  // SINCE includes its day and BEFORE excludes it, so 2025-01-01 and 2025-06-01 cover January to
  // May.
  std::vector<ImapClient::Criterion> criteria{{"SINCE", imapDate(query.Since)}, {"BEFORE", imapDate(query.Before)}};
  if (!query.From.empty()) criteria.push_back({"FROM", query.From, true});
  if (!query.Subject.empty()) criteria.push_back({"SUBJECT", query.Subject, true});
  if (action == "mail.read") {
    // A UID names the same message only while UIDVALIDITY stays the same; after a change it could
    // point to another mail.
    if (*validity != query.UIDValidity) return unavailable();
    criteria.push_back({"UID", std::to_string(query.UID)});
  }

  // Servers answer in ascending order, so the last ones are the newest.
  const size_t limit = static_cast<size_t>(query.Limit);
  bool badCharset = false;
  auto kept = imap.uidSearch("UTF-8", criteria, limit, &badCharset);
  // Retries once, and only when the charset was what the server refused.
  if (!kept.ok() && badCharset) kept = imap.uidSearch("US-ASCII", criteria, limit);
  if (!kept.ok()) return unavailable();

  mailResult result;
  // IMAP has no notation for an empty UID set, so there is nothing to fetch with.
  if (kept->empty()) return result;
  const std::set<uint32_t> wanted(kept->begin(), kept->end());
  std::set<uint32_t> taken;

  Status fetched = imap.uidFetch(*kept, [&](const FetchedMessage& m) {
    // Unsolicited FETCH responses (a flag change, say) carry neither date
    // nor structure; a UID answered twice is listed once.
    if (result.Items.size() >= limit || !wanted.count(m.uid) || taken.count(m.uid)) return;
    if (!m.internalDate || m.bodyStructure == nullptr) return;
    auto date = utcText(*m.internalDate);
    if (!date) return;
    // Marked only once the item is complete, so an earlier response without date or structure does
    // not block the full one.
    taken.insert(m.uid);
    result.Items.push_back(mailResultItem{m.uid, *validity, *date, true, countAttachments(*m.bodyStructure)});
  });
  // A fetch that breaks off discards the items gathered so far, so a partial list is not mistaken
  // for the whole answer.
  if (!fetched.ok()) return unavailable();
  return result;
}

}  // namespace aq::credentials
