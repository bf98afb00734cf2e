// The vocabulary the credential host shares with the service for protected
// operations: how fields are joined and hashed, the canonical form of a JSON
// body, the bytes signed for each service request, and the checks on mail
// addresses. Every byte produced here is checked by the service, which
// computes the same encodings, so none of it may change.
//
// Pure functions of their arguments: no input or output, no mutable state;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq::authorization {

// "invalid authorization protocol": the library's one error. Every failure of
// Canonical, the key derivation and Open is this value and says nothing more.
extern const ErrorIdentity errInvalidProtocol;

// A whole-text pattern of a fixed number of lowercase hexadecimal digits:
// nothing before or after, no trailing line feed.
struct HexPattern {
  std::size_t length;
  bool match(std::string_view text) const;
};

// ^[a-f0-9]{32}$: every protocol identifier.
extern const HexPattern IDPattern;
// ^[a-f0-9]{64}$: digests and vault slot names.
extern const HexPattern DigestPattern;

// Each item as its decimal byte length, ":" and its bytes, back to back:
// ("ab", "", "xyz") gives "2:ab0:3:xyz".
std::string Fields(std::span<const std::string_view> items);
std::string Fields(std::initializer_list<std::string_view> items);

// Lowercase hexadecimal SHA-256 of the bytes (64 characters).
std::string Hash(std::string_view bytes);

// The first JSON value of the bytes, written back compactly with object
// members sorted by the bytes of their keys, numbers as written, and strings
// escaped one way only (<, > and & included); errInvalidProtocol when there
// is no valid first value.
Result<std::string> Canonical(std::string_view json);

// The bytes the host signs for one service request: Fields of the request
// label, org, user, host, key version, method, path and Hash of the
// canonical body (an empty body counts as "{}").
Result<std::string> SignedBytes(std::string_view org, std::string_view user, std::string_view host,
                                int64_t keyVersion, std::string_view method, std::string_view path,
                                std::string_view body);

// The digest of a credential schema's field names; empty for a schema that
// is not one of "api_key", "password_pair" and "otp".
std::string SchemaDigest(std::string_view schema);

// True only for a bare mail address (local part, "@", domain) that is the
// whole text: no display name, brackets, comment, quotes or surrounding space;
// at most 254 bytes; no carriage return, line feed or NUL.
bool ValidMailbox(std::string_view text);

// Unicode simple lower-case mapping of each character of valid UTF-8 text
// (bytes that are not valid UTF-8 become U+FFFD).
std::string unicodeLower(std::string_view text);
// One character's simple lower-case mapping (itself when it has none).
char32_t unicodeLower(char32_t c);

}  // namespace aq::authorization
