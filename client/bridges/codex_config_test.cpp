/*
 * Checks the Codex registration at three levels: the pure helpers for names, matching, environment
 * and output size; single commands and whole installations against a fake Codex executable; and
 * the finished codex-config record. The fake keeps its entries, a log of calls and its scripted
 * misbehaviour in a FakeCodexHome, so a test sets that up, runs the real code and then reads back
 * what Codex was asked to do. ScopedEnv and TempDir confine changes of environment and files to
 * one test.
 */
#include "client/bridges/codex_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/base/crypto.h"
#include "client/bridges/codex_executable.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/fakes/fake_codex.h"
#include "testing/support/scratch.h"

namespace aq::bridges {
namespace {

using aq::testing::FakeCodexHome;
using aq::testing::ScopedEnv;
using aq::testing::TempDir;
namespace fs = std::filesystem;

// Malformed text is reported as a test failure but does not end the test; the caller goes on with
// a null value.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(CodexMCPNameTest, PlainUpToThirtyTwoCharactersThenHashed) {
  EXPECT_EQ(codexMCPName("default"), "orvane_default");
  // 25 characters are the longest name kept whole, and the 26 letters below make 33 with the
  // prefix, the shortest length that is hashed.
  const std::string fits(25, 'a');  // "orvane_" + 25 = 32
  EXPECT_EQ(codexMCPName(fits), "orvane_" + fits);
  const std::string over = "abcdefghijklmnopqrstuvwxyz";  // one more
  // Twelve hex digits are the first 6 bytes of the digest, which makes 7 + 11 + 1 + 12 = 31
  // characters.
  EXPECT_EQ(codexMCPName(over), "orvane_abcdefghijk_" + sha256Hex(over).substr(0, 12));
  EXPECT_EQ(codexMCPName(over).size(), 31u);
}

// The registration that the matching and command tests expect. Its arguments name profile p1,
// which goes with the entry name orvane_p1 used beside it.
CodexMCPServer server() {
  return {"/opt/aq/agent-quorvel", {"mcp", "--profile", "p1"}, {{"AGENT_QUORVEL_HOME", "/home/u/aq"}}};
}

// What the fake Codex would report for server(). Tests start from this matching entry and alter
// it, so a mismatch can be put down to the alteration.
json::Value entry() {
  CodexMCPServer s = server();
  return aq::testing::fakeCodexEntry("orvane_p1", s.command, s.args, s.env);
}

// Each case changes one aspect of a matching entry and states whether it still matches. The
// accepted changes are missing optional members, a null env_vars and an unknown extra member; the
// others must be refused, since a false match would make the installer report a foreign entry as
// its own.
TEST(CodexRegistrationMatchesTest, OnlyTheExactRegistration) {
  EXPECT_TRUE(codexRegistrationMatches(json::write(entry()), "orvane_p1", server()));
  EXPECT_FALSE(codexRegistrationMatches(json::write(entry()), "orvane_p2", server()));

  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    bool matches;
  };
  // Returns a reference into the entry, so the cases change it in place. It must be declared
  // before the table, whose lambdas capture it by reference.
  auto transport = [](json::Value& e) -> json::Value& { return *e.find("transport"); };
  const Case cases[] = {
      {"optional members absent",
       [&](json::Value& e) {
         json::Value slim = json::Value::object();
         for (const char* k : {"name", "enabled", "transport"}) slim.set(k, *e.find(k));
         json::Value t = json::Value::object();
         for (const char* k : {"type", "command", "args", "env"}) t.set(k, *transport(e).find(k));
         slim.set("transport", t);
         e = slim;
       },
       true},
      {"env_vars null", [&](json::Value& e) { transport(e).set("env_vars", nullptr); }, true},
      {"members Codex adds are ignored", [&](json::Value& e) { e.set("auth_status", "unsupported"); }, true},
      {"disabled", [](json::Value& e) { e.set("enabled", false); }, false},
      {"enabled absent", [](json::Value& e) { e = parsed(R"({"name":"orvane_p1"})"); }, false},
      {"disabled reason", [](json::Value& e) { e.set("disabled_reason", "policy"); }, false},
      {"other transport", [&](json::Value& e) { transport(e).set("type", "streamable_http"); }, false},
      {"other executable", [&](json::Value& e) { transport(e).set("command", "/usr/bin/other"); }, false},
      {"fewer arguments", [&](json::Value& e) { transport(e).set("args", parsed(R"(["mcp","--profile"])")); }, false},
      {"other argument", [&](json::Value& e) { transport(e).set("args", parsed(R"(["mcp","--profile","p2"])")); }, false},
      {"arguments absent", [&](json::Value& e) { transport(e).set("args", nullptr); }, false},
      {"extra variable",
       [&](json::Value& e) { transport(e).find("env")->set("EXTRA", "1"); }, false},
      {"other agent home",
       [&](json::Value& e) { transport(e).find("env")->set("AGENT_QUORVEL_HOME", "/elsewhere"); }, false},
      {"environment absent", [&](json::Value& e) { transport(e).set("env", nullptr); }, false},
      {"forwarded variables", [&](json::Value& e) { transport(e).set("env_vars", parsed(R"(["PATH"])")); }, false},
      {"working directory", [&](json::Value& e) { transport(e).set("cwd", "/tmp"); }, false},
      {"empty tool list", [](json::Value& e) { e.set("enabled_tools", json::Value::array()); }, false},
      {"disabled tools", [](json::Value& e) { e.set("disabled_tools", parsed(R"(["x"])")); }, false},
      {"start-up time-out", [](json::Value& e) { e.set("startup_timeout_sec", 10); }, false},
      {"tool time-out", [](json::Value& e) { e.set("tool_timeout_sec", 0); }, false},
      {"name of another type", [](json::Value& e) { e.set("name", 7); }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that changes do not add up.
    json::Value e = entry();
    c.change(e);
    EXPECT_EQ(codexRegistrationMatches(json::write(e), "orvane_p1", server()), c.matches) << c.what;
  }
  // Texts that are not one entry object: nothing, an entry followed by a second document, an array
  // and null. Even an Entry left at its defaults could not match, as its name is empty and it is
  // disabled.
  for (std::string text : {std::string(""), json::write(entry()) + " {}", std::string("[]"),
                           std::string("null")}) {
    EXPECT_FALSE(codexRegistrationMatches(text, "orvane_p1", server())) << text;
  }
}

// Lower-case names are used on purpose: agent_quorvelish must be withheld through the case-blind
// prefix, and codex_home must give way to the flag. Without a flag the inherited variable has to
// pass through untouched, because Codex then finds its home from it.
TEST(CodexConfigEnvTest, WithholdsOwnVariablesAndPlacesTheCodexHome) {
  ScopedEnv a("AGENT_QUORVEL_HOME", "/aq");
  ScopedEnv b("agent_quorvelish", "x");
  ScopedEnv c("codex_home", "/lower");
  ScopedEnv d("KEEP_ME", "yes");
  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  auto withoutFlag = codexConfigEnv("");
  EXPECT_TRUE(has(withoutFlag, "codex_home=/lower"));
  EXPECT_TRUE(has(withoutFlag, "KEEP_ME=yes"));
  for (const std::string& e : withoutFlag) {
    EXPECT_FALSE(e.starts_with("AGENT_QUORVEL") || e.starts_with("agent_quorvel")) << e;
  }
  auto withFlag = codexConfigEnv("/given");
  EXPECT_FALSE(has(withFlag, "codex_home=/lower"));
  EXPECT_EQ(withFlag.back(), "CODEX_HOME=/given");
  // A second CODEX_HOME would leave it to the child process which of the two it reads, so the
  // count matters as well as the position.
  EXPECT_EQ(std::count_if(withFlag.begin(), withFlag.end(),
                          [](const std::string& e) { return e.starts_with("CODEX_HOME="); }),
            1);
}

TEST(CodexLimitedOutputTest, RefusesWhatWouldPassTheLimit) {
  CodexLimitedOutput out;
  // One byte is left free. The two bytes of "bc" would pass the limit and are refused whole, after
  // which the single "b" fills the buffer to exactly the limit.
  ASSERT_EQ(*out.write(std::string(kCodexConfigOutputLimit - 1, 'a')), kCodexConfigOutputLimit - 1);
  auto over = out.write("bc");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Codex configuration output exceeds limit");
  EXPECT_EQ(out.contents().size(), kCodexConfigOutputLimit - 1) << "nothing of a refused write is kept";
  EXPECT_EQ(*out.write("b"), 1u);
}

// Members are built in the order they are declared, so tmp_ has to stay ahead of home_, which lies
// inside it.
class CodexCommandTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  FakeCodexHome home_{tmp_.sub("codex-home")};
  const std::string codex_ = aq::testing::fakeCodexPath();

