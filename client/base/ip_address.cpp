/*
 * Address text becomes bytes in network order in one pass over the characters. readIPv4 handles
 * the dotted form for both public functions: parseIPv4Literal hands it the whole text,
 * parseIPv6Literal the tail of an address once it meets a dot. Bytes come out only when the whole
 * text is well formed; otherwise the caller gets nullopt.
 */
#include "client/base/ip_address.h"

#include <cstddef>
#include <cstring>

namespace aq {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal octets of at most 255, no leading zeros, into out.
bool readIPv4(std::string_view text, std::uint8_t* out) {
  // Octets gather here first, so out stays untouched when the text is refused.
  std::array<std::uint8_t, 4> octets{};
  std::size_t count = 0;
  bool sawDigit = false;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // In "01" the value is still 0 at the second digit, so it is refused; a lone "0" passes.
      if (sawDigit && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      if (!sawDigit) {
        if (++count > 4) return false;
        sawDigit = true;
      }
      octets[count - 1] = static_cast<std::uint8_t>(value);
    } else if (c == '.' && sawDigit) {
      if (count == 4) return false;
      sawDigit = false;
      value = 0;
    } else {
      return false;
    }
  }
  if (count < 4 || !sawDigit) return false;
  std::memcpy(out, octets.data(), octets.size());
  return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseIPv4Literal(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  if (!readIPv4(text, out.data())) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6Literal(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t at = 0;          // bytes written
  std::optional<std::size_t> gap;  // where "::" stands
  std::size_t i = 0;
  if (!text.empty() && text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    // Starts at the second colon, which the loop meets with no digits pending and records as a gap
    // at 0.
    i = 1;
  }
  std::size_t groupStart = i;
  int digits = 0;
  unsigned value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (int h = hexValue(c); h >= 0) {
      if (++digits > 4) return std::nullopt;
      value = (value << 4) | static_cast<unsigned>(h);
      continue;
    }
    if (c == ':') {
      // A dotted tail has its first octet read as hex digits before the dot shows up, so readIPv4
      // must start over from here.
      groupStart = i + 1;
      if (digits == 0) {
        if (gap) return std::nullopt;
        gap = at;
        continue;
      }
      if (i + 1 == text.size()) return std::nullopt;
      if (at + 2 > out.size()) return std::nullopt;
      out[at++] = static_cast<std::uint8_t>(value >> 8);
      out[at++] = static_cast<std::uint8_t>(value);
      digits = 0;
      value = 0;
      continue;
    }
    // A dotted quad may end the address, in place of its last two groups.
    if (c == '.' && at + 4 <= out.size() && readIPv4(text.substr(groupStart), out.data() + at)) {
      at += 4;
      // These digits belonged to the quad; left set, they would be written again below as a hex
      // group.
      digits = 0;
      break;
    }
    return std::nullopt;
  }
  if (digits > 0) {
    if (at + 2 > out.size()) return std::nullopt;
    out[at++] = static_cast<std::uint8_t>(value >> 8);
    out[at++] = static_cast<std::uint8_t>(value);
  }
  if (gap) {
    // The gap must stand for at least one group. With all 16 bytes written, the loop below would
    // copy each byte onto itself and then clear it.
    if (at == out.size()) return std::nullopt;
    // Moves what follows the gap to the end; the gap reads as zeros.
    std::size_t tail = at - *gap;
    // "1:2::ff00" writes six bytes with the gap at 4, so tail is 2 and ff 00 move from 4..5 to
    // 14..15. Going backwards lets the two ranges overlap.
    for (std::size_t k = 1; k <= tail; ++k) {
      out[out.size() - k] = out[*gap + tail - k];
      out[*gap + tail - k] = 0;
    }
    at = out.size();
  }
  if (at != out.size()) return std::nullopt;
  return out;
}

}  // namespace aq
