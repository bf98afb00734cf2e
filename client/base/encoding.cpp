#include "client/base/encoding.h"

#include <array>

#include "client/base/ip_address.h"

namespace aq {
namespace {

constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverseAlphabet(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kStdReverse = reverseAlphabet(kStdAlphabet);
constexpr auto kUrlReverse = reverseAlphabet(kUrlAlphabet);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byteAt = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = byteAt(i) << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = byteAt(i) << 16 | byteAt(i + 1) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes text that carries no padding; its length decides how many bytes
// the last group holds.
std::optional<std::string> decodeUnpadded(std::string_view text, const std::array<std::uint8_t, 256>& reverse) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint8_t v = reverse[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits (2 or 4) must be zero, otherwise two spellings would decode
  // to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  out += '%';
  out += kUpper[c >> 4];
  out += kUpper[c & 15];
}

Error urlError(const char* reason) { return Error::plain(std::string("invalid URL: ") + reason); }

bool validPercentEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-')) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host[:port]" into out; the host may be "[IPv6]".
Status parseHostPort(std::string_view hostport, ParsedURL& out) {
  // An empty port after ":" is allowed: it means no port.
  std::string_view portText;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return urlError("missing \"]\" in host");
    std::string_view literal = hostport.substr(1, close - 1);
    if (!parseIPv6Literal(literal)) return urlError("invalid IPv6 host");
    out.host = std::string(literal);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return urlError("unexpected text after IPv6 host");
      portText = after.substr(1);
    }
  } else {
    size_t colon = hostport.find(':');
    std::string_view host = hostport.substr(0, colon);
    if (host.find_first_of("[]") != std::string_view::npos) return urlError("invalid character in host");
    if (!validPercentEscapes(host)) return urlError("invalid percent escape in host");
    out.host = std::string(host);
    if (colon != std::string_view::npos) {
      portText = hostport.substr(colon + 1);
    }
  }
  if (!allDigits(portText)) return urlError("invalid port");
  out.port = std::string(portText);
  return Status::success();
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  // Any "=" left inside the body is refused by the alphabet lookup.
  return decodeUnpadded(text.substr(0, text.size() - padding), kStdReverse);
}

std::optional<std::string> base64UrlDecode(std::string_view text) { return decodeUnpadded(text, kUrlReverse); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr std::string_view kKept = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (char ch : component) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += escapeQueryComponent(key);
    out += '=';
    out += escapeQueryComponent(value);
  }
  return out;
}

Result<ParsedURL> parseURL(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return urlError("space or control character");
  }
  ParsedURL url;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return urlError("missing scheme");
  std::string_view scheme = text.substr(0, colon);
  if (!validScheme(scheme)) return urlError("invalid scheme");
  for (char c : scheme) url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return urlError("not an absolute URL with a host");
  rest.remove_prefix(2);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!validPercentEscapes(url.fragment)) return urlError("invalid percent escape in fragment");
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    url.path = std::string(rest.substr(slash));
    if (!validPercentEscapes(url.path)) return urlError("invalid percent escape in path");
  }

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUserinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
    if (!validPercentEscapes(url.userinfo)) return urlError("invalid percent escape in userinfo");
  }
  AQ_TRY(parseHostPort(authority, url));
  return url;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = parseIPv4Literal(host)) return (*v4)[0] == 127;
  if (auto v6 = parseIPv6Literal(host)) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == kLoopback;
  }
  return false;
}

}  // namespace aq
