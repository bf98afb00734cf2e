#include "client/core/api_client.h"

#include <gtest/gtest.h>

namespace aq {
namespace {

TEST(ValidateServer, AcceptsAndCanonicalises) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://example.com", "https://example.com"},
      {"https://example.com///", "https://example.com"},
      {"https://example.com/base/path//", "https://example.com/base/path"},
      {"HTTPS://example.com:8443/x/", "https://example.com:8443/x"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.255.3.4", "http://127.255.3.4"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto r = validateServer(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ValidateServer, Refuses) {
  const std::string invalid = "invalid server URL";
  const std::string https = "server requires HTTPS (HTTP is allowed only on loopback)";
  struct Case {
    std::string in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@example.com", invalid},
      {"https://user@example.com", invalid},
      {"https://example.com/?q=1", invalid},
      {"https://example.com/#frag", invalid},
      {"https://", invalid},
      {"https:///path", invalid},
      {"not a url", invalid},
      {"", invalid},
      {"http://example.com", https},
      {"http://10.0.0.1", https},
      {"http://localhost.example.com", https},
      {"http://128.0.0.1", https},
      {"ftp://example.com", https},
      {"file://host/x", https},
  };
  for (const auto& c : cases) {
    auto r = validateServer(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

TEST(ServiceErrorCode, BoundsAndReplacements) {
  struct Case {
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":"not_found"}})", "not_found"},
      {"{\"error\":{\"code\":\"" + std::string(80, 'a') + "\"}}", std::string(80, 'a')},
      {"{\"error\":{\"code\":\"" + std::string(81, 'a') + "\"}}", "request_failed"},
      {R"({"error":{"code":"has space"}})", "request_failed"},
      {R"({"error":{"code":"line\nfeed"}})", "request_failed"},
      {R"({"error":{"code":7}})", ""},
      {R"({"error":"flat"})", ""},
      {"<html>oops</html>", ""},
      {"", ""},
      {R"({"error":{"code":"first"}} trailing garbage)", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceErrorCode(c.body), c.code) << c.body;
}

}  // namespace
}  // namespace aq