  Result<bool> install() { return installCodexMCP(codex_, home_.path(), "orvane_p1", server()); }
};

// Covers the ways in which one command can end: success, failing exit, too much output, time-out
// and a program that cannot be started. Only the slow command may give the time-out error.
TEST_F(CodexCommandTest, RunsWithinItsBounds) {
  auto version = runCodexConfig(codex_, home_.path(), {"--version"});
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, "codex-cli 0.0.0-fake\n");

  struct Case {
    const char* what;
    const char* control;
    const char* message;  // nullptr: success
  };
  // The fake prints two bytes more than "oversize" says: 1048574 gives 1048576, exactly the limit,
  // and 1048575 gives one byte too many. An answer over the limit is reported as a failed command,
  // without a text of its own.
  const Case cases[] = {
      {"failing exit", R"({"list":{"exit":3,"output":"[]"}})",
       "Codex MCP configuration command failed; inspect Codex configuration locally"},
      {"one byte over the limit", R"({"list":{"oversize":1048575}})",
       "Codex MCP configuration command failed; inspect Codex configuration locally"},
      {"exactly the limit", R"({"list":{"oversize":1048574}})", nullptr},
  };
  for (const Case& c : cases) {
    home_.setControl(c.control);
    auto got = runCodexConfig(codex_, home_.path(), {"mcp", "list", "--json"});
    if (c.message == nullptr) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->size(), kCodexConfigOutputLimit) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
  }
  // The fake would sleep for a minute, far beyond the 300 milliseconds allowed, so the command has
  // to be ended rather than waited for.
  home_.setControl(R"({"list":{"sleep_ms":60000}})");
  auto slow = runCodexConfig(codex_, home_.path(), {"mcp", "list", "--json"},
                             std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is(kErrCodexConfigTimedOut));
  EXPECT_EQ(slow.error().message(), "Codex MCP configuration command timed out");

  // Fails at once, long before the default 20 seconds are over, and so counts as a failure and not
  // as a time-out.
  auto missing = runCodexConfig(tmp_.sub("no-such-codex"), home_.path(), {"--version"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(kErrCodexConfigFailed));
}

