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
#include <span>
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

// Text a value holds: a view of it, which turns into a std::string wherever
// one is wanted.
class Text : public std::string_view {
 public:
  explicit Text(std::string_view s) : std::string_view(s) {}
  // So that `v.isString() ? v.asString() : "none"` reads as before.
  Text(const char* s) : std::string_view(s) {}
  operator std::string() const { return std::string(data(), size()); }

  friend std::string operator+(const std::string& a, Text b) { return a + std::string(b); }
  friend std::string operator+(Text a, const std::string& b) { return std::string(a) + b; }
  friend std::string operator+(const char* a, Text b) { return a + std::string(b); }
  friend std::string operator+(Text a, const char* b) { return std::string(a) + b; }
};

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

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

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

  Type type() const { return self().type_; }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }
  bool isRaw() const { return type() == Type::Raw; }

  bool asBool() const { return self().flags_ & kTrue; }
  // Number text as written, string contents, or raw JSON text; empty for
  // anything else. The view lives as long as the value, unchanged.
  Text text() const;
  Text asString() const { return text(); }
  std::optional<double> asDouble() const;
  // Only for number text that is an integer within range (no fraction, no exponent).
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;

  // Empty for anything but an array.
  std::span<const Value> items() const;
  // The items to change; a value that is not an array yet gets an empty list.
  std::vector<Value>& mutableItems();
  // Appends to an array; a null value becomes an array first.
  void push(Value v);

  std::span<const Member> members() const;
  // The members to change (with the same rule as mutableItems).
  std::vector<Member>& mutableMembers();
  bool ordered() const { return self().flags_ & kOrdered; }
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
  // change it. Containers keep it when copied; scalars only where they stand
  // in the tree that was read.
  std::optional<std::string_view> rawSpan() const;

  // Structural: numbers by text, strings by bytes, raw values by their text.
  // Two record objects compare member by member in order; any other pair of
  // objects compares as maps (key order ignored, the last of a repeated key counts).
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  friend class Reader;
  friend class Writer;
  // Sixteen bytes whatever the value holds, so that a document of many small
  // values (which a hostile answer can be) costs little per value: short
  // text is held inline, empty containers hold nothing, and a value read from
  // text points into one shared document (its source bytes, its decoded
  // strings, and one block per container) instead of owning allocations.
  enum Kind : uint8_t {
    kInline,    // null, bool, empty container, or text of up to kInlineMax bytes
    kHeap,      // owned text (a std::string)
    kSource,    // in a document: ref_ points at its source bytes, len_ the span length
    kDecoded,   // in a document: a string whose text differs from its source bytes
    kBlock,     // in a document: a non-empty container's block of len_ children
    kOwned,     // owned children (Kids)
    kRooted,    // a document's top value together with a reference to it
  };
  enum Flag : uint8_t {
    kTrue = 1,       // the boolean; for Raw, whether the text is valid JSON
    kOrdered = 2,    // record object
    kQuoted = 4,     // kSource string: the text is the span without its quotes
    kHoldsDoc = 8,   // kBlock: this value counts a reference to the document
    kNoSpan = 16,    // read without keeping spans
  };
  static constexpr std::size_t kInlineMax = 12;
  struct Kids;
  struct Doc;
  struct Block;
  struct Decoded;
  struct Rooted;
  struct BitwiseTag {};
  static void holdDoc(Doc* d);
  static void dropDoc(Doc* d);
  Value(BitwiseTag, const Value& other) noexcept;

  const Value& self() const;
  bool borrowed() const;
  void release() noexcept;
  void copyFrom(const Value& other);
  void stealFrom(Value& other) noexcept;
  Kids& own();
  const char* ref() const;
  void setRef(const void* p);
  const Block* block() const { return reinterpret_cast<const Block*>(ref()); }
  void setText(std::string_view t);

  // ref_ holds a pointer (memcpy'd) or, for kInline, the text itself.
  alignas(8) char ref_[8] = {};
  uint32_t len_ = 0;
  Type type_ = Type::Null;
  Kind kind_ = kInline;
  uint8_t flags_ = 0;
  uint8_t inlineLen_ = 0;
};
static_assert(sizeof(Value) == 16);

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
  // Whether values remember the bytes they were read from (rawSpan); without
  // them rawSpan answers nothing. (The document keeps its source bytes
  // either way: its numbers and plain strings are read from them.)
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
// The same, keeping text itself as the values' source instead of a copy of it.
Result<Value> parseFirstOwned(std::string text, std::size_t* consumed = nullptr,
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
