/*
 * Checks how structs are turned into JSON and back through a static table that ties a key to a
 * member and says when the member is left out. json::encode and json::toJSON walk that table in
 * order, while json::decode looks up incoming keys in it and writes into the object the caller
 * passes, so whatever was there before matters. The sample structs return their table from
 * jsonFields(), and nested records, vectors, maps and an enum with its own codec are handled
 * through the same calls. Expected output is compared as exact text, so member order, escaping and
 * number spelling are all fixed here. The tests share nothing but these read-only tables.
 */
#include "client/base/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace aq {

enum class Level { Low, High };

// Gives an enum a JSON form so that it can be a record member like the built-in kinds. It stands
// in aq and not in the unnamed namespace because a specialization of aq::json::Codec must be
// declared in a namespace that encloses it, and it must come before the table that uses Level, or
// the primary template would be instantiated first.
template <>
struct json::Codec<Level> {
  static json::Value encode(const Level& l) { return json::Value(l == Level::High ? "high" : "low"); }
  static Status decode(const json::Value& v, Level& out, json::Decoder& d) {
    // Null succeeds and leaves out as it was, the same rule that plain members such as int and
    // string follow.
    if (v.isNull()) return Status::success();
    if (v.isString() && v.asString() == "low") {
      out = Level::Low;
    } else if (v.isString() && v.asString() == "high") {
      out = Level::High;
    } else {
      // Reached for a wrong string as well as a wrong type, with out untouched. The name passed
      // here ends up in the message: "medium" is later expected to give "of type Level".
      return d.mismatch(v, "Level");
    }
    return Status::success();
  }
  // Decides what Omit::Empty drops. Low is also the default of Everything::L, so a dropped level
  // reads back as Low when decoding into a fresh object.
  static bool empty(const Level& l) { return l == Level::Low; }
};

