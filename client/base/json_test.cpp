/*
 * Fixes the behaviour of the JSON value type, its parser and its writer, by comparing exact text,
 * messages and byte counts. Input goes through parse, which wants one whole document, or
 * parseFirst, which stops after one value and reports how far it read; results are then inspected
 * or passed to write. Parsed numbers keep their spelling and parsed values can keep their source
 * bytes, while objects are written sorted unless they are records. Failures carry either a syntax
 * message or a sentinel that is tested with is(), for truncation, depth and value count. The tests
 * share helpers but no state.
 */
#include "client/base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace aq::json {
namespace {

// Uses EXPECT and not ASSERT because gtest's fatal assertions return from the function without a
// value and so need a void one. After a failure the caller gets a null Value and its own checks go
// on. The streamed error() is evaluated on failure only.
Value parseOk(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return r.ok() ? r.value() : Value();
}

// Parses and writes with default options: no indentation, HTML escaping on.
std::string compact(std::string_view text) { return write(parseOk(text)); }

TEST(JsonRoundTrip, CompactFormKeepsNumberTextAndSortsMapKeys) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"[1.0, 1e5, -0, 12345678901234567890123, 1E-2, 0.5e+3]",
       "[1.0,1e5,-0,12345678901234567890123,1E-2,0.5e+3]"},
      {"{\"b\": 1, \"a\": {\"z\": [], \"y\": {}}}", "{\"a\":{\"y\":{},\"z\":[]},\"b\":1}"},
      {"\"plain text\"", "\"plain text\""},
      {"[\"\\u0041\\/\\\"\\\\\"]", "[\"A/\\\"\\\\\"]"},
      {"\r\n\t[ ]\n", "[]"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"a\":4}", "{\"Z\":3,\"a\":4,\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.in), c.out) << c.in;
    // What the writer produced reads back to the same value and the same bytes.
    EXPECT_EQ(parseOk(c.out), parseOk(c.in)) << c.in;
    // Writing is stable: compact output, parsed and written again, does not change.
    EXPECT_EQ(compact(c.out), c.out) << c.in;
  }
}

TEST(JsonRoundTrip, NumberTextIsExactlyAsWritten) {
  for (std::string text : {"1.0", "1e5", "-0", "12345678901234567890123", "-0.0e-0"}) {
    Value v = parseOk(text);
    ASSERT_TRUE(v.isNumber());
    EXPECT_EQ(v.text(), text);
    EXPECT_EQ(write(v), text);
  }
  // Numbers compare by their text, so equal amounts spelled differently are different values.
  EXPECT_NE(parseOk("1"), parseOk("1.0"));
}

