// Numeric IP address literals, read the way the system resolver reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace aq::platform {

// Dotted-quad only: shortened forms such as "127.1" are not literals here.
std::optional<std::array<std::uint8_t, 4>> parseIPv4Literal(std::string_view text);
// Any valid IPv6 spelling, without brackets or a zone.
std::optional<std::array<std::uint8_t, 16>> parseIPv6Literal(std::string_view text);

}  // namespace aq::platform
