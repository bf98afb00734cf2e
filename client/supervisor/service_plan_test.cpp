#include "client/supervisor/service_plan.h"

#include <utility>  // before Boost headers
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "client/base/crypto.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

Result<std::string> fixedOwner() { return std::string("S-1-5-21-1-2-3-1001"); }

std::string idOf(std::string_view platform, std::string_view key) {
  std::string h(platform);
  h += '\0';
  h += key;
  return sha256Hex(h).substr(0, 16);
}

json::Value planOrDie(std::string_view platform, std::string_view exe, std::string_view config,
                      std::string_view home) {
  auto plan = supervisorServicePlan(platform, exe, config, home, fixedOwner);
  EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error().message());
  return plan.ok() ? *plan : json::Value();
}

std::string str(const json::Value& plan, std::string_view key) {
  const json::Value* v = plan.find(key);
  return v && v->isString() ? v->asString() : "<missing>";
}

TEST(ServiceQuoting, XMLEscapesEveryListedCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\"b'c&d<e>f", "a&#34;b&#39;c&amp;d&lt;e&gt;f"},
      {"t\tl\nr\r", "t&#x9;l&#xA;r&#xD;"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x01\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // an encoded surrogate
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 %$\\", "caf\xC3\xA9 \xF0\x9F\x98\x80 %$\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(supervisorXML(in), want) << in;
}

TEST(ServiceQuoting, SystemdQuotesEveryWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"50% of $HOME", "\"50%% of $$HOME\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"with space\tand tab", "\"with space\tand tab\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(supervisorSystemdQuote(in), want) << in;
}

TEST(ServiceQuoting, WindowsArgumentsFollowTheBackslashRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},            // one trailing backslash doubled
      {"a\\\\b", "\"a\\\\b\""},                     // a run before an ordinary character stays
      {"say \"hi\"", "\"say \\\"hi\\\"\""},         // a quote gets one backslash
      {"x\\\"y", "\"x\\\\\\\"y\""},                 // n=1 before a quote: 3 backslashes
      {"end\\\\", "\"end\\\\\\\\\""},               // a run of 2 at the end: 4
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(supervisorWindowsQuoteArg(in), want) << in;
}

TEST(ServicePaths, AbsolutePathRules) {
  struct Case {
    std::string platform;
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"windows", "C:\\Users\\a\\config.json", true},
      {"windows", "c:/x", true},
      {"windows", "C:\\", false},  // a bare drive root
      {"windows", "\\Users\\a", false},  // root-relative
      {"windows", "C:Users", false},  // drive-relative
      {"windows", "C:\\100%\\x", false},
      {"windows", "C:\\a\"b", false},
      {"windows", "C:\\a|b", false},
      {"windows", "C:\\a?b", false},
      {"windows", "C:\\a*b", false},
      {"windows", "C:\\a<b>", false},
      {"windows", "\\\\server\\share\\dir", true},
      {"windows", "\\\\server\\share\\", true},
      {"windows", "\\\\server\\share", false},
      {"windows", "\\\\\\share\\dir", false},
      {"windows", "C:\\tab\there", false},
      {"windows", "C:\\caf\xC3\xA9 dir\\$x", true},
      {"linux", "/home/a b/c$%\\\"'", true},
      {"linux", "relative/path", false},
      {"linux", "", false},
      {"linux", "/with\nnewline", false},
      {"linux", "/del\x7f", false},
      {"linux", "/c1\xC2\x85", false},  // U+0085
      {"linux", "/bad\xff", true},       // counts as U+FFFD
      {"darwin", "/" + std::string(4095, 'a'), true},
      {"darwin", "/" + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supervisorServiceAbsolutePath(c.platform, c.path), c.ok) << c.platform << " " << c.path;
  }
}

TEST(ServicePaths, SiblingPathIsCleanedBesideTheFile) {
  EXPECT_EQ(supervisorServiceSiblingPath("C:\\dir\\sub\\config.json", "n.xml", true), "C:\\dir\\sub\\n.xml");
  EXPECT_EQ(supervisorServiceSiblingPath("C:/dir//./x/../config.json", "n.xml", true), "C:\\dir\\n.xml");
  EXPECT_EQ(supervisorServiceSiblingPath("/a/b/config.json", "n.xml", false), "/a/b/n.xml");
  EXPECT_EQ(supervisorServiceSiblingPath("config.json", "n.xml", false), "n.xml");
}