TEST(JsonRoundTrip, IndentedFormMatchesGoLayout) {
  Value v = parseOk("{\"b\":[1,{\"c\":null}],\"a\":1,\"e\":[],\"d\":{}}");
  // The source has b first and e before d, so this also shows sorting in the indented form. Empty
  // containers stay on one line as {} and [], and no newline follows the last brace.
  EXPECT_EQ(write(v, {.indent = 2}),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(write(parseOk("[[1]]"), {.indent = 4}), "[\n    [\n        1\n    ]\n]");
  EXPECT_EQ(write(parseOk("{}"), {.indent = 2}), "{}");
  EXPECT_EQ(write(parseOk("7"), {.indent = 2}), "7");
}

TEST(JsonStrings, EscapesAndInvalidInputDecode) {
  struct Case {
    std::string in;  // a JSON string literal
    std::string decoded;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"\\b\\f\\n\\r\\t\\/\"", "\b\f\n\r\t/"},
      {"\"\\u00e9\\u00E9\"", "\xC3\xA9\xC3\xA9"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud800\"", fffd},
      {"\"\\udc00x\"", fffd + "x"},
      {"\"\\ud800\\u0041\"", fffd + "A"},
      {"\"\\ud800\\ud800\\udc00\"", fffd + "\xF0\x90\x80\x80"},
      {"\"\\ud800\\n\"", fffd + "\n"},
      // Invalid UTF-8: every byte of an ill-formed sequence is its own U+FFFD.
      {"\"a\xFFz\"", "a" + fffd + "z"},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xC0\xAF\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\x80\xC3\xA9\"", fffd + "\xC3\xA9"},
      {"\"\xF0\x9F\x98\x80\x7F\"", "\xF0\x9F\x98\x80\x7F"},
  };
  for (const auto& c : cases) {
    Value v = parseOk(c.in);
    EXPECT_EQ(v.asString(), c.decoded) << c.in;
  }
  EXPECT_EQ(compact("\"\xFF\\ud800\""), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonStrings, WriterEscapes) {
  struct Case {
    std::string in;
    // html is the expected output with default options, plain the output with escapeHTML off.
    std::string html, plain;
  };
  // The option affects <, > and & alone here: control characters, quotes, U+2028 and U+2029 are
  // escaped either way, while 0x7F, the slash and valid UTF-8 pass through. The row with \x00
  // gives its length explicitly, or the string would be empty.
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\"", "\"<a>&\""},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\"\\u2028\\u2029\xE2\x80\xAA\"",
       "\"\\u2028\\u2029\xE2\x80\xAA\""},
      {"x\xFFy\xE2\x82", "\"x\\ufffdy\\ufffd\\ufffd\"", "\"x\\ufffdy\\ufffd\\ufffd\""},
      {"\xC3\xA9/\xF0\x9F\x98\x80", "\"\xC3\xA9/\xF0\x9F\x98\x80\"", "\"\xC3\xA9/\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(c.in)), c.html);
    EXPECT_EQ(write(Value(c.in), {.escapeHTML = false}), c.plain);
    std::string out = "k=";
    // writeString appends and does not clear its target, which is why the prefix must survive. Its
    // last argument switches HTML escaping.
    writeString(out, c.in, false);
    EXPECT_EQ(out, "k=" + c.plain);
  }
  Value keyed = Value::object();
  // Keys go through the same escaping as string values.
  keyed.set("<k>", 1);
  EXPECT_EQ(write(keyed), "{\"\\u003ck\\u003e\":1}");
}

TEST(JsonNumbers, DoubleForms) {
  struct Case {
    double d;
    std::string text;
  };
  // The text has just the digits needed to read the same double back: 123456789012345678901.0 is
  // padded with zeros after 17 digits. Plain notation covers magnitudes from 1e-6 up to but not
  // including 1e21; outside that range an exponent is used, with an explicit plus sign and no
  // leading zeros, as in 1e+21 and 9.99e-7. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {0.000001, "0.000001"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {123.456, "123.456"},
      {0.00012, "0.00012"},
      {-0.000001, "-0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e+300, "-2.5e+300"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Value v(c.d);
    EXPECT_EQ(v.text(), c.text) << c.text;
    EXPECT_EQ(v.asDouble(), c.d) << c.text;
  }
  // JSON has no spelling for NaN or infinity, so such doubles become null and cannot be told from
  // a real null later.
  EXPECT_TRUE(Value(std::nan("")).isNull());
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write(Value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonNumbers, IntegerConstructorsAndAccessors) {
  EXPECT_EQ(Value(-42).text(), "-42");
  // Spelled as a subtraction because 9223372036854775808 does not fit int64, so the minimum cannot
  // be written as one negated literal.
  EXPECT_EQ(Value(int64_t{-9223372036854775807 - 1}).text(), "-9223372036854775808");
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}).text(), "18446744073709551615");
  EXPECT_EQ(Value(7u).text(), "7");

  struct Case {
    std::string text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  };
  // nullopt means the text does not fit the type. -0 is 0 as int64 but has no uint64 form.
  // 9223372036854775808 is 2^63 and fits uint64 alone, and 18446744073709551616 is 2^64 and fits
  // neither. A fraction or exponent rules out both, even for a whole amount.
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", 0, std::nullopt},
      {"-12", -12, std::nullopt},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = parseOk(c.text);
    EXPECT_EQ(v.asInt64(), c.i) << c.text;
    EXPECT_EQ(v.asUint64(), c.u) << c.text;
  }
  EXPECT_EQ(parseOk("1e2").asDouble(), 100.0);
  // Too small a number quietly rounds to 0, but one too large for a double gives no result at all.
  EXPECT_EQ(parseOk("1e-400").asDouble(), 0.0);
  EXPECT_EQ(parseOk("1e400").asDouble(), std::nullopt);
  // The accessors do not convert: a string holding digits is not a number.
  EXPECT_EQ(Value("1").asInt64(), std::nullopt);

  // Takes number text as it is, provided it follows JSON grammar in full. Anything else, including
  // a trailing space or an empty string, gives a null Value and no error.
  EXPECT_EQ(write(Value::number("1.50")), "1.50");
  for (std::string bad : {"01", "1.", "+1", ".5", "1e", "", "1 "}) {
    EXPECT_TRUE(Value::number(bad).isNull()) << bad;
  }
}

