// Reading and building JSON in test assertions: a missing or mistyped member
// reads as a value no real answer carries, so a comparison fails with the
// record's key in view instead of the test crashing on a null pointer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "client/base/json.h"

namespace aq::testing {

// The string member of an object; "" when it is absent or not a string.
inline std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? m->asString() : "";
}

// The integer member of an object; -1 when it is absent, not an integer or
// out of range.
inline int64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->asInt64().value_or(-1) : -1;
}

// An object of the members in order.
inline json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

}  // namespace aq::testing