TEST(ServicePlan, RefusesBadPlatformsPathsAndOwners) {
  auto bad = supervisorServicePlan("freebsd", "/x", "/y", "/z", fixedOwner);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(kErrServicePlatform));
  for (auto [exe, cfg, home] : {std::tuple{"relative", "/c", "/h"}, std::tuple{"/e", "/c\n", "/h"},
                                std::tuple{"/e", "/c", "h"}}) {
    auto p = supervisorServicePlan("linux", exe, cfg, home, fixedOwner);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().is(kErrServicePaths));
  }
  // Windows paths are refused for the other platforms and the other way round.
  EXPECT_FALSE(supervisorServicePlan("linux", "C:\\a.exe", "C:\\c.json", "C:\\h", fixedOwner).ok());
  EXPECT_FALSE(supervisorServicePlan("windows", "/a", "/c.json", "/h", fixedOwner).ok());
  auto noOwner = supervisorServicePlan("windows", "C:\\a.exe", "C:\\c\\c.json", "C:\\h",
                                       [] { return Result<std::string>(Error::plain("no")); });
  ASSERT_FALSE(noOwner.ok());
  EXPECT_TRUE(noOwner.error().is(kErrServiceOwnerUnknown));
}

TEST(ServicePlan, WindowsTaskByteForByte) {
  const std::string config = "C:\\Users\\A&B\\profiles\\default\\supervisor\\config.json";
  json::Value plan = planOrDie("windows", "C:\\Program Files\\Q&A\\agent.exe", config, "C:\\Users\\A&B");
  const std::string id = idOf("windows", "c:/users/a&b/profiles/default/supervisor/config.json");
  const std::string name = "orvane-supervisor-" + id;
  EXPECT_EQ(str(plan, "service_name"), name);
  EXPECT_EQ(str(plan, "filename"), name + ".xml");
  EXPECT_EQ(str(plan, "artifact_path"), "C:\\Users\\A&B\\profiles\\default\\supervisor\\" + name + ".xml");
  EXPECT_EQ(str(plan, "owner_id"), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(*plan.find("requires_identity_substitution"), json::Value(false));
  EXPECT_EQ(*plan.find("starts_before_logon"), json::Value(false));
  EXPECT_EQ(plan.find("requires_linger_for_before_logon"), nullptr);
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo><Description>Orvane client supervisor " + id +
      ". Current-user registration; preserve manual pause and employee identity.</Description></RegistrationInfo>\n"
      "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>S-1-5-21-1-2-3-1001</UserId><Delay>PT15S</Delay>"
      "</LogonTrigger></Triggers>\n"
      "  <Principals><Principal id=\"Author\"><UserId>S-1-5-21-1-2-3-1001</UserId><LogonType>InteractiveToken"
      "</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\n"
      "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false"
      "</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><AllowHardTerminate>true"
      "</AllowHardTerminate><StartWhenAvailable>true</StartWhenAvailable><RunOnlyIfNetworkAvailable>false"
      "</RunOnlyIfNetworkAvailable><IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false"
      "</RestartOnIdle></IdleSettings><AllowStartOnDemand>true</AllowStartOnDemand><Enabled>true</Enabled>"
      "<Hidden>true</Hidden><RunOnlyIfIdle>false</RunOnlyIfIdle><WakeToRun>false</WakeToRun><ExecutionTimeLimit>"
      "PT0S</ExecutionTimeLimit><RestartOnFailure><Interval>PT1M</Interval><Count>999</Count></RestartOnFailure>"
      "</Settings>\n"
      "  <Actions Context=\"Author\"><Exec><Command>C:\\Program Files\\Q&amp;A\\agent.exe</Command><Arguments>"
      "&#34;supervisor&#34; &#34;run&#34; &#34;--config&#34; &#34;C:\\Users\\A&amp;B\\profiles\\default\\supervisor"
      "\\config.json&#34;</Arguments></Exec></Actions>\n"
      "</Task>\n";
  EXPECT_EQ(str(plan, "content"), want);
  const std::string artifact = str(plan, "artifact_path");
  EXPECT_EQ(json::write(*plan.find("install_commands")),
            json::write(json::parse("[{\"arguments\":[\"/Create\",\"/TN\",\"" + name + "\",\"/XML\",\"" +
                                    std::string("C:\\\\Users\\\\A&B\\\\profiles\\\\default\\\\supervisor\\\\") +
                                    name + ".xml\"],\"command\":\"schtasks.exe\"},{\"arguments\":[\"/Run\",\"/TN\",\"" +
                                    name + "\"],\"command\":\"schtasks.exe\"}]")
                            .value()));
  EXPECT_EQ(str(plan, "note"),
            "The installer writes this readable plan as UTF-16LE with BOM and a UTF-16 declaration for Task "
            "Scheduler. Do not overwrite an existing task or service file. The current-user configuration retains "
            "the employee identity; no credentials are copied.");
  // A quote inside an argument is backslash-escaped first, then written as &#34;.
  EXPECT_NE(str(planOrDie("windows", "C:\\a.exe", "\\\\srv\\share\\it's\\c.json", "C:\\h"), "content")
                .find("&#34;\\\\srv\\share\\it&#39;s\\c.json&#34;"),
            std::string::npos);
}

TEST(ServicePlan, WindowsNameIgnoresCaseAndSeparatorsOthersHashAsWritten) {
  auto a = planOrDie("windows", "C:\\a.exe", "C:\\Users\\Me\\Config.json", "C:\\h");
  auto b = planOrDie("windows", "C:\\a.exe", "c:/users/me/config.JSON", "C:\\h");
  EXPECT_EQ(str(a, "service_name"), str(b, "service_name"));
  auto l1 = planOrDie("linux", "/a", "/Users/Me/c.json", "/h");
  auto l2 = planOrDie("linux", "/a", "/users/me/c.json", "/h");
  EXPECT_NE(str(l1, "service_name"), str(l2, "service_name"));
  EXPECT_EQ(str(l1, "service_name"), "orvane-supervisor-" + idOf("linux", "/Users/Me/c.json"));
  // The same inputs give the same Linux plan whoever asks.
  auto other = supervisorServicePlan("linux", "/a", "/Users/Me/c.json", "/h",
                                     [] { return Result<std::string>(Error::plain("unused")); });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, l1);
}

