// Mapping between JSON and plain structs ("records"), by the rules json.h
// says are kept.
//
// A record declares its fields once:
//
//   struct Profile {
//     std::string ServerURL;
//     bool SelfTestRequired = false;
//     static const json::FieldTable<Profile>& jsonFields();
//   };
//   const json::FieldTable<Profile>& Profile::jsonFields() {
//     static const json::FieldTable<Profile> t{
//         json::field("server_url", &Profile::ServerURL),
//         json::field("self_test_required", &Profile::SelfTestRequired, json::Omit::Empty),
//     };
//     return t;
//   }
//
// Member types are handled by json::Codec<T>; the built-in ones cover strings,
// bool, integers, double, json::Value, json::RawJSON, std::optional,
// std::vector, std::map<std::string, T> and nested records. Other types (enums,
// say) specialise Codec:
//
//   template <> struct json::Codec<Level> {
//     static json::Value encode(const Level& l);
//     static Status decode(const json::Value& v, Level& out, json::Decoder& d);
//     static bool empty(const Level& l);   // optional: what Omit::Empty omits
//   };
//
// Decoding: absent members keep their values, a JSON null leaves a
// plain member as it was, and after a failure decoding goes on so that the rest
// still lands; the first failure is what the caller gets.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/text.h"

namespace aq::json {

// A member's exact JSON text: decoding keeps the source bytes as they were,
// encoding writes them back as a raw value.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

enum class Omit {
  Never,
  Empty,  // omitted when empty: "", false, 0, empty containers, null, nullopt
};

struct DecodeOptions {
  bool refuseUnknown = true;  // a key no field declares is an error
  bool foldCase = false;      // keys may match fields ASCII case-insensitively
};
inline constexpr DecodeOptions kStrict{true, false};
inline constexpr DecodeOptions kLenient{false, true};

// State of one decode: the options, the path of keys leading to the value at
// hand (for messages), and the first failure.
class Decoder {
 public:
  explicit Decoder(const DecodeOptions& opts) : opts_(opts) {}

  const DecodeOptions& options() const { return opts_; }

  // "json: cannot unmarshal <what v is> into field "<path>" of type <typeName>".
  Error mismatch(const Value& v, std::string_view typeName) const;
  // "json: unknown field "<key>"".
  static Error unknownField(std::string_view key);

  void enter(std::string_view key) { path_.push_back(key); }
  void leave() { path_.pop_back(); }

  // Keeps the first failure; containers call this and go on with the next item.
  void note(const Status& s) {
    if (!s.ok() && !first_) first_ = s.error();
  }
  Status result() const { return first_ ? Status(*first_) : Status(); }

 private:
  DecodeOptions opts_;
  std::vector<std::string_view> path_;
  std::optional<Error> first_;
};

template <class T, class Enable = void>
struct Codec;  // no codec: T is not a supported member type

template <class R>
class FieldTable;

template <class T>
concept JsonRecord = requires {
  { T::jsonFields() } -> std::same_as<const FieldTable<T>&>;
};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (requires { Codec<T>::empty(v); }) {
    return Codec<T>::empty(v);
  } else {
    return false;
  }
}

// The type's name in messages.
template <class T>
std::string typeName() {
  if constexpr (requires { Codec<T>::name(); }) {
    return std::string(Codec<T>::name());
  } else {
    return "value";
  }
}

// ---------------------------------------------------------------------------
// Fields

template <class R>
struct Field {
  std::string key;
  std::function<bool(const R&)> omit;  // unset: never omitted
  std::function<Value(const R&)> encode;
  std::function<Status(const Value&, R&, Decoder&)> decode;
};

template <class R, class M>
Field<R> field(std::string key, M R::*member, Omit omit = Omit::Never) {
  Field<R> f;
  f.key = std::move(key);
  if (omit == Omit::Empty) f.omit = [member](const R& r) { return isEmpty(r.*member); };
  f.encode = [member](const R& r) { return Codec<M>::encode(r.*member); };
  f.decode = [member](const Value& v, R& r, Decoder& d) { return Codec<M>::decode(v, r.*member, d); };
  return f;
}

// The field is left out of the output whenever omitWhen(record) is true.
template <class R, class M, class Pred>
  requires std::is_invocable_r_v<bool, const Pred&, const R&>
Field<R> field(std::string key, M R::*member, Pred omitWhen) {
  Field<R> f = field(std::move(key), member);
  f.omit = std::move(omitWhen);
  return f;
}

template <class R>
class FieldTable {
 public:
  FieldTable(std::initializer_list<Field<R>> fields) : fields_(fields) {}
  // For tables put together from parts (see joinFields and embed).
  explicit FieldTable(std::vector<Field<R>> fields) : fields_(std::move(fields)) {}

