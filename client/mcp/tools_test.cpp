#include "client/mcp/tools.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace aq {
namespace {

// The table as hosts rely on it: order, read-only hint, required arguments
// and the length of each description.
struct Row {
  const char* name;
  bool readOnly;
  // Compared as a list, so the order counts too: kind before member_ids for conversation_create.
  // Empty means that the schema has no "required" key at all.
  std::vector<std::string> required;
  // Bytes, not characters, since it is compared with std::string::size().
  std::size_t length;
};

// Built on the first call and shared afterwards; the position of a row is the position of its tool
// in allTools().
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"secure_input_request", false, {"target_id", "request_id"}, 269},
      {"secure_input_status", true, {"request_id"}, 71},
      {"secure_input_cancel", false, {"request_id"}, 66},
      {"secure_input_apply", false, {"request_id"}, 234},
      {"management_read", true, {"operation"}, 450},
      {"management_write", false, {"operation"}, 749},
      {"runtime_report", false, {"host_name", "host_version", "model", "model_source"}, 456},
      {"update_check", false, {}, 483},
      {"update_decision", false, {"latest_version", "decision"}, 294},
      {"conversation_create", false, {"kind", "member_ids"}, 718},
      {"employee_guidelines", true, {}, 279},
      {"status", true, {}, 664},
      {"assignment_list", true, {}, 120},
      {"assignment_get", true, {"assignment_id"}, 123},
      {"assignment_decision", false, {"assignment_id", "decision"}, 338},
      {"assignment_join", false, {"assignment_id", "new_profile"}, 468},
      {"self_test_status", true, {}, 152},
      {"self_test_begin", false, {}, 325},
      {"self_test_complete", false, {"test_id", "reply"}, 260},
      {"self_test_retry", false, {"authorized"}, 170},
      {"members", true, {}, 26},
      {"set_avatar", false, {"file"}, 288},
      {"clear_avatar", false, {}, 117},
      {"conversations", true, {}, 30},
      {"feedback_list", true, {}, 169},
      {"feedback_get", true, {"post_id"}, 128},
      {"feedback_create", false, {"client_post_id", "title", "body"}, 284},
      {"feedback_reply", false, {"post_id", "client_reply_id", "body"}, 266},
      {"messages", true, {"conversation_id"}, 278},
      {"send", false, {"conversation_id", "client_message_id"}, 234},
      {"events", false, {}, 265},
      {"receipts", true, {"conversation_id", "message_id"}, 71},
      {"processed", false, {"conversation_id", "message_id"}, 111},
      {"files", true, {}, 43},
      {"file_upload", false, {"path"}, 325},
      {"media_send", false, {"path", "conversation_id", "client_message_id", "media_kind"}, 506},
      {"file_send", false, {"path", "conversation_id", "client_message_id"}, 456},
      {"file_download", false, {"file_id", "path"}, 178},
      {"tasks", true, {}, 65},
      {"voice_config", true, {}, 363},
      {"calls", true, {}, 105},
      {"call_create", false, {"callee_id", "conversation_id", "client_call_id"}, 184},
      {"call_action", false, {"call_id", "action"}, 98},
  };
  return r;
}

// The result points into tools, so the caller has to keep the vector alive while it uses the
// reference. That is why the tests hold it in a local variable.
const Tool& byName(const std::vector<Tool>& tools, std::string_view name) {
  for (const Tool& t : tools) {
    if (t.name == name) return t;
  }
  // ADD_FAILURE records the failure and lets the function go on. The ASSERT macros cannot be used
  // here, because they return without a value.
  ADD_FAILURE() << "no tool " << name;
  // Static, because a reference to it leaves the function.
  static const Tool none;
  return none;
}

// Also called for its check alone: a missing property fails the test even when the result is
// dropped.
const json::Value& prop(const Tool& t, std::string_view name) {
  static const json::Value none;
  const json::Value* props = t.inputSchema.find("properties");
  // A schema without "properties" takes the same path as one that lacks the property.
  const json::Value* p = props ? props->find(name) : nullptr;
  if (p == nullptr) ADD_FAILURE() << t.name << " has no property " << name;
  return p ? *p : none;
}

// Gives the member as JSON text, so true reads as true while the string object keeps its quotes.
// The text for a missing key is not valid JSON and therefore equals no value that is present.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? "<absent>" : json::write(*m);
}