// The logged verbs show the order of the steps. A first installation lists, adds and reads back; a
// second lists, reads the entry it finds and stops without adding.
TEST_F(CodexCommandTest, AddsOnceThenFindsTheSameEntry) {
  auto first = install();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(home_.verbs(), (std::vector<std::string>{"list", "add", "get"}));
  ASSERT_EQ(home_.entries().size(), 1u);
  EXPECT_TRUE(codexRegistrationMatches(json::write(home_.entries().items()[0]), "orvane_p1", server()));
  // The lock file stays behind after the installation, and its place shows that the lock was taken
  // in the Codex home itself.
  EXPECT_TRUE(platform::isRegularFile(home_.path() + "/.orvane-mcp-install.lock"));

  auto second = install();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(home_.verbs(), (std::vector<std::string>{"list", "add", "get", "list", "get"}));
  // The Codex home reaches Codex as given.
  for (const json::Value& call : home_.calls()) {
    EXPECT_EQ(call.find("env")->find("CODEX_HOME")->asString(), home_.path());
  }
}

// Runs the installer against entries that differ in one setting each, including some that only a
// user would have set, such as a tool list or a time-out. The refusal must leave the stored state
// exactly as it was, and no add command may have been sent.
TEST_F(CodexCommandTest, NeverOverwritesADifferentEntry) {
  const char* changes[] = {
      R"({"enabled":false})",
      R"({"transport":{"env":{"AGENT_QUORVEL_HOME":"/home/u/aq","EXTRA":"1"}}})",
      R"({"transport":{"cwd":"/srv"}})",
      R"({"enabled_tools":["send"]})",
      R"({"tool_timeout_sec":30})",
      R"({"transport":{"command":"/usr/local/bin/other"}})",
  };
  for (const char* change : changes) {
    json::Value e = entry();
    json::Value patch = parsed(change);
    for (const json::Member& m : patch.members()) {
      // Members of "transport" are merged one by one, so the rest of the transport still matches.
      // Replacing it whole would make every transport case differ in several ways at once.
      if (m.key == "transport") {
        for (const json::Member& t : m.value.members()) e.find("transport")->set(t.key, t.value);
      } else {
        e.set(m.key, m.value);
      }
    }
    // An unrelated entry comes first, so the installer has to search past it to reach the one with
    // its own name.
    home_.setEntries(json::Value::array({parsed(R"({"name":"orvane_other"})"), e}));
    const std::string before = home_.stateText();
    auto got = install();
    ASSERT_FALSE(got.ok()) << change;
    EXPECT_EQ(got.error().message(),
              "Codex MCP entry \"orvane_p1\" already exists with different settings; refusing to "
              "overwrite it")
        << change;
    EXPECT_EQ(home_.stateText(), before) << change;
    auto verbs = home_.verbs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "add"), 0) << change;
  }
}