namespace {

struct Profile {
  std::string ServerURL;
  std::string Token;
  json::Value User;
  bool SelfTestRequired = false;
  static const json::FieldTable<Profile>& jsonFields();
};

const json::FieldTable<Profile>& Profile::jsonFields() {
  // A function-local static is built on the first call, with thread-safe initialization, and the
  // returned reference stays valid afterwards. The order of entries here, not the order of members
  // in the struct, sets the order of the output.
  static const json::FieldTable<Profile> t{
      json::field("server_url", &Profile::ServerURL),
      json::field("agent_token", &Profile::Token, json::Omit::Empty),
      json::field("user", &Profile::User, json::Omit::Empty),
      json::field("self_test_required", &Profile::SelfTestRequired, json::Omit::Empty),
  };
  return t;
}

// Since name has no omit rule and count has one, a default Item encodes as {"name":""} and not as
// {}. That is why "nested" shows up in the output of an otherwise empty Everything.
struct Item {
  std::string Name;
  int64_t Count = 0;
  static const json::FieldTable<Item>& jsonFields();
};

const json::FieldTable<Item>& Item::jsonFields() {
  static const json::FieldTable<Item> t{
      json::field("name", &Item::Name),
      json::field("count", &Item::Count, json::Omit::Empty),
  };
  return t;
}

// Every supported member kind, all omitted when empty.
struct Everything {
  std::string S;
  bool B = false;
  int I = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  double D = 0;
  json::Value V;
  // Holds JSON text as it stood in the source, in contrast to V, which holds a parsed value.
  json::RawJSON Raw;
  std::optional<std::string> Opt;
  std::vector<Item> Items;
  std::map<std::string, std::vector<int>> Groups;
  Item Nested;
  Level L = Level::Low;
  static const json::FieldTable<Everything>& jsonFields();
};

const json::FieldTable<Everything>& Everything::jsonFields() {
  // The order matters to the tests below: the expected strings follow it, and one test reaches the
  // raw member by its position after v.
  static const json::FieldTable<Everything> t{
      json::field("s", &Everything::S, json::Omit::Empty),
      json::field("b", &Everything::B, json::Omit::Empty),
      json::field("i", &Everything::I, json::Omit::Empty),
      json::field("i64", &Everything::I64, json::Omit::Empty),
      json::field("u64", &Everything::U64, json::Omit::Empty),
      json::field("d", &Everything::D, json::Omit::Empty),
      json::field("v", &Everything::V, json::Omit::Empty),
      json::field("raw", &Everything::Raw, json::Omit::Empty),
      json::field("opt", &Everything::Opt, json::Omit::Empty),
      json::field("items", &Everything::Items, json::Omit::Empty),
      json::field("groups", &Everything::Groups, json::Omit::Empty),
      json::field("nested", &Everything::Nested, json::Omit::Empty),
      json::field("level", &Everything::L, json::Omit::Empty),
  };
  return t;
}

// Same members, never omitted.
struct Plain {
  std::optional<int> Opt;
  std::vector<std::string> Tags;
  json::Value V;
  int Port = 0;
  static const json::FieldTable<Plain>& jsonFields();
};

const json::FieldTable<Plain>& Plain::jsonFields() {
  // The last entry passes a predicate in place of an omit mode, and true means leave out. With
  // p.Port < 0, a port of 0 is written and a port of -1 is dropped.
  static const json::FieldTable<Plain> t{
      json::field("opt", &Plain::Opt),
      json::field("tags", &Plain::Tags),
      json::field("v", &Plain::V),
      json::field("port", &Plain::Port, [](const Plain& p) { return p.Port < 0; }),
  };
  return t;
}

TEST(JsonRecord, EncodesInTableOrderWithOmitRules) {
  Profile p;
  p.ServerURL = "https://example.test/<x>";
  EXPECT_EQ(json::encode(p), "{\"server_url\":\"https://example.test/\\u003cx\\u003e\"}");
  EXPECT_EQ(json::encode(p, {.escapeHTML = false}), "{\"server_url\":\"https://example.test/<x>\"}");

  p.Token = "t";
  p.User = json::parse("{\"name\":\"n\",\"id\":7}").value();
  p.SelfTestRequired = true;
  // Two orders meet here: the record keeps its table order, while user came from parsed text and
  // is written with sorted keys, so id precedes name although the source had them the other way
  // round.
  EXPECT_EQ(json::encode(p, {.indent = 2}),
            "{\n"
            "  \"server_url\": \"https://example.test/\\u003cx\\u003e\",\n"
            "  \"agent_token\": \"t\",\n"
            "  \"user\": {\n"
            "    \"id\": 7,\n"
            "    \"name\": \"n\"\n"
            "  },\n"
            "  \"self_test_required\": true\n"
            "}");
  // ordered() is what marks an object as a record, whose members are written as inserted rather
  // than sorted.
  EXPECT_TRUE(json::toJSON(p).ordered());
}

TEST(JsonRecord, OmitEmptyMatchesGo) {
  Everything e;
  // A nested record is never empty.
  EXPECT_EQ(json::encode(e), "{\"nested\":{\"name\":\"\"}}");
  e.V = json::Value::object();
  e.Items = {};
  e.Opt = std::nullopt;
  EXPECT_EQ(json::encode(e), "{\"nested\":{\"name\":\"\"}}");
  e.V = json::Value::array();
  EXPECT_EQ(json::encode(e), "{\"nested\":{\"name\":\"\"}}");

  e.S = "s";
  e.B = true;
  e.I = -1;
  e.I64 = -9000000000;
  // The largest uint64. It would lose digits if it passed through a double, so the exact text
  // shows that integers are written directly.
  e.U64 = 18446744073709551615u;
  e.D = 0.5;
  e.V = json::Value(false);  // only null and empty containers are empty
  // The space after the comma is gone from the expected output, because raw text is compacted
  // together with the rest.
  e.Raw.text = "[1, 2]";
  e.Opt = "";  // an engaged optional is not empty
  // Omission works inside elements too: the first item has a count of 0 and is written as
  // {"name":"a"}, the second keeps its count of 2.
  e.Items = {Item{"a", 0}, Item{"b", 2}};
  // std::map iterates in key order, so a is written before z. The empty vector under a still
  // appears as [], because the omit rule applies to the groups member and not to the entries
  // within it.
  e.Groups = {{"z", {1}}, {"a", {}}};
  e.L = Level::High;
  EXPECT_EQ(json::encode(e),
            "{\"s\":\"s\",\"b\":true,\"i\":-1,\"i64\":-9000000000,\"u64\":18446744073709551615,"
            "\"d\":0.5,\"v\":false,\"raw\":[1,2],\"opt\":\"\","
            "\"items\":[{\"name\":\"a\"},{\"name\":\"b\",\"count\":2}],"
            "\"groups\":{\"a\":[],\"z\":[1]},\"nested\":{\"name\":\"\"},\"level\":\"high\"}");

  // Not omitted: nullopt and null are written as null; a predicate decides alone.
  Plain p;
  EXPECT_EQ(json::encode(p), "{\"opt\":null,\"tags\":[],\"v\":null,\"port\":0}");
  p.Port = -1;
  EXPECT_EQ(json::encode(p), "{\"opt\":null,\"tags\":[],\"v\":null}");
}

TEST(JsonRecord, RoundTripsEveryMemberKind) {
  const std::string text =
      "{\"s\":\"\\u00e9\",\"b\":true,\"i\":-2147483648,\"i64\":-9000000000,"
      "\"u64\":18446744073709551615,\"d\":1e-7,\"v\":{\"z\":[1.50]},\"raw\":{\"a\":[1,\"x\"]},"
      "\"opt\":\"o\",\"items\":[{\"name\":\"a\",\"count\":3}],\"groups\":{\"g\":[1,2]},"
      "\"nested\":{\"name\":\"n\"},\"level\":\"high\"}";
  Everything e;
  Status s = json::decode(text, e, json::kStrict);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(e.S, "\xC3\xA9");
  EXPECT_EQ(e.I, -2147483648);
  EXPECT_EQ(e.U64, 18446744073709551615u);
  EXPECT_EQ(e.D, 1e-7);
  // A Value member keeps the spelling of a number, so the trailing zero survives; converting it to
  // double would give 1.5.
  EXPECT_EQ(e.V.find("z")->items()[0].text(), "1.50");
  EXPECT_EQ(e.Raw.text, "{\"a\":[1,\"x\"]}");
  EXPECT_EQ(e.Opt, "o");
  ASSERT_EQ(e.Items.size(), 1u);
  EXPECT_EQ(e.Items[0].Count, 3);
  EXPECT_EQ(e.Groups["g"], (std::vector<int>{1, 2}));
  EXPECT_EQ(e.Nested.Name, "n");
  EXPECT_EQ(e.L, Level::High);
  EXPECT_EQ(json::encode(e, {.escapeHTML = false}),
            "{\"s\":\"\xC3\xA9\",\"b\":true,\"i\":-2147483648,\"i64\":-9000000000,"
            "\"u64\":18446744073709551615,\"d\":1e-7,\"v\":{\"z\":[1.50]},\"raw\":{\"a\":[1,\"x\"]},"
            "\"opt\":\"o\",\"items\":[{\"name\":\"a\",\"count\":3}],\"groups\":{\"g\":[1,2]},"
            "\"nested\":{\"name\":\"n\"},\"level\":\"high\"}");
}

TEST(JsonRecord, RawAndValueMembersKeepSourceBytes) {
  const std::string text = "{ \"raw\" : { \"b\" :[ 1 ,\"\\u0041<\" ] } , \"v\": [ 1.0 ,{\"k\":2}] }";
  Everything e;
  ASSERT_TRUE(json::decode(text, e, json::kStrict).ok());
  // The raw text runs from the first to the last byte of the value: spacing inside it stays,
  // spacing around it does not.
  EXPECT_EQ(e.Raw.text, "{ \"b\" :[ 1 ,\"\\u0041<\" ] }");
  EXPECT_EQ(e.V.rawSpan(), "[ 1.0 ,{\"k\":2}]");
  // The raw text is reformatted, never re-escaped.
  EXPECT_EQ(json::write(json::toJSON(e).members()[1].value, {.escapeHTML = false}),
            "{\"b\":[1,\"\\u0041<\"]}");

  // Compact source bytes come back byte for byte.
  const std::string compactText = "{\"v\":[\"\\u00e9\",1e5],\"raw\":{\"z\":1,\"a\":\"\\/\"}}";
  Everything c;
  ASSERT_TRUE(json::decode(compactText, c, json::kStrict).ok());
  EXPECT_EQ(c.Raw.text, "{\"z\":1,\"a\":\"\\/\"}");
  EXPECT_EQ(json::encode(c), "{\"v\":[\"\xC3\xA9\",1e5],\"raw\":{\"z\":1,\"a\":\"\\/\"},"
                             "\"nested\":{\"name\":\"\"}}");

  // A null raw member holds the text "null".
  Everything n;
  ASSERT_TRUE(json::decode("{\"raw\":null}", n, json::kStrict).ok());
  EXPECT_EQ(n.Raw.text, "null");
}

TEST(JsonRecord, StrictRefusesUnknownKeysLenientFoldsCase) {
  const std::string text = "{\"NAME\":\"x\",\"count\":2,\"extra\":{}}";
  Item strict;
  // Strict mode matches case exactly, so NAME is unknown. The key extra is unknown as well, but
  // the error names the first one met.
  Status s = json::decode(text, strict, json::kStrict);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "json: unknown field \"NAME\"");
  EXPECT_EQ(strict.Count, 2);  // the rest is still decoded

