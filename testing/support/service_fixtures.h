// Service answers that tests script often: an identity and an employee
// guidelines document that passes every check.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "client/base/json.h"
#include "testing/support/test_server.h"

namespace aq::testing {

// The JSON text parsed; a syntax error fails the running test and gives null.
json::Value parsed(std::string_view text);

// A guidelines document issued for userID in orgID, with an assigned leader.
json::Value validGuidelines(const std::string& userID, const std::string& orgID);

// Replaces the document's content and gives it the matching digest.
void setGuidelinesContent(json::Value& doc, std::string_view content);

// The member at a path of object keys ("context", "leader_context"), created
// as an object where missing.
json::Value& memberAt(json::Value& doc, std::initializer_list<std::string_view> path);

// Removes every member with this key from an object.
void dropMember(json::Value& obj, std::string_view key);

// Answers GET /v1/me with user and org, and GET /v1/employee-guidelines with
// the document.
void serveIdentity(TestServer& server, const json::Value& user, const json::Value& org,
                   const json::Value& guidelines);

}  // namespace aq::testing
