// Whatever the reader accepts, the writer must write in every form so that it
// reads back as the same value and writes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/base/json.h"

namespace {

void checkForm(const aq::json::Value& v, const aq::json::WriteOptions& opts) {
  std::string out = aq::json::write(v, opts);
  auto again = aq::json::parse(out);
  if (!again.ok() || again.value() != v) std::abort();
  if (aq::json::write(again.value(), opts) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = aq::json::parse(text);
  if (!v.ok()) {
    // Nothing parseFirst accepts may be refused by parse unless data follows.
    std::size_t consumed = 0;
    auto first = aq::json::parseFirst(text, &consumed);
    if (first.ok() && aq::json::parse(text.substr(0, consumed)).ok() == false) std::abort();
    return 0;
  }
  if (v->rawSpan() && !aq::json::parse(*v->rawSpan()).ok()) std::abort();
  checkForm(v.value(), {.escapeHTML = true, .indent = 0});
  checkForm(v.value(), {.escapeHTML = false, .indent = 0});
  checkForm(v.value(), {.escapeHTML = true, .indent = 2});
  // The same text as a raw value must come out as the reader's value does
  // after compaction, which re-reads to an equal value.
  aq::json::Value raw = aq::json::Value::raw(std::string(text));
  auto viaRaw = aq::json::parse(aq::json::write(raw, {.escapeHTML = false, .indent = 2}));
  if (!viaRaw.ok() || viaRaw.value() != v.value()) std::abort();
  return 0;
}
