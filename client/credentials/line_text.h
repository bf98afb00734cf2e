// What may go into one line of a line protocol (an SMTP command, an HTTP
// header) from outside input.
#pragma once

#include <cstddef>
#include <string_view>

namespace aq::credentials {

// 1 to max bytes without CR, LF or NUL.
inline bool boundedLine(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace aq::credentials
