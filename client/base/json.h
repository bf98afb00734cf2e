// JSON values, reader and writer.
//
// The format is the one the messaging service and the other programs around
// it write, all of them built on Go's encoding/json: digests are taken over
// the written bytes, records go back and forth through the service, and
// error texts reach the same users. So this module (with json_record.h and
// json_time.h) keeps to that library's rules byte for byte: its escapes, its
// number and time texts, its error texts and its rules for omitting and
// decoding members. Each rule is stated where it is applied.
//
// Numbers keep the text they were read with; strings hold valid UTF-8 (the
// reader turns invalid bytes and lone surrogate escapes into U+FFFD); every
// value read from text remembers the exact bytes it was read from, so digest
// formats can use raw spans byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"

namespace aq::json {

// "unexpected end of JSON input": empty or truncated input.
extern const ErrorIdentity kUnexpectedEnd;
// "exceeded max depth": arrays and objects nested deeper than ParseOptions::maxDepth.
extern const ErrorIdentity kExceededMaxDepth;
// "exceeded max values": a document of more values than ParseOptions::maxValues.
extern const ErrorIdentity kExceededMaxValues;

struct Member;

class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object, Raw };

  Value() = default;  // null
  Value(std::nullptr_t);  // null (out of line: Member is not complete here)
  Value(bool b);
  Value(int n);
  Value(long n);
  Value(long long n);
  Value(unsigned n);
  Value(unsigned long n);
  Value(unsigned long long n);
  // Shortest round-trip text; exponent form only below 1e-6 or from 1e21 on.
  // NaN and infinities have no JSON form and become null.
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);

  // A number whose text is given as it must be written. Text that is not a
  // JSON number gives null, so the writer can never emit invalid JSON.
  static Value number(std::string text);
  // (Two overloads rather than a default argument, which would need Member
  // complete at this point.)
  static Value array();
  static Value array(std::vector<Value> items);
  // An object with map semantics: set() replaces, the writer orders keys by bytes.
  static Value object();
  // An object with record semantics: the writer keeps insertion order.
  static Value record();
  // Pre-encoded JSON text, written through the writer's reformatting without
  // re-escaping (a raw message). The text must be one valid JSON value (white
  // space around it allowed); it is checked here, and text that fails the check
  // is written as `null` (write() has no way to report an error).
  static Value raw(std::string text);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBool() const { return type_ == Type::Bool; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isString() const { return type_ == Type::String; }
  bool isArray() const { return type_ == Type::Array; }
  bool isObject() const { return type_ == Type::Object; }
  bool isRaw() const { return type_ == Type::Raw; }

  bool asBool() const { return b_; }
  // Number text as written, string contents, or raw JSON text.
  const std::string& text() const { return s_; }
  const std::string& asString() const { return s_; }
  std::optional<double> asDouble() const;
  // Only for number text that is an integer within range (no fraction, no exponent).
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;

  // Empty for anything but an array.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  // Appends to an array; a null value becomes an array first.
  void push(Value v);

  const std::vector<Member>& members() const;
  std::vector<Member>& members();
  bool ordered() const { return ordered_; }
  // Last member with this key (exact match), or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Map objects replace an existing key; record objects append. A null value
  // becomes a map object first.
  Value& set(std::string key, Value v);
  // Items of an array or members of an object; 0 for anything else.
  std::size_t size() const;

  // The exact bytes this value was read from, when it came from the reader.
  // The span describes the value as read: changing the value later does not
  // change it.
  std::optional<std::string_view> rawSpan() const;

  // Structural: numbers by text, strings by bytes, raw values by their text.
  // Two record objects compare member by member in order; any other pair of
  // objects compares as maps (key order ignored, the last of a repeated key counts).
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  friend class Reader;
  friend class Writer;
  // Array items and object members live behind one pointer, allocated only for
  // containers that have any, so that a document of many small values (which
  // a hostile answer can be) costs as little memory per value as possible.
  struct Children;
  class ChildrenPtr {
   public:
    ChildrenPtr() = default;
    ChildrenPtr(const ChildrenPtr& other);
    ChildrenPtr(ChildrenPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ChildrenPtr& operator=(const ChildrenPtr& other);
    ChildrenPtr& operator=(ChildrenPtr&& other) noexcept;
    ~ChildrenPtr();
    Children* get() const { return p_; }
    Children& make();

   private:
    Children* p_ = nullptr;
  };
  // The text a document was read from, shared by all its values through an
  // intrusive count: one pointer per value rather than a shared_ptr's two.
  struct Source;
  class SourceRef {
   public:
    SourceRef() = default;
    SourceRef(const SourceRef& other) noexcept;
    SourceRef(SourceRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    SourceRef& operator=(const SourceRef& other) noexcept;
    SourceRef& operator=(SourceRef&& other) noexcept;
    ~SourceRef();
    Source* get() const { return p_; }
    static SourceRef make();

   private:
    Source* p_ = nullptr;
  };
  std::vector<Value>& arr();
  const std::vector<Value>& arr() const;
  std::vector<Member>& obj();
  const std::vector<Member>& obj() const;

  std::string s_;
  ChildrenPtr kids_;
  SourceRef src_;
  uint32_t spanOff_ = 0;  // spans are kept only for sources under 4 GiB
  uint32_t spanLen_ = 0;
  Type type_ = Type::Null;
  bool b_ = false;  // the boolean; for Raw, whether the text is valid JSON
  bool ordered_ = false;
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  // Nesting deeper than this fails with kExceededMaxDepth. The reader itself
  // keeps its own stack, but copying, comparing, writing and destroying values
  // recurse, so very large limits trade that safety away.
  std::size_t maxDepth = 1000;
  // A document of more values than this (every array item, object member and
  // the top value count) fails with kExceededMaxValues before any of it is
  // built. The default allows one value per 16 bytes of a 16 MiB answer:
  // ordinary documents of that size hold a few hundred thousand values, while
  // a hostile answer of millions of tiny ones is refused for the cost of a
  // scan.
  std::size_t maxValues = kDefaultMaxValues;
  static constexpr std::size_t kDefaultMaxValues = std::size_t{1} << 20;
  // Whether values remember the bytes they were read from (rawSpan). Readers
  // that never look at spans turn it off: the reader then keeps no copy of
  // the source, which halves what a large document costs.
  bool keepSpans = true;
};

// A syntax error names the offending character and what it came after
// ("invalid character 'x' after array element"); truncated input gives
// kUnexpectedEnd.
// Exactly one value: only white space may follow it.
Result<Value> parse(std::string_view text, const ParseOptions& opts = {});
// The first value; whatever follows it is not examined. *consumed receives the
// offset just after the value.
Result<Value> parseFirst(std::string_view text, std::size_t* consumed = nullptr,
                         const ParseOptions& opts = {});

struct WriteOptions {
  bool escapeHTML = true;  // <, >, & as \u003c, \u003e, \u0026
  int indent = 0;          // 0: compact; n: n spaces per level
};

// Map objects are written with keys in byte order, records in insertion order.
// Raw values are reformatted token by token: their own white space is dropped
// and the writer's indentation put in its place; the tokens stay as they were.

std::string write(const Value& v, const WriteOptions& opts = {});
// Appends v's JSON to out, so a caller can size the buffer beforehand.
void writeTo(std::string& out, const Value& v, const WriteOptions& opts = {});
// Appends a JSON string literal (quotes included).
void writeString(std::string& out, std::string_view s, bool escapeHTML);

}  // namespace aq::json
