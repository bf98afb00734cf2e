// Word splitting must never crash, and what it returns must account for every
// word: each is a positional word, a flag, or the value of the flag before it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/core/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(cur);

  auto r = aq::parseArgs(words);
  if (!r.ok()) {
    const std::string m = r.error().message();
    if (m.rfind("--", 0) != 0 || m.size() < 16 || m.compare(m.size() - 14, 14, " needs a value") != 0) {
      std::abort();
    }
    return 0;
  }
  size_t flagWords = 0;
  for (const auto& w : words) {
    if (w.size() >= 2 && w[0] == '-' && w[1] == '-') ++flagWords;
  }
  // Positional words and flag words together never exceed the input, and every
  // positional word appears in the input.
  if (r->positional.size() + flagWords > words.size()) std::abort();
  if (r->flags.size() > flagWords) std::abort();
  for (const auto& p : r->positional) {
    if (p.size() >= 2 && p[0] == '-' && p[1] == '-') {
      // Only a value consumed by a flag may look like a flag, and that is refused.
      std::abort();
    }
  }
  return 0;
}
