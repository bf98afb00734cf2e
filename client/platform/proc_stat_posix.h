// One line of /proc/<pid>/stat: what the process-tree walks and the start
// time check of the POSIX platform layer read from it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace aq::platform {

struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  std::uint64_t startTime = 0;  // clock ticks since boot
};

// "pid (name) S ppid pgrp ... starttime ...": the name may hold spaces and
// parentheses, so the fields are counted after the last ')'.
inline std::optional<ProcStat> parseProcStat(const std::string& text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcStat out;
  out.state = text[close + 2];
  const char* p = text.c_str() + close + 3;
  // Fields 4 on, one at a time; starttime is field 22.
  for (int field = 4; field <= 22; ++field) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    if (field == 4) out.ppid = static_cast<int>(value);
    if (field == 5) out.pgrp = static_cast<int>(value);
    if (field == 22) out.startTime = value;
    p = end;
  }
  return out;
}

}  // namespace aq::platform
