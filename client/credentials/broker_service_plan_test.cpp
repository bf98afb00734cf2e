/*
 * Builds service plans through credentialServiceDefinition for Linux, macOS and Windows and
 * compares the whole JSON document with one written out by hand, so an added, missing or changed
 * key fails the test. The shared helpers supply the keys common to the three platforms, and each
 * platform test adds its own arguments and unit, property list or service definition. A table of
 * inputs that differ from a good set then checks that refusals look the same. The last test hands
 * a generated unit to systemd's own checker, which covers syntax that a text comparison can't
 * judge.
 */
#include "client/credentials/broker_service_plan.h"

#include <utility>  // before Boost headers
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "client/core/fixed_errors.h"
#include "client/platform/files.h"
#include "client/platform/process.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

// Keeps the order of the words, which matters because the argument lists built here stand for a
// command line.
json::Value strings(const std::vector<std::string>& words) {
  json::Value list = json::Value::array();
  for (const std::string& w : words) list.push(w);
  return list;
}

// The keys every platform's plan carries, with the values they must have.
json::Value commonKeys(const std::string& platform, const std::string& name, const std::string& user,
                       const std::string& home, const std::string& exe) {
  json::Value plan = json::Value::object();
  plan.set("platform", platform);
  plan.set("service_name", name);
  plan.set("principal", user);
  plan.set("agent_home", home);
  plan.set("executable", exe);
  plan.set("automatic_installation", false);
  plan.set("isolation_verified", false);
  plan.set("required_identity", "dedicated non-model OS account");
  plan.set("required_checks",
           strings({"model cannot read/write broker profile, vault, signing key, executable, dependencies or "
                    "protected roots",
                    "model cannot debug broker, read its environment or control the service",
                    "model has no administrator/root equivalent authority",
                    "trusted runtime holds the IPC token outside model tools and child environments",
                    "service account owns its provisioned platform profile, vault and encryption key"}));
  return plan;
}

// ASSERT_TRUE leaves only this helper, not the test that called it. It keeps *got from being read
// on a refusal, but the calling test goes on, so later steps there must cope with a plan that
// failed.
void expectPlan(const Result<json::Value>& got, const json::Value& want) {
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, want) << "got  " << json::write(*got) << "\nwant " << json::write(want);
}

// Gives an empty string for a refused plan and for a content that is absent or not a string.
// Callers can use it after expectPlan has failed: their own searches or parsing then fail instead
// of dereferencing an error.
std::string contentOf(const Result<json::Value>& plan) {
  if (!plan.ok()) return "";
  const json::Value* c = plan->find("content");
  return c != nullptr && c->isString() ? c->asString() : "";
}

// Paths with every character the quoting has to care about: spaces, quotes,
// percent and dollar signs, backslashes, XML specials and non-ASCII text.
const std::string kUnixExe = "/opt/Orvane Tools/agent-quorvel";
// After C++ unescaping the path holds one backslash, one double quote, one percent sign, one
// dollar sign, a space and a two-byte UTF-8 letter. The platforms treat these differently, so the
// same value has to come out in different forms below.
const std::string kUnixToken = "/srv/bro\\ker/to\"k%en$1 \xC3\xA9.txt";
const std::string kUnixHome = "/var/lib/A&B <cred>'s home";

