/*
 * JSON text is read into Value trees and written back out. parse and parseFirst run a Reader,
 * which first counts the values to enforce a limit and size the containers, then builds the tree
 * with its own stack of open containers. Numbers stay text until a caller asks for a numeric type.
 * Copying a Value's children copies the subtree, while the source text behind spans is shared by
 * reference count. write and writeTo walk a tree with a Writer, which sorts the keys of plain
 * objects, keeps the order of records and re-spaces raw JSON.
 */
#include "client/base/json.h"

#include "client/base/text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

namespace aq::json {

// These three are raised through Error::fixed; syntax errors instead build a text naming the byte
// and the place, through Error::plain.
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
  // The range allowed for the second byte. E0 and F0 raise its low end to shut out overlong forms;
  // ED and F4 lower its high end to shut out surrogates and code points past U+10FFFF. ED A0 80
  // would be U+D800: A0 is above 9F, so the result is 0, and the caller ends up replacing the
  // three bytes one by one.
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
  // Must come before s[1] is read, since the sequence may be cut off by the end of the input.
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
  // On failure out keeps its old value.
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
        // A byte such as E9 goes in as the UTF-8 form of U+00E9, so the message stays valid UTF-8
        // whatever the input held.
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
  // Wherever a digit is required the end is checked first, so "-", "1." and "1e" count as cut
  // short, while "1.x" is an error at the x.
  if (i < n && p[i] == '-') ++i;
  if (i >= n) return kAtEnd;
  if (p[i] == '0') {
    // No further digits are taken after a leading zero. "01" scans successfully up to the 1, which
    // validNumber then refuses as left over and the Reader reports as a stray character after the
    // value.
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
  // 1234.5 gives "1.2345e+03", which is taken apart below into the digits 12345 and exp 3.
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
  // Very small and very large magnitudes keep an exponent, but without the zero padding of
  // to_chars: "2.5e-07" becomes "2.5e-7". Zero is excluded here and takes the plain form, a
  // negative one as "-0".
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
  // The decimal point belongs after digit number exp + 1. Digits 12 with exp -4 get three zeros in
  // front, 0.00012; digits 15 with exp 3 are padded to 1500; digits 12345 with exp 3 split into
  // 1234.5.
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

Value::Value(std::nullptr_t) {}
Value::Value(bool b) : type_(Type::Bool), b_(b) {}
// Integers are stored as decimal text, so 64-bit ones keep digits that a double would lose.
Value::Value(int n) : s_(std::to_string(n)), type_(Type::Number) {}
Value::Value(long n) : s_(std::to_string(n)), type_(Type::Number) {}
Value::Value(long long n) : s_(std::to_string(n)), type_(Type::Number) {}
Value::Value(unsigned n) : s_(std::to_string(n)), type_(Type::Number) {}
Value::Value(unsigned long n) : s_(std::to_string(n)), type_(Type::Number) {}
Value::Value(unsigned long long n) : s_(std::to_string(n)), type_(Type::Number) {}

Value::Value(double d) {
  // JSON has no NaN or infinity; such a value stays Null.
  if (!std::isfinite(d)) return;
  type_ = Type::Number;
  s_ = formatDouble(d);
}

Value::Value(const char* s) : s_(s), type_(Type::String) {}
Value::Value(std::string s) : s_(std::move(s)), type_(Type::String) {}
Value::Value(std::string_view s) : s_(s), type_(Type::String) {}

Value Value::number(std::string text) {
  Value v;
  // Text that is not exactly one JSON number gives Null. Valid text is kept as spelled, so "1.0"
  // is written back as "1.0".
  if (!validNumber(text)) return v;
  v.type_ = Type::Number;
  v.s_ = std::move(text);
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
  v.arr() = std::move(items);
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
  // A record is an Object whose members keep their insertion order: set appends without looking
  // for the key, and the Writer does not sort.
  v.ordered_ = true;
  return v;
}

Value Value::raw(std::string text) {
  Value v;
  v.type_ = Type::Raw;
  // For Raw, b_ says whether the text is valid JSON. The Writer scans raw strings without bounds
  // checks, so it relies on this flag and writes null when it is false. The check has to come
  // before text is moved away.
  v.b_ = parse(text).ok();
  v.s_ = std::move(text);
  return v;
}

std::optional<double> Value::asDouble() const {
  if (type_ != Type::Number) return std::nullopt;
  double d = 0;
  const char* end = s_.data() + s_.size();
  auto [ptr, ec] = std::from_chars(s_.data(), end, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (signed) zero, overflow has no double; strtod tells
    // them apart. Number text never depends on the locale's decimal point
    // beyond '.', which the C locale the program runs in uses.
    d = std::strtod(s_.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return d;
}

namespace {

// The whole text as an integer of type I, or nothing.
template <class I>
std::optional<I> integerText(const std::string& s) {
  I v = 0;
  const char* end = s.data() + s.size();
  // The whole text must be used up, so "1.0" and "1e3" give nothing although they are whole
  // numbers, and so does a number out of range. from_chars takes a minus sign only for signed
  // types: "-0" is 0 to asInt64 and nothing to asUint64.
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> Value::asInt64() const {
  if (type_ != Type::Number) return std::nullopt;
  return integerText<int64_t>(s_);
}

std::optional<uint64_t> Value::asUint64() const {
  if (type_ != Type::Number) return std::nullopt;
  return integerText<uint64_t>(s_);
}

// Allocated by make on the first non-const access, so scalars and containers that were never
// filled carry none.
struct Value::Children {
  std::vector<Value> arr;
  std::vector<Member> obj;
};

Value::ChildrenPtr::ChildrenPtr(const ChildrenPtr& other)
    : p_(other.p_ ? new Children(*other.p_) : nullptr) {}

Value::ChildrenPtr& Value::ChildrenPtr::operator=(const ChildrenPtr& other) {
  if (this != &other) {
    // Copied before the old children are deleted, so a copy that throws leaves this object as it
    // was.
    Children* copy = other.p_ ? new Children(*other.p_) : nullptr;
    delete p_;
    p_ = copy;
  }
  return *this;
}

Value::ChildrenPtr& Value::ChildrenPtr::operator=(ChildrenPtr&& other) noexcept {
  if (this != &other) {
    delete p_;
    p_ = other.p_;
    other.p_ = nullptr;
  }
  return *this;
}

Value::ChildrenPtr::~ChildrenPtr() { delete p_; }

Value::Children& Value::ChildrenPtr::make() {
  if (!p_) p_ = new Children();
  return *p_;
}

// The text of one read, shared by its stamped values. The count starts at 1 for the reference that
// make returns.
struct Value::Source {
  std::atomic<std::size_t> refs{1};
  std::string text;
};

Value::SourceRef::SourceRef(const SourceRef& other) noexcept : p_(other.p_) {
  // Relaxed order is enough, because the reference being copied already keeps the count above
  // zero.
  if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
}

Value::SourceRef& Value::SourceRef::operator=(const SourceRef& other) noexcept {
  // The new reference is taken before the old one goes away with copy, so self-assignment cannot
  // free the text.
  SourceRef copy(other);
  std::swap(p_, copy.p_);
  return *this;
}

Value::SourceRef& Value::SourceRef::operator=(SourceRef&& other) noexcept {
  if (this != &other) {
    SourceRef gone(std::move(*this));
    std::swap(p_, other.p_);
  }
  return *this;
}

Value::SourceRef::~SourceRef() {
  // Whoever brings the count from 1 to 0 deletes. The acquire and release order makes what other
  // threads did with the text happen before that.
  if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

Value::SourceRef Value::SourceRef::make() {
  SourceRef r;
  r.p_ = new Source();
  return r;
}

namespace {
// Stand in for missing children in the const accessors, so that reading a Value allocates nothing.
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

std::vector<Value>& Value::arr() { return kids_.make().arr; }
const std::vector<Value>& Value::arr() const { return kids_.get() ? kids_.get()->arr : kNoItems; }
std::vector<Member>& Value::obj() { return kids_.make().obj; }
const std::vector<Member>& Value::obj() const {
  return kids_.get() ? kids_.get()->obj : kNoMembers;
}

const std::vector<Value>& Value::items() const { return arr(); }
std::vector<Value>& Value::items() { return arr(); }

void Value::push(Value v) {
  // A Null turns into an array on its first push, so a default Value can be filled directly; any
  // other type stays what it is.
  if (type_ == Type::Null) type_ = Type::Array;
  arr().push_back(std::move(v));
}

const std::vector<Member>& Value::members() const { return obj(); }
std::vector<Member>& Value::members() { return obj(); }

const Value* Value::find(std::string_view key) const {
  // Searches from the back, so the last of a repeated key wins, as it does in effectiveMembers.
  // The cost is linear in the number of members.
  for (auto it = obj().rbegin(); it != obj().rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Without as_const this would call itself. Going through the const version also avoids
  // allocating children for a mere lookup.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Value::set(std::string key, Value v) {
  if (type_ == Type::Null) type_ = Type::Object;
  // A plain object replaces the value where the key already stands. A record appends even then,
  // and find returns the newest. Either way the returned reference lasts only until the member
  // list grows or is otherwise rearranged.
  if (!ordered_) {
    if (Value* existing = find(key)) {
      *existing = std::move(v);
      return *existing;
    }
  }
  obj().push_back(Member{std::move(key), std::move(v)});
  return obj().back().value;
}

std::size_t Value::size() const {
  if (type_ == Type::Array) return arr().size();
  if (type_ == Type::Object) return obj().size();
  return 0;
}

std::optional<std::string_view> Value::rawSpan() const {
  // Only values stamped by a Reader with keepSpans on have a source. The view points into that
  // shared text, so it is good only while some Value still refers to it.
  if (!src_.get()) return std::nullopt;
  return std::string_view(src_.get()->text).substr(spanOff_, spanLen_);
}

namespace {

// The members a map object means: sorted by key, the last of a repeated key.
std::vector<const Member*> effectiveMembers(const std::vector<Member>& members) {
  std::vector<const Member*> ms;
  ms.reserve(members.size());
  for (const Member& m : members) ms.push_back(&m);
  // Stability keeps equal keys in insertion order, so the loop below can drop all but the last:
  // a=1, b=2, a=3 becomes a=3, b=2. The result points into members, which must not change while it
  // is in use.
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
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return b_ == other.b_;
    case Type::Number:
    case Type::String:
    case Type::Raw:
      // Compared as text, so the numbers 1 and 1.0 differ, and so do two Raw values that differ
      // only in spacing.
      return s_ == other.s_;
    case Type::Array:
      return arr() == other.arr();
    case Type::Object: {
      // Order matters only between two records. If either side is a plain object, both are
      // compared as maps, by their sorted effective members.
      if (ordered_ && other.ordered_) {
        if (obj().size() != other.obj().size()) return false;
        for (std::size_t i = 0; i < obj().size(); ++i) {
          if (obj()[i].key != other.obj()[i].key || obj()[i].value != other.obj()[i].value) {
            return false;
          }
        }
        return true;
      }
      auto a = effectiveMembers(obj());
      auto b = effectiveMembers(other.obj());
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
// heap, not call stack.

class Reader {
  using Type = Value::Type;

 public:
  Reader(std::string_view text, const ParseOptions& opts)
      : p_(text.data()), n_(text.size()), opts_(opts) {}

  Result<Value> read(bool whole, std::size_t* consumed);

 private:
  struct Frame {
    Value v;
    std::size_t start = 0;
    std::string key;  // objects: the key whose value is being read
    // Large objects find repeated keys through this open-addressing table of
    // member positions (plus one; 0 is a free slot) instead of a scan.
    std::vector<std::size_t> index;
  };
  // Objects with fewer members than this are searched by a plain scan and have an empty index.
  static constexpr std::size_t kIndexFrom = 16;

  void skipSpace() {
    while (pos_ < n_ && isSpace(p_[pos_])) ++pos_;
  }
  Error syntax(std::string_view context) const {
    // Reads the byte at pos_, so a caller must first move pos_ to the offending byte and know that
    // it lies before the end.
    return Error::plain("invalid character " + quoteChar(static_cast<unsigned char>(p_[pos_])) +
                        " " + std::string(context));
  }
  static Error atEnd() { return Error::fixed(kUnexpectedEnd); }

  void stamp(Value& v, std::size_t start) {
    // Offsets are 32 bits wide, so a value that ends too far past base_ goes without a span. In "
    // [1, 22]" base_ is 1 and the 22 starts at 5, which gives offset 4 and length 2 within the
    // stored "[1, 22]".
    if (!opts_.keepSpans || pos_ - base_ > UINT32_MAX) return;
    v.src_ = src_;
    v.spanOff_ = static_cast<uint32_t>(start - base_);
    v.spanLen_ = static_cast<uint32_t>(pos_ - start);
  }

  Status readString(std::string& out);
  Status readLiteral(std::string_view word, Value& v);
  Status readScalar(Value& v);
  Value close(std::vector<Frame>& stack);
  static void addMember(Frame& f, Value v);
  static std::size_t& slotFor(Frame& f, std::string_view key);
  static void rebuildIndex(Frame& f);

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;
  ParseOptions opts_;
  Status countValues();
  void reserveNext(Value& container);

  // Filled with the value's bytes once the read succeeds; every value shares it.
  Value::SourceRef src_;
  // Items or members of each container, in the order they open, as the
  // first pass counted them, so that every container is built at its final
  // size: growing by doubling would cost up to three times the values.
  std::vector<uint32_t> counts_;
  // Containers opened so far by the second pass, used as the index into counts_. It works because
  // both passes meet the containers in the same order.
  std::size_t opened_ = 0;
};

// The first pass: counts values without building any, so that a document of
// too many fails before it costs memory. It follows only the structure
// (brackets, commas, strings); the second pass finds any syntax error, and
// where the structure is broken the counts merely stop.
Status Reader::countValues() {
  // open and empty grow and shrink together, one entry for each container not yet closed.
  std::vector<std::size_t> open;  // indexes into counts_
  std::vector<bool> empty;
  // The 1 is the top-level value itself. "[1,2]" adds one at the comma and one at the bracket:
  // three values in all, and a count of 2 for the array.
  std::size_t values = 1;
  if (values > opts_.maxValues) return Error::fixed(kExceededMaxValues);
  for (std::size_t i = pos_; i < n_; ++i) {
    char c = p_[i];
    if (isSpace(c)) continue;
    // Anything but a closer shows that the innermost container has content. This runs before the
    // switch, so a nested opener marks its parent and not itself.
    if (!empty.empty() && c != ']' && c != '}') empty.back() = false;
    switch (c) {
      case '[':
      case '{':
        // Counting just stops here; the second pass reports the depth error when it gets to the
        // same bracket.
        if (open.size() >= opts_.maxDepth) return Status::success();
        open.push_back(counts_.size());
        counts_.push_back(0);
        empty.push_back(true);
        continue;
      case ']':
      case '}':
        if (open.empty()) return Status::success();
        if (!empty.back()) {
          // The first value of the container; each comma counted one more.
          ++counts_[open.back()];
          if (++values > opts_.maxValues) return Error::fixed(kExceededMaxValues);
        }
        open.pop_back();
        empty.pop_back();
        if (open.empty()) return Status::success();
        continue;
      case ',':
        if (open.empty()) return Status::success();
        ++counts_[open.back()];
        if (++values > opts_.maxValues) return Error::fixed(kExceededMaxValues);
        continue;
      case '"':
        for (++i; i < n_ && p_[i] != '"'; ++i) {
          // Steps over the escaped character, so that \" does not end the string. Brackets and
          // commas inside strings are passed over with it and never counted.
          if (p_[i] == '\\') ++i;
        }
        if (i >= n_) return Status::success();
        if (open.empty()) return Status::success();
        continue;
      default:
        // A scalar at the top is the whole value.
        if (open.empty()) return Status::success();
        continue;
    }
  }
  return Status::success();
}

void Reader::reserveNext(Value& container) {
  std::size_t k = opened_++;
  // The first pass may have stopped early, leaving a container with no count or a zero one. It
  // then starts without a reservation and grows as needed.
  if (k >= counts_.size() || counts_[k] == 0) return;
  if (container.type_ == Type::Array) {
    container.arr().reserve(counts_[k]);
  } else {
    container.obj().reserve(counts_[k]);
  }
}

Status Reader::readString(std::string& out) {
  // out may be a frame's key, which has been moved from or still holds an earlier key, and the
  // text below is appended.
  out.clear();
  std::size_t i = pos_ + 1;  // past the opening quote
  // Strings with escapes or non-ASCII text are built piece by piece; sized
  // from where the closing quote stands (decoding only shrinks text, but for
  // invalid bytes), they do not end up with up to twice the room they need.
  for (std::size_t q = i; q < n_;) {
    const void* found = std::memchr(p_ + q, '"', n_ - q);
    if (found == nullptr) break;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - p_);
    std::size_t slashes = 0;
    while (end - slashes > i && p_[end - slashes - 1] == '\\') ++slashes;
    // An even number of backslashes escape one another and leave the quote as the closing one:
    // a\\" ends there, while in a\" the search goes on behind the quote.
    if (slashes % 2 == 0) {
      if (end - i > 15) out.reserve(end - i);
      break;
    }
    q = end + 1;
  }
  for (;;) {
    // Plain ASCII is copied a run at a time; a quote, a backslash, a control character or a
    // non-ASCII byte ends the run and is dealt with below.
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
        // One bad byte becomes three here, the case in which out can outgrow its reservation.
        out += kReplacement;
        ++i;
      } else {
        out.append(p_ + i, len);
        i += len;
      }
      continue;
    }
    // A backslash escape.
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
        // Digits are checked one by one so that the end of input and a bad digit give different
        // errors, the latter with pos_ on that digit. After this loop readHex4 cannot fail, so its
        // result is not looked at.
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
    // Steps over the last character of the escape: the single letter, or the final hex digit.
    ++i;
  }
}

Status Reader::readLiteral(std::string_view word, Value& v) {
  // Starts at 1 because readScalar has matched the first letter. What follows the word is not
  // examined here: the x in "truex" is reported by read as a stray character.
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ + k >= n_) return atEnd();
    if (p_[pos_ + k] != word[k]) {
      pos_ += k;
      return syntax("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
  }
  pos_ += word.size();
  // Nothing to set, since read passes in a fresh Value, which is already Null.
  if (word == "null") return Status::success();
  v.type_ = Type::Bool;
  v.b_ = word == "true";
  return Status::success();
}

Status Reader::readScalar(Value& v) {
  char c = p_[pos_];
  switch (c) {
    case '"':
      v.type_ = Type::String;
      return readString(v.s_);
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
  // kAtEnd is recognised by its address, not its text, and has to be tested before err is used as
  // an error context.
  if (err == kAtEnd) return atEnd();
  if (err != nullptr) {
    pos_ = i;
    return syntax(err);
  }
  v.type_ = Type::Number;
  // The number is copied as spelled; asDouble, asInt64 and asUint64 do the conversion later.
  v.s_.assign(p_ + pos_, i - pos_);
  pos_ = i;
  return Status::success();
}

Value Reader::close(std::vector<Frame>& stack) {
  Frame& f = stack.back();
  Value v = std::move(f.v);
  // pos_ is already past the closing bracket, so the span covers both brackets. f refers into the
  // stack and is gone after pop_back, which is why the value is moved out and stamped first.
  stamp(v, f.start);
  stack.pop_back();
  return v;
}

// The slot holding key, or the free slot where it belongs.
std::size_t& Reader::slotFor(Frame& f, std::string_view key) {
  const std::vector<Member>& obj = f.v.obj();
  // The mask works only for a power-of-two size, and the probing below ends only at the key or at
  // a free slot. rebuildIndex provides the size, and addMember keeps the table at most half full.
  std::size_t mask = f.index.size() - 1;
  std::size_t i = std::hash<std::string_view>()(key) & mask;
  while (f.index[i] != 0 && obj[f.index[i] - 1].key != key) i = (i + 1) & mask;
  return f.index[i];
}

void Reader::rebuildIndex(Frame& f) {
  // Sixteen members get 64 slots; the 33rd makes addMember rebuild, now with 128. The table holds
  // positions rather than pointers, so it stays right when the member list reallocates.
  std::size_t cap = 64;
  while (cap < 2 * f.v.obj().size()) cap *= 2;
  f.index.assign(cap, 0);
  for (std::size_t i = 0; i < f.v.obj().size(); ++i) slotFor(f, f.v.obj()[i].key) = i + 1;
}

// A repeated key replaces the earlier value where it stood.
void Reader::addMember(Frame& f, Value v) {
  std::vector<Member>& obj = f.v.obj();
  if (f.index.empty()) {
    for (Member& m : obj) {
      if (m.key == f.key) {
        m.value = std::move(v);
        return;
      }
    }
    obj.push_back(Member{std::move(f.key), std::move(v)});
    // The index is first built when the object reaches kIndexFrom members; from then on the scan
    // above is skipped.
    if (obj.size() >= kIndexFrom) rebuildIndex(f);
    return;
  }
  std::size_t& slot = slotFor(f, f.key);
  if (slot != 0) {
    obj[slot - 1].value = std::move(v);
    return;
  }
  obj.push_back(Member{std::move(f.key), std::move(v)});
  // Stored before rebuildIndex can replace the table that slot refers to.
  slot = obj.size();
  if (2 * obj.size() > f.index.size()) rebuildIndex(f);
}

Result<Value> Reader::read(bool whole, std::size_t* consumed) {
  skipSpace();
  if (pos_ >= n_) return atEnd();
  base_ = pos_;
  // The count runs ahead of the real parse, so a text with too many values can be reported as such
  // even if a syntax error stands earlier in it.
  AQ_TRY(countValues());
  if (opts_.keepSpans) src_ = Value::SourceRef::make();

  // Value expects a scalar or an opening bracket, Key stands at the opening quote of a key, and
  // After has a finished value in cur that still needs a place. Each turn of the loop handles one
  // of these and picks the next.
  enum class Next { Value, Key, After };
  Next next = Next::Value;
  std::vector<Frame> stack;
  Value cur;
  for (;;) {
    if (next == Next::Value) {
      skipSpace();
      if (pos_ >= n_) return atEnd();
      char c = p_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= opts_.maxDepth) return Error::fixed(kExceededMaxDepth);
        Frame& f = stack.emplace_back();
        f.start = pos_;
        f.v.type_ = c == '{' ? Type::Object : Type::Array;
        reserveNext(f.v);
        ++pos_;
        skipSpace();
        if (pos_ >= n_) return atEnd();
        char d = p_[pos_];
        // A closer is accepted only here, right after the opener, or after a finished value.
        // Behind a comma a value or key must follow, so [1,] and {"a":1,} are refused.
        if (d == (c == '{' ? '}' : ']')) {
          ++pos_;
          cur = close(stack);
          next = Next::After;
        } else if (c == '{') {
          if (d != '"') return syntax("looking for beginning of object key string");
          next = Next::Key;
        }
        continue;
      }
      std::size_t start = pos_;
      // cur may have been moved from, and readLiteral counts on getting a Null.
      cur = Value();
      AQ_TRY(readScalar(cur));
      stamp(cur, start);
      next = Next::After;
      continue;
    }

    if (next == Next::Key) {  // at the key's opening quote
      Frame& f = stack.back();
      // The key waits in the frame while its value is read, however deeply that value nests;
      // addMember then picks it up.
      AQ_TRY(readString(f.key));
      skipSpace();
      if (pos_ >= n_) return atEnd();
      if (p_[pos_] != ':') return syntax("after object key");
      ++pos_;
      next = Next::Value;
      continue;
    }

    // cur is complete: hand it to the open container, if any.
    if (stack.empty()) break;
    Frame& f = stack.back();
    bool array = f.v.type_ == Type::Array;
    if (array) {
      f.v.arr().push_back(std::move(cur));
    } else {
      addMember(f, std::move(cur));
    }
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
      // next stays After, so the closed container is handed to its own parent on the following
      // turn, or ends the loop if it was the outermost.
      cur = close(stack);
      continue;
    }
    return syntax(array ? "after array element" : "after object key:value pair");
  }

  // Taken before trailing space is skipped, so neither the stored text nor consumed includes it.
  // consumed is an offset from the start of the text, leading space included, and is set only on
  // success.
  std::size_t end = pos_;
  // parse allows nothing but white space after the value. parseFirst leaves the rest alone, and
  // its caller can go on from consumed.
  if (whole) {
    skipSpace();
    if (pos_ < n_) return syntax("after top-level value");
  }
  // Spans are offsets into a shared Source, so its text can be filled in after the values were
  // stamped, and a read that fails never pays for the copy.
  if (src_.get()) src_.get()->text.assign(p_ + base_, end - base_);
  if (consumed != nullptr) *consumed = end;
  return cur;
}

Result<Value> parse(std::string_view text, const ParseOptions& opts) {
  return Reader(text, opts).read(true, nullptr);
}

Result<Value> parseFirst(std::string_view text, std::size_t* consumed, const ParseOptions& opts) {
  return Reader(text, opts).read(false, consumed);
}

// ---------------------------------------------------------------------------
// Writer

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  // The bytes from start up to i need no change and have not been written yet. flush copies them
  // in one go, and each escape moves start past what it replaced.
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
      // Replaces a single byte, after which the scan resumes at the next one.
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
    // A well-formed sequence stays in the pending run and is copied unchanged.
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
    // An indent of zero means compact output, and the constructor turns negative indents into
    // zero.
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

void Writer::value(const Value& v, std::size_t depth) {
  switch (v.type_) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Bool:
      out += v.b_ ? "true" : "false";
      return;
    case Value::Type::Number:
      out += v.s_;
      return;
    case Value::Type::String:
      writeString(out, v.s_, opts_.escapeHTML);
      return;
    case Value::Type::Raw:
      if (v.b_) {
        raw(v.s_, depth);
      } else {
        out += "null";
      }
      return;
    case Value::Type::Array:
      if (v.arr().empty()) {
        out += "[]";
        return;
      }
      // Items go one level deeper than the container, and the closing bracket returns to the
      // container's own depth.
      out += '[';
      for (std::size_t i = 0; i < v.arr().size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        value(v.arr()[i], depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    case Value::Type::Object: {
      if (v.obj().empty()) {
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
      if (v.ordered_) {
        for (const Member& m : v.obj()) each(m);
      } else {
        std::vector<const Member*> sorted;
        sorted.reserve(v.obj().size());
        for (const Member& m : v.obj()) sorted.push_back(&m);
        // Only pointers are sorted, so the tree itself keeps its order. Being stable, the sort
        // leaves repeated keys in the order they were added, so a reader that takes the last one
        // gets the same value as find.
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
      // No bounds check is needed: value calls raw only for text that parse accepted, so the
      // closing quote is there.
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
      // Looks ahead past white space so that an empty container comes out as [] or {} with no line
      // break inside.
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
      // Brackets balance in valid text, so depth never drops below the value it came in with. With
      // an indent of 2, "[1]" at depth 1 puts the 1 behind four spaces and the bracket behind two.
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
  // Appends to whatever out already holds, which lets callers build a larger text around the
  // value.
  Writer w(out, opts);
  w.value(v, 0);
}

}  // namespace aq::json
