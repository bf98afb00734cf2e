// Decoding JSON that carries secrets (credential bytes, login answers with
// tokens): the parsed tree's copies of the text are wiped before it is freed.
#pragma once

#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"

namespace aq::credentials {

// Overwrites every string, key and number text of the tree, and the source
// text it was read from, with zeros.
void wipeJSON(json::Value& v);

// Exactly one JSON value decoded into target; the parsed tree is wiped on
// every way out. A syntax error leaves target as it was.
template <class T>
Status decodeSecretJSON(std::string_view text, T& target, const json::DecodeOptions& opts) {
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  Status s = json::fromJSON(*parsed, target, opts);
  wipeJSON(*parsed);
  return s;
}

}  // namespace aq::credentials