  Item lenient;
  ASSERT_TRUE(json::decode(text, lenient, json::kLenient).ok());
  EXPECT_EQ(lenient.Name, "x");
  EXPECT_EQ(lenient.Count, 2);

  // Unknown keys without folding, folding without unknown keys.
  Item a;
  // With both options off, NAME matches nothing and is skipped without an error, which leaves Name
  // empty.
  ASSERT_TRUE(json::decode(text, a, {.refuseUnknown = false, .foldCase = false}).ok());
  EXPECT_EQ(a.Name, "");
  Item b;
  // Folding is tried before a key is refused: Name reaches the name field, while other matches
  // nothing in either case and is reported.
  s = json::decode("{\"Name\":\"y\",\"other\":1}", b, {.refuseUnknown = true, .foldCase = true});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "json: unknown field \"other\"");
  EXPECT_EQ(b.Name, "y");
}

// Its two keys differ in case alone, so a folded lookup has two candidates and must choose.
struct Cased {
  std::string Lower, Upper;
  static const json::FieldTable<Cased>& jsonFields();
};

const json::FieldTable<Cased>& Cased::jsonFields() {
  static const json::FieldTable<Cased> t{
      json::field("key", &Cased::Lower),
      json::field("KEY", &Cased::Upper),
  };
  return t;
}