// The listing must be one array of objects with text names. Each bad output here breaks that
// differently: an object, nothing at all, two documents, an array of numbers and a name that is a
// number.
TEST_F(CodexCommandTest, RefusesAnInventoryThatIsNotOneArray) {
  for (const char* output : {R"({"servers":[]})", "", "[] []", "[1]", R"([{"name":5}])"}) {
    json::Value list = json::Value::object();
    list.set("output", output);
    json::Value control = json::Value::object();
    control.set("list", list);
    home_.setControl(json::write(control));
    auto got = install();
    ASSERT_FALSE(got.ok()) << output;
    EXPECT_TRUE(got.error().is(kErrCodexInventoryInvalid)) << output;
    EXPECT_EQ(got.error().message(), "Codex returned invalid MCP inventory; configuration was not changed");
  }
  // None of the refused listings led to an addition.
  EXPECT_EQ(home_.entries().size(), 0u);
  // Null is accepted as an empty listing. The scripted output hides what the fake really holds, so
  // the second round finds nothing either and adds the entry again.
  for (const char* empty : {"null", "[]"}) {
    home_.setControl(std::string(R"({"list":{"output":")") + empty + "\"}}");
    auto got = install();
    ASSERT_TRUE(got.ok()) << empty << ": " << got.error().message();
    EXPECT_TRUE(*got);
  }
}

// The fake stores the added entry with a working directory that was not asked for. The add command
// succeeds, yet reading the entry back shows the difference.
TEST_F(CodexCommandTest, AnUnverifiedAdditionStaysForInspection) {
  home_.setControl(R"({"add":{"store":{"transport":{"cwd":"/somewhere"}}}})");
  auto got = install();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kErrCodexRegistrationUnverified));
  EXPECT_EQ(got.error().message(),
            "Codex MCP registration could not be verified; inspect the dedicated entry before retrying");
  EXPECT_EQ(home_.entries().size(), 1u) << "the added entry is left in place";
  // With the fake behaving normally again, the altered entry is still there and is now refused as
  // a different one, so trying again does not repair it.
  home_.setControl("{}");
  auto again = install();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), codexEntryDiffersMessage("orvane_p1"));
}

