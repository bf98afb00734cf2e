// The emulator executable as the demo runs it: one JSON line first, then it
// serves until its standard input ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/base/json.h"
#include "client/core/api_client.h"
#include "testing/support/json_members.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq::testing {
namespace {

using namespace std::chrono_literals;

json::Value firstLine(const std::string& out) {
  auto v = json::parse(out.substr(0, out.find('\n')));
  return v.ok() ? *v : json::Value();
}

TEST(LocalServiceExecutable, PrintsItsUrlAndInvitationAndEndsWithItsInput) {
  ProgramResult r = runProgram(AQ_LOCAL_SERVICE, {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json::Value line = firstLine(r.out);
  EXPECT_TRUE(str(line, "url").starts_with("http://127.0.0.1:")) << r.out;
  EXPECT_TRUE(str(line, "invite").starts_with("aqi_")) << r.out;
  EXPECT_EQ(line.find("ca_file"), nullptr);

  ProgramResult tls = runProgram(AQ_LOCAL_SERVICE, {"--tls"});
  ASSERT_EQ(tls.exitCode, 0) << tls.err;
  json::Value tlsLine = firstLine(tls.out);
  EXPECT_TRUE(str(tlsLine, "url").starts_with("https://127.0.0.1:")) << tls.out;
  EXPECT_FALSE(str(tlsLine, "ca_file").empty()) << tls.out;

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--port"}, {"--port", "70000"}, {"--nope"}}) {
    ProgramResult b = runProgram(AQ_LOCAL_SERVICE, bad);
    EXPECT_EQ(b.exitCode, 2) << bad[0];
    EXPECT_TRUE(b.out.empty());
  }
}

TEST(LocalServiceExecutable, ServesTheInvitationItPrinted) {
  TempDir dir;
  std::string outPath = dir.sub("out");
  // Our end of the pipe is the service's standard input: closing it ends the service.
  FILE* in = popen((std::string("'") + AQ_LOCAL_SERVICE + "' > '" + outPath + "'").c_str(), "w");
  ASSERT_NE(in, nullptr);
  json::Value line;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream f(outPath);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find('\n') != std::string::npos) {
      line = firstLine(ss.str());
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(str(line, "url").empty());

  Profile p;
  p.ServerURL = str(line, "url");
  auto client = Client::make(p);
  ASSERT_TRUE(client.ok());
  json::Value body = json::Value::object();
  body.set("invite_token", str(line, "invite"));
  body.set("enrollment_id", "e2e-enrollment");
  body.set("device_id", "device-e2e");
  body.set("instance_id", "instance-e2e");
  json::Value answer;
  Status s = client->json("POST", "/v1/agent-enrollments", &body, &answer);
  EXPECT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(str(answer, "agent_token").empty());

  int status = pclose(in);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace aq::testing