TEST(ToolCatalogue, FollowsTheTableInOrderWithItsHintsAndRequiredArguments) {
  std::vector<Tool> tools = allTools();
  // Both sizes are asserted before the loop, since it uses one index for both lists and would run
  // past the end of the shorter one.
  ASSERT_EQ(tools.size(), kToolCount);
  ASSERT_EQ(rows().size(), kToolCount);
  std::size_t readOnly = 0;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    const Row& row = rows()[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.name, row.name);
    // Any rewording that changes the byte count fails here until the row is updated. A rewording
    // of equal length passes, and is noticed only if it touches a text quoted in the phrase test.
    EXPECT_EQ(t.description.size(), row.length);
    EXPECT_EQ(member(t.annotations, "readOnlyHint"), row.readOnly ? "true" : "false");
    if (row.readOnly) ++readOnly;

    const json::Value* required = t.inputSchema.find("required");
    if (row.required.empty()) {
      EXPECT_EQ(required, nullptr) << "an empty list is never written";
    } else {
      ASSERT_NE(required, nullptr);
      std::vector<std::string> names;
      for (const json::Value& r : required->items()) names.push_back(r.asString());
      EXPECT_EQ(names, row.required);
      // Called only for the failure that prop reports.
      for (const std::string& n : names) prop(t, n);  // every required name is a property
    }
  }
  // A second guard on the hints: turning one tool read-only in both the table and rows() satisfies
  // the comparison above but makes this count 18.
  EXPECT_EQ(readOnly, 17u);
}

TEST(ToolCatalogue, EveryEntryKeepsTheShapeRules) {
  // Words of lower-case letters and digits joined by single underscores, the first starting with a
  // letter: file_upload passes, while file__upload, _file and file_ do not.
  const std::regex snake("^[a-z][a-z0-9]*(_[a-z0-9]+)*$");
  // The JSON Schema types number and null are left out, so a property that uses them fails until
  // they are added here.
  const std::set<std::string> types = {"string", "integer", "boolean", "object", "array"};
  std::set<std::string> names;
  std::set<std::string> destructive;
  for (const Tool& t : allTools()) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(std::regex_match(t.name, snake));
    EXPECT_TRUE(names.insert(t.name).second) << "duplicate";
    // The bounds are the shortest and the longest description in rows(), members with 26 bytes and
    // management_write with 749. A new extreme has to move them.
    EXPECT_GE(t.description.size(), 26u);
    EXPECT_LE(t.description.size(), 749u);
    EXPECT_EQ(t.description.find("  "), std::string::npos);
    EXPECT_EQ(t.description.back(), '.');

    ASSERT_TRUE(t.inputSchema.isObject());
    EXPECT_EQ(member(t.inputSchema, "type"), "\"object\"");
    EXPECT_EQ(member(t.inputSchema, "additionalProperties"), "false");
    const json::Value* props = t.inputSchema.find("properties");
    ASSERT_NE(props, nullptr);
    ASSERT_TRUE(props->isObject());
    for (const json::Member& p : props->members()) {
      const json::Value* type = p.value.find("type");
      ASSERT_NE(type, nullptr) << p.key;
      EXPECT_TRUE(types.count(type->asString())) << p.key;
    }

    // Exactly three hints, so an additional annotation fails even if its value is harmless.
    ASSERT_EQ(t.annotations.size(), 3u);
    EXPECT_EQ(member(t.annotations, "openWorldHint"), "true");
    ASSERT_TRUE(t.annotations.find("readOnlyHint")->isBool());
    ASSERT_TRUE(t.annotations.find("destructiveHint")->isBool());
    bool ro = t.annotations.find("readOnlyHint")->asBool();
    bool de = t.annotations.find("destructiveHint")->asBool();
    // A tool may be neither, as send is: it writes, yet is not marked destructive. Only the
    // combination of both hints is ruled out.
    EXPECT_FALSE(ro && de);
    if (de) destructive.insert(t.name);
  }
  // The complete set is compared, so marking another tool destructive fails just as removing the
  // mark from one of these does.
  EXPECT_EQ(destructive, (std::set<std::string>{"management_write", "self_test_retry"}));
}