// Three situations: a Codex home that is a plain file, a failing read of an existing entry, and a
// home known only from the environment. The failed read must surface as a command error, not as an
// entry with different settings.
TEST_F(CodexCommandTest, FailuresOfTheCodexHomeAndOfCommands) {
  aq::testing::writeFileOrDie(tmp_.sub("plain-file"), "x");
  auto notDir = installCodexMCP(codex_, tmp_.sub("plain-file"), "orvane_p1", server());
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(), "cannot access Codex home for installation");

  home_.setControl(R"({"get":{"exit":1}})");
  home_.setEntries(json::Value::array({entry()}));
  auto failedGet = install();
  ASSERT_FALSE(failedGet.ok());
  EXPECT_TRUE(failedGet.error().is(kErrCodexConfigFailed));

  // Without a Codex home flag, an inherited CODEX_HOME decides, for the lock
  // as for Codex, which receives it unchanged.
  FakeCodexHome inherited(tmp_.sub("inherited/nested"));
  // Removed so that the installer has to create the directory itself, which lets the test check
  // the mode it is given.
  fs::remove_all(inherited.path());
  ScopedEnv env("CODEX_HOME", inherited.path());
  ScopedEnv own("AGENT_QUORVEL_SECRET", "never-to-codex");
  auto got = installCodexMCP(codex_, "", "orvane_p1", server());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(platform::isRegularFile(platform::joinPath(inherited.path(), ".orvane-mcp-install.lock")));
#ifndef _WIN32  // Windows keeps access lists, not mode bits
  // 0700, that is, full access for the owner and none for group or others.
  EXPECT_EQ((fs::status(inherited.path()).permissions() & fs::perms::all), fs::perms::owner_all);
#endif
  for (const json::Value& call : inherited.calls()) {
    EXPECT_EQ(call.find("env")->find("CODEX_HOME")->asString(), inherited.path());
    // The fake logs the environment it received; a null result means the variable never reached
    // it.
    EXPECT_EQ(call.find("env")->find("AGENT_QUORVEL_SECRET"), nullptr);
  }
}

// Sets up an agent home whose name holds spaces and an ampersand, to test quoting and escaping.
// The profile directory itself is not created, so a test can tell whether the code made it.
class CodexConfigTest : public ::testing::Test {
 protected:
  CodexConfigTest() { fs::create_directories(tmp_.sub("aq & co/profiles")); }

  Result<json::Value> config(std::map<std::string, std::string> flags, const std::string& name = "p1") {
    return codexConfig(name, profileDir_, flags, Profile{});
  }

  TempDir tmp_;
  const std::string profileDir_ = tmp_.sub("aq & co/profiles/p1");
  const std::string agentHome_ = tmp_.sub("aq & co");
  FakeCodexHome home_{tmp_.sub("codex-home")};
  const std::string codex_ = aq::testing::fakeCodexPath();
  // An empty PATH hides a Codex installed on the machine, so one is found only through the
  // codex-path flag.
  ScopedEnv path_{"PATH", ""};
};

// With no flags and no Codex to be found the call still succeeds. The record then carries the
// plain command "codex", both results as false and no codex_home member.
TEST_F(CodexConfigTest, RecordWithoutCodex) {
  auto got = config({});
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::string exe = *platform::executablePath();
  EXPECT_EQ(got->find("mcp_name")->asString(), "orvane_p1");
  EXPECT_FALSE(got->find("codex_available")->asBool());
  // The launch record keeps its keys in this order.
  EXPECT_EQ(json::write(*got->find("mcp_server"), {false, 0}),
            R"({"command":)" + json::write(json::Value(exe), {false, 0}) +
                R"(,"args":["mcp","--profile","p1"],"env":{"AGENT_QUORVEL_HOME":)" +
                json::write(json::Value(agentHome_), {false, 0}) + "}}");
  const json::Value& install = *got->find("install");
  EXPECT_EQ(install.find("command")->asString(), "codex");
  EXPECT_EQ(json::write(*install.find("args")),
            json::write(json::Value::array({"mcp", "add", "orvane_p1", "--env",
                                            "AGENT_QUORVEL_HOME=" + agentHome_, "--", exe, "mcp",
                                            "--profile", "p1"})));
  EXPECT_FALSE(install.find("installed")->asBool());
  EXPECT_FALSE(install.find("changed")->asBool());
  EXPECT_EQ(install.find("codex_home"), nullptr);
  auto escaped = [](const std::string& s) {
    std::string out;
    json::writeString(out, s, true);
    return out;
  };
  EXPECT_EQ(got->find("toml")->asString(),
            "[mcp_servers.orvane_p1]\ncommand = " + escaped(exe) +
                "\nargs = [\"mcp\", \"--profile\", \"p1\"]\n\n[mcp_servers.orvane_p1.env]\n"
                "AGENT_QUORVEL_HOME = " + escaped(agentHome_) + "\n");
  // The ampersand of the directory name is escaped in the snippet.
  EXPECT_NE(got->find("toml")->asString().find("aq \\u0026 co"), std::string::npos);
  EXPECT_FALSE(fs::exists(profileDir_)) << "nothing is written without --install";
}