TEST(JsonRecord, ExactKeyWinsOverFoldedMatch) {
  Cased c;
  // KEY folds to both entries but goes to Upper by its exact spelling, even though Lower stands
  // first in the table. Key has no exact entry and falls to Lower.
  ASSERT_TRUE(json::decode("{\"KEY\":\"u\",\"Key\":\"f\"}", c, json::kLenient).ok());
  EXPECT_EQ(c.Upper, "u");
  EXPECT_EQ(c.Lower, "f");  // folded: the first field in table order
}

TEST(JsonRecord, NullAndAbsentMembers) {
  Plain p;
  p.Opt = 5;
  p.Tags = {"keep"};
  p.Port = 80;
  ASSERT_TRUE(json::decode("{}", p, json::kStrict).ok());
  EXPECT_EQ(p.Opt, 5);  // absent: unchanged
  EXPECT_EQ(p.Port, 80);

  // Null means something different per kind: it resets an optional, is stored as null in a Value,
  // and leaves an int as it was.
  ASSERT_TRUE(json::decode("{\"opt\":null,\"port\":null,\"v\":null}", p, json::kStrict).ok());
  EXPECT_EQ(p.Opt, std::nullopt);
  EXPECT_EQ(p.Port, 80);  // null into a plain member leaves it alone
  EXPECT_TRUE(p.V.isNull());

  // A vector is emptied by null, unlike a string or a nested record, which keep their contents
  // below.
  ASSERT_TRUE(json::decode("{\"tags\":null}", p, json::kStrict).ok());
  EXPECT_TRUE(p.Tags.empty());

  Everything e;
  e.S = "before";
  e.Nested.Name = "kept";
  ASSERT_TRUE(json::decode("{\"s\":null,\"nested\":null,\"opt\":\"x\"}", e, json::kStrict).ok());
  EXPECT_EQ(e.S, "before");
  EXPECT_EQ(e.Nested.Name, "kept");
  EXPECT_EQ(e.Opt, "x");

  // Nested records decode into what is there.
  ASSERT_TRUE(json::decode("{\"nested\":{\"count\":4}}", e, json::kStrict).ok());
  EXPECT_EQ(e.Nested.Name, "kept");
  EXPECT_EQ(e.Nested.Count, 4);
}