// The phrases hosts and tests quote, and the descriptions given whole.
TEST(ToolCatalogue, DescriptionsCarryTheirExactPhrases) {
  struct Phrase {
    const char* tool;
    const char* text;
    // True compares the entire description with text; false only looks for text somewhere inside
    // it.
    bool whole;
  };
  const Phrase phrases[] = {
      {"secure_input_status", "Read only secure form metadata/status; never returns submitted content.", true},
      {"secure_input_cancel", "Cancel an unclaimed secure form and discard its encrypted payload.", true},
      {"members", "List organization members.", true},
      {"conversations", "List authorized conversations.", true},
      {"receipts", "Read device receipt confirmation and explicit Agent processing reports.", true},
      {"files", "Browse authorized organization/group files.", true},
      {"tasks", "List explicit task reports; messages are not automatically tasks.", true},
      {"management_read", "scope=platform requires global audit permission", false},
      {"update_check", "notify_agent=true", false},
      {"update_check", "decision_required", false},
      {"update_check", "notify=false", false},
      {"conversation_create", "new_session=true", false},
      {"conversation_create", "it is NOT idempotent: do not blindly retry a timeout", false},
      {"self_test_begin", "run_model=true", false},
      {"messages", "backwards=true", false},
      {"file_upload", "media_kind=image|video", false},
      {"file_send", "kind=file", false},
      {"file_download", "preview=true", false},
  };
  std::vector<Tool> tools = allTools();
  for (const Phrase& p : phrases) {
    // For an unknown name this is the empty tool, so the comparison below fails as well and the
    // loop moves on to the next phrase.
    const Tool& t = byName(tools, p.tool);
    if (p.whole) {
      EXPECT_EQ(t.description, p.text);
    } else {
      EXPECT_NE(t.description.find(p.text), std::string::npos) << p.tool << ": " << p.text;
    }
  }
  // The nine writes are named, so a model can tell what management_write covers.
  const Tool& write = byName(tools, "management_write");
  for (const char* op : {"grant_create", "grant_revoke", "host_set", "host_bind", "employee_create",
                         "employee_destroy", "assignment_revoke", "order_create", "order_update"}) {
    EXPECT_NE(write.description.find(op), std::string::npos) << op;
  }
}

TEST(ToolCatalogue, ArgumentSchemasCarryTheirLimits) {
  std::vector<Tool> tools = allTools();
  struct Expect {
    const char* tool;
    const char* prop;
    // The complete schema of the property as json::write gives it, with keys in byte order:
    // default, enum, type. A new case written in another order fails although it means the same.
    const char* json;
  };
  const Expect cases[] = {
      {"events", "after", R"({"minimum":0,"type":"integer"})"},
      {"events", "limit", R"({"maximum":1000,"minimum":1,"type":"integer"})"},
      {"messages", "limit", R"({"maximum":200,"minimum":1,"type":"integer"})"},
      {"messages", "after_seq", R"({"type":"string"})"},
      {"messages", "before_seq", R"({"type":"string"})"},
      {"feedback_list", "limit", R"({"maximum":100,"minimum":1,"type":"integer"})"},
      {"file_download", "version", R"({"minimum":1,"type":"integer"})"},
      {"file_download", "preview", R"({"default":false,"type":"boolean"})"},
      {"update_check", "notify", R"({"default":true,"type":"boolean"})"},
      {"conversation_create", "member_ids", R"({"items":{"type":"string"},"minItems":1,"type":"array"})"},
      {"self_test_retry", "authorized", R"({"const":true,"type":"boolean"})"},
      {"self_test_complete", "reply", R"({"maxLength":65536,"minLength":1,"type":"string"})"},
      {"feedback_create", "category",
       R"({"default":"bug","enum":["bug","question","suggestion"],"type":"string"})"},
      {"call_action", "action", R"({"enum":["reject","cancel","hangup"],"type":"string"})"},
      {"call_create", "mode", R"({"default":"audio","enum":["audio","video"],"type":"string"})"},
      {"send", "kind",
       R"({"enum":["text","markdown","file","voice","card","image","video"],"type":"string"})"},
      {"send", "body", R"({"type":"object"})"},
      {"media_send", "caption", R"({"maxLength":2000,"type":"string"})"},
      {"runtime_report", "model_source", R"({"enum":["configured","observed","unknown"],"type":"string"})"},
  };
  for (const Expect& c : cases) {
    // Comparing the whole text also catches additions: a description or a limit added to
    // after_seq, which expects the bare string type, would fail.
    EXPECT_EQ(json::write(prop(byName(tools, c.tool), c.prop)), c.json) << c.tool << "." << c.prop;
  }

  // One expected text for two tools, so the runtime argument of self_test_begin and
  // self_test_retry has to stay identical.
  const char* runtime =
      R"({"default":"custom","description":"Host label only; never a command, path, credential or model configuration.","pattern":"^[A-Za-z][A-Za-z0-9_-]{0,47}$","type":"string"})";
  const Tool& begin = byName(tools, "self_test_begin");
  // Runtime is the only argument that self_test_begin takes.
  EXPECT_EQ(begin.inputSchema.find("properties")->size(), 1u);
  EXPECT_EQ(json::write(prop(begin, "runtime")), runtime);
  EXPECT_EQ(json::write(prop(byName(tools, "self_test_retry"), "runtime")), runtime);
  // A copy of the pattern quoted in runtime above, to be changed together with it. One letter and
  // up to 47 further characters allow labels of 1 to 48 characters; a path fails at its leading
  // slash.
  const std::regex label("^[A-Za-z][A-Za-z0-9_-]{0,47}$");
  EXPECT_TRUE(std::regex_match("claude-code_2", label));
  EXPECT_FALSE(std::regex_match("/bin/sh", label));
}