  const std::vector<Field<R>>& fields() const { return fields_; }

  // The field for a key: an exact match first, then (when folding) the first
  // field whose key equals it ignoring ASCII case.
  const Field<R>* find(std::string_view key, bool foldCase) const {
    for (const Field<R>& f : fields_) {
      if (f.key == key) return &f;
    }
    if (foldCase) {
      for (const Field<R>& f : fields_) {
        if (equalFoldASCII(f.key, key)) return &f;
      }
    }
    return nullptr;
  }

  Value encode(const R& r) const {
    Value out = Value::record();
    for (const Field<R>& f : fields_) {
      if (f.omit && f.omit(r)) continue;
      out.members().push_back(Member{f.key, f.encode(r)});
    }
    return out;
  }

  Status decode(const Value& v, R& out, Decoder& d) const {
    if (v.isNull()) return Status::success();
    if (!v.isObject()) return d.mismatch(v, "object");
    for (const Member& m : v.members()) {
      const Field<R>* f = find(m.key, d.options().foldCase);
      if (f == nullptr) {
        if (d.options().refuseUnknown) d.note(Decoder::unknownField(m.key));
        continue;
      }
      d.enter(f->key);
      d.note(f->decode(m.value, out, d));
      d.leave();
    }
    return Status::success();
  }

 private:
  std::vector<Field<R>> fields_;
};

// A record member whose own fields stand among the enclosing record's, at
// the place of the embedding, with no member for the record itself. Omit
// rules and decoding carry over.
template <class R, JsonRecord E>
std::vector<Field<R>> embed(E R::*member) {
  std::vector<Field<R>> out;
  for (const Field<E>& inner : E::jsonFields().fields()) {
    Field<R> f;
    f.key = inner.key;
    if (inner.omit) {
      f.omit = [member, omit = inner.omit](const R& r) { return omit(r.*member); };
    }
    f.encode = [member, encode = inner.encode](const R& r) { return encode(r.*member); };
    f.decode = [member, decode = inner.decode](const Value& v, R& r, Decoder& d) {
      return decode(v, r.*member, d);
    };
    out.push_back(std::move(f));
  }
  return out;
}

// The fields of several parts, in order: json::joinFields<R>({{field(...), ...},
// embed(&R::Inner), {field(...)}}).
template <class R>
std::vector<Field<R>> joinFields(std::initializer_list<std::vector<Field<R>>> parts) {
  std::vector<Field<R>> out;
  for (const std::vector<Field<R>>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ---------------------------------------------------------------------------
// Built-in codecs

template <>
struct Codec<std::string> {
  static std::string_view name() { return "string"; }
  static Value encode(const std::string& s) { return Value(s); }
  static Status decode(const Value& v, std::string& out, Decoder& d) {
    if (v.isNull()) return Status::success();
    if (!v.isString()) return d.mismatch(v, name());
    out = v.asString();
    return Status::success();
  }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
  static std::string_view name() { return "bool"; }
  static Value encode(const bool& b) { return Value(b); }
  static Status decode(const Value& v, bool& out, Decoder& d) {
    if (v.isNull()) return Status::success();
    if (!v.isBool()) return d.mismatch(v, name());
    out = v.asBool();
    return Status::success();
  }
  static bool empty(const bool& b) { return !b; }
};

// Integers take only integer number text within the type's range.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string name() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  static Value encode(const T& n) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<long long>(n));
    } else {
      return Value(static_cast<unsigned long long>(n));
    }
  }
  static Status decode(const Value& v, T& out, Decoder& d) {
    if (v.isNull()) return Status::success();
    if constexpr (std::is_signed_v<T>) {
      std::optional<int64_t> n = v.asInt64();
      if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
        return d.mismatch(v, name());
      }
      out = static_cast<T>(*n);
    } else {
      std::optional<uint64_t> n = v.asUint64();
      if (!n || *n > std::numeric_limits<T>::max()) return d.mismatch(v, name());
      out = static_cast<T>(*n);
    }
    return Status::success();
  }
  static bool empty(const T& n) { return n == 0; }
};

template <>
struct Codec<double> {
  static std::string_view name() { return "float64"; }
  static Value encode(const double& x) { return Value(x); }
  static Status decode(const Value& v, double& out, Decoder& d) {
    if (v.isNull()) return Status::success();
    std::optional<double> x = v.asDouble();
    if (!x) return d.mismatch(v, name());
    out = *x;
    return Status::success();
  }
  static bool empty(const double& x) { return x == 0; }
};

