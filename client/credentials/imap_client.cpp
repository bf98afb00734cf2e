/*
 * Speaks the client side of IMAP over a line transport: it sends one tagged command at a time and
 * turns the server's answers into ImapResponse values. The public commands build a Command from
 * raw text and strings, and run sends it, passes untagged responses to a callback and returns the
 * tagged answer, whose status the command then judges. readResponse splits each answer, with
 * ItemParser fetching literals from the connection while it parses. The greeting must be read
 * before the first command, and later announcements of capabilities decide how literals are sent.
 * Free helpers convert mailbox names and dates and count attachments.
 */
#include "client/credentials/imap_client.h"

#include <algorithm>
#include <charconv>
#include <deque>

#include "client/base/crypto.h"
#include "client/base/text.h"

namespace aq::credentials {

// Stands for a well-formed answer other than OK, so callers can tell a refusal by the server from
// a broken exchange, which gives the protocol error.
const ErrorIdentity errImapRefused{"IMAP command refused"};

namespace {

// Bounds on what one server response may make us hold.
constexpr size_t kMaxLine = 64 * 1024;
// Checked against the announced length, before any byte of the literal is read.
constexpr size_t kMaxLiteral = 1024 * 1024;
constexpr size_t kMaxResponse = 4 * 1024 * 1024;
// List parsing recurses once per level, so this limits the stack a response can use.
constexpr int kMaxDepth = 64;
// Longer strings go as literals even when quoting would do.
constexpr size_t kMaxQuoted = 1024;

Error protocolError() { return Error::plain("IMAP protocol error"); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// The whole text must be a number: an empty string, trailing characters or a value too large for T
// give nullopt. Twenty digits are enough for the largest 64-bit value.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> parseNonZeroU32(std::string_view s) {
  auto v = parseNumber<uint32_t>(s);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// Decides between the two string forms. NUL, CR, LF and bytes from 0x80 up cannot stand in a
// quoted string, and a line break would end the command early. An empty string is quotable and
// goes out as a pair of quotes.
bool quotable(std::string_view s) {
  if (s.size() > kMaxQuoted) return false;
  for (unsigned char c : s) {
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Reads the items of one response, pulling literals and the lines after
// them from the connection as they come.
class ItemParser {
 public:
  ItemParser(TlsLineTransport& conn, std::string line, size_t pos, size_t used)
      : conn_(conn), line_(std::move(line)), pos_(pos), used_(used) {}

  // Parses until the end of the line or, inside a list, its closing parenthesis. Nested calls
  // share line_ and pos_, so a literal deep in a list can replace the line and the outer levels
  // carry on in the new one. The line's end is valid only at the top level, a closing parenthesis
  // only in a list.
  Status parse(std::vector<ImapValue>& out, int depth, bool inList) {
    if (depth > kMaxDepth) return protocolError();
    for (;;) {
      while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
      if (pos_ >= line_.size()) return inList ? protocolError() : Status::success();
      char c = line_[pos_];
      if (c == ')') {
        if (!inList) return protocolError();
        ++pos_;
        return Status::success();
      }
      ImapValue v;
      if (c == '(') {
        ++pos_;
        v.kind = ImapValue::Kind::List;
        AQ_TRY(parse(v.items, depth + 1, true));
      } else if (c == '"') {
        AQ_TRY(quotedString(v));
      } else if (c == '{') {
        AQ_TRY(literal(v));
      } else {
        atom(v);
      }
      out.push_back(std::move(v));
    }
  }

 private:
  Status quotedString(ImapValue& v) {
    v.kind = ImapValue::Kind::String;
    for (++pos_; pos_ < line_.size(); ++pos_) {
      char c = line_[pos_];
      if (c == '"') {
        ++pos_;
        return Status::success();
      }
      if (c == '\\') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string. A backslash at the end of the line leaves the loop and fails as unterminated.
        if (++pos_ >= line_.size()) break;
        c = line_[pos_];
      }
      v.text += c;
    }
    return protocolError();
  }

  Status literal(ImapValue& v) {
    v.kind = ImapValue::Kind::String;
    size_t close = line_.find('}', pos_);
    // A literal's length must be the last thing on its line, because the counted bytes begin right
    // after the line break.
    if (close == std::string::npos || close + 1 != line_.size()) return protocolError();
    std::string_view digits(line_.data() + pos_ + 1, close - pos_ - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    auto n = parseNumber<size_t>(digits);
    if (!n || *n > kMaxLiteral || used_ + *n > kMaxResponse) return protocolError();
    AQ_TRY(conn_.readExact(*n, v.text));
    // The response goes on after the literal, so the next line replaces the parsed one and parsing
    // restarts at its beginning. With 40 bytes used, a literal of 100 and a following line of 5,
    // used_ becomes 145.
    AQ_ASSIGN(line_, conn_.readLine(kMaxLine));
    used_ += *n + line_.size();
    if (used_ > kMaxResponse) return protocolError();
    pos_ = 0;
    return Status::success();
  }

  // The caller has already ruled out the characters that stop the loop, so an atom takes at least
  // one character and parse always moves forward.
  void atom(ImapValue& v) {
    size_t start = pos_;
    while (pos_ < line_.size()) {
      char c = line_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{') break;
      // A section such as BODY[HEADER.FIELDS (FROM)] belongs to its atom.
      if (c == '[') {
        size_t close = line_.find(']', pos_);
        pos_ = close == std::string::npos ? line_.size() : close + 1;
        continue;
      }
      ++pos_;
    }
    v.kind = ImapValue::Kind::Atom;
    v.text = line_.substr(start, pos_ - start);
  }

  TlsLineTransport& conn_;
  std::string line_;
  size_t pos_;
  size_t used_;
};

bool isStatusWord(std::string_view w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH";
}

// UIDs 4, 7 and 12 become "4,7,12"; an empty list gives an empty string.
std::string joinUids(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t u : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(u);
  }
  return out;
}

std::optional<int> monthIndex(std::string_view m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (equalFoldASCII(m, kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

const ImapValue* at(const ImapValue& v, size_t i) { return i < v.items.size() ? &v.items[i] : nullptr; }

// The disposition is a list whose first item names its kind. NIL, a missing item and "inline"
// therefore do not count.
bool isAttachment(const ImapValue* disposition) {
  return disposition != nullptr && disposition->isList() && !disposition->items.empty() &&
         !disposition->items[0].isList() && disposition->items[0].is("attachment");
}

}  // namespace

// Only the bare atom is NIL; a quoted "NIL" is ordinary text.
bool ImapValue::isNil() const { return kind == Kind::Atom && equalFoldASCII(text, "NIL"); }

// Quoted strings match as well as atoms, since servers send words such as body types in quotes.
bool ImapValue::is(std::string_view word) const { return kind != Kind::List && equalFoldASCII(text, word); }

// Encodes a name in IMAP's modified UTF-7. Printable ASCII stays as it is, "&" becomes "&-", and
// each run of other characters becomes base64 of its UTF-16 units between "&" and "-". "Entwürfe"
// gives "Entw&APw-rfe": ü is 00 FC, whose bits split into 0, 15 and, after padding, 48, the
// letters A, P and w. INBOX is matched in any case and returned in capitals; invalid UTF-8 gives
// nullopt.
std::optional<std::string> imapMailboxName(std::string_view utf8) {
  if (equalFoldASCII(utf8, "INBOX")) return std::string("INBOX");
  if (!validUTF8(utf8)) return std::nullopt;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::vector<uint8_t> pending;  // UTF-16BE bytes of a run of other characters
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : pending) {
      acc = (acc << 8) | b;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(acc >> bits) & 0x3f];
      }
    }
    // Left-over bits are padded with zeros on the right; this base64 form has no "=" signs.
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    out += '-';
    pending.clear();
  };
  auto unit = [&](char32_t u) {
    pending.push_back(static_cast<uint8_t>(u >> 8));
    pending.push_back(static_cast<uint8_t>(u & 0xff));
  };
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = nextUTF8Rune(utf8, i);
    if (cp >= 0x20 && cp <= 0x7e) {
      // An open run must be closed before plain text follows, or that text would be read as
      // base64.
      flush();
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      // Characters beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
      // and DE00.
      char32_t v = cp - 0x10000;
      unit(0xd800 + (v >> 10));
      unit(0xdc00 + (v & 0x3ff));
    } else {
      unit(cp);
    }
  }
  flush();
  return out;
}

// Returns seconds since the Unix epoch in UTC, or nullopt if the form or the calendar date is
// wrong. "01-Jan-1970 01:00:00 +0100" gives 3600 - 3600 = 0.
std::optional<int64_t> parseImapInternalDate(std::string_view s) {
  // date-day-fixed may start with a space; so may a one-digit day.
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  std::string_view rest = s.substr(dash + 1);
  // Mon-YYYY HH:MM:SS +ZZZZ
  if (rest.size() != 3 + 1 + 4 + 1 + 8 + 1 + 5 || rest[3] != '-' || rest[8] != ' ' || rest[11] != ':' ||
      rest[14] != ':' || rest[17] != ' ' || (rest[18] != '+' && rest[18] != '-')) {
    return std::nullopt;
  }
  auto day = parseNumber<unsigned>(s.substr(0, dash));
  auto month = monthIndex(rest.substr(0, 3));
  auto year = parseNumber<int>(rest.substr(4, 4));
  auto hh = parseNumber<int>(rest.substr(9, 2));
  auto mm = parseNumber<int>(rest.substr(12, 2));
  auto ss = parseNumber<int>(rest.substr(15, 2));
  auto zh = parseNumber<int>(rest.substr(19, 2));
  auto zm = parseNumber<int>(rest.substr(21, 2));
  if (!day || !month || !year || !hh || !mm || !ss || !zh || !zm) return std::nullopt;
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (*hh > 23 || *mm > 59 || *ss > 60 || *zm > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(*day)};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The offset is local time minus UTC, so it is subtracted: -0700 makes zone -25200 and adds
  // seven hours to the result.
  int64_t zone = (*zh * 3600 + *zm * 60) * (rest[18] == '-' ? -1 : 1);
  return days * 86400 + *hh * 3600 + *mm * 60 + *ss - zone;
}

// Counts the parts marked as attachments by walking down multipart bodies. An attached message
// counts once; the parts inside it are not visited.
int64_t countAttachments(const ImapValue& body) {
  if (!body.isList() || body.items.empty()) return 0;
  if (body.items[0].isList()) {
    // multipart: the parts, the subtype, then the parameters and disposition.
    size_t parts = 0;
    int64_t n = 0;
    while (parts < body.items.size() && body.items[parts].isList()) n += countAttachments(body.items[parts++]);
    // After the parts come the subtype at index parts, the parameters at parts + 1 and the
    // disposition at parts + 2.
    return n + (isAttachment(at(body, parts + 2)) ? 1 : 0);
  }
  // A single part: type, subtype, five body fields, then per type the line
  // count (text) or envelope, body and line count (message/rfc822), then
  // the MD5 and the disposition.
  size_t md5 = 7;
  if (body.items[0].is("TEXT")) {
    md5 = 8;
  } else if (body.items[0].is("MESSAGE") && body.items.size() > 9 && body.items[7].isList() &&
             body.items[8].isList()) {
    md5 = 10;
  }
  // Servers may leave out these trailing fields, and at() then gives null, which counts as no
  // attachment. A PDF part has its MD5 at index 7 and its disposition at 8; a text part has them
  // at 8 and 9.
  return isAttachment(at(body, md5 + 1)) ? 1 : 0;
}

// ---------------------------------------------------------------------------

struct ImapClient::Command {
  struct Piece {
    std::string text;
    bool literal = false;
  };
  std::vector<Piece> pieces;