TEST(JsonRecord, TypeMismatchesAreReported) {
  struct Case {
    std::string text;
    std::string mentions;  // text the message must contain
  };
  // Integer members want plain integer text, so 1.0 and 1e2 fail although their values are whole.
  // 9223372036854775808 is one more than int64 can hold, 2147483648 one more than a 32-bit int.
  // The path in a message joins names and map keys with dots and leaves out array positions:
  // items.count, groups.g. The last two rows fail at the top, where there is no field to name.
  const Case cases[] = {
      {"{\"s\":1}", "field \"s\""},
      {"{\"b\":\"true\"}", "field \"b\""},
      {"{\"i64\":1.0}", "number 1.0"},
      {"{\"i64\":1e2}", "field \"i64\""},
      {"{\"i64\":9223372036854775808}", "int64"},
      {"{\"i\":2147483648}", "field \"i\""},
      {"{\"u64\":-1}", "uint64"},
      {"{\"d\":\"1\"}", "field \"d\""},
      {"{\"d\":1e400}", "float64"},
      {"{\"items\":{}}", "field \"items\""},
      {"{\"items\":[{\"count\":\"3\"}]}", "field \"items.count\""},
      {"{\"groups\":{\"g\":[true]}}", "field \"groups.g\""},
      {"{\"nested\":[]}", "field \"nested\""},
      {"{\"level\":\"medium\"}", "of type Level"},
      {"{\"opt\":7}", "field \"opt\""},
      {"[]", "into value of type object"},
      {"\"x\"", "into value of type object"},
  };
  for (const auto& c : cases) {
    Everything e;
    Status s = json::decode(c.text, e, json::kStrict);
    ASSERT_FALSE(s.ok()) << c.text;
    // rfind with position 0 can match at index 0 alone, so this is a starts-with check.
    EXPECT_EQ(s.error().message().rfind("json: cannot unmarshal", 0), 0u) << s.error().message();
    EXPECT_NE(s.error().message().find(c.mentions), std::string::npos) << s.error().message();
  }
  Everything ok;
  // The accepted neighbours of the refused cases: integer text is fine for a double, and -0 is
  // fine for a signed integer.
  ASSERT_TRUE(json::decode("{\"d\":5,\"i\":-0,\"u64\":0}", ok, json::kStrict).ok());
  EXPECT_EQ(ok.D, 5.0);
}

TEST(JsonRecord, FirstErrorIsReportedAndTheRestStillDecoded) {
  Everything e;
  // Holds three mismatches: i, the name of the first item, and b. The message is expected to name
  // i, the first in the text.
  Status s = json::decode("{\"i\":\"x\",\"s\":\"kept\",\"items\":[{\"name\":1},{\"name\":\"b\"}],"
                          "\"b\":7,\"level\":\"high\"}",
                          e, json::kStrict);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("field \"i\""), std::string::npos) << s.error().message();
  EXPECT_EQ(e.S, "kept");
  // The element that failed still takes its slot, so later elements keep their positions.
  ASSERT_EQ(e.Items.size(), 2u);
  EXPECT_EQ(e.Items[1].Name, "b");
  EXPECT_EQ(e.L, Level::High);
}