const char* const kAwkwardPath = "/home/o'neil/my \"agent\" 100% $HOME\\x\tcaf\xC3\xA9/config.json";

TEST(ServicePlan, LinuxUnitByteForByte) {
  // A tab is a control character, so this path is refused; without it every
  // awkward character is quoted.
  EXPECT_FALSE(supervisorServicePlan("linux", "/bin/aq", kAwkwardPath, "/home/h", fixedOwner).ok());
  const std::string config = "/home/o'neil/my \"agent\" 100% $HOME\\x caf\xC3\xA9/config.json";
  json::Value plan = planOrDie("linux", "/opt/a q/agent-quorvel", config, "/home/o'neil");
  const std::string id = idOf("linux", config);
  const std::string name = "orvane-supervisor-" + id;
  EXPECT_EQ(str(plan, "service_name"), name);
  EXPECT_EQ(str(plan, "artifact_path"), "CURRENT_USER_HOME/.config/systemd/user/" + name + ".service");
  EXPECT_EQ(str(plan, "owner_id"), "CURRENT_USER_ID");
  EXPECT_EQ(*plan.find("requires_linger_for_before_logon"), json::Value(true));
  EXPECT_EQ(plan.find("starts_before_logon"), nullptr);
  const std::string want =
      "[Unit]\nDescription=Orvane client supervisor " + id +
      "\nStartLimitIntervalSec=0\n\n[Service]\nType=simple\n"
      "ExecStart=\"/opt/a q/agent-quorvel\" \"supervisor\" \"run\" \"--config\" "
      "\"/home/o'neil/my \\\"agent\\\" 100%% $$HOME\\\\x caf\xC3\xA9/config.json\"\n"
      "Restart=always\nRestartSec=30\nKillMode=control-group\nTimeoutStopSec=15\nUMask=0077\n"
      "StandardOutput=null\nStandardError=null\n\n[Install]\nWantedBy=default.target\n";
  EXPECT_EQ(str(plan, "content"), want);
  EXPECT_EQ(json::write(*plan.find("install_commands")),
            "[{\"arguments\":[\"--user\",\"daemon-reload\"],\"command\":\"systemctl\"},{\"arguments\":[\"--user\","
            "\"enable\",\"--now\",\"" + name + ".service\"],\"command\":\"systemctl\"}]");
}

