// The built executable registers its MCP server with Codex: first against the
// fake Codex, then against the real Codex command line installed from npm by
// scripts/install-deps.sh (skipped, saying why, when it could not be installed).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/base/json.h"
#include "client/bridges/codex_config.h"
#include "client/bridges/codex_executable.h"
#include "client/platform/files.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::FakeCodexHome;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::runProgram;
using aq::testing::TempDir;
namespace fs = std::filesystem;

// Each test runs the built program as a process of its own and judges it by exit code, by the JSON
// record on standard output, by the exact text on standard error and by what is left in the Codex
// home. The base fixture enrols a profile with the local service, and codexConfig() then runs the
// command under test in that agent home. The derived fixture reuses the enrolment with an
// installed Codex and a home of its own. Installs are repeated over one Codex home, because
// idempotence and refusal show only when an entry already exists.
json::Value parsedLine(const std::string& out) {
  auto v = json::parse(out);
  EXPECT_TRUE(v.ok()) << out;
  return v.ok() ? *v : json::Value();
}

// An enrolled profile "default" in a fresh agent home, served by the local service.
class CodexConfigE2E : public ::testing::Test {
 protected:
  // The invitation is added to this one run's options. options() builds a new set each time, so
  // later commands run without it. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    ProgramOptions opts = options();
    opts.env["AGENT_QUORVEL_INVITE"] = service_.createInvitation();
    ProgramResult r = runProgram(AQ_EXECUTABLE, {"setup", "--server", service_.url()}, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  ProgramOptions options() const {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = home_.path();
    // A marker with no other use here: the fake Codex test checks that it is absent from the
    // environment of each recorded Codex call.
    opts.env["AGENT_QUORVEL_EXTRA"] = "withheld";
    opts.env["CODEX_HOME"] = std::nullopt;
    opts.env["http_proxy"] = std::nullopt;
    return opts;
  }

  // The flags are taken by value because the subcommand is put in front of them. The caller's
  // vector stays as it was and can be passed again for a second run.
  ProgramResult codexConfig(std::vector<std::string> flags) const {
    flags.insert(flags.begin(), "codex-config");
    return runProgram(AQ_EXECUTABLE, flags, options());
  }

  aq::testing::LocalService service_;
  TempDir home_;
};

TEST_F(CodexConfigE2E, InstallsThroughTheFakeCodexOnce) {
  // The space in the directory name also checks that the path travels as one argument.
  FakeCodexHome codex(home_.sub("codex home"));
  const std::vector<std::string> flags = {"--install", "--codex-path", aq::testing::fakeCodexPath(),
                                          "--codex-home", codex.path()};
  ProgramResult first = codexConfig(flags);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  json::Value record = parsedLine(first.out);
  EXPECT_TRUE(record.find("codex_available")->asBool());
  EXPECT_TRUE(record.find("install")->find("installed")->asBool());
  EXPECT_TRUE(record.find("install")->find("changed")->asBool());
  EXPECT_EQ(record.find("mcp_server")->find("env")->find("AGENT_QUORVEL_HOME")->asString(), home_.path());
  // The order matters: existing entries are listed before one is added, and the new entry is read
  // back afterwards.
  EXPECT_EQ(codex.verbs(), (std::vector<std::string>{"list", "add", "get"}));
  // The agent home reaches the MCP server through the entry's own env, checked above, and not by
  // inheritance through the Codex process.
  for (const json::Value& call : codex.calls()) {
    EXPECT_EQ(call.find("env")->find("AGENT_QUORVEL_HOME"), nullptr) << "the client's variables stay home";
    EXPECT_EQ(call.find("env")->find("AGENT_QUORVEL_EXTRA"), nullptr);
    EXPECT_EQ(call.find("env")->find("CODEX_HOME")->asString(), codex.path());
  }

  // The entry now exists with the same settings, so the command succeeds and reports no change.
  ProgramResult second = codexConfig(flags);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_FALSE(parsedLine(second.out).find("install")->find("changed")->asBool());

  // setup --agent codex gives the same record beside the enrolment.
  ProgramOptions opts = options();
  std::vector<std::string> words = {"setup", "--server", service_.url(), "--agent", "codex"};
  // These options carry no invitation, so setup runs here on a profile that is already enrolled,
  // and the Codex entry from the runs above is still in place.
  words.insert(words.end(), flags.begin(), flags.end());
  ProgramResult setup = runProgram(AQ_EXECUTABLE, words, opts);
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  json::Value line = parsedLine(setup.out);
  EXPECT_EQ(line.find("agent")->asString(), "codex");
  EXPECT_EQ(line.find("codex")->find("mcp_name")->asString(), "orvane_default");
  EXPECT_FALSE(line.find("codex")->find("install")->find("changed")->asBool());
}

TEST_F(CodexConfigE2E, RefusalsPrintOneLineAndExitOne) {
  FakeCodexHome codex(home_.sub("codex-home"));
  // The seeded entry has the expected name and arguments but another command and no env, so it
  // must count as different settings.
  codex.setEntries(json::Value::array({aq::testing::fakeCodexEntry(
      "orvane_default", "/somewhere/else", {"mcp", "--profile", "default"}, {})}));
  const std::string before = codex.stateText();
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // The first two cases leave out --install, so the path is checked even when nothing is to be
  // registered. The line break in the first path must not reach the one-line message.
  const Case cases[] = {
      {{"--codex-path", "codex\nx"}, "invalid Codex executable path"},
      {{"--codex-path", home_.sub("nothing-here")},
       "--codex-path must resolve to a native Codex executable; shell wrappers are not executed"},
      {{"--install", "--codex-path", aq::testing::fakeCodexPath(), "--codex-home", codex.path()},
       "Codex MCP entry \"orvane_default\" already exists with different settings; refusing to overwrite it"},
  };
  for (const Case& c : cases) {
    ProgramResult r = codexConfig(c.flags);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // The refused install must leave the fake's stored state exactly as it was seeded.
  EXPECT_EQ(codex.stateText(), before);
}

// The real Codex command line, as npm lays it out.
class RealCodexE2E : public CodexConfigE2E {
 protected:
  // GTEST_SKIP returns from SetUp, so the launcher is looked for before any enrolment. TearDown
  // still runs after a skip.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the real Codex that scripts/install-deps.sh installs is the Linux package";
#endif
    launcher_ = std::string(AQ_SOURCE_DIR) + "/third_party/npm/node_modules/.bin/codex";
    if (!fs::exists(launcher_)) {
      GTEST_SKIP() << "the real Codex (@openai/codex from the npm registry) is not installed at "
                   << launcher_ << "; scripts/install-deps.sh could not install it";
    }
    CodexConfigE2E::SetUp();
    // Codex warns on every command when its home lies below /tmp.
    fs::create_directories(std::string(AQ_BINARY_DIR) + "/codex-e2e");
    // The last part of the temporary agent home's path names the Codex home, which keeps it apart
    // from those of other runs.
    codexHome_ = std::string(AQ_BINARY_DIR) + "/codex-e2e/" +
                 fs::path(home_.path()).filename().string();
    fs::remove_all(codexHome_);
  }
  void TearDown() override {
    // The path is still empty when SetUp skipped before choosing it.
    if (!codexHome_.empty()) fs::remove_all(codexHome_);
  }

  // What the real Codex says about an entry.
  ProgramResult realCodex(const std::vector<std::string>& args, const std::string& home) const {
    ProgramOptions opts;
    opts.env["CODEX_HOME"] = home;
    // native_ is empty until the test has resolved the launcher, so this helper can be used only
    // after that step.
    return runProgram(native_, args, opts);
  }

  std::string launcher_, native_, codexHome_;
};

TEST_F(RealCodexE2E, RegistersReadsBackAndNeverOverwrites) {
  // (a) The launcher leads to the native executable of the platform package.
  auto native = bridges::resolveCodexExecutable(launcher_);
  ASSERT_TRUE(native.ok()) << native.error().message();
  native_ = *native;
  // The node_modules path is made canonical first, so a source directory reached through a
  // symbolic link still compares equal.
  EXPECT_EQ(native_, fs::canonical(std::string(AQ_SOURCE_DIR) + "/third_party/npm/node_modules").string() +
                         "/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex");
  ProgramResult version = realCodex({"--version"}, codexHome_);
  ASSERT_EQ(version.exitCode, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("codex-cli ")) << version.out;

  // (b) A fresh Codex home gets the entry, which Codex itself reads back.
  const std::vector<std::string> flags = {"--install", "true", "--codex-path", launcher_,
                                          "--codex-home", codexHome_};
  // Here --install has an explicit "true", while the fake Codex test passes it bare, so both forms
  // are exercised.
  ProgramResult first = codexConfig(flags);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  json::Value record = parsedLine(first.out);
  EXPECT_EQ(record.find("install")->find("command")->asString(), native_);
  EXPECT_TRUE(record.find("install")->find("installed")->asBool());
  EXPECT_TRUE(record.find("install")->find("changed")->asBool());
  const json::Value& server = *record.find("mcp_server");
  bridges::CodexMCPServer expected;
  // Command and arguments come from the client's own record, but the env is set from the fixture.
  // The match therefore ties what the client reported to what Codex stored.
  expected.command = server.find("command")->asString();
  for (const json::Value& a : server.find("args")->items()) expected.args.push_back(a.asString());
  expected.env["AGENT_QUORVEL_HOME"] = home_.path();
  ProgramResult get = realCodex({"mcp", "get", "orvane_default", "--json"}, codexHome_);
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_TRUE(bridges::codexRegistrationMatches(get.out, "orvane_default", expected)) << get.out;
  // This text is the baseline: step (c) must leave it unchanged and step (d) must first alter it.
  const std::string config = *platform::readFile(codexHome_ + "/config.toml");

  // (c) Again: nothing changes.
  ProgramResult second = codexConfig(flags);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(parsedLine(second.out).find("install")->find("installed")->asBool());
  EXPECT_FALSE(parsedLine(second.out).find("install")->find("changed")->asBool());
  EXPECT_EQ(*platform::readFile(codexHome_ + "/config.toml"), config);

  // (d) A different entry under the name is refused and left as it was.
  ProgramResult other = realCodex({"mcp", "add", "orvane_default", "--env", "AGENT_QUORVEL_HOME=/elsewhere",
                                   "--", expected.command, "mcp", "--profile", "default"},
                                  codexHome_);
  ASSERT_EQ(other.exitCode, 0) << other.err;
  const std::string changed = *platform::readFile(codexHome_ + "/config.toml");
  // Without a real change here, the refusal below would prove nothing.
  ASSERT_NE(changed, config);
  ProgramResult refused = codexConfig(flags);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "Codex MCP entry \"orvane_default\" already exists with different settings; refusing to "
            "overwrite it\n");
  EXPECT_EQ(*platform::readFile(codexHome_ + "/config.toml"), changed);
  ProgramResult still = realCodex({"mcp", "get", "orvane_default", "--json"}, codexHome_);
  // The file comparison shows that no byte moved, and this shows that Codex still reads the
  // foreign value.
  EXPECT_NE(still.out.find("/elsewhere"), std::string::npos) << still.out;
}

}  // namespace
}  // namespace aq
