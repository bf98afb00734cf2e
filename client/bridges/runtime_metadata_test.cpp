/*
 * Exercises the name checks, the report operation and the Codex version probe against a local test
 * server and a fake Codex executable. Case tables drive the checks, with one string standing for
 * either the accepted value or the refusal's text. The report tests read the request body the
 * server received, so they pin down member order and trimming as well as the outcome. The probe
 * tests steer the fake through a control document in its home directory, which CODEX_HOME must
 * point to before the probe runs.
 */
#include "client/bridges/runtime_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/bridges/codex_executable.h"
#include "client/core/operations.h"
#include "testing/fakes/fake_codex.h"
#include "testing/support/host_fixtures.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;

const char* const kNameText = "runtime metadata must be a short name, never a URL, credential or local path";
const char* const kControlText = "runtime metadata contains a control character";

TEST(RuntimeMetadataValueTest, ShortNamesOnly) {
  struct Case {
    std::string value;
    std::size_t max;
    std::string want;  // the trimmed value, or the refusal's text
  };
  // Trimming comes before the other checks: 2 + 80 + 1 = 83 bytes pass a limit of 80, and the tab
  // ending "gpt-5\t" vanishes while the one inside "a\tb" is refused. The byte 0xff is not valid
  // UTF-8 and gets the name refusal, not the control one.
  const Case cases[] = {
      {std::string(80, 'a'), 80, std::string(80, 'a')},
      {std::string(81, 'a'), 80, kNameText},
      {"  " + std::string(80, 'b') + " ", 80, std::string(80, 'b')},
      {std::string(200, 'm'), 200, std::string(200, 'm')},
      {std::string(201, 'm'), 200, kNameText},
      {"/usr/bin/codex", 80, kNameText},
      {"C:codex", 80, kNameText},
      {"user@host", 80, kNameText},
      {"what?", 80, kNameText},
      {"tag#1", 80, kNameText},
      {"a\\b", 80, kNameText},
      {"https://x", 80, kNameText},
      {"a\tb", 80, kControlText},
      {"gpt-5\t", 80, "gpt-5"},
      {"a\x7f", 80, kControlText},
      {"a\xc2\x85z", 80, kControlText},  // U+0085, a C1 control
      {"a\xc2\xa0z", 80, "a\xc2\xa0z"},  // U+00A0 is no control
      {"bad\xff", 80, kNameText},
      {"", 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = runtimeMetadataValue(c.value, c.max);
    // One comparison covers both outcomes, so a value wrongly accepted shows up as a mismatch with
    // the refusal's text.
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

TEST(RuntimeMetadataArgumentsTest, RefusalsAndTrimming) {
  struct Case {
    std::string args;
    std::string want;  // error text, or "" for accepted
  };
  // Leaving out host_version is accepted, and so is an empty model, but only with the source
  // "unknown". The source itself is compared untrimmed, so "observed " is refused although " codex
  // " is trimmed and passes.
  const Case cases[] = {
      {R"({"host_name":" codex ","host_version":"1.0","model":"gpt-5","model_source":"configured"})", ""},
      {R"({"host_name":"codex","model":"","model_source":"unknown"})", ""},
      {R"({"host_name":"codex","model":"","model_source":"observed"})",
       "an unknown model requires model_source unknown"},
      {R"({"host_name":"codex","model":"m","model_source":"observed "})",
       "model_source must be configured, observed or unknown"},
      {R"({"host_name":"codex","model":5,"model_source":"unknown"})",
       "runtime_report accepts only host_name, host_version, model and model_source strings"},
      {R"({"host_name":"codex","extra":"x","model_source":"unknown"})",
       "runtime_report accepts only host_name, host_version, model and model_source strings"},
      {R"({"host_name":"codex@x","model_source":"unknown"})", kNameText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runtimeMetadataArguments(*json::parse(c.args));
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want);
    // Both accepted cases name the host codex, which lets one check cover trimming for the whole
    // table.
    if (r.ok() && r->hostName != "codex") ADD_FAILURE() << "not trimmed: " << r->hostName;
  }
}

class RuntimeReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client needs the server's URL, which exists only once the fixture is built, so it is
    // filled in here and not in an initializer.
    client_.emplace(testing::agentClientFor(server_.url()));
  }
  TestServer server_;
  std::optional<Client> client_;
};

TEST_F(RuntimeReportTest, OperationSendsTrimmedValuesAndChecksTheReceipt) {
  std::string receipt = R"({"ok":true,"reported_at":"2026-03-01T10:00:00.123456Z","extra":1})";
  // The handler captures the receipt by reference, so assigning a new text below changes the next
  // answer without registering the route again.
  server_.on("POST", "/v1/agent-runtime-metadata", [&](const ReceivedRequest&) { return Reply::json(200, receipt); });
  auto args = json::parse(R"({"host_name":" codex","host_version":"0.46.0 ","model":"gpt-5","model_source":"configured"})");
  auto r = perform(*client_, "/nonexistent", "runtime_report", *args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The receipt's unknown member "extra" is tolerated but not passed on.
  EXPECT_EQ(json::write(*r), R"({"ok":true,"reported_at":"2026-03-01T10:00:00.123456Z"})");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body,
            R"({"host_name":"codex","host_version":"0.46.0","model":"gpt-5","model_source":"configured"})");

  // A receipt needs both ok set to true and a real timestamp; a 200 status alone does not count as
  // success.
  for (std::string bad : {std::string(R"({"ok":false,"reported_at":"2026-03-01T10:00:00Z"})"),
                          std::string(R"({"ok":true,"reported_at":"yesterday"})"), std::string(R"({})")}) {
    receipt = bad;
    // The hyphenated spelling must reach the same operation as runtime_report.
    auto refused = perform(*client_, "/nonexistent", "runtime-report", *args);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "invalid runtime metadata receipt");
  }
  // Earlier requests are dropped first, so an empty list at the end proves that refused arguments
  // were never sent.
  server_.clearRequests();
  auto argErr = perform(*client_, "/nonexistent", "runtime_report", *json::parse(R"({"model_source":"x"})"));
  ASSERT_FALSE(argErr.ok());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RuntimeReportTest, BridgeReportUsesTheProbedVersionAndConfiguredModel) {
  EXPECT_EQ(json::write(json::Value(CodexRuntimeReport::metadataFor("", "").model)), "\"\"");
  // A configured model that breaks the naming rule is reported as unknown instead of blocking the
  // report or leaking a path.
  RuntimeMetadata unknown = CodexRuntimeReport::metadataFor("", "/path/model");
  EXPECT_EQ(unknown.model, "");
  EXPECT_EQ(unknown.modelSource, "unknown");
  RuntimeMetadata configured = CodexRuntimeReport::metadataFor("0.46.0", " gpt-5 ");
  EXPECT_EQ(configured.hostName, "codex");
  EXPECT_EQ(configured.model, "gpt-5");
  EXPECT_EQ(configured.modelSource, "configured");

  server_.on("POST", "/v1/agent-runtime-metadata", [](const ReceivedRequest&) {
    return Reply::json(200, R"({"ok":true,"reported_at":"2026-03-01T10:00:00Z"})");
  });
  {
    // The executable does not exist, so the probe yields an empty version, and the report must
    // still go out with host_version "".
    CodexRuntimeReport report(nullptr, *client_, "/nonexistent/codex", "gpt-5");
    // The request is made on the background thread; without the join the count below could be read
    // too early.
    report.join();
  }
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body,
            R"({"host_name":"codex","host_version":"","model":"gpt-5","model_source":"configured"})");
}