// Any JSON at all, kept as read (raw span included).
template <>
struct Codec<Value> {
  static std::string_view name() { return "JSON value"; }
  static Value encode(const Value& v) { return v; }
  static Status decode(const Value& v, Value& out, Decoder&) {
    out = v;
    return Status::success();
  }
  static bool empty(const Value& v) {
    return v.isNull() || ((v.isObject() || v.isArray()) && v.size() == 0);
  }
};

template <>
struct Codec<RawJSON> {
  static std::string_view name() { return "raw JSON"; }
  static Value encode(const RawJSON& r) { return Value::raw(r.text); }
  static Status decode(const Value& v, RawJSON& out, Decoder&) {
    if (std::optional<std::string_view> span = v.rawSpan()) {
      out.text = std::string(*span);
    } else if (v.isRaw()) {
      out.text = v.text();
    } else {
      out.text = write(v);
    }
    return Status::success();
  }
  static bool empty(const RawJSON& r) { return r.text.empty(); }
};

// null or absent: nullopt; nullopt is written as null unless omitted.
template <class T>
struct Codec<std::optional<T>> {
  static std::string name() { return typeName<T>(); }
  static Value encode(const std::optional<T>& o) { return o ? Codec<T>::encode(*o) : Value(); }
  static Status decode(const Value& v, std::optional<T>& out, Decoder& d) {
    if (v.isNull()) {
      out.reset();
      return Status::success();
    }
    if (!out) out.emplace();
    return Codec<T>::decode(v, *out, d);
  }
  static bool empty(const std::optional<T>& o) { return !o.has_value(); }
};

// Null empties the list, and each item is decoded into a fresh element.
template <class T>
struct Codec<std::vector<T>> {
  static std::string name() { return "[]" + typeName<T>(); }
  static Value encode(const std::vector<T>& xs) {
    std::vector<Value> items;
    items.reserve(xs.size());
    for (const T& x : xs) items.push_back(Codec<T>::encode(x));
    return Value::array(std::move(items));
  }
  static Status decode(const Value& v, std::vector<T>& out, Decoder& d) {
    if (v.isNull()) {
      out.clear();
      return Status::success();
    }
    if (!v.isArray()) return d.mismatch(v, name());
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      T x{};
      d.note(Codec<T>::decode(item, x, d));
      out.push_back(std::move(x));
    }
    return Status::success();
  }
  static bool empty(const std::vector<T>& xs) { return xs.empty(); }
};

// Written as a map object; decoding adds to (and overwrites in) what is there,
// like a map that already exists, while null empties it.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string name() { return "map[string]" + typeName<T>(); }
  static Value encode(const std::map<std::string, T>& m) {
    Value out = Value::object();
    for (const auto& [k, x] : m) out.members().push_back(Member{k, Codec<T>::encode(x)});
    return out;
  }
  static Status decode(const Value& v, std::map<std::string, T>& out, Decoder& d) {
    if (v.isNull()) {
      out.clear();
      return Status::success();
    }
    if (!v.isObject()) return d.mismatch(v, name());
    for (const Member& m : v.members()) {
      T x{};
      d.enter(m.key);
      d.note(Codec<T>::decode(m.value, x, d));
      d.leave();
      out.insert_or_assign(m.key, std::move(x));
    }
    return Status::success();
  }
  static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
};

// Records are never empty: a record member is always written.
template <JsonRecord T>
struct Codec<T> {
  static std::string_view name() { return "object"; }
  static Value encode(const T& r) { return T::jsonFields().encode(r); }
  static Status decode(const Value& v, T& out, Decoder& d) {
    return T::jsonFields().decode(v, out, d);
  }
};

// ---------------------------------------------------------------------------
// Entry points

template <class T>
Value toJSON(const T& x) {
  return Codec<T>::encode(x);
}

template <class T>
std::string encode(const T& x, const WriteOptions& opts = {}) {
  return write(toJSON(x), opts);
}

template <class T>
Status fromJSON(const Value& v, T& out, const DecodeOptions& opts) {
  Decoder d(opts);
  d.note(Codec<T>::decode(v, out, d));
  return d.result();
}

// Exactly one JSON value; a syntax error leaves out untouched.
template <class T>
Status decode(std::string_view text, T& out, const DecodeOptions& opts) {
  AQ_ASSIGN(Value v, parse(text));
  return fromJSON(v, out, opts);
}

// The first JSON value of text; *consumed receives the offset just after it.
template <class T>
Status decodeFirst(std::string_view text, T& out, const DecodeOptions& opts,
                   std::size_t* consumed = nullptr) {
  AQ_ASSIGN(Value v, parseFirst(text, consumed));
  return fromJSON(v, out, opts);
}

}  // namespace aq::json
