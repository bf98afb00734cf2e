// The Windows executable under Wine against the local service emulator on
// 127.0.0.1: version, enrolment, status and the MCP handshake.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/base/json.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;

// Runs the client against the fixture's own service emulator and checks its output, the files it
// leaves and the messages the service has stored. cli reads agentHome_ at each call, so a test
// that wants another home changes it before the first run. A profile comes from running setup with
// an invitation that the service issued, and that has to precede commands such as send or file.
// Results are taken from the last line of output by lastLine.
std::string executable() { return aq::testing::hostPath(AQ_EXECUTABLE); }

class WindowsClientTest : public ::testing::Test {
 protected:
  ProgramResult cli(const std::vector<std::string>& words, const std::string& input = {},
                    const std::map<std::string, std::optional<std::string>>& env = {}) {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = agentHome_;
    opts.env["http_proxy"] = std::nullopt;
    opts.env["HTTP_PROXY"] = std::nullopt;
    // Applied after the defaults, so an entry from the test replaces them. The value is optional
    // so that a test can ask for a variable to be absent, which differs from setting it to an
    // empty string.
    for (const auto& [name, value] : env) opts.env[name] = value;
    opts.input = input;
    opts.timeout = std::chrono::seconds(120);
    return aq::testing::runProgram(executable(), words, opts);
  }

  // Parses only the last line: "note\n{}\n" loses its final newline, and the text after the
  // remaining one is "{}". Output without an inner newline is parsed whole. Bad JSON is recorded
  // as a failure and yields a default Value, because a function that returns a value cannot use
  // ASSERT.
  json::Value lastLine(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    auto v = json::parse(nl == std::string::npos ? text : text.substr(nl + 1));
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }

  // Enrols the default profile of agentHome_ and returns its conversation.
  std::string enrol() {
    const std::string inviteFile = platform::joinPath(home_.path(), "invite.txt");
    aq::testing::writeFileOrDie(inviteFile, service_.createInvitation());
    ProgramResult setup = cli({"setup", "--server", service_.url(), "--invite-file", inviteFile});
    EXPECT_EQ(setup.exitCode, 0) << setup.out << setup.err;
    // The last agent listed is taken as the one just enrolled. If there is none, the empty string
    // tells the caller that enrolment failed.
    const std::vector<std::string> agents = service_.agentIds();
    return agents.empty() ? std::string() : service_.agentConversationId(agents.back());
  }

  aq::testing::TempDir home_;
  // Starts as the temporary directory itself, so home_ has to be declared first; tests may point
  // it to a subdirectory.
  std::string agentHome_ = home_.path();
  aq::testing::LocalService service_;
};