TEST(CredentialServicePlan, LinuxUnitIsWrittenExactly) {
  auto plan = credentialServiceDefinition("linux", kUnixExe, "ops_1", "127.0.0.1:8765", kUnixToken, "svc-broker",
                                          kUnixHome);
  // Within the quoted words of ExecStart a backslash becomes two, a quote gains a backslash, and
  // percent and dollar signs are doubled: to"k%en$1 turns into to\"k%%en$$1. Spaces stay as they
  // are because the quotes hold the word together, and the ampersand, angle brackets and
  // apostrophe of the home need no change in a unit file.
  const std::string unit =
      "[Unit]\n"
      "Description=Orvane protected credential broker\n"
      "After=network-online.target\n"
      "[Service]\n"
      "Type=simple\n"
      "User=svc-broker\n"
      "Group=svc-broker\n"
      "UMask=0077\n"
      "Environment=\"AGENT_QUORVEL_HOME=/var/lib/A&B <cred>'s home\"\n"
      R"(ExecStart="/opt/Orvane Tools/agent-quorvel" "credential-broker" "--profile" "ops_1" "--listen" )"
      R"("127.0.0.1:8765" "--token-file" "/srv/bro\\ker/to\"k%%en$$1 )" "\xC3\xA9" ".txt\"\n"
      "NoNewPrivileges=true\n"
      "PrivateTmp=true\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=\"/var/lib/A&B <cred>'s home\"\n"
      "RestrictSUIDSGID=true\n"
      "ProtectProc=invisible\n"
      "Restart=on-failure\n"
      "TimeoutStopSec=45\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  json::Value want = commonKeys("linux", "orvane-cred-ops_1", "svc-broker", kUnixHome, kUnixExe);
  // The arguments carry the token path as it was passed in. Escaping belongs to the text in
  // content alone, so a caller that starts the program from this list must not unescape it.
  want.set("arguments", strings({"credential-broker", "--profile", "ops_1", "--listen", "127.0.0.1:8765",
                                 "--token-file", kUnixToken}));
  want.set("filename", "orvane-cred-ops_1.service");
  want.set("content", unit);
  want.set("note",
           "Place the vault and configured protected file roots under agent_home, or explicitly review "
           "additional ReadWritePaths. Do not enable until OS isolation acceptance passes.");
  expectPlan(plan, want);

  // A home with the characters systemd would expand comes out doubled.
  auto special = credentialServiceDefinition("linux", "/x", "p", "127.0.0.1:1", "/t", "u", "/h%o$me\\");
  const std::string content = contentOf(special);
  // The home ends in a single backslash, which must come out as two: a lone one would escape the
  // closing quote and run the value into the next line. The newlines at both ends of the pattern
  // make it match a complete line.
  EXPECT_NE(content.find("\nEnvironment=\"AGENT_QUORVEL_HOME=/h%%o$$me\\\\\"\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nReadWritePaths=\"/h%%o$$me\\\\\"\n"), std::string::npos) << content;
}

TEST(CredentialServicePlan, DarwinPropertyListIsWrittenExactly) {
  auto plan = credentialServiceDefinition("darwin", kUnixExe, "ops_1", "[::1]:8765", kUnixToken, "svc-broker",
                                          kUnixHome);
  // XML needs other escapes than systemd: the quote becomes &#34;, the apostrophe &#39;, and the
  // ampersand and angle brackets their named entities, while backslash, percent and dollar signs
  // pass unchanged. Umask is 63 because a property list integer is decimal: octal 077 is 7 * 8 +
  // 7, the same mask as UMask=0077 in the Linux unit.
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>"
      "<key>Label</key><string>orvane-cred-ops_1</string>"
      "<key>UserName</key><string>svc-broker</string>"
      "<key>ProgramArguments</key><array>"
      "<string>/opt/Orvane Tools/agent-quorvel</string>"
      "<string>credential-broker</string><string>--profile</string><string>ops_1</string>"
      "<string>--listen</string><string>[::1]:8765</string>"
      "<string>--token-file</string><string>/srv/bro\\ker/to&#34;k%en$1 \xC3\xA9.txt</string>"
      "</array>"
      "<key>EnvironmentVariables</key><dict><key>AGENT_QUORVEL_HOME</key>"
      "<string>/var/lib/A&amp;B &lt;cred&gt;&#39;s home</string></dict>"
      "<key>Umask</key><integer>63</integer>"
      "<key>RunAtLoad</key><true/>"
      "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"
      "</dict></plist>\n";
  json::Value want = commonKeys("darwin", "orvane-cred-ops_1", "svc-broker", kUnixHome, kUnixExe);
  want.set("arguments", strings({"credential-broker", "--profile", "ops_1", "--listen", "[::1]:8765",
                                 "--token-file", kUnixToken}));
  want.set("filename", "orvane-cred-ops_1.plist");
  want.set("content", plist);
  expectPlan(plan, want);

  // Three lines, and the third is well-formed XML holding what went in.
  std::istringstream in(contentOf(plan));
  boost::property_tree::ptree tree;
  ASSERT_NO_THROW(boost::property_tree::read_xml(in, tree));
  // The outer dict has two direct string children, the label and the user name; the expected value
  // is that of the label, which comes first.
  EXPECT_EQ(tree.get<std::string>("plist.dict.string"), "orvane-cred-ops_1");
}