  ~Command() {
    for (Piece& p : pieces) secureZero(p.text);
  }
  Command& raw(std::string_view text) {
    // Plain text joins the previous plain piece; after a literal it needs a new one, as the
    // literal's byte count must cover the value alone.
    if (pieces.empty() || pieces.back().literal) pieces.push_back({});
    pieces.back().text.append(text);
    return *this;
  }
  Command& string(std::string_view text) {
    if (quotable(text)) {
      std::string q = quoted(text);
      raw(q);
      secureZero(q);
    } else {
      pieces.push_back({std::string(text), true});
    }
    return *this;
  }
};

ImapClient::ImapClient(TlsLineTransport& conn, std::chrono::milliseconds commandTimeout,
                       std::optional<Deadline> deadlineCap)
    : conn_(conn), commandTimeout_(commandTimeout), deadlineCap_(deadlineCap) {}

// The earlier of the command timeout and the overall cap wins: with a timeout of 30 seconds and a
// cap 10 seconds away, the command gets 10. It is set once per command, so a server that answers
// slowly line by line cannot extend it.
void ImapClient::armDeadline() {
  Deadline d = TransportClock::now() + commandTimeout_;
  if (deadlineCap_ && *deadlineCap_ < d) d = *deadlineCap_;
  conn_.setDeadline(d);
}

Result<ImapResponse> ImapClient::readResponse() {
  AQ_ASSIGN(std::string line, conn_.readLine(kMaxLine));
  ImapResponse r;
  size_t sp = line.find(' ');
  r.tag = line.substr(0, sp);
  if (r.tag.empty()) return protocolError();
  // Tested before the missing space is treated as an error, because a continuation request may be
  // a bare "+".
  if (r.tag == "+") return r;
  if (sp == std::string::npos) return protocolError();
  size_t wordStart = sp + 1;
  size_t wordEnd = std::min(line.find(' ', wordStart), line.size());
  std::string word = upperAscii(std::string_view(line).substr(wordStart, wordEnd - wordStart));
  // Status lines end in free text for people, which need not follow the item syntax, so they never
  // reach the parser. "* OK [UIDVALIDITY 7] ready" gives status OK, code UIDVALIDITY and codeArgs
  // 7.
  if (isStatusWord(word)) {
    r.status = word;
    size_t p = wordEnd + 1;
    if (p < line.size() && line[p] == '[') {
      size_t close = line.find(']', p);
      if (close == std::string::npos) return protocolError();
      std::string_view code(line.data() + p + 1, close - p - 1);
      size_t codeSp = code.find(' ');
      r.code = upperAscii(code.substr(0, codeSp));
      if (codeSp != std::string_view::npos) r.codeArgs = std::string(code.substr(codeSp + 1));
    }
    return r;
  }
  if (r.tag != "*") return protocolError();
  ItemParser parser(conn_, line, wordStart, line.size());
  AQ_TRY(parser.parse(r.data, 0, false));
  return r;
}

// Takes the list from a response code or from an untagged CAPABILITY line; other responses leave
// the setting alone. A new list replaces the old one, so LITERAL+ is switched off again when it is
// no longer named.
void ImapClient::noteCapabilities(const ImapResponse& r) {
  std::string_view caps;
  std::string fromData;
  if (r.code == "CAPABILITY") {
    caps = r.codeArgs;
  } else if (!r.data.empty() && r.data[0].is("CAPABILITY")) {
    for (size_t i = 1; i < r.data.size(); ++i) fromData += " " + r.data[i].text;
    caps = fromData;
  } else {
    return;
  }
  literalPlus_ = false;
  size_t pos = 0;
  while (pos < caps.size()) {
    size_t end = std::min(caps.find(' ', pos), caps.size());
    if (equalFoldASCII(caps.substr(pos, end - pos), "LITERAL+")) literalPlus_ = true;
    pos = end + 1;
  }
}

// Sends one command and returns its tagged answer, whatever its status; the caller must check for
// OK. An error from onUntagged ends the reading at once and leaves the rest of the answer on the
// connection.
Result<ImapResponse> ImapClient::run(Command& command,
                                     const std::function<Status(const ImapResponse&)>& onUntagged) {
  armDeadline();
  const std::string tag = "a" + std::to_string(nextTag_++);
  std::string out = tag + " ";
  // Reads up to the tagged answer, or (waitPlus) to a continuation request;
  // a tagged answer while a literal waits ends the command early.
  auto readUntil = [&](bool waitPlus) -> Result<ImapResponse> {
    for (;;) {
      AQ_ASSIGN(ImapResponse r, readResponse());
      if (r.tag == "+") {
        if (waitPlus) return r;
        return protocolError();
      }
      if (r.tag == tag) return r;
      if (r.tag != "*") return protocolError();
      noteCapabilities(r);
      if (onUntagged) AQ_TRY(onUntagged(r));
    }
  };
  auto send = [&]() -> Status {
    Status s = conn_.write(out);
    // The buffer may hold a password and is reused for the next piece, so it has to be both wiped
    // and empty after each write.
    secureZero(out);
    return s;
  };
  for (const Command::Piece& piece : command.pieces) {
    if (!piece.literal) {
      out += piece.text;
      continue;
    }
    // The length counts bytes. A three-byte value goes out as {3} followed by a wait for "+", or
    // with LITERAL+ as {3+} with the value in the same write.
    out += "{" + std::to_string(piece.text.size()) + (literalPlus_ ? "+}\r\n" : "}\r\n");
    if (!literalPlus_) {
      AQ_TRY(send());
      AQ_ASSIGN(ImapResponse r, readUntil(true));
      // The server has answered the command without taking the literal, so the value is not sent.
      if (r.tag != "+") return r;
    }
    out += piece.text;
  }
  out += "\r\n";
  AQ_TRY(send());
  return readUntil(false);
}

// Call it once, before any command: run would not expect the greeting among its responses. PREAUTH
// is accepted like OK.
Status ImapClient::readGreeting() {
  AQ_ASSIGN(ImapResponse r, readResponse());
  if (r.tag != "*" || (r.status != "OK" && r.status != "PREAUTH")) return protocolError();
  noteCapabilities(r);
  return Status::success();
}

Status ImapClient::login(std::string_view username, std::string_view password) {
  Command c;
  c.raw("LOGIN ").string(username).raw(" ").string(password);
  AQ_ASSIGN(ImapResponse r, run(c, nullptr));
  if (r.status != "OK") return Error::fixed(errImapRefused);
  // run notes capabilities only from untagged responses, while many servers list the new ones in
  // the tagged OK of the login.
  noteCapabilities(r);
  return Status::success();
}

Result<uint32_t> ImapClient::examine(std::string_view mailbox) {
  auto name = imapMailboxName(mailbox);
  if (!name) return Error::plain("mailbox name is not UTF-8");
  Command c;
  // An encoded name is printable ASCII, so quoting is enough and no literal is needed.
  c.raw("EXAMINE ").raw(*name == "INBOX" ? *name : quoted(*name));
  std::optional<uint32_t> validity;
  AQ_ASSIGN(ImapResponse r, run(c, [&](const ImapResponse& u) -> Status {
              if (u.status == "OK" && u.code == "UIDVALIDITY") validity = parseNonZeroU32(u.codeArgs);
              return Status::success();
            }));
  if (r.status != "OK") return Error::fixed(errImapRefused);
  // UIDs mean something only together with this value, so a mailbox opened without a non-zero one
  // is an error.
  if (!validity) return protocolError();
  return *validity;
}

// Returns at most keepLast UIDs, the last ones in the server's order, without sorting them. With
// keepLast 2, an answer of 4 9 12 leaves 9 and 12. Only text criteria are quoted or sent as
// literals; the charset, the keys and the other values go out as given and must already be valid
// IMAP syntax.
Result<std::vector<uint32_t>> ImapClient::uidSearch(std::string_view charset, const std::vector<Criterion>& criteria,
                                                    size_t keepLast, bool* badCharset) {
  if (badCharset) *badCharset = false;
  Command c;
  c.raw("UID SEARCH CHARSET ").raw(charset);
  for (const Criterion& k : criteria) {
    c.raw(" ").raw(k.key).raw(" ");
    if (k.isText) {
      c.string(k.value);
    } else {
      c.raw(k.value);
    }
  }
  std::deque<uint32_t> uids;
  bool malformed = false;
  AQ_ASSIGN(ImapResponse r, run(c, [&](const ImapResponse& u) -> Status {
              if (u.data.empty() || !u.data[0].is("SEARCH")) return Status::success();
              for (size_t i = 1; i < u.data.size(); ++i) {
                auto uid = u.data[i].kind == ImapValue::Kind::Atom ? parseNonZeroU32(u.data[i].text) : std::nullopt;
                if (!uid) {
                  // Noted and not returned as an error, so that the tagged answer is still read
                  // and the connection stays in step.
                  malformed = true;
                } else {
                  uids.push_back(*uid);
                  if (uids.size() > keepLast) uids.pop_front();
                }
              }
              return Status::success();
            }));
  if (r.status != "OK") {
    // Tells an unsupported charset apart from other refusals, which share the same error.
    if (badCharset && r.code == "BADCHARSET") *badCharset = true;
    return Error::fixed(errImapRefused);
  }
  if (malformed) return protocolError();
  return std::vector<uint32_t>(uids.begin(), uids.end());
}

Status ImapClient::uidFetch(const std::vector<uint32_t>& uids,
                            const std::function<void(const FetchedMessage&)>& onMessage) {
  Command c;
  c.raw("UID FETCH ").raw(joinUids(uids)).raw(" (UID INTERNALDATE BODYSTRUCTURE)");
  AQ_ASSIGN(ImapResponse r, run(c, [&](const ImapResponse& u) -> Status {
              // "* 12 FETCH (...)" arrives as the items 12, FETCH and a list. Other untagged data
              // may come in between and is passed over.
              if (u.data.size() < 3 || !u.data[1].is("FETCH") || !u.data[2].isList()) return Status::success();
              const auto& attrs = u.data[2].items;
              FetchedMessage m;
              for (size_t i = 0; i + 1 < attrs.size(); i += 2) {
                const ImapValue& key = attrs[i];
                const ImapValue& value = attrs[i + 1];
                if (key.is("UID") && value.kind == ImapValue::Kind::Atom) {
                  m.uid = parseNonZeroU32(value.text).value_or(0);
                } else if (key.is("INTERNALDATE") && value.kind == ImapValue::Kind::String) {
                  m.internalDate = parseImapInternalDate(value.text);
                } else if (key.is("BODYSTRUCTURE") && value.isList()) {
                  // Points into the response being handled, so onMessage must not keep the pointer
                  // after it returns.
                  m.bodyStructure = &value;
                }
              }
              // A message without a valid UID is dropped. An unreadable date or a missing
              // structure does not stop it from being delivered.
              if (m.uid != 0) onMessage(m);
              return Status::success();
            }));
  if (r.status != "OK") return Error::fixed(errImapRefused);
  return Status::success();
}

}  // namespace aq::credentials
