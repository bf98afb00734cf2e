// Mail addresses: an addr-spec parser of our own (RFC 5322 section 3.4.1,
// with the UTF-8 characters RFC 6532 allows; none of the obsolete forms) and
// the recipient checks of a mail template.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client/base/text.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/records.h"

namespace aq::authorization {
namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};

constexpr LowerPair kLower[] = {
#include "packages/authorization-protocol/unicode_lower_table.inc"
};

constexpr std::size_t kMaxMailbox = 254;

// Parses one addr-spec from the start of text and gives the address it
// denotes (a quoted local part without its quotes and escapes; a domain
// literal as written), setting used to the bytes it took. Folding white space
// and comments are not read: around or inside an address they make text and
// address differ, so such a text could never pass.
class AddrSpec {
 public:
  explicit AddrSpec(std::string_view text) : s_(text) {}

  std::optional<std::string> parse(std::size_t& used) {
    std::string addr;
    bool ok = pos_ < s_.size() && s_[pos_] == '"' ? quotedString(addr) : dotAtom(addr);
    if (!ok || !take('@')) return std::nullopt;
    addr += '@';
    ok = pos_ < s_.size() && s_[pos_] == '[' ? domainLiteral(addr) : dotAtom(addr);
    if (!ok) return std::nullopt;
    used = pos_;
    return addr;
  }

 private:
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A well-formed UTF-8 sequence of a character beyond ASCII (RFC 6532's
  // UTF8-non-ascii) at pos_, appended to out.
  bool nonASCII(std::string& out) {
    if (pos_ >= s_.size() || static_cast<unsigned char>(s_[pos_]) < 0x80) return false;
    std::size_t i = pos_;
    char32_t c = nextUTF8Rune(s_, i);
    if (c == 0xFFFD && s_.substr(pos_, i - pos_) != "\xEF\xBF\xBD") return false;
    out.append(s_, pos_, i - pos_);
    pos_ = i;
    return true;
  }

  static bool atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
  }

  // 1*atext *("." 1*atext)
  bool dotAtom(std::string& out) {
    for (;;) {
      std::size_t start = pos_;
      while (pos_ < s_.size()) {
        if (atext(s_[pos_])) {
          out += s_[pos_++];
        } else if (!nonASCII(out)) {
          break;
        }
      }
      if (pos_ == start) return false;
      if (!take('.')) return true;
      out += '.';
    }
  }

  // DQUOTE *([FWS] qcontent) [FWS] DQUOTE, where the only folding white space
  // left is plain space and tab (line breaks are refused before parsing).
  bool quotedString(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // quoted-pair: "\" (VCHAR / WSP); obs-qp (controls) is refused.
        if (pos_ + 1 >= s_.size()) return false;
        auto q = static_cast<unsigned char>(s_[pos_ + 1]);
        if (q >= 0x80) {
          ++pos_;
          if (!nonASCII(out)) return false;
          continue;
        }
        if (!(q == ' ' || q == '\t' || (q >= 0x21 && q <= 0x7E))) return false;
        out += static_cast<char>(q);
        pos_ += 2;
        continue;
      }
      if (c == ' ' || c == '\t' || (c >= 33 && c <= 126)) {  // WSP and qtext
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (!nonASCII(out)) return false;
    }
    return false;
  }

  // "[" *dtext "]" with dtext = %d33-90 / %d94-126 / UTF8-non-ascii; no
  // white space and no obs-dtext quoted pairs.
  bool domainLiteral(std::string& out) {
    out += '[';
    ++pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == ']') {
        out += ']';
        ++pos_;
        return true;
      }
      if ((c >= 33 && c <= 90) || (c >= 94 && c <= 126)) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (!nonASCII(out)) return false;
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool hasAny(std::string_view s, std::string_view bytes) { return s.find_first_of(bytes) != std::string_view::npos; }

const std::string_view kLineBreaksAndNUL("\r\n\0", 3);

}  // namespace

bool ValidMailbox(std::string_view text) {
  if (text.size() > kMaxMailbox || hasAny(text, kLineBreaksAndNUL)) return false;
  std::size_t used = 0;
  std::optional<std::string> addr = AddrSpec(text).parse(used);
  return addr && used == text.size() && *addr == text;
}

char32_t unicodeLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  auto it = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                             [](const LowerPair& p, char32_t x) { return p.from < x; });
  return it != std::end(kLower) && it->from == c ? it->to : c;
}

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) appendUTF8(out, unicodeLower(nextUTF8Rune(text, i)));
  return out;
}

bool MailTemplate::Valid() const {
  if (To.empty() || To.size() > 10) return false;
  if (Subject.empty() || Subject.size() > 200 || hasAny(Subject, kLineBreaksAndNUL)) return false;
  if (Body.empty() || Body.size() > 8000 || Body.find('\0') != std::string::npos) return false;
  std::vector<std::string> lowered;
  for (const std::string& to : To) {
    if (!ValidMailbox(to)) return false;
    lowered.push_back(unicodeLower(to));
  }
  std::sort(lowered.begin(), lowered.end());
  return std::adjacent_find(lowered.begin(), lowered.end()) == lowered.end();
}

}  // namespace aq::authorization