TEST(ServicePlan, LinuxUnitPassesSystemdAnalyze) {
#ifdef _WIN32
  GTEST_SKIP() << "systemd-analyze is a Linux program, which a Windows build cannot run";
#endif
  auto analyze = platform::findExecutable("systemd-analyze");
  if (!analyze.ok()) GTEST_SKIP() << "systemd-analyze is not installed on this machine";
  testing::TempDir dir;
  // The unit's program must exist for verify to accept it.
  const std::string exe = dir.sub("agent quorvel");
  testing::writeFileOrDie(exe, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  json::Value plan = planOrDie("linux", exe, dir.sub("100% $x/config.json"), dir.path());
  const std::string unit = dir.sub(str(plan, "filename"));
  testing::writeFileOrDie(unit, str(plan, "content"));
  platform::SpawnOptions spawn;
  spawn.executable = *analyze;
  // The system manager's view: a user manager needs a login session that a
  // test machine rarely has, and the unit's syntax is the same for both.
  spawn.args = {"verify", unit};
  platform::RunOptions run;
  run.timeout = std::chrono::seconds(60);
  auto result = platform::runProcess(spawn, run);
  ASSERT_TRUE(result.ok());
  if (result->errorOutput.find("Failed to") != std::string::npos && !result->exit.success() &&
      result->errorOutput.find(str(plan, "filename")) == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot run here: " << result->errorOutput;
  }
  EXPECT_TRUE(result->exit.success()) << result->errorOutput;
  EXPECT_EQ(result->errorOutput.find(str(plan, "filename")), std::string::npos) << result->errorOutput;
}

TEST(ServicePlan, DarwinPropertyListIsWellFormedAndExact) {
  const std::string config = "/Users/a&b/<dir>/config.json";
  json::Value plan = planOrDie("darwin", "/Applications/Q \"A\"/agent", config, "/Users/a&b");
  const std::string id = idOf("darwin", config);
  const std::string label = "cn.kq.orvane.supervisor." + id;
  EXPECT_EQ(str(plan, "service_name"), label);
  EXPECT_EQ(str(plan, "artifact_path"), "CURRENT_USER_HOME/Library/LaunchAgents/" + label + ".plist");
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>" + label + "</string>\n"
      "  <key>ProgramArguments</key><array>\n"
      "    <string>/Applications/Q &#34;A&#34;/agent</string>\n"
      "    <string>supervisor</string>\n"
      "    <string>run</string>\n"
      "    <string>--config</string>\n"
      "    <string>/Users/a&amp;b/&lt;dir&gt;/config.json</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>ThrottleInterval</key><integer>30</integer>\n"
      "  <key>ExitTimeOut</key><integer>15</integer>\n"
      "  <key>AbandonProcessGroup</key><false/>\n"
      "  <key>ProcessType</key><string>Background</string>\n"
      "  <key>StandardOutPath</key><string>/dev/null</string>\n"
      "  <key>StandardErrorPath</key><string>/dev/null</string>\n"
      "</dict></plist>\n";
  EXPECT_EQ(str(plan, "content"), want);
  EXPECT_EQ(json::write(*plan.find("install_commands")),
            "[{\"arguments\":[\"bootstrap\",\"gui/CURRENT_USER_ID\",\"CURRENT_USER_HOME/Library/LaunchAgents/" +
                label + ".plist\"],\"command\":\"launchctl\"}]");

  // Parsed back, the arguments come out exactly as given.
  std::istringstream in(want);
  boost::property_tree::ptree tree;
  ASSERT_NO_THROW(boost::property_tree::read_xml(in, tree));
  std::vector<std::string> args;
  for (const auto& item : tree.get_child("plist.dict.array")) args.push_back(item.second.data());
  EXPECT_EQ(args, (std::vector<std::string>{"/Applications/Q \"A\"/agent", "supervisor", "run", "--config", config}));
}

TEST(ServicePlan, WindowsTaskParsesBackToTheArguments) {
  json::Value plan = planOrDie("windows", "C:\\Q&A\\a.exe", "C:\\it's &here\\caf\xC3\xA9\\config.json", "C:\\h");
  std::istringstream in(str(plan, "content"));
  boost::property_tree::ptree tree;
  ASSERT_NO_THROW(boost::property_tree::read_xml(in, tree));
  EXPECT_EQ(tree.get<std::string>("Task.Actions.Exec.Command"), "C:\\Q&A\\a.exe");
  EXPECT_EQ(tree.get<std::string>("Task.Actions.Exec.Arguments"),
            "\"supervisor\" \"run\" \"--config\" \"C:\\it's &here\\caf\xC3\xA9\\config.json\"");
}

// Reads a Windows command line back into its arguments, by the rules
// programs use to split it.
std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg += '"';
          continue;
        }
        quoted = !quoted;
        continue;
      }
      arg.append(n, '\\');
      if (i >= line.size()) break;
      if (line[i] == ' ' && !quoted) break;
      arg += line[i];
    }
    out.push_back(arg);
  }
  return out;
}

