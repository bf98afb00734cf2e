// Small text checks on UTF-8 strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace aq {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool validUTF8(std::string_view s);

// s without the white space around it, white space being what Unicode calls
// space (ASCII tab, line feed, vertical tab, form feed, carriage return and
// space, NEL, no-break space and the other space separators). Bytes that are
// not valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view s);

// Equal bytes once the ASCII letters A to Z are taken as a to z; every other
// byte must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b);

// A base-10 signed 64-bit integer: an optional sign, then at least one digit,
// nothing else (no white space); nullopt for anything else or out of range.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace aq