TEST_F(CodexConfigTest, Refusals) {
  auto badName = config({}, "bad/name");
  ASSERT_FALSE(badName.ok());
  EXPECT_EQ(badName.error().message(), "invalid profile name");

  aq::testing::writeFileOrDie(tmp_.sub("codex"), "#!/bin/sh\n");
  // A path given by the user must be usable even when no installation is asked for; the shell
  // script is refused, with no fallback to plain "codex".
  auto unusable = config({{"codex-path", tmp_.sub("codex")}});
  ASSERT_FALSE(unusable.ok());
  EXPECT_TRUE(unusable.error().is(kErrCodexPathNotNative));

  // The missing Codex that the plain record tolerates becomes an error once installation is
  // requested.
  auto installWithoutCodex = config({{"install", "true"}});
  ASSERT_FALSE(installWithoutCodex.ok());
  EXPECT_TRUE(installWithoutCodex.error().is(kErrCodexNotFound));
}

// Only the exact values "true" and "1" install. With "yes" Codex is still looked up and shown in
// the record, but the fake logs no call.
TEST_F(CodexConfigTest, InstallFlagValues) {
  auto yes = config({{"install", "yes"}, {"codex-path", codex_}, {"codex-home", home_.path()}});
  ASSERT_TRUE(yes.ok()) << yes.error().message();
  EXPECT_TRUE(yes->find("codex_available")->asBool());
  EXPECT_EQ(yes->find("install")->find("command")->asString(), codex_);
  EXPECT_FALSE(yes->find("install")->find("installed")->asBool());
  EXPECT_TRUE(home_.calls().empty()) << "only true or 1 installs";

  auto one = config({{"install", "1"}, {"codex-path", codex_}, {"codex-home", home_.path()}});
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_TRUE(one->find("install")->find("installed")->asBool());
  EXPECT_TRUE(one->find("install")->find("changed")->asBool());
  EXPECT_EQ(one->find("install")->find("codex_home")->asString(), home_.path());
  EXPECT_TRUE(platform::isRegularFile(platform::joinPath(profileDir_, ".codex-config.lock")));

  // The entry from the previous call is found and matches, so "installed" is true while "changed"
  // is false.
  auto again = config({{"install", "true"}, {"codex-path", codex_}, {"codex-home", home_.path()}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->find("install")->find("installed")->asBool());
  EXPECT_FALSE(again->find("install")->find("changed")->asBool());
}

TEST_F(CodexConfigTest, RelativeCodexHomeIsMadeAbsolute) {
  // From a current directory beside the home: on Windows no relative path
  // leads to another drive.
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  // Restores the current directory even when an ASSERT leaves the test early. It also runs before
  // the fixture removes the temporary directory, which would otherwise still be the current one.
  struct Back {
    fs::path dir;
    ~Back() { fs::current_path(dir); }
  } back{before};
  std::string relative = fs::relative(home_.path()).string();
  ASSERT_FALSE(relative.empty());
  auto got = config({{"install", "true"}, {"codex-path", codex_}, {"codex-home", relative}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->find("install")->find("codex_home")->asString(), home_.path());
  // The first logged call is the listing, so Codex gets the absolute path from the very first
  // command on.
  EXPECT_EQ(home_.calls().at(0).find("env")->find("CODEX_HOME")->asString(), home_.path());
}

}  // namespace
}  // namespace aq::bridges