// Fake Codex executables: each prints what a case needs for --version.
class CodexVersionTest : public ::testing::Test {
 protected:
  std::string fake(const std::string& name, const std::string& script) {
    std::string path = dir_.path() + "/" + name;
    // The script needs its interpreter line and, below, the execute permission, or the probe could
    // not start it.
    testing::writeFileOrDie(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir_;
};

TEST_F(CodexVersionTest, VersionLineOrEmpty) {
  // The compiled fake Codex prints each case's text for --version and exits
  // with its status, on every platform.
  struct Case {
    std::string name;
    std::string output;
    int exitCode;
    std::string want;
  };
  // Two limits are tested apart. "too long" is 13 + 300 = 313 bytes and breaks the 256-byte output
  // cap, while "over 80" is only 10 + 81 = 91 bytes and fails on the version's own length.
  // "failing" prints a good line, so only its exit status makes it empty.
  const Case cases[] = {
      {"plain", "codex-cli 0.46.0\n", 0, "0.46.0"},
      {"build", "  codex-cli 1.2.3-alpha+7  ", 0, "1.2.3-alpha+7"},
      {"blank inside", "codex-cli 1.0 beta\n", 0, ""},
      {"parenthesis", "codex-cli 1.0(x)\n", 0, ""},
      {"other program", "claude 1.0\n", 0, ""},
      {"failing", "codex-cli 1.0\n", 3, ""},
      {"too long", "codex-cli 1.0" + std::string(300, '0'), 0, ""},
      {"just at the cap", "codex-cli " + std::string(80, '1'), 0, std::string(80, '1')},
      {"over 80", "codex-cli " + std::string(81, '1'), 0, ""},
  };
  testing::FakeCodexHome home(dir_.sub("codex-home"));
  testing::ScopedEnv codexHome("CODEX_HOME", home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value version = json::Value::object();
    version.set("output", c.output);
    version.set("exit", c.exitCode);
    json::Value control = json::Value::object();
    control.set("version", version);
    home.setControl(json::write(control));
    EXPECT_EQ(codexRuntimeVersion(nullptr, testing::fakeCodexPath()), c.want);
  }
  // Checks that the probe passed nothing but --version to the program.
  EXPECT_EQ(json::write(*home.calls().back().find("args")), R"(["--version"])");
  EXPECT_EQ(codexRuntimeVersion(nullptr, dir_.sub("missing")), "");
}

TEST_F(CodexVersionTest, SlowProbeGivesUpAfterTwoSeconds) {
  auto start = std::chrono::steady_clock::now();
  // The script would print a valid version after its sleep, so an empty result shows that the
  // probe did not wait for it.
  EXPECT_EQ(codexRuntimeVersion(nullptr, fake("codex", "sleep 30; printf 'codex-cli 1.0\\n'")), "");
  // Generous: the probe's own limit is 2 s plus 1 s of draining.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The fake Codex, found the way the bridge finds Codex.
TEST(CodexVersionFakeTest, ProbeOfTheResolvedFakeCodex) {
  TempDir dir;
  testing::FakeCodexHome home(dir.sub("codex-home"));
  testing::ScopedEnv codexHome("CODEX_HOME", home.path());
  auto exe = bridges::resolveCodexExecutable(testing::fakeCodexPath());
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  // With no control set, the fake answers with its built-in version.
  EXPECT_EQ(codexRuntimeVersion(nullptr, *exe), "0.0.0-fake");
  ASSERT_FALSE(home.calls().empty());
  EXPECT_EQ(json::write(*home.calls().back().find("args")), R"(["--version"])");

  struct Case {
    std::string name;
    std::string control;
  };
  const Case cases[] = {
      {"failing", R"({"version":{"exit":3}})"},
      {"oversized", R"({"version":{"oversize":300}})"},
      {"odd text", R"({"version":{"output":"codex-cli 1.0 (beta)\n"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.setControl(c.control);
    EXPECT_EQ(codexRuntimeVersion(nullptr, *exe), "");
  }
  // A good answer after three refused ones shows that each probe runs afresh and that build
  // suffixes are kept.
  home.setControl(R"({"version":{"output":"codex-cli 0.47.1+build.5\n"}})");
  EXPECT_EQ(codexRuntimeVersion(nullptr, *exe), "0.47.1+build.5");
}

}  // namespace
}  // namespace aq