TEST(CredentialServicePlan, WindowsDefinitionQuotesEveryElement) {
  const std::string exe = "C:\\Program Files\\Orvane\\agent-quorvel.exe";
  const std::string token = "C:\\Users\\Zo\xC3\xAB\\broker$\\token.txt";
  // The trailing backslash is deliberate: it is the case in which Windows command-line quoting has
  // to change a path.
  const std::string home = "C:\\ProgramData\\Orvane Cred\\";
  auto plan = credentialServiceDefinition("windows", exe, "default", "[::1]:9443", token, "svc-broker", home);
  json::Value want = commonKeys("windows", "orvane-cred-default", "svc-broker", home, exe);
  // Windows runs a different subcommand and passes the service name and the home as arguments,
  // where the other two platforms set the home through AGENT_QUORVEL_HOME.
  want.set("arguments", strings({"credential-broker-service", "--profile", "default", "--listen", "[::1]:9443",
                                 "--token-file", token, "--service-name", "orvane-cred-default", "--broker-home",
                                 home}));
  json::Value definition = json::Value::object();
  definition.set("name", "orvane-cred-default");
  // Windows argument parsing treats a backslash as an escape only in front of a quote. Those
  // inside the paths therefore stay single, and only the last one of the home is doubled, so that
  // the closing quote still ends the argument.
  definition.set("binary_path",
                 R"("C:\Program Files\Orvane\agent-quorvel.exe" "credential-broker-service" "--profile" )"
                 R"("default" "--listen" "[::1]:9443" "--token-file" "C:\Users\Zo)"
                 "\xC3\xAB"
                 R"(\broker$\token.txt" "--service-name" "orvane-cred-default" "--broker-home" )"
                 R"("C:\ProgramData\Orvane Cred\\")");
  // The leading dot and backslash name an account of the local machine rather than of a domain.
  definition.set("account", ".\\svc-broker");
  definition.set("start_mode", "manual");
  definition.set("logon_right_required", "Log on as a service");
  definition.set("password_in_plan", false);
  want.set("service_definition", definition);
  // Neither a file name nor a content: the definition is the whole plan.
  expectPlan(plan, want);
}