TEST_F(WindowsClientTest, VersionPrintsOneLineWithoutCarriageReturn) {
  ProgramResult r = cli({"--version"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The comparison is exact, so a carriage return before the newline would fail it. The version
  // macro is joined into the literal at compile time and needs no edit here for a release.
  EXPECT_EQ(r.out, "{\"capabilities\":{\"message_history_window\":true},\"version\":\"" AQ_CLIENT_VERSION "\"}\n");
}

TEST_F(WindowsClientTest, SetupThenStatusAgainstTheLocalService) {
  // The second home and invitation file have spaces in their paths, which
  // must reach the program as one argument and one variable each.
  for (const std::string& where : {std::string("plain"), std::string("with spaces  in it")}) {
    SCOPED_TRACE(where);
    // Each round moves to its own home and uses a new invitation, so the second setup is a first
    // enrolment too and finds no profile from the round before.
    agentHome_ = platform::joinPath(home_.path(), where);
    ASSERT_TRUE(platform::createDirectories(agentHome_).ok());
    const std::string inviteFile = platform::joinPath(agentHome_, "invite file.txt");
    aq::testing::writeFileOrDie(inviteFile, service_.createInvitation());

    ProgramResult setup = cli({"setup", "--server", service_.url(), "--invite-file", inviteFile});
    ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
    json::Value enrolled = lastLine(setup.out);
    ASSERT_TRUE(enrolled.isObject()) << setup.out;
    // The profile lives under the given home, in the host's own path syntax.
    const std::string profile = platform::joinPath(agentHome_, "profiles\\default\\profile.json");
    EXPECT_TRUE(platform::isRegularFile(profile)) << profile;

    ProgramResult status = cli({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.out << status.err;
    json::Value st = lastLine(status.out);
    ASSERT_TRUE(st.isObject()) << status.out;
    // status is given no --server, so this address can only have come from the profile that setup
    // wrote.
    EXPECT_NE(status.out.find(service_.url()), std::string::npos) << status.out;
  }
}

TEST_F(WindowsClientTest, McpInitializeAnswersTheHandshake) {
  const std::string inviteFile = platform::joinPath(home_.path(), "invite.txt");
  aq::testing::writeFileOrDie(inviteFile, service_.createInvitation());
  ProgramResult setup = cli({"setup", "--server", service_.url(), "--invite-file", inviteFile});
  ASSERT_EQ(setup.exitCode, 0) << setup.err;

  // The input is a single request on one line and then ends, so the exit code checked below also
  // shows that the server stops by itself when its input closes.
  ProgramResult r = cli({"mcp"},
                        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                        "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"wine-test\",\"version\":\"1\"}}}\n");
  if (r.err.find("is not available in this build") != std::string::npos) {
    GTEST_SKIP() << "the MCP server is not in this build yet: " << r.err;
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json::Value answer = lastLine(r.out);
  ASSERT_TRUE(answer.isObject()) << r.out;
  // Ends the test here if the answer has no result, since the next line dereferences the pointer.
  ASSERT_NE(answer.find("result"), nullptr) << r.out;
  EXPECT_NE(answer.find("result")->find("protocolVersion"), nullptr) << r.out;
}

// Without SSL_CERT_FILE the Windows program trusts what the system's
// certificate store trusts, which knows nothing of the test CA; SSL_CERT_FILE
// replaces the store. (That a CA in the store is trusted is checked by
// scripts/test-windows.sh: Wine's store is the host's bundle.)
TEST_F(WindowsClientTest, HttpsTrustsTheSystemStoreUnlessACaFileIsNamed) {
  // A second service is needed because the fixture's own one is created without TLS options.
  aq::testing::LocalService tls(aq::testing::LocalService::Options{aq::testing::TestServer::Tls::Trusted});
  const std::string refused = "service request failed (network, TLS, timeout, or redirect); no credential was logged\n";
  // Both variables are removed, so that a setting on the host cannot supply the test CA and let
  // this request succeed.
  ProgramResult absent =
      cli({"discover", "--server", tls.url()}, {}, {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
  EXPECT_EQ(absent.exitCode, 1);
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err, refused);

  ProgramResult named =
      cli({"discover", "--server", tls.url()}, {}, {{"SSL_CERT_FILE", aq::testing::TestCa::shared().caPemPath()}});
  ASSERT_EQ(named.exitCode, 0) << named.err;
  EXPECT_TRUE(lastLine(named.out).isObject()) << named.out;

  // Naming a file must not amount to accepting everything: with a different certificate in it the
  // connection is refused just as it is without one.
  const std::string otherCa = platform::joinPath(home_.path(), "other-ca.pem");
  aq::testing::writeFileOrDie(otherCa, aq::testing::TestCa::shared().untrusted().certPem);
  ProgramResult other = cli({"discover", "--server", tls.url()}, {}, {{"SSL_CERT_FILE", otherCa}});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.err, refused);
}

// Words of any script reach the program whole: the text of a message arrives
// at the service byte for byte, and paths and the home directory with letters
// outside the ANSI code page are found.
TEST_F(WindowsClientTest, UnicodeArgumentsPathsAndHome) {
  // Mixes characters of two, three and four bytes in UTF-8; the last kind needs a surrogate pair
  // in the UTF-16 that Windows uses. The literal is split before the d because d is a hex digit
  // and would be read as part of the escape.
  const std::string text = "\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9 \xE6\x9B\xB8\xE7\xB1\x8D \xF0\x9F\x93\x9A";  // "ünï cödé 書籍 📚"
  agentHome_ = platform::joinPath(home_.path(), "H\xC3\xB6me \xE5\xAE\xB6 \xF0\x9F\x8F\xA0");  // "Höme 家 🏠"
  ASSERT_TRUE(platform::createDirectories(agentHome_).ok());
  const std::string conversation = enrol();
  ASSERT_FALSE(conversation.empty());
  EXPECT_TRUE(platform::isRegularFile(platform::joinPath(agentHome_, "profiles\\default\\profile.json")));

  ProgramResult sent = cli({"send", "--conversation-id", conversation, "--id", "unicode-1", "--text", text});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  // Read from the service instead of the program's output, so the comparison covers what really
  // arrived. The message just sent is the last one.
  const json::Value messages = service_.messages(conversation);
  ASSERT_TRUE(messages.isArray());
  ASSERT_FALSE(messages.items().empty());
  const json::Value* body = messages.items().back().find("body");
  ASSERT_NE(body, nullptr) << json::write(messages);
  const json::Value* got = body->find("text");
  ASSERT_NE(got, nullptr) << json::write(messages);
  EXPECT_EQ(got->asString(), text);

  const std::string folder = platform::joinPath(home_.path(), "B\xC3\xBC" "cher \xE6\x9B\xB8");  // "Bücher 書"
  ASSERT_TRUE(platform::createDirectories(folder).ok());
  const std::string original = platform::joinPath(folder, "r\xC3\xA9sum\xC3\xA9.txt");
  // Ends in a bare newline, so a transfer that turned it into a carriage return and newline would
  // show in the final comparison.
  const std::string bytes = "contents " + text + "\n";
  aq::testing::writeFileOrDie(original, bytes);
  ProgramResult up = cli({"file", "upload", "--path", original});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  const json::Value uploaded = lastLine(up.out);
  const json::Value* id = uploaded.find("id");
  ASSERT_NE(id, nullptr) << up.out;

  // The download goes to a new name, so the bytes compared below cannot be those of the original
  // file.
  const std::string copy = platform::joinPath(folder, "c\xC3\xB3pia.txt");
  ProgramResult down = cli({"file", "download", "--file-id", id->asString(), "--path", copy});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  auto got_bytes = platform::readFile(copy);
  ASSERT_TRUE(got_bytes.ok()) << got_bytes.error().message();
  EXPECT_EQ(*got_bytes, bytes);
}

}  // namespace
}  // namespace aq