TEST(JsonReader, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The message names the first byte that cannot continue the text, with the state the parser was
  // in. For [01] the 0 is already a complete number, so the 1 is unexpected after an element. A
  // byte above 0x7F is reported as the code point of that number: the byte order mark starts with
  // 0xEF and shows as U+00EF.
  const Case cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
    // Keeps wrong input apart from input that merely stops early, so that callers can tell the two
    // by the sentinel.
    EXPECT_FALSE(r.error().is(kUnexpectedEnd)) << c.in;
  }
}

TEST(JsonReader, TruncatedInputIsUnexpectedEnd) {
  // Each input could still become valid if more bytes followed, the empty and blank ones included.
  // The last one ends inside a UTF-8 sequence in an open string and still counts as truncated.
  for (std::string in : {"", "   ", "[", "[1", "[1,", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "\"abc",
                         "\"\\", "\"\\u12", "-", "1.", "1e", "1e+", "tru", "n", "[\"\xE2\x82"}) {
    auto r = parse(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_TRUE(r.error().is(kUnexpectedEnd)) << in << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "unexpected end of JSON input");
    EXPECT_FALSE(parseFirst(in).ok()) << in;
  }
}

TEST(JsonReader, DepthIsBoundedWithoutRecursion) {
  // None of these inputs closes a bracket, so a depth error in place of an unexpected end shows
  // that the limit is checked while brackets are being opened. 1001 is the first depth above the
  // default of 1000.
  for (std::size_t n : {std::size_t{1001}, std::size_t{100000}, std::size_t{1} << 20}) {
    auto r = parse(std::string(n, '['));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kExceededMaxDepth));
    EXPECT_EQ(r.error().message(), "exceeded max depth");
  }
  std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parse(deepest).ok());
  // Objects count toward depth just as arrays do: 999 arrays and one object make 1000, and the
  // line below has one level more.
  EXPECT_TRUE(parse(std::string(999, '[') + "{\"a\":1}" + std::string(999, ']')).ok());
  EXPECT_FALSE(parse(std::string(1000, '[') + "{}" + std::string(1000, ']')).ok());
  // Scalars add no level, so a 1 inside three arrays has a depth of 3.
  EXPECT_TRUE(parse("[[[1]]]", {.maxDepth = 3}).ok());
  auto shallow = parse("[[{}]]", {.maxDepth = 2});
  ASSERT_FALSE(shallow.ok());
  EXPECT_TRUE(shallow.error().is(kExceededMaxDepth));
}