// Reads the words of a systemd command line written by supervisorSystemdQuote.
std::vector<std::string> splitSystemdLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    EXPECT_EQ(line[i], '"');
    std::string word;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' || line[i] == '%' || line[i] == '$') {
        EXPECT_LT(i + 1, line.size());
        ++i;
      }
      word += line[i];
    }
    ++i;
    out.push_back(word);
  }
  return out;
}

TEST(ServicePlan, AwkwardPathsComeBackExactlyFromEveryPlan) {
  const std::vector<std::string> tails = {
      "it's \"quoted\"", "with spaces", "100% done", "$HOME and ${X}", "back\\slash", "caf\xC3\xA9 \xE6\x97\xA5",
      "amp & <angle>", "trailing\\",
  };
  for (const std::string& t : tails) {
    const std::string posix = "/srv/" + t + "/config.json";
    const std::string exe = "/opt/" + t + "/agent";
    const std::vector<std::string> want{"supervisor", "run", "--config", posix};

    auto unitPlan = supervisorServicePlan("linux", exe, posix, "/srv", fixedOwner);
    ASSERT_TRUE(unitPlan.ok()) << t;
    const std::string unit = str(*unitPlan, "content");
    const std::size_t at = unit.find("ExecStart=") + 10;
    std::vector<std::string> words = splitSystemdLine(unit.substr(at, unit.find('\n', at) - at));
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), exe) << t;
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), want) << t;

    auto darwin = supervisorServicePlan("darwin", exe, posix, "/srv", fixedOwner);
    ASSERT_TRUE(darwin.ok()) << t;
    std::istringstream plist(str(*darwin, "content"));
    boost::property_tree::ptree tree;
    ASSERT_NO_THROW(boost::property_tree::read_xml(plist, tree)) << t;
    std::vector<std::string> args;
    for (const auto& item : tree.get_child("plist.dict.array")) args.push_back(item.second.data());
    EXPECT_EQ(args, (std::vector<std::string>{exe, "supervisor", "run", "--config", posix})) << t;

    std::string win = "C:\\srv\\" + t + "\\config.json";
    auto windows = supervisorServicePlan("windows", "C:\\a.exe", win, "C:\\srv", fixedOwner);
    if (t.find_first_of("%\"<>") != std::string::npos) {
      ASSERT_FALSE(windows.ok()) << t;
      EXPECT_TRUE(windows.error().is(kErrServicePaths));
      continue;
    }
    ASSERT_TRUE(windows.ok()) << t;
    std::istringstream task(str(*windows, "content"));
    boost::property_tree::ptree taskTree;
    ASSERT_NO_THROW(boost::property_tree::read_xml(task, taskTree)) << t;
    EXPECT_EQ(splitWindowsCommandLine(taskTree.get<std::string>("Task.Actions.Exec.Arguments")),
              (std::vector<std::string>{"supervisor", "run", "--config", win}))
        << t;
  }
  // A tab is a control character on every platform.
  for (const char* platform : {"linux", "darwin"}) {
    EXPECT_FALSE(supervisorServicePlan(platform, "/a", "/x\ty/config.json", "/h", fixedOwner).ok());
  }
  EXPECT_FALSE(supervisorServicePlan("windows", "C:\\a.exe", "C:\\x\ty\\c.json", "C:\\h", fixedOwner).ok());
}

}  // namespace
}  // namespace aq::supervisor
