// Byte encodings (base64, hex) and the URL pieces we handle ourselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace aq
