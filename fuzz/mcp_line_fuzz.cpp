// The MCP server's line handler on any bytes: no crash, at most one answer
// line per request line, and no answer to a notification. The session runs
// with stand-ins for the service, so nothing goes to the network; one session
// takes every line of an input, so initialize, tools and levels mix.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/mcp/server.h"

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when the line is a request object (or null) without any id member.
bool withoutID(std::string_view line) {
  auto v = aq::json::parse(line);
  if (!v.ok()) return false;
  if (v->isNull()) return true;
  if (!v->isObject()) return false;
  for (const aq::json::Member& m : v->members()) {
    if (equalFold(m.key, "id")) return false;
  }
  return true;
}

bool isParseError(const aq::json::Value& answer) {
  const aq::json::Value* error = answer.find("error");
  const aq::json::Value* id = answer.find("id");
  const aq::json::Value* code = error ? error->find("code") : nullptr;
  return code && code->text() == "-32700" && id && id->isNull();
}

aq::MCPServices offlineServices() {
  aq::MCPServices s;
  s.refreshIdentity = [](const aq::Client& c) -> aq::Result<aq::Profile> {
    if (c.profile().Token == "fail") return aq::Error::plain("identity refused");
    aq::Profile p = c.profile();
    p.User = aq::json::parse(R"({"id":"u1","org_id":"o1","display_name":"Fuzz"})").value();
    p.Org = aq::json::parse(R"({"id":"o1","name":"Org"})").value();
    return p;
  };
  s.guidelines = [](const aq::Client&, const aq::Profile&) -> aq::Result<aq::EmployeeGuidelines> {
    aq::EmployeeGuidelines g;
    g.PolicyID = "p";
    g.Version = "1";
    g.Content = "Be kind.\n";
    g.Context = aq::json::parse(R"({"leader_context":{"status":"assigned"}})").value();
    return g;
  };
  s.perform = [](const aq::Client&, const std::string&, const std::string& name,
                 const aq::json::Value& args) -> aq::Result<aq::json::Value> {
    if (name.size() % 2 == 0) return aq::Error::plain(name + " failed");
    aq::json::Value v = aq::json::Value::object();
    v.set("name", name);
    v.set("args", args);
    return v;
  };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const aq::Client client = [] {
    aq::Profile p;
    p.ServerURL = "http://127.0.0.1:9";
    p.Token = "token";
    return aq::Client::make(p).value();
  }();
  aq::MCPSession session(client, "/nonexistent/profile", offlineServices());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  aq::json::WriteOptions plain;
  plain.escapeHTML = false;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::optional<aq::json::Value> answer = session.handleLine(line);
    if (!answer) {
      // Silence is for notifications only.
      if (!withoutID(line)) std::abort();
      continue;
    }
    // One answer is one line: the compact text holds no line end.
    std::string text = aq::json::write(*answer, plain);
    if (text.find('\n') != std::string::npos) std::abort();
    if (!aq::json::parse(text).ok()) std::abort();
    if (withoutID(line) && !isParseError(*answer)) std::abort();
  }
  return 0;
}