// Every item, member and the top value count; strings hold no structure.
TEST(JsonReader, ValuesAreCountedBeforeAnyIsBuilt) {
  struct Case {
    std::string in;
    std::size_t values;
  };
  // Keys are not counted, only values: {"a":[1,2],"b":{}} has the outer object, the array, its two
  // numbers and the inner object, which makes 5. The row with commas and brackets inside a string
  // would come out too high if they were taken for structure.
  const Case cases[] = {
      {"7", 1},
      {"[]", 1},
      {"[1,2,3]", 4},
      {"{\"a\":[1,2],\"b\":{}}", 5},
      {"[\"a,b]\\\",{\",[],{}]", 4},
      {"[[],[[]],[1]]", 6},
      {"{\"k\":1,\"k\":2}", 3},  // a repeated key still cost its value
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parse(c.in, {.maxValues = c.values}).ok()) << c.in;
    // The limit is inclusive, so one less must fail. For "7" and "[]" this passes 0, which
    // therefore means no values at all and not unlimited.
    auto over = parse(c.in, {.maxValues = c.values - 1});
    ASSERT_FALSE(over.ok()) << c.in;
    EXPECT_TRUE(over.error().is(kExceededMaxValues)) << c.in << ": " << over.error().message();
    EXPECT_EQ(over.error().message(), "exceeded max values");
    EXPECT_FALSE(parseFirst(c.in + " trailing", nullptr, {.maxValues = c.values - 1}).ok()) << c.in;
    // The count covers the first value alone; the trailing array would exceed these limits if it
    // were included. Passing nullptr is how a caller declines the consumed count.
    EXPECT_TRUE(parseFirst(c.in + " [1,2,3,4,5]", nullptr, {.maxValues = c.values}).ok()) << c.in;
  }

  // The default: one array at the limit, and one item more.
  std::string items;
  // Starting at 1 gives one item fewer than the limit, because the enclosing array counts as a
  // value too. The later parse with ",0" added goes over by exactly one.
  for (std::size_t i = 1; i < ParseOptions::kDefaultMaxValues; ++i) items += i == 1 ? "0" : ",0";
  auto full = parse("[" + items + "]");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->size(), ParseOptions::kDefaultMaxValues - 1);
  // Built at its final size: no room left over from growing.
  EXPECT_EQ(full->items().capacity(), full->items().size());
  auto over = parse("[" + items + ",0]");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(kExceededMaxValues));

  // Broken structure still gets its own syntax error under the limit.
  auto broken = parse("[1,2}", {.maxValues = 10});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "invalid character '}' after array element");
}

TEST(JsonReader, ParseWantsOneValueParseFirstStopsAfterIt) {
  struct Case {
    std::string in;
    std::string first;  // compact form of the first value
    std::size_t consumed;
    bool wholeOk;
  };
  // consumed includes leading blanks but not trailing ones: two spaces and the seven bytes of
  // {"a":1} give 9. wholeOk is false wherever something other than blanks follows, since parse
  // refuses it.
  const Case cases[] = {
      {"  {\"a\":1}  \n", "{\"a\":1}", 9, true},
      {"{\"a\":1}{\"b\":2}", "{\"a\":1}", 7, false},
      {"[1] x", "[1]", 3, false},
      {"123abc", "123", 3, false},
      {"true false", "true", 4, false},
      {"\"s\"\"t\"", "\"s\"", 3, false},
      {"7", "7", 1, true},
      {"null}", "null", 4, false},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    auto r = parseFirst(c.in, &consumed);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(write(r.value()), c.first) << c.in;
    EXPECT_EQ(consumed, c.consumed) << c.in;
    // The same input through parse shows where the two functions part ways.
    EXPECT_EQ(parse(c.in).ok(), c.wholeOk) << c.in;
  }
  // Whatever follows the first value is never looked at, even when invalid.
  EXPECT_TRUE(parseFirst("[1]\x01\xFF{{{").ok());
}

TEST(JsonReader, RawSpansAreTheExactSourceBytes) {
  const std::string text = " \t{ \"a\" :\n [ 1.50 , \"x\\u0041\\n\" ,{ } ] ,\"b\":\"\xFF\"  }\r\n";
  Value copy;
  {
    Value v = parseOk(text);
    // Two bytes of blanks stand at each end of the text, hence the offset of 2 and the length less
    // 4.
    EXPECT_EQ(v.rawSpan(), text.substr(2, text.size() - 4));
    const Value* a = v.find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rawSpan(), "[ 1.50 , \"x\\u0041\\n\" ,{ } ]");
    ASSERT_EQ(a->items().size(), 3u);
    EXPECT_EQ(a->items()[0].rawSpan(), "1.50");
    EXPECT_EQ(a->items()[1].rawSpan(), "\"x\\u0041\\n\"");
    EXPECT_EQ(a->items()[1].asString(), "xA\n");
    EXPECT_EQ(a->items()[2].rawSpan(), "{ }");
    // Invalid bytes are replaced in the value but kept in the span.
    EXPECT_EQ(v.find("b")->rawSpan(), "\"\xFF\"");
    // v is destroyed at the end of this block, so the check after it proves that the copy does not
    // depend on the tree.
    copy = *a;
  }
  // A value taken out of the tree keeps its bytes after the tree is gone.
  EXPECT_EQ(copy.rawSpan(), "[ 1.50 , \"x\\u0041\\n\" ,{ } ]");

  std::size_t consumed = 0;
  auto first = parseFirst(" [1 ,2]  [3]", &consumed);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->rawSpan(), "[1 ,2]");
  // One leading space and the six bytes of [1 ,2].
  EXPECT_EQ(consumed, 7u);

  // A span exists only for values read from text; one built in code has none.
  EXPECT_FALSE(Value(1).rawSpan().has_value());
}

