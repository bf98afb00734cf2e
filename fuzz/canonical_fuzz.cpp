// Canonical must never crash, its output must be JSON that the reader takes
// back, and canonical text must be its own canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/base/json.h"
#include "packages/authorization-protocol/authorization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = aq::authorization::Canonical(text);
  if (!out.ok()) {
    if (!out.error().is(aq::authorization::errInvalidProtocol)) std::abort();
    return 0;
  }
  auto back = aq::json::parse(*out);
  if (!back.ok()) std::abort();
  auto again = aq::authorization::Canonical(*out);
  if (!again.ok() || *again != *out) std::abort();
  // The first value alone is what counts: the same value read on its own
  // gives the same canonical text.
  std::size_t used = 0;
  if (!aq::json::parseFirst(text, &used).ok()) std::abort();
  auto alone = aq::authorization::Canonical(text.substr(0, used));
  if (!alone.ok() || *alone != *out) std::abort();
  return 0;
}