TEST(CredentialServicePlan, EveryCheckRefusesWithTheOpaqueError) {
  struct Case {
    const char* why;
    std::string platform, exe, profile, listen, token, user, home;
  };
  // The base that the cases below alter. Its paths and user are mere text and need not exist on
  // the host: the accepted edges at the end of this test use the same /x, /t, u and /h.
  const Case good{"", "linux", "/x", "p", "127.0.0.1:1", "/t", "u", "/h"};
  // Copies the base before changing it, so no case sees the change of another.
  auto with = [&good](const char* why, auto change) {
    Case c = good;
    c.why = why;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      with("profile name", [](Case& c) { c.profile = "-p"; }),
      with("empty profile name", [](Case& c) { c.profile = ""; }),
      with("service user", [](Case& c) { c.user = "svc user"; }),
      with("service user too long", [](Case& c) { c.user = std::string(33, 'u'); }),
      with("relative executable", [](Case& c) { c.exe = "bin/agent"; }),
      with("token file with a control character", [](Case& c) { c.token = "/t\n"; }),
      with("relative agent home", [](Case& c) { c.home = "h"; }),
      with("Windows paths for linux", [](Case& c) { c.exe = "C:\\a.exe"; }),
      with("Unix paths for windows", [](Case& c) { c.platform = "windows"; }),
      with("Windows path with a percent sign",
           [](Case& c) {
             // The platform and all three paths move to Windows form together, which leaves the
             // percent sign as the only thing to refuse. With a Unix path left in, the case would
             // pass for the wrong reason.
             c.platform = "windows";
             c.exe = "C:\\a%b\\x.exe";
             c.token = "C:\\t";
             c.home = "C:\\h";
           }),
      with("localhost", [](Case& c) { c.listen = "localhost:1"; }),
      with("not loopback", [](Case& c) { c.listen = "10.0.0.1:1"; }),
      with("any address", [](Case& c) { c.listen = "0.0.0.0:1"; }),
      with("IPv6 not loopback", [](Case& c) { c.listen = "[::2]:1"; }),
      with("IPv6 without brackets", [](Case& c) { c.listen = "::1:1"; }),
      with("no port", [](Case& c) { c.listen = "127.0.0.1"; }),
      with("empty port", [](Case& c) { c.listen = "127.0.0.1:"; }),
      with("port 0", [](Case& c) { c.listen = "127.0.0.1:0"; }),
      with("shortened IPv4", [](Case& c) { c.listen = "127.1:1"; }),
      // 12 bytes of prefix and 21 of profile: a valid profile, a service name of 33 bytes.
      with("service name too long", [](Case& c) { c.profile = std::string(21, 'p'); }),
      with("unknown platform", [](Case& c) { c.platform = "freebsd"; }),
  };
  for (const Case& c : cases) {
    auto plan = credentialServiceDefinition(c.platform, c.exe, c.profile, c.listen, c.token, c.user, c.home);
    // Stops at the first case that is accepted, since there is no error to inspect then; the label
    // in c.why tells which one it was.
    ASSERT_FALSE(plan.ok()) << c.why;
    EXPECT_TRUE(plan.error().is(kErrSecureInputUnavailable)) << c.why << ": " << plan.error().message();
    // One fixed text for all cases: a caller can't learn from it which check failed, and no part
    // of the input is echoed.
    EXPECT_EQ(plan.error().message(),
              "secure input unavailable; inspect host policy or request state (no input or adapter output is "
              "returned)")
        << c.why;
  }
  // The edges that pass: a 32-byte service name, any 127/8 address, any port text.
  EXPECT_TRUE(credentialServiceDefinition("linux", "/x", std::string(20, 'p'), "127.9.8.7:65535", "/t", "u", "/h")
                  .ok());
  EXPECT_TRUE(credentialServiceDefinition("darwin", "/x", "p", "[::1]:http", "/t", "u", "/h").ok());
}

// The unit is one systemd itself accepts, with an account that exists here.
TEST(CredentialServicePlan, LinuxUnitPassesSystemdVerify) {
  auto analyze = platform::findExecutable("systemd-analyze");
  if (!analyze.ok()) GTEST_SKIP() << "systemd-analyze is not installed";
  aq::testing::TempDir scratch;
  // The space in the name makes systemd parse the quoted Environment and ReadWritePaths values.
  const std::string home = scratch.sub("home dir");
  ASSERT_TRUE(platform::createDirectories(home).ok());
  // The checker looks for the program of ExecStart on this host, so a real executable is named.
  auto plan = credentialServiceDefinition("linux", "/bin/true", "default", "127.0.0.1:8765", "/etc/hostname",
                                          "root", home);
  ASSERT_TRUE(plan.ok());
  // The suffix matters: systemd takes the type of a unit from its file name.
  const std::string unit = scratch.sub("orvane-cred-default.service");
  ASSERT_TRUE(platform::appendFile(unit, contentOf(plan)).ok());
  platform::SpawnOptions spawn;
  spawn.executable = *analyze;
  spawn.args = {"verify", "--man=no", unit};
  auto r = platform::runProcess(spawn);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->exit.success()) << r->output << r->errorOutput;
  // The checker can merely warn about a line it ignores, such as an unknown key, and still exit
  // with success, so its error output has to be empty as well.
  EXPECT_EQ(r->errorOutput, "");
}

}  // namespace
}  // namespace aq::credentials
