/*
 * Builds the error texts for decoding: a mismatch names the value found, the path of keys that
 * Decoder::enter and leave maintain, and the wanted type.
 */
#include "client/base/json_record.h"

namespace aq::json {

namespace {

// What the JSON value is, as error texts name it.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "bool";
    case Value::Type::Number:
      return "number " + v.text();
    case Value::Type::String:
      return "string";
    case Value::Type::Array:
      return "array";
    case Value::Type::Object:
      return "object";
    case Value::Type::Raw:
      return "raw JSON";
  }
  return "value";
}

}  // namespace

Error Decoder::mismatch(const Value& v, std::string_view typeName) const {
  std::string msg = "json: cannot unmarshal " + describe(v) + " into ";
  // The path is empty when the top-level value itself has the wrong kind.
  if (path_.empty()) {
    msg += "value";
  } else {
    msg += "field \"";
    // Keys "a" and "b" give "a.b"; list items add no index.
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) msg += '.';
      msg += path_[i];
    }
    msg += '"';
  }
  msg += " of type ";
  msg += typeName;
  return Error::plain(std::move(msg));
}

Error Decoder::unknownField(std::string_view key) {
  std::string msg = "json: unknown field ";
  // Quotes and escapes the key, but leaves <, > and & as they are.
  writeString(msg, key, false);
  return Error::plain(std::move(msg));
}

}  // namespace aq::json
