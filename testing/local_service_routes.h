// Routes of the local service that live in their own files
// (local_service_<area>.cpp). They run under the service's one mutex, after
// the agent check of /v1/ paths and with scripted failures and rewrites
// applied as for every other route.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/base/json.h"
#include "testing/local_service_state.h"
#include "testing/test_server.h"

namespace aq::testing::emulator {

struct RouteCall {
  const ReceivedRequest& req;
  const std::vector<std::string>& params;          // the pattern's {segments}, decoded
  const std::map<std::string, std::string>& query;  // the first value of each key
  const json::Value& body;  // the JSON body ({} when blank); null for raw-body routes
  Agent* agent = nullptr;   // the caller of a /v1/ path
  User* user = nullptr;

  const std::string* q(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  }
};

struct RouteAnswer {
  int status = 200;
  std::string body;  // sent as it is
  std::string contentType = "application/json";
  Headers headers;

  static RouteAnswer json(const json::Value& body, int status = 200);
  // {"error":{"code":code[,"message":message]}}
  static RouteAnswer error(int status, const std::string& code, const std::string& message = {});
  static RouteAnswer bytes(std::string body, std::string contentType = "application/octet-stream");
};

struct ExternalRoute {
  std::string method;
  std::string pattern;  // as matchPathPattern reads it
  bool rawBody = false;  // the body is not JSON: a form or a file
  std::function<RouteAnswer(ServiceState&, const RouteCall&)> handle;
};

// Files, history, attachment sessions, the attachment edge and the avatar
// (local_service_files.cpp).
std::vector<ExternalRoute> fileRoutes();

// Events of any kind and deleted conversations, for the inbox
// (local_service_inbox.cpp).
std::vector<ExternalRoute> inboxRoutes();

}  // namespace aq::testing::emulator
