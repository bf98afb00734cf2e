#include "client/credentials/secret_json.h"

#include "client/base/crypto.h"

namespace aq::credentials {

namespace {

// The reader's strings are our own (non-const) buffers; only the accessors
// are const.
void wipeText(const std::string& s) { secureZero(const_cast<char*>(s.data()), s.size()); }

}  // namespace

void wipeJSON(json::Value& v) {
  // All values read from one text share its source; wiping the root's span
  // reaches it once.
  if (std::optional<std::string_view> span = v.rawSpan()) {
    secureZero(const_cast<char*>(span->data()), span->size());
  }
  wipeText(v.text());
  // The const accessors, because the others give every scalar a child list.
  const json::Value& tree = v;
  for (const json::Value& item : tree.items()) wipeJSON(const_cast<json::Value&>(item));
  for (const json::Member& m : tree.members()) {
    wipeText(m.key);
    wipeJSON(const_cast<json::Value&>(m.value));
  }
}

}  // namespace aq::credentials