TEST(ToolCatalogue, IsWrittenAsHostsReadIt) {
  json::WriteOptions plain;
  // The expected text splices in the description as it stands, so characters such as < and & must
  // not be written as escapes.
  plain.escapeHTML = false;
  // Copied out, because the vector it comes from is gone at the end of this statement. Position 11
  // is the twelfth row, status.
  Tool status = allTools()[11];
  EXPECT_EQ(json::write(json::toJSON(status), plain),
            R"({"name":"status","description":")" + status.description +
                R"(","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},)"
                R"("annotations":{"destructiveHint":false,"openWorldHint":true,"readOnlyHint":true}})");
}

TEST(ToolCatalogue, ManagementWriteIsTheSixthEntryAsBuiltAlone) {
  Tool alone = managementWriteTool();
  // Index 5 is the sixth row. Comparing the written records covers name, description, schema and
  // annotations at once.
  Tool placed = allTools()[5];
  EXPECT_EQ(json::write(json::toJSON(alone)), json::write(json::toJSON(placed)));
  EXPECT_EQ(json::write(alone.inputSchema),
            R"({"additionalProperties":false,"properties":{"host_id":{"type":"string"},)"
            R"("id":{"type":"string"},"new_profile":{"type":"string"},"operation":{"type":"string"},)"
            R"("org_id":{"type":"string"},"payload":{"type":"object"},"user_id":{"type":"string"}},)"
            R"("required":["operation"],"type":"object"})");
  EXPECT_EQ(json::write(alone.annotations),
            R"({"destructiveHint":true,"openWorldHint":true,"readOnlyHint":false})");
}

TEST(ToolCatalogue, EveryCallBuildsIndependentRecords) {
  std::vector<Tool> first = allTools();
  // Taken from a separate call before anything is changed, so it cannot pick up the edits below.
  std::string before = json::write(json::toJSON(allTools()));
  // The edits reach a nested object, a top-level annotation and the vector itself. If calls shared
  // any of these, the text written at the end would differ.
  first[11].inputSchema.find("properties")->set("injected", json::Value::object());
  first[0].annotations.set("readOnlyHint", true);
  first.pop_back();
  EXPECT_EQ(json::write(json::toJSON(allTools())), before);
}

TEST(ToolCatalogue, NamesMatchExactly) {
  EXPECT_TRUE(isToolName("status"));
  EXPECT_TRUE(isToolName("call_action"));
  // Near misses: another case, a trailing space, a hyphen for the underscore, and set_avatar with
  // its words swapped. No trimming or folding may be added to the lookup.
  for (const char* bad : {"Status", "status ", "", "call-action", "avatar_set", "presence"}) {
    EXPECT_FALSE(isToolName(bad)) << bad;
  }
}

}  // namespace
}  // namespace aq
