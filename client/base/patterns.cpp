#include "client/base/patterns.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace aq {
namespace {

// In the order of the Pattern enumerators.
constexpr std::array<std::string_view, 12> kTexts = {
    R"(^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$)",
    R"(^[A-Za-z0-9_-]{16,128}$)",
    R"(^[A-Za-z0-9_-]{1,128}$)",
    R"(^[A-Za-z0-9_-]{1,64}$)",
    R"(^[a-f0-9]{32}$)",
    R"(^[A-Z][A-Z0-9_]{0,100}$)",
    R"(^[a-z0-9_]{1,80}$)",
    R"(^[A-Za-z][A-Za-z0-9_-]{0,47}$)",
    R"(^(system|gui/[0-9]+)/cn\.kq\.orvane\.supervisor\.[a-zA-Z0-9.-]+$)",
    R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)",
    R"(^[0-9a-f]{64}$)",
    R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)",
};

// RE2 runs in time linear in the input, so hostile lengths cannot stall or
// overflow the stack the way a backtracking engine can. Each pattern is
// compiled once, the first time it is needed, and then shared by all threads:
// a one-shot command should not pay for the ten patterns it never uses.
const RE2& compiled(Pattern pattern) {
  static std::array<std::once_flag, kTexts.size()> once;
  static std::array<std::unique_ptr<RE2>, kTexts.size()> table;
  const size_t i = static_cast<size_t>(pattern);
  std::call_once(once[i], [i] {
    table[i] = std::make_unique<RE2>(re2::StringPiece(kTexts[i].data(), kTexts[i].size()));
    if (!table[i]->ok()) {
      // The table is fixed text; this is a build defect, not a runtime condition.
      std::fprintf(stderr, "fatal: pattern %zu does not compile: %s\n", i, table[i]->error().c_str());
      std::abort();
    }
  });
  return *table[i];
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

bool matches(Pattern pattern, std::string_view text) { return RE2::FullMatch(piece(text), compiled(pattern)); }

std::string_view patternText(Pattern pattern) { return kTexts[static_cast<size_t>(pattern)]; }

std::optional<UpdateVersionParts> matchUpdateVersion(std::string_view text) {
  UpdateVersionParts parts;
  // Group 4 is the pre-release; when absent RE2 leaves it empty, which a
  // present pre-release can never be.
  if (!RE2::FullMatch(piece(text), compiled(Pattern::kUpdateVersion), &parts.major, &parts.minor, &parts.patch,
                      &parts.prerelease)) {
    return std::nullopt;
  }
  return parts;
}

}  // namespace aq
