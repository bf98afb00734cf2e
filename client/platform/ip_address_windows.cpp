/*
 * Turns address text into raw bytes in network order through inet_pton; both public functions go
 * through one template, each passing its address family with the matching byte count.
 */
#include "client/platform/ip_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace aq::platform {

namespace {

template <size_t N>
std::optional<std::array<std::uint8_t, N>> parseLiteral(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(text);
  std::array<std::uint8_t, N> out{};
  if (::inet_pton(family, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseIPv4Literal(std::string_view text) {
  return parseLiteral<4>(AF_INET, text);
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6Literal(std::string_view text) {
  return parseLiteral<16>(AF_INET6, text);
}

}  // namespace aq::platform
