/*
 * Builds an API client from a fixed profile in which only the server address varies; a profile the
 * client refuses ends in an exception.
 */
#include "testing/support/host_fixtures.h"

#include <stdexcept>

namespace aq::testing {

Client agentClientFor(const std::string& url) {
  Profile p;
  p.ServerURL = url;
  p.Token = "agent-token";
  p.DeviceID = "device-1";
  p.InstanceID = "instance-1";
  p.User = *json::parse(R"({"id":"user-1"})");
  p.Org = *json::parse(R"({"id":"org-1"})");
  auto c = Client::make(p);
  if (!c.ok()) throw std::runtime_error(c.error().message());
  return std::move(c).value();
}

}  // namespace aq::testing