TEST(JsonReader, RepeatedKeysReplaceInPlace) {
  // The later value wins but stays at the position of the first occurrence, so a remains ahead of
  // b.
  Value v = parseOk("{\"a\":1,\"b\":2,\"a\":{\"x\":3}}");
  EXPECT_FALSE(v.ordered());
  ASSERT_EQ(v.members().size(), 2u);
  EXPECT_EQ(v.members()[0].key, "a");
  EXPECT_EQ(v.members()[1].key, "b");
  EXPECT_EQ(write(*v.find("a")), "{\"x\":3}");

  // Large objects take the indexed path; the outcome must be the same.
  std::string big = "{";
  // Adds k0 to k99. The tail then repeats k5 and k99 and adds k100, so 101 members are expected
  // and not 103.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":\"again\",\"k99\":null,\"k100\":100}";
  Value b = parseOk(big);
  ASSERT_EQ(b.members().size(), 101u);
  // members() keeps the order of the source even for a parsed object, and sorting happens on
  // writing. In sorted order k5 would come after k10 and would not be at index 5.
  EXPECT_EQ(b.members()[5].key, "k5");
  EXPECT_EQ(b.members()[5].value.asString(), "again");
  EXPECT_TRUE(b.find("k99")->isNull());
  EXPECT_EQ(b.members()[100].key, "k100");
}

TEST(JsonValue, MapAndRecordObjects) {
  Value map = Value::object();
  map.set("z", 1);
  map.set("a", 2);
  // Setting an existing key replaces its value, so the size stays 2.
  map.set("z", 3);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(write(map), "{\"a\":2,\"z\":3}");

  // A record differs from an object in that it is written in insertion order, so z stays first.
  Value rec = Value::record();
  rec.set("z", 1);
  rec.set("a", 2);
  EXPECT_TRUE(rec.ordered());
  EXPECT_EQ(write(rec), "{\"z\":1,\"a\":2}");
  EXPECT_EQ(write(rec, {.indent = 2}), "{\n  \"z\": 1,\n  \"a\": 2\n}");

  Value same = Value::record();
  same.set("a", 2);
  same.set("z", 1);
  EXPECT_NE(rec, same);  // records compare in order
  Value asMap = parseOk("{\"a\":2,\"z\":1}");
  EXPECT_EQ(asMap, rec);  // a map against anything compares as maps
  // Equality is therefore not transitive: asMap equals both rec and same, which differ from each
  // other.
  EXPECT_EQ(asMap, same);
  EXPECT_EQ(parseOk("{\"a\":1,\"b\":[true]}"), parseOk("{\"b\":[true],\"a\":1}"));
  EXPECT_NE(parseOk("{\"a\":1}"), parseOk("{\"a\":1,\"b\":1}"));
  EXPECT_NE(parseOk("[1,2]"), parseOk("[2,1]"));
  EXPECT_NE(Value("1"), Value(1));

  // A null Value takes its kind from the first change made to it: push turns it into an array, and
  // set, below, into an object.
  Value grown;
  grown.push(1);
  grown.push("two");
  EXPECT_EQ(write(grown), "[1,\"two\"]");
  Value keyed;
  keyed.set("k", nullptr);
  EXPECT_EQ(write(keyed), "{\"k\":null}");
}

