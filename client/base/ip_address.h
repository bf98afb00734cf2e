// Numeric IP address literals, read the way the C library's inet_pton reads
// them, the same on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace aq {

// Dotted-quad only: shortened forms such as "127.1" and octets with a leading
// zero are not literals here.
std::optional<std::array<std::uint8_t, 4>> parseIPv4Literal(std::string_view text);
// Any valid IPv6 spelling, without brackets or a zone.
std::optional<std::array<std::uint8_t, 16>> parseIPv6Literal(std::string_view text);

}  // namespace aq
