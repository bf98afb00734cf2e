// Byte encodings (base64, hex) and the URL pieces we handle ourselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq {

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64UrlEncode(std::string_view bytes);

// Strict decoders: any character outside the alphabet (whitespace included),
// misplaced or missing padding, or unused low bits that are not zero makes the
// text invalid, so every byte string has exactly one accepted spelling.
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64UrlDecode(std::string_view text);

// Lower-case hex. The decoder accepts either case but refuses odd lengths.
std::string hexEncode(std::string_view bytes);
std::string hexEncode(std::span<const std::uint8_t> bytes);
std::optional<std::string> hexDecode(std::string_view text);

// One path segment, percent-encoded with upper-case hex. Kept as is: the
// unreserved characters and ! $ & ' ( ) * + , ; = : @; "/" becomes "%2F".
// curl_easy_escape would encode the sub-delimiters too, changing the path the
// server sees.
std::string escapePathSegment(std::string_view segment);
// A query key or value: unreserved characters kept, space as "+", the rest %XX.
std::string escapeQueryComponent(std::string_view component);
// A form-encoded query "k1=v1&k2=v2" with the keys in sorted order, as the
// service's own clients send it; empty for an empty map.
std::string encodeQuery(const std::map<std::string, std::string>& query);

// An absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]",
// split without rewriting anything (curl_url normalises hosts). Parts other
// than scheme are kept as written, percent escapes included.
struct ParsedURL {
  std::string scheme;    // lower-cased
  std::string userinfo;  // before the last "@" of the authority
  std::string host;      // an IPv6 literal without its brackets
  std::string port;      // digits, or empty
  std::string path;      // from the first "/" after the authority
  std::string rawQuery;  // after "?", without it
  std::string fragment;  // after "#", without it
  bool hasUserinfo = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

Result<ParsedURL> parseURL(std::string_view text);

// "localhost" itself, an IPv4 literal in 127.0.0.0/8, or any spelling of ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace aq