TEST(JsonValue, RawValuesAreReformattedNotReescaped) {
  // Blanks outside strings are dropped on writing, but the keys keep their order b, a, c, because
  // raw text is not sorted as a parsed object would be.
  Value raw = Value::raw(" { \"b\" : [ 1 , \"\\u0041<&>\" ] , \"a\" : { } , \"c\": [ ] } ");
  Value rec = Value::record();
  rec.set("r", raw);
  EXPECT_EQ(write(rec), "{\"r\":{\"b\":[1,\"\\u0041\\u003c\\u0026\\u003e\"],\"a\":{},\"c\":[]}}");
  EXPECT_EQ(write(rec, {.escapeHTML = false}), "{\"r\":{\"b\":[1,\"\\u0041<&>\"],\"a\":{},\"c\":[]}}");
  EXPECT_EQ(write(rec, {.escapeHTML = false, .indent = 2}),
            "{\n"
            "  \"r\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      \"\\u0041<&>\"\n"
            "    ],\n"
            "    \"a\": {},\n"
            "    \"c\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(write(Value::raw("\"\xE2\x80\xA8\"")), "\"\\u2028\"");
  // Unlike an ordinary string, where U+2028 is escaped with either setting, raw text keeps it when
  // HTML escaping is off.
  EXPECT_EQ(write(Value::raw("\"\xE2\x80\xA8\""), {.escapeHTML = false}), "\"\xE2\x80\xA8\"");
  // Value::raw takes bad text without complaint and the value still reports isRaw(). The damage
  // shows on writing, where null is put out so that the surrounding document stays valid.
  for (std::string bad : {"", "{", "[1,]", "1 2", "nul"}) {
    Value v = Value::raw(bad);
    EXPECT_TRUE(v.isRaw());
    EXPECT_EQ(write(v), "null") << bad;
  }
}

TEST(JsonReader, LargeDocumentsParseInLinearTime) {
  // 16 MiB in one object with many keys, long strings and numbers: a quadratic
  // step anywhere would take minutes; the deadline only catches that.
  std::string doc = "{";
  const std::string filler(200, 'x');
  int i = 0;
  while (doc.size() < (std::size_t{16} << 20)) {
    doc += "\"key" + std::to_string(i) + "\":[\"" + filler + "\\n\\u00e9\"," + std::to_string(i) +
           ".5,true,null,{\"n\":-1e3}],";
    ++i;
  }
  doc += "\"end\":0}";
  auto start = std::chrono::steady_clock::now();
  auto r = parse(doc);
  // Writing is timed together with parsing. The check of r.ok() avoids reading a value from a
  // failed result, as the assertion comes only after the clock has stopped.
  std::string out = r.ok() ? write(r.value()) : std::string();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One member for each pass of the loop, plus the closing "end" key.
  EXPECT_EQ(r->size(), static_cast<std::size_t>(i) + 1);
  EXPECT_FALSE(out.empty());
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(JsonReader, WithoutSpansValuesAreTheSame) {
  // The word after the object would make parse fail, so parseFirst is used, which also allows the
  // consumed counts to be compared.
  const std::string text = R"( {"a": [1, 2.50, "x\u00e9"], "b": {"c": null}} tail)";
  std::size_t used = 0, usedPlain = 0;
  auto withSpans = parseFirst(text, &used);
  auto plain = parseFirst(text, &usedPlain, ParseOptions{.keepSpans = false});
  ASSERT_TRUE(withSpans.ok());
  ASSERT_TRUE(plain.ok());
  // Spans take no part in equality: a value that has one equals the same value without it.
  EXPECT_EQ(plain.value(), withSpans.value());
  EXPECT_EQ(usedPlain, used);
  EXPECT_FALSE(plain->rawSpan().has_value());
  EXPECT_FALSE(plain->find("a")->rawSpan().has_value());
  std::string out = "prefix:";
  // writeTo appends to the string, and the prefix must still be there afterwards.
  writeTo(out, plain.value());
  EXPECT_EQ(out, "prefix:" + write(withSpans.value()));
}

}  // namespace
}  // namespace aq::json