TEST(JsonRecord, DecodeWantsOneValueDecodeFirstStopsAfterIt) {
  Item i;
  Status s = json::decode("{\"name\":\"a\"} {}", i, json::kStrict);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid character '{' after top-level value");
  EXPECT_EQ(i.Name, "");  // syntax errors come before any decoding

  std::size_t consumed = 0;
  ASSERT_TRUE(json::decodeFirst("{\"name\":\"a\"} {}", i, json::kStrict, &consumed).ok());
  EXPECT_EQ(i.Name, "a");
  // The length of {"name":"a"}. Counting stops right after the closing brace, before the space, so
  // a caller can go on reading from there.
  EXPECT_EQ(consumed, 12u);

  s = json::decode("{\"name\":", i, json::kStrict);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(json::kUnexpectedEnd));

  // The top-level target need not be a record. The second element has no name in the input, yet
  // encodes with an empty one because name is never omitted.
  std::vector<Item> list;
  ASSERT_TRUE(json::decode("[{\"name\":\"x\"},{\"count\":1}]", list, json::kStrict).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Count, 1);
  EXPECT_EQ(json::encode(list), "[{\"name\":\"x\"},{\"name\":\"\",\"count\":1}]");

  // A key that is already in the map takes the decoded value: old goes from 1 to 3.
  std::map<std::string, int> m{{"old", 1}};
  ASSERT_TRUE(json::decode("{\"new\":2,\"old\":3}", m, json::kStrict).ok());
  EXPECT_EQ(m, (std::map<std::string, int>{{"new", 2}, {"old", 3}}));
}

struct Binding {
  std::string Org;
  int64_t Version = 0;
  // Lets the embedded part be compared as a whole in the decode check below.
  bool operator==(const Binding&) const = default;
  static const json::FieldTable<Binding>& jsonFields();
};

const json::FieldTable<Binding>& Binding::jsonFields() {
  static const json::FieldTable<Binding> t{
      json::field("org", &Binding::Org),
      json::field("version", &Binding::Version, json::Omit::Empty),
  };
  return t;
}

struct Job {
  int64_t Lookback = 0;
  Binding Bind;
  std::string ID;
  static const json::FieldTable<Job>& jsonFields();
};

const json::FieldTable<Job>& Job::jsonFields() {
  // joinFields puts the lists together in the order given, and embed contributes the entries of
  // Binding as if they belonged to Job. Placing it in the middle is what puts org and version
  // between lookback and id.
  static const json::FieldTable<Job> t(json::joinFields<Job>({
      {json::field("lookback", &Job::Lookback, json::Omit::Empty)},
      json::embed(&Job::Bind),
      {json::field("id", &Job::ID)},
  }));
  return t;
}

TEST(JsonRecord, EmbeddedRecordMembersStandAtTheTopLevelInPlace) {
  Job j;
  j.Bind.Org = "o";
  j.ID = "x";
  EXPECT_EQ(json::encode(j), R"({"org":"o","id":"x"})");
  j.Lookback = 3;
  j.Bind.Version = 7;
  EXPECT_EQ(json::encode(j), R"({"lookback":3,"org":"o","version":7,"id":"x"})");

  Job back;
  // Input order does not matter, so version may come before org. The name bind is not a key of
  // Job; lenient mode skips it whole, and its inner org cannot overwrite "p".
  ASSERT_TRUE(json::decode(R"({"id":"y","version":2,"org":"p","bind":{"org":"no"}})", back,
                           json::kLenient)
                  .ok());
  EXPECT_EQ(back.Bind, (Binding{"p", 2}));
  EXPECT_EQ(back.ID, "y");
  // Strict mode refuses the same key, which confirms that the embedded struct has no key of its
  // own.
  EXPECT_FALSE(json::decode(R"({"bind":{}})", back, json::kStrict).ok());
}

}  // namespace
}  // namespace aq
