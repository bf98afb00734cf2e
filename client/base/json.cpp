#include "client/base/json.h"

#include "client/base/text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace aq::json {

const ErrorIdentity kUnexpectedEnd{"unexpected end of JSON input"};
const ErrorIdentity kExceededMaxDepth{"exceeded max depth"};
const ErrorIdentity kExceededMaxValues{"exceeded max values"};

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at s, or 0 when the first
// byte starts none (overlong forms, surrogates, beyond U+10FFFF, truncated).
// The caller then replaces just that one byte and goes on with the next.
std::size_t utf8Length(const char* s, std::size_t avail) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return 1;
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t len;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b >= 0xE1 && b <= 0xEF) {
    len = 3;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

void appendUtf8(std::string& out, uint32_t cp) { appendUTF8(out, static_cast<char32_t>(cp)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p[i..i+4) when all are there and valid.
bool readHex4(const char* p, std::size_t n, std::size_t i, uint32_t& out) {
  if (i + 4 > n) return false;
  uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hexValue(p[i + k]);
    if (h < 0) return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

// The offending byte between single quotes, taken as the code point of the
// same number: printable ones as they are (a single quote and a backslash
// escaped), the others as a backslash escape: \n and the like, \xNN below
// U+0080, \u00NN for the Latin-1 controls, the no-break space and the soft
// hyphen.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {  // Latin-1 controls, NBSP, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        appendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// Marks a number that ran into the end of the input.
constexpr const char* kAtEnd = "";

// Scans a JSON number from p[i]; on success (nullptr) i is just past it.
// Otherwise returns kAtEnd or the error context, with i at the offending byte.
const char* scanNumber(const char* p, std::size_t n, std::size_t& i) {
  if (i < n && p[i] == '-') ++i;
  if (i >= n) return kAtEnd;
  if (p[i] == '0') {
    ++i;
  } else if (isDigit(p[i])) {
    while (i < n && isDigit(p[i])) ++i;
  } else {
    return "in numeric literal";
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (i >= n) return kAtEnd;
    if (!isDigit(p[i])) return "after decimal point in numeric literal";
    while (i < n && isDigit(p[i])) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n) return kAtEnd;
    if (!isDigit(p[i])) return "in exponent of numeric literal";
    while (i < n && isDigit(p[i])) ++i;
  }
  return nullptr;
}

bool validNumber(std::string_view t) {
  std::size_t i = 0;
  return scanNumber(t.data(), t.size(), i) == nullptr && i == t.size();
}

std::string formatDouble(double d) {
  // The shortest digits that read back as d, from which both forms are laid out
  // (to_chars' own fixed form would print every digit of large integers).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  const char* expAt = sci.data() + e + 1;
  if (*expAt == '+') ++expAt;  // from_chars takes '-' but not '+'
  std::from_chars(expAt, sci.data() + sci.size(), exp);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

// What a document read from text shares among its values: a copy of the
// source bytes (scalars and spans point into it), one block per non-empty
// container (laid out at its final size, since the reader counted first),
// and the decoded text of strings whose text differs from their bytes.
struct Value::Doc {
  std::atomic<std::size_t> refs{1};
  std::string source;
  std::unique_ptr<std::byte[]> nodes;
  std::size_t nodesUsed = 0;
  std::vector<std::unique_ptr<char[]>> strings;
  char* stringNext = nullptr;
  std::size_t stringRoom = 0;  // free bytes at stringNext
  Value top;

  ~Doc();
  char* stringBytes(std::size_t n);
  // Blocks hold members' keys, the only parts with a destructor; values in
  // a document own nothing themselves.
  static void destroyKeys(const Value& root);
};

// A container's children follow it in the document's node storage.
struct Value::Block {
  Doc* doc;
  uint32_t spanOff;
  uint32_t spanLen;
  const Value* items() const { return reinterpret_cast<const Value*>(this + 1); }
  const Member* members() const { return reinterpret_cast<const Member*>(this + 1); }
  Value* items() { return reinterpret_cast<Value*>(this + 1); }
  Member* members() { return reinterpret_cast<Member*>(this + 1); }
};

// Decoded string text, followed by its bytes, in the document's string storage.
struct Value::Decoded {
  const char* span;
  uint32_t spanLen;
  uint32_t len;
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};

// Children a value owns: built in code, or copied out of a document when a
// value read from text is changed. Children copied from a document may still
// point into it, which `keep` holds for them.
struct Value::Kids {
  std::vector<Value> arr;
  std::vector<Member> obj;
  std::string text;  // what a scalar held before it was given children
  Doc* keep = nullptr;
  const char* span = nullptr;
  uint32_t spanLen = 0;
  bool hasSpan = false;

  Kids() = default;
  Kids(const Kids& o);
  Kids& operator=(const Kids&) = delete;
  ~Kids();
};

void Value::holdDoc(Doc* d) { d->refs.fetch_add(1, std::memory_order_relaxed); }

Value::Doc::~Doc() { destroyKeys(top); }

char* Value::Doc::stringBytes(std::size_t n) {
  n = (n + 7) & ~std::size_t{7};
  if (n > stringRoom) {
    std::size_t chunk = std::max<std::size_t>(n, std::min<std::size_t>(64 << 10, 4 * source.size() + 64));
    chunk = (chunk + 7) & ~std::size_t{7};
    strings.emplace_back(new char[chunk]);
    stringNext = strings.back().get();
    stringRoom = chunk;
  }
  char* at = stringNext;
  stringNext += n;
  stringRoom -= n;
  return at;
}

void Value::dropDoc(Doc* d) {
  if (d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete d;
}

Value::Kids::Kids(const Kids& o)
    : text(o.text), keep(o.keep), span(o.span), spanLen(o.spanLen), hasSpan(o.hasSpan) {
  if (keep) holdDoc(keep);
  arr.reserve(o.arr.size());
  for (const Value& v : o.arr) arr.emplace_back(v);
  obj.reserve(o.obj.size());
  for (const Member& m : o.obj) obj.emplace_back(Member{m.key, Value(m.value)});
}

Value::Kids::~Kids() {
  arr.clear();
  obj.clear();
  if (keep) dropDoc(keep);
}

Value::Value(BitwiseTag, const Value& other) noexcept { std::memcpy(static_cast<void*>(this), &other, sizeof(Value)); }

const char* Value::ref() const {
  const char* p;
  std::memcpy(&p, ref_, sizeof p);
  return p;
}

void Value::setRef(const void* p) { std::memcpy(ref_, &p, sizeof p); }

const Value& Value::self() const {
  return kind_ == kRooted ? reinterpret_cast<const Doc*>(ref())->top : *this;
}

bool Value::borrowed() const {
  return kind_ == kSource || kind_ == kDecoded || (kind_ == kBlock && !(flags_ & kHoldsDoc));
}

void Value::setText(std::string_view t) {
  if (t.size() <= kInlineMax) {
    kind_ = kInline;
    inlineLen_ = static_cast<uint8_t>(t.size());
    if (!t.empty()) std::memcpy(reinterpret_cast<char*>(this), t.data(), t.size());
  } else {
    kind_ = kHeap;
    setRef(new std::string(t));
  }
}

void Value::release() noexcept {
  switch (kind_) {
    case kHeap:
      delete reinterpret_cast<std::string*>(const_cast<char*>(ref()));
      break;
    case kOwned:
      delete reinterpret_cast<Kids*>(const_cast<char*>(ref()));
      break;
    case kBlock:
      if (flags_ & kHoldsDoc) dropDoc(block()->doc);
      break;
    case kRooted:
      dropDoc(reinterpret_cast<Doc*>(const_cast<char*>(ref())));
      break;
    default:
      break;
  }
  std::memset(static_cast<void*>(this), 0, sizeof(Value));
}

// A copy stands on its own: text held by a document is copied out (its span
// is left behind), while containers share the document they were read from.
void Value::copyFrom(const Value& o) {
  type_ = o.type_;
  flags_ = o.flags_ & (kTrue | kOrdered | kNoSpan);
  switch (o.kind_) {
    case kInline:
      std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
      return;
    case kHeap:
      kind_ = kHeap;
      setRef(new std::string(*reinterpret_cast<const std::string*>(o.ref())));
      return;
    case kSource:
    case kDecoded:
      flags_ &= ~kNoSpan;
      if (type_ == Type::Number || type_ == Type::String) {
        setText(o.text());
      } else {
        kind_ = kInline;
      }
      return;
    case kBlock:
      std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
      flags_ |= kHoldsDoc;
      holdDoc(block()->doc);
      return;
    case kOwned:
      kind_ = kOwned;
      setRef(new Kids(*reinterpret_cast<const Kids*>(o.ref())));
      return;
    case kRooted:
      std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
      holdDoc(reinterpret_cast<Doc*>(const_cast<char*>(ref())));
      return;
  }
}

void Value::stealFrom(Value& o) noexcept {
  if (o.borrowed()) {
    copyFrom(o);
    return;
  }
  std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
  std::memset(static_cast<void*>(&o), 0, sizeof(Value));
}

Value::Value(const Value& other) { copyFrom(other); }
Value::Value(Value&& other) noexcept { stealFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    release();
    stealFrom(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value moved(std::move(other));
    release();
    stealFrom(moved);
  }
  return *this;
}

Value::~Value() { release(); }

// Gives the value children of its own to change, copied out of the document
// it was read from (or made empty).
Value::Kids& Value::own() {
  if (kind_ == kOwned) return *reinterpret_cast<Kids*>(const_cast<char*>(ref()));
  auto kids = std::make_unique<Kids>();
  const Value& s = self();
  Type type = s.type_;
  uint8_t flags = s.flags_ & (kTrue | kOrdered);
  if (s.kind_ == kBlock) {
    const Block* b = s.block();
    kids->keep = b->doc;
    holdDoc(b->doc);
    if (!(s.flags_ & kNoSpan)) {
      kids->hasSpan = true;
      kids->span = b->doc->source.data() + b->spanOff;
      kids->spanLen = b->spanLen;
    }
    if (type == Type::Array) {
      kids->arr.reserve(s.len_ + 1);
      for (uint32_t i = 0; i < s.len_; ++i) {
        kids->arr.emplace_back();
        std::memcpy(static_cast<void*>(&kids->arr.back()), &b->items()[i], sizeof(Value));
      }
    } else {
      kids->obj.reserve(s.len_ + 1);
      for (uint32_t i = 0; i < s.len_; ++i) {
        kids->obj.emplace_back();
        kids->obj.back().key = b->members()[i].key;
        std::memcpy(static_cast<void*>(&kids->obj.back().value), &b->members()[i].value, sizeof(Value));
      }
    }
  } else if (type == Type::Number || type == Type::String || type == Type::Raw) {
    kids->text = std::string(s.text());
  }
  if (kind_ == kRooted && s.kind_ == kSource && !(s.flags_ & kNoSpan) &&
      (type == Type::Array || type == Type::Object)) {
    Doc* d = reinterpret_cast<Doc*>(const_cast<char*>(ref()));
    kids->keep = d;
    holdDoc(d);
    kids->hasSpan = true;
    kids->span = s.ref();
    kids->spanLen = s.len_;
  }
  Kids* k = kids.release();
  release();
  type_ = type;
  flags_ = flags;
  kind_ = kOwned;
  setRef(k);
  return *k;
}

Value::Value(std::nullptr_t) {}
Value::Value(bool b) : type_(Type::Bool), flags_(b ? kTrue : 0) {}
Value::Value(int n) : Value(static_cast<long long>(n)) {}
Value::Value(long n) : Value(static_cast<long long>(n)) {}
Value::Value(long long n) : type_(Type::Number) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  setText(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
Value::Value(unsigned n) : Value(static_cast<unsigned long long>(n)) {}
Value::Value(unsigned long n) : Value(static_cast<unsigned long long>(n)) {}
Value::Value(unsigned long long n) : type_(Type::Number) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  setText(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Value::Value(double d) {
  if (!std::isfinite(d)) return;
  type_ = Type::Number;
  setText(formatDouble(d));
}

Value::Value(const char* s) : Value(std::string_view(s)) {}
Value::Value(std::string s) : type_(Type::String) {
  if (s.size() <= kInlineMax) {
    setText(s);
  } else {
    kind_ = kHeap;
    setRef(new std::string(std::move(s)));
  }
}
Value::Value(std::string_view s) : type_(Type::String) { setText(s); }

Value Value::number(std::string text) {
  Value v;
  if (!validNumber(text)) return v;
  v = Value(std::move(text));
  v.type_ = Type::Number;
  return v;
}

Value Value::array() {
  Value v;
  v.type_ = Type::Array;
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  if (!items.empty()) v.own().arr = std::move(items);
  return v;
}

Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

Value Value::record() {
  Value v;
  v.type_ = Type::Object;
  v.flags_ = kOrdered;
  return v;
}

Value Value::raw(std::string text) {
  bool valid = parse(text, ParseOptions{.keepSpans = false}).ok();
  Value v(std::move(text));
  v.type_ = Type::Raw;
  v.flags_ = valid ? kTrue : 0;
  return v;
}

Text Value::text() const {
  const Value& s = self();
  switch (s.kind_) {
    case kInline:
      return Text(std::string_view(reinterpret_cast<const char*>(&s), s.inlineLen_));
    case kHeap:
      return Text(*reinterpret_cast<const std::string*>(s.ref()));
    case kSource:
      if (s.type_ == Type::Number) return Text(std::string_view(s.ref(), s.len_));
      if (s.flags_ & kQuoted) return Text(std::string_view(s.ref() + 1, s.len_ - 2));
      return Text(std::string_view());
    case kDecoded: {
      auto d = reinterpret_cast<const Decoded*>(s.ref());
      return Text(std::string_view(d->text(), d->len));
    }
    case kOwned:
      return Text(reinterpret_cast<const Kids*>(s.ref())->text);
    default:
      return Text(std::string_view());
  }
}

std::optional<double> Value::asDouble() const {
  if (type() != Type::Number) return std::nullopt;
  std::string_view t = text();
  double d = 0;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (signed) zero, overflow has no double; strtod tells
    // them apart. Number text never depends on the locale's decimal point
    // beyond '.', which the C locale the program runs in uses.
    d = std::strtod(std::string(t).c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return d;
}

namespace {

// The whole text as an integer of type I, or nothing.
template <class I>
std::optional<I> integerText(std::string_view s) {
  I v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> Value::asInt64() const {
  if (type() != Type::Number) return std::nullopt;
  return integerText<int64_t>(text());
}

std::optional<uint64_t> Value::asUint64() const {
  if (type() != Type::Number) return std::nullopt;
  return integerText<uint64_t>(text());
}

std::span<const Value> Value::items() const {
  const Value& s = self();
  if (s.type_ != Type::Array) return {};
  if (s.kind_ == kBlock) return {s.block()->items(), s.len_};
  if (s.kind_ == kOwned) return reinterpret_cast<const Kids*>(s.ref())->arr;
  return {};
}

std::span<const Member> Value::members() const {
  const Value& s = self();
  if (s.type_ != Type::Object) return {};
  if (s.kind_ == kBlock) return {s.block()->members(), s.len_};
  if (s.kind_ == kOwned) return reinterpret_cast<const Kids*>(s.ref())->obj;
  return {};
}

std::vector<Value>& Value::mutableItems() { return own().arr; }
std::vector<Member>& Value::mutableMembers() { return own().obj; }

void Value::push(Value v) {
  if (type() == Type::Null) {
    release();
    type_ = Type::Array;
  }
  own().arr.push_back(std::move(v));
}

const Value* Value::find(std::string_view key) const {
  std::span<const Member> ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  if (std::as_const(*this).find(key) == nullptr) return nullptr;
  std::vector<Member>& ms = own().obj;
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  if (type() == Type::Null) {
    release();
    type_ = Type::Object;
  }
  std::vector<Member>& ms = own().obj;
  if (!(flags_ & kOrdered)) {
    for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
      if (it->key == key) {
        it->value = std::move(v);
        return it->value;
      }
    }
  }
  ms.push_back(Member{std::move(key), std::move(v)});
  return ms.back().value;
}

std::size_t Value::size() const {
  const Value& s = self();
  if (s.type_ == Type::Array) return items().size();
  if (s.type_ == Type::Object) return members().size();
  return 0;
}

std::optional<std::string_view> Value::rawSpan() const {
  const Value& s = self();
  if (s.flags_ & kNoSpan) return std::nullopt;
  switch (s.kind_) {
    case kSource:
      return std::string_view(s.ref(), s.len_);
    case kDecoded: {
      auto d = reinterpret_cast<const Decoded*>(s.ref());
      return std::string_view(d->span, d->spanLen);
    }
    case kBlock: {
      const Block* b = s.block();
      return std::string_view(b->doc->source).substr(b->spanOff, b->spanLen);
    }
    case kOwned: {
      auto k = reinterpret_cast<const Kids*>(s.ref());
      if (!k->hasSpan) return std::nullopt;
      return std::string_view(k->span, k->spanLen);
    }
    default:
      return std::nullopt;
  }
}

namespace {

// The members a map object means: sorted by key, the last of a repeated key.
std::vector<const Member*> effectiveMembers(std::span<const Member> members) {
  std::vector<const Member*> ms;
  ms.reserve(members.size());
  for (const Member& m : members) ms.push_back(&m);
  std::stable_sort(ms.begin(), ms.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  std::vector<const Member*> out;
  out.reserve(ms.size());
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i + 1 < ms.size() && ms[i + 1]->key == ms[i]->key) continue;
    out.push_back(ms[i]);
  }
  return out;
}

}  // namespace

bool Value::operator==(const Value& other) const {
  Type t = type();
  if (t != other.type()) return false;
  switch (t) {
    case Type::Null:
      return true;
    case Type::Bool:
      return asBool() == other.asBool();
    case Type::Number:
    case Type::String:
    case Type::Raw:
      return text() == other.text();
    case Type::Array: {
      std::span<const Value> a = items(), b = other.items();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Type::Object: {
      std::span<const Member> am = members(), bm = other.members();
      if (ordered() && other.ordered()) {
        if (am.size() != bm.size()) return false;
        for (std::size_t i = 0; i < am.size(); ++i) {
          if (am[i].key != bm[i].key || am[i].value != bm[i].value) return false;
        }
        return true;
      }
      auto a = effectiveMembers(am);
      auto b = effectiveMembers(bm);
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i]->key != b[i]->key || a[i]->value != b[i]->value) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reader: one loop over an explicit stack of open containers, so nesting costs
// heap, not call stack. Values are laid straight into the document's storage:
// a first pass counts every container's children, so each block is placed
// once at its final size.

class Reader {
  using Type = Value::Type;
  using Doc = Value::Doc;
  using Block = Value::Block;
  using Decoded = Value::Decoded;

 public:
  Reader(std::string_view text, const ParseOptions& opts)
      : p_(text.data()), n_(text.size()), opts_(opts) {}
  // Reads text that the document then keeps as its source, with no copy.
  Reader(std::string&& text, const ParseOptions& opts)
      : p_(text.data()), n_(text.size()), opts_(opts) {
    owned_ = &text;
  }
  ~Reader();

  Result<Value> read(bool whole, std::size_t* consumed);

 private:
  struct Frame {
    Block* block = nullptr;
    uint32_t room = 0;  // children the block was laid out for
    uint32_t n = 0;
    Type type = Type::Null;
    std::size_t start = 0;
    std::string key;  // objects: the key whose value is being read
    // Large objects find repeated keys through this open-addressing table of
    // member positions (plus one; 0 is a free slot) instead of a scan.
    std::vector<std::size_t> index;
  };
  static constexpr std::size_t kIndexFrom = 16;

  void skipSpace() {
    while (pos_ < n_ && isSpace(p_[pos_])) ++pos_;
  }
  Error syntax(std::string_view context) const {
    return Error::plain("invalid character " + quoteChar(static_cast<unsigned char>(p_[pos_])) +
                        " " + std::string(context));
  }
  static Error atEnd() { return Error::fixed(kUnexpectedEnd); }
  // The counting pass and this one disagree only on text neither can read.
  static Error broken() { return Error::plain("invalid character in JSON structure"); }

  // The copy of the source byte at offset i of the text.
  const char* src(std::size_t i) const { return doc_->source.data() + (i - srcBase_); }
  void make(Value& v, Type t, Value::Kind k, uint8_t flags, const void* p, std::size_t len) const {
    v.type_ = t;
    v.kind_ = k;
    v.flags_ = static_cast<uint8_t>(flags | (opts_.keepSpans ? 0 : Value::kNoSpan));
    v.inlineLen_ = 0;
    v.setRef(p);
    v.len_ = static_cast<uint32_t>(len);
  }

  Status readString(std::string& out, bool& changed, bool needText);
  Status readLiteral(std::string_view word, Value& v);
  Status readScalar(Value& v);
  Status open(Frame& f);
  Status add(Frame& f);
  std::size_t& slotFor(Frame& f, std::string_view key);
  void rebuildIndex(Frame& f);
  Status countValues();

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;
  std::size_t end_ = 0;  // where the first value ends at the latest
  std::size_t srcBase_ = 0;  // the offset of the text where the document's source begins
  std::string* owned_ = nullptr;
  ParseOptions opts_;

  std::unique_ptr<Doc> doc_;
  std::vector<Frame> stack_;
  Value cur_;
  std::string scratch_;
  // Children of each container, in the order they open, as the first pass
  // counted them, and the bytes all their blocks take.
  std::vector<uint32_t> counts_;
  std::size_t opened_ = 0;
  std::size_t nodeBytes_ = 0;
};

void Value::Doc::destroyKeys(const Value& root) {
  std::vector<const Value*> open;
  if (root.kind_ == kBlock) open.push_back(&root);
  while (!open.empty()) {
    const Value* v = open.back();
    open.pop_back();
    Block* b = const_cast<Block*>(v->block());
    if (v->type_ == Type::Array) {
      for (uint32_t i = 0; i < v->len_; ++i) {
        if (b->items()[i].kind_ == kBlock) open.push_back(&b->items()[i]);
      }
    } else {
      for (uint32_t i = 0; i < v->len_; ++i) {
        Member& m = b->members()[i];
        if (m.value.kind_ == kBlock) open.push_back(&m.value);
        std::destroy_at(&m.key);
      }
    }
  }
}

// A failed read leaves members whose keys were already placed.
Reader::~Reader() {
  if (!doc_) return;
  for (const Frame& f : stack_) {
    if (f.block == nullptr) continue;
    Value partial;
    make(partial, f.type, Value::kBlock, 0, f.block, f.n);
    Doc::destroyKeys(partial);
    std::memset(static_cast<void*>(&partial), 0, sizeof(Value));
  }
  Doc::destroyKeys(cur_);
  std::memset(static_cast<void*>(&cur_), 0, sizeof(Value));
}

// The first pass: counts values without building any, so that a document of
// too many fails before it costs memory. It follows only the structure
// (brackets, commas, strings); the second pass finds any syntax error, and
// where the structure is broken the counts merely stop.
Status Reader::countValues() {
  struct Open {
    std::size_t at;  // index into counts_
    bool object;
    bool empty;
  };
  std::vector<Open> open;
  std::size_t values = 1;
  end_ = n_;
  if (values > opts_.maxValues) return Error::fixed(kExceededMaxValues);
  auto close = [&]() -> Status {
    Open o = open.back();
    open.pop_back();
    if (!o.empty) {
      // The first value of the container; each comma counted one more.
      uint32_t n = ++counts_[o.at];
      if (++values > opts_.maxValues) return Error::fixed(kExceededMaxValues);
      nodeBytes_ += sizeof(Block) + n * (o.object ? sizeof(Member) : sizeof(Value));
    }
    return Status::success();
  };
  // Where the text stops early, containers still open get room for what
  // they hold so far; reading them then fails as the text does.
  auto stop = [&]() -> Status {
    while (!open.empty()) AQ_TRY(close());
    return Status::success();
  };
  for (std::size_t i = pos_; i < n_; ++i) {
    char c = p_[i];
    if (isSpace(c)) continue;
    if (!open.empty() && c != ']' && c != '}') open.back().empty = false;
    switch (c) {
      case '[':
      case '{':
        if (open.size() >= opts_.maxDepth) return stop();
        open.push_back({counts_.size(), c == '{', true});
        counts_.push_back(0);
        continue;
      case ']':
      case '}':
        if (open.empty()) return Status::success();
        AQ_TRY(close());
        if (open.empty()) {
          end_ = i + 1;
          return Status::success();
        }
        continue;
      case ',':
        if (open.empty()) {
          end_ = i;
          return Status::success();
        }
        ++counts_[open.back().at];
        if (++values > opts_.maxValues) return Error::fixed(kExceededMaxValues);
        continue;
      case '"':
        for (++i; i < n_ && p_[i] != '"'; ++i) {
          if (p_[i] == '\\') ++i;
        }
        if (i >= n_) return stop();
        if (open.empty()) {
          end_ = i + 1;
          return Status::success();
        }
        continue;
      default:
        // A scalar at the top is the whole value: it ends where its token does.
        if (open.empty()) {
          while (i < n_ && !isSpace(p_[i]) && std::strchr(",:[]{}\"", p_[i]) == nullptr) ++i;
          end_ = i;
          return Status::success();
        }
        continue;
    }
  }
  return stop();
}

Status Reader::readString(std::string& out, bool& changed, bool needText) {
  changed = false;
  std::size_t i = pos_ + 1;  // past the opening quote
  // Most strings are plain ASCII up to their closing quote: their text is
  // their source bytes.
  while (i < n_) {
    auto c = static_cast<unsigned char>(p_[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  if (i < n_ && p_[i] == '"') {
    if (needText) out.assign(p_ + pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    return Status::success();
  }
  out.clear();
  i = pos_ + 1;
  // Strings with escapes or non-ASCII text are built piece by piece; sized
  // from where the closing quote stands (decoding only shrinks text, but for
  // invalid bytes), they do not end up with up to twice the room they need.
  for (std::size_t q = i; q < n_;) {
    const void* found = std::memchr(p_ + q, '"', n_ - q);
    if (found == nullptr) break;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - p_);
    std::size_t slashes = 0;
    while (end - slashes > i && p_[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      if (end - i > 15) out.reserve(end - i);
      break;
    }
    q = end + 1;
  }
  for (;;) {
    std::size_t run = i;
    while (i < n_) {
      auto c = static_cast<unsigned char>(p_[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    out.append(p_ + run, i - run);
    if (i >= n_) return atEnd();
    auto c = static_cast<unsigned char>(p_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return Status::success();
    }
    if (c < 0x20) {
      pos_ = i;
      return syntax("in string literal");
    }
    if (c >= 0x80) {
      std::size_t len = utf8Length(p_ + i, n_ - i);
      if (len == 0) {
        out += kReplacement;
        changed = true;
        ++i;
      } else {
        out.append(p_ + i, len);
        i += len;
      }
      continue;
    }
    // A backslash escape.
    changed = true;
    if (++i >= n_) return atEnd();
    switch (p_[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        for (std::size_t k = 1; k <= 4; ++k) {
          if (i + k >= n_) return atEnd();
          if (hexValue(p_[i + k]) < 0) {
            pos_ = i + k;
            return syntax("in \\u hexadecimal character escape");
          }
        }
        uint32_t cp = 0;
        readHex4(p_, n_, i + 1, cp);
        i += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          // Only a high surrogate directly followed by an escaped low one makes
          // a character; anything else is replaced and the next escape read
          // on its own.
          uint32_t low = 0;
          if (cp < 0xDC00 && i + 2 < n_ && p_[i + 1] == '\\' && p_[i + 2] == 'u' &&
              readHex4(p_, n_, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        pos_ = i;
        return syntax("in string escape code");
    }
    ++i;
  }
}

Status Reader::readLiteral(std::string_view word, Value& v) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ + k >= n_) return atEnd();
    if (p_[pos_ + k] != word[k]) {
      pos_ += k;
      return syntax("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
  }
  std::size_t start = pos_;
  pos_ += word.size();
  bool isNull = word == "null";
  make(v, isNull ? Type::Null : Type::Bool, Value::kSource, word == "true" ? Value::kTrue : 0,
       src(start), word.size());
  return Status::success();
}

Status Reader::readScalar(Value& v) {
  std::size_t start = pos_;
  char c = p_[pos_];
  switch (c) {
    case '"': {
      bool changed = false;
      AQ_TRY(readString(scratch_, changed, false));
      if (!changed) {
        make(v, Type::String, Value::kSource, Value::kQuoted, src(start), pos_ - start);
        return Status::success();
      }
      auto* d = reinterpret_cast<Decoded*>(doc_->stringBytes(sizeof(Decoded) + scratch_.size()));
      d->span = src(start);
      d->spanLen = static_cast<uint32_t>(pos_ - start);
      d->len = static_cast<uint32_t>(scratch_.size());
      std::memcpy(const_cast<char*>(d->text()), scratch_.data(), scratch_.size());
      make(v, Type::String, Value::kDecoded, 0, d, 0);
      return Status::success();
    }
    case 't':
      return readLiteral("true", v);
    case 'f':
      return readLiteral("false", v);
    case 'n':
      return readLiteral("null", v);
    default:
      break;
  }
  if (c != '-' && !isDigit(c)) return syntax("looking for beginning of value");
  std::size_t i = pos_;
  const char* err = scanNumber(p_, n_, i);
  if (err == kAtEnd) return atEnd();
  if (err != nullptr) {
    pos_ = i;
    return syntax(err);
  }
  make(v, Type::Number, Value::kSource, 0, src(start), i - start);
  pos_ = i;
  return Status::success();
}

// Lays out the block of a non-empty container that has just opened.
Status Reader::open(Frame& f) {
  std::size_t k = opened_ - 1;
  uint32_t room = k < counts_.size() ? counts_[k] : 0;
  std::size_t bytes =
      sizeof(Block) + std::size_t{room} * (f.type == Type::Object ? sizeof(Member) : sizeof(Value));
  if (room == 0 || doc_->nodesUsed + bytes > nodeBytes_) return broken();
  f.block = new (doc_->nodes.get() + doc_->nodesUsed) Block{doc_.get(), 0, 0};
  doc_->nodesUsed += bytes;
  f.room = room;
  return Status::success();
}

// The slot holding key, or the free slot where it belongs.
std::size_t& Reader::slotFor(Frame& f, std::string_view key) {
  const Member* obj = f.block->members();
  std::size_t mask = f.index.size() - 1;
  std::size_t i = std::hash<std::string_view>()(key) & mask;
  while (f.index[i] != 0 && obj[f.index[i] - 1].key != key) i = (i + 1) & mask;
  return f.index[i];
}

void Reader::rebuildIndex(Frame& f) {
  std::size_t cap = 64;
  while (cap < 2 * f.n) cap *= 2;
  f.index.assign(cap, 0);
  for (std::size_t i = 0; i < f.n; ++i) slotFor(f, f.block->members()[i].key) = i + 1;
}

// Hands cur_ to the open container; a repeated key replaces the earlier
// value where it stood.
Status Reader::add(Frame& f) {
  auto place = [](Value& slot, Value& v) {
    std::memcpy(static_cast<void*>(&slot), &v, sizeof(Value));
    std::memset(static_cast<void*>(&v), 0, sizeof(Value));
  };
  if (f.type == Type::Array) {
    if (f.n >= f.room) return broken();
    place(f.block->items()[f.n++], cur_);
    return Status::success();
  }
  Member* obj = f.block->members();
  std::size_t* slot = nullptr;
  if (f.index.empty()) {
    for (uint32_t i = 0; i < f.n; ++i) {
      if (obj[i].key == f.key) {
        place(obj[i].value, cur_);
        return Status::success();
      }
    }
  } else {
    slot = &slotFor(f, f.key);
    if (*slot != 0) {
      place(obj[*slot - 1].value, cur_);
      return Status::success();
    }
  }
  if (f.n >= f.room) return broken();
  Member* m = new (&obj[f.n]) Member{std::move(f.key), Value()};
  place(m->value, cur_);
  ++f.n;
  if (slot != nullptr) {
    *slot = f.n;
    if (2 * f.n > f.index.size()) rebuildIndex(f);
  } else if (f.n >= kIndexFrom) {
    rebuildIndex(f);
  }
  return Status::success();
}

Result<Value> Reader::read(bool whole, std::size_t* consumed) {
  skipSpace();
  if (pos_ >= n_) return atEnd();
  base_ = pos_;
  // Offsets and lengths are kept in 32 bits.
  if (n_ - base_ > UINT32_MAX) return Error::fixed(kExceededMaxValues);
  AQ_TRY(countValues());
  doc_ = std::make_unique<Doc>();
  if (owned_ != nullptr) {
    doc_->source = std::move(*owned_);
    p_ = doc_->source.data();
  } else {
    doc_->source.assign(p_ + base_, end_ - base_);
    srcBase_ = base_;
  }
  if (nodeBytes_ > 0) doc_->nodes.reset(new std::byte[nodeBytes_]);

  enum class Next { Value, Key, After };
  Next next = Next::Value;
  for (;;) {
    if (next == Next::Value) {
      skipSpace();
      if (pos_ >= n_) return atEnd();
      char c = p_[pos_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= opts_.maxDepth) return Error::fixed(kExceededMaxDepth);
        Frame& f = stack_.emplace_back();
        f.start = pos_;
        f.type = c == '{' ? Type::Object : Type::Array;
        ++opened_;
        ++pos_;
        skipSpace();
        if (pos_ >= n_) return atEnd();
        char d = p_[pos_];
        if (d == (c == '{' ? '}' : ']')) {
          ++pos_;
          make(cur_, f.type, Value::kSource, 0, src(f.start), pos_ - f.start);
          stack_.pop_back();
          next = Next::After;
          continue;
        }
        if (c == '{' && d != '"') return syntax("looking for beginning of object key string");
        AQ_TRY(open(f));
        if (c == '{') next = Next::Key;
        continue;
      }
      AQ_TRY(readScalar(cur_));
      next = Next::After;
      continue;
    }

    if (next == Next::Key) {  // at the key's opening quote
      Frame& f = stack_.back();
      bool changed = false;
      AQ_TRY(readString(f.key, changed, true));
      skipSpace();
      if (pos_ >= n_) return atEnd();
      if (p_[pos_] != ':') return syntax("after object key");
      ++pos_;
      next = Next::Value;
      continue;
    }

    // cur_ is complete: hand it to the open container, if any.
    if (stack_.empty()) break;
    Frame& f = stack_.back();
    bool array = f.type == Type::Array;
    AQ_TRY(add(f));
    skipSpace();
    if (pos_ >= n_) return atEnd();
    char c = p_[pos_];
    if (c == ',') {
      ++pos_;
      if (array) {
        next = Next::Value;
        continue;
      }
      skipSpace();
      if (pos_ >= n_) return atEnd();
      if (p_[pos_] != '"') return syntax("looking for beginning of object key string");
      next = Next::Key;
      continue;
    }
    if (c == (array ? ']' : '}')) {
      ++pos_;
      f.block->spanOff = static_cast<uint32_t>(f.start - srcBase_);
      f.block->spanLen = static_cast<uint32_t>(pos_ - f.start);
      make(cur_, f.type, Value::kBlock, 0, f.block, f.n);
      stack_.pop_back();
      continue;
    }
    return syntax(array ? "after array element" : "after object key:value pair");
  }

  std::size_t end = pos_;
  if (whole) {
    skipSpace();
    if (pos_ < n_) return syntax("after top-level value");
  }
  if (end > end_) return broken();
  if (consumed != nullptr) *consumed = end;
  std::memcpy(static_cast<void*>(&doc_->top), &cur_, sizeof(Value));
  std::memset(static_cast<void*>(&cur_), 0, sizeof(Value));
  Value root;
  root.type_ = doc_->top.type_;
  root.kind_ = Value::kRooted;
  root.setRef(doc_.release());
  return root;
}

Result<Value> parse(std::string_view text, const ParseOptions& opts) {
  return Reader(text, opts).read(true, nullptr);
}

Result<Value> parseFirst(std::string_view text, std::size_t* consumed, const ParseOptions& opts) {
  return Reader(text, opts).read(false, consumed);
}

Result<Value> parseFirstOwned(std::string text, std::size_t* consumed, const ParseOptions& opts) {
  return Reader(std::move(text), opts).read(false, consumed);
}

// ---------------------------------------------------------------------------
// Writer

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && html)) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t len = utf8Length(s.data() + i, s.size() - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; keep them out of raw text.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& opts)
      : out(out), opts_(opts), indent_(std::max(opts.indent, 0)) {}

  void value(const Value& v, std::size_t depth);
  std::string& out;

 private:
  void newline(std::size_t depth) {
    if (indent_ == 0) return;
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent_), ' ');
  }
  void member(const Member& m, std::size_t depth);
  void raw(std::string_view t, std::size_t depth);

  WriteOptions opts_;
  int indent_;
};

void Writer::member(const Member& m, std::size_t depth) {
  writeString(out, m.key, opts_.escapeHTML);
  out += indent_ != 0 ? ": " : ":";
  value(m.value, depth);
}

void Writer::value(const Value& root, std::size_t depth) {
  const Value& v = root.self();
  switch (v.type_) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Type::Number:
      out += v.text();
      return;
    case Value::Type::String:
      writeString(out, v.text(), opts_.escapeHTML);
      return;
    case Value::Type::Raw:
      if (v.flags_ & Value::kTrue) {
        raw(v.text(), depth);
      } else {
        out += "null";
      }
      return;
    case Value::Type::Array: {
      std::span<const Value> items = v.items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        value(items[i], depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Value::Type::Object: {
      std::span<const Member> members = v.members();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      auto each = [&](const Member& m) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        member(m, depth + 1);
      };
      if (v.ordered()) {
        for (const Member& m : members) each(m);
      } else {
        std::vector<const Member*> sorted;
        sorted.reserve(members.size());
        for (const Member& m : members) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : sorted) each(*m);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

// Re-emits valid JSON text token by token: white space dropped or re-indented,
// strings copied as they are except for the HTML and line-separator escapes.
void Writer::raw(std::string_view t, std::size_t depth) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    char c = t[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      out += '"';
      std::size_t start = ++i;
      for (;;) {
        char s = t[i];
        if (s == '"') break;
        if (s == '\\') {
          i += 2;
          continue;
        }
        if (opts_.escapeHTML) {
          if (s == '<' || s == '>' || s == '&') {
            out.append(t.data() + start, i - start);
            out += "\\u00";
            out += kHex[static_cast<unsigned char>(s) >> 4];
            out += kHex[s & 0xF];
            start = ++i;
            continue;
          }
          if (s == '\xE2' && i + 2 < n && t[i + 1] == '\x80' &&
              (static_cast<unsigned char>(t[i + 2]) & 0xFE) == 0xA8) {
            out.append(t.data() + start, i - start);
            out += t[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 3;
            start = i;
            continue;
          }
        }
        ++i;
      }
      out.append(t.data() + start, i - start);
      out += '"';
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      char closer = c == '{' ? '}' : ']';
      std::size_t j = i + 1;
      while (j < n && isSpace(t[j])) ++j;
      if (j < n && t[j] == closer) {
        out += c;
        out += closer;
        i = j + 1;
        continue;
      }
      out += c;
      newline(++depth);
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      newline(--depth);
      out += c;
      ++i;
      continue;
    }
    if (c == ',') {
      out += ',';
      newline(depth);
      ++i;
      continue;
    }
    if (c == ':') {
      out += indent_ != 0 ? ": " : ":";
      ++i;
      continue;
    }
    out += c;  // number and literal characters
    ++i;
  }
}

std::string write(const Value& v, const WriteOptions& opts) {
  std::string out;
  writeTo(out, v, opts);
  return out;
}

void writeTo(std::string& out, const Value& v, const WriteOptions& opts) {
  Writer w(out, opts);
  w.value(v, 0);
}

}  // namespace aq::json
