#include "client/supervisor/service_plan.h"

#include <cstdint>
#include <vector>

#include "client/base/crypto.h"
#include "client/base/text.h"
#include "client/platform/process_info.h"

namespace aq::supervisor {

const ErrorIdentity kErrServicePlatform{"supervisor service platform must be windows, linux or darwin"};
const ErrorIdentity kErrServicePaths{"supervisor service requires absolute paths without control characters"};
const ErrorIdentity kErrServiceOwnerUnknown{"cannot determine supervisor service owner"};

namespace {

constexpr std::size_t kMaxServicePathBytes = 4096;
constexpr char32_t kReplacement = 0xFFFD;

std::string slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "."
// vanishes, ".." removes the element before it (never above a root).
std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

json::Value stringList(const std::vector<std::string>& words) {
  json::Value list = json::Value::array();
  for (const std::string& w : words) list.push(w);
  return list;
}

json::Value command(std::string name, const std::vector<std::string>& args) {
  json::Value c = json::Value::object();
  c.set("command", std::move(name));
  c.set("arguments", stringList(args));
  return c;
}

constexpr std::string_view kWindowsNote =
    "The installer writes this readable plan as UTF-16LE with BOM and a UTF-16 declaration for Task Scheduler. "
    "Do not overwrite an existing task or service file. The current-user configuration retains the employee "
    "identity; no credentials are copied.";
constexpr std::string_view kLinuxNote =
    "Create the private unit file without replacing an existing service. A user manager normally starts at "
    "login; running before login requires separately configured linger. This plan does not enable linger or "
    "request elevated privileges. KillMode=control-group also removes host descendants if the supervisor dies.";
constexpr std::string_view kDarwinNote =
    "Create the service file with private permissions and no overwrite. Inspect an existing service's owner and "
    "exact command before any replacement. The configuration retains the employee identity and agent_home; no "
    "credentials are copied into the service definition.";

std::string windowsTask(std::string_view shortID, std::string_view owner, std::string_view executable,
                        std::string_view argumentLine) {
  const std::string ownerXML = supervisorXML(owner);
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo><Description>Orvane client supervisor ";
  x += shortID;
  x += ". Current-user registration; preserve manual pause and employee identity.</Description>"
       "</RegistrationInfo>\n";
  x += "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + ownerXML +
       "</UserId><Delay>PT15S</Delay></LogonTrigger></Triggers>\n";
  x += "  <Principals><Principal id=\"Author\"><UserId>" + ownerXML +
       "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal>"
       "</Principals>\n";
  x += "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
       "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
       "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
       "<AllowHardTerminate>true</AllowHardTerminate>"
       "<StartWhenAvailable>true</StartWhenAvailable>"
       "<RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>"
       "<IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>"
       "<AllowStartOnDemand>true</AllowStartOnDemand>"
       "<Enabled>true</Enabled>"
       "<Hidden>true</Hidden>"
       "<RunOnlyIfIdle>false</RunOnlyIfIdle>"
       "<WakeToRun>false</WakeToRun>"
       "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"
       "<RestartOnFailure><Interval>PT1M</Interval><Count>999</Count></RestartOnFailure></Settings>\n";
  x += "  <Actions Context=\"Author\"><Exec><Command>" + supervisorXML(executable) + "</Command><Arguments>" +
       supervisorXML(argumentLine) + "</Arguments></Exec></Actions>\n";
  x += "</Task>\n";
  return x;
}

std::string systemdUnit(std::string_view shortID, std::string_view startLine) {
  std::string u;
  u += "[Unit]\n";
  u += "Description=Orvane client supervisor " + std::string(shortID) + "\n";
  u += "StartLimitIntervalSec=0\n";
  u += "\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  u += "ExecStart=" + std::string(startLine) + "\n";
  u += "Restart=always\n";
  u += "RestartSec=30\n";
  u += "KillMode=control-group\n";
  u += "TimeoutStopSec=15\n";
  u += "UMask=0077\n";
  u += "StandardOutput=null\n";
  u += "StandardError=null\n";
  u += "\n";
  u += "[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

std::string launchdPlist(std::string_view label, const std::vector<std::string>& programArguments) {
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\"><dict>\n";
  p += "  <key>Label</key><string>" + supervisorXML(label) + "</string>\n";
  p += "  <key>ProgramArguments</key><array>\n";
  for (const std::string& a : programArguments) p += "    <string>" + supervisorXML(a) + "</string>\n";
  p += "  </array>\n";
  p += "  <key>RunAtLoad</key><true/>\n";
  p += "  <key>KeepAlive</key><true/>\n";
  p += "  <key>ThrottleInterval</key><integer>30</integer>\n";
  p += "  <key>ExitTimeOut</key><integer>15</integer>\n";
  p += "  <key>AbandonProcessGroup</key><false/>\n";
  p += "  <key>ProcessType</key><string>Background</string>\n";
  p += "  <key>StandardOutPath</key><string>/dev/null</string>\n";
  p += "  <key>StandardErrorPath</key><string>/dev/null</string>\n";
  p += "</dict></plist>\n";
  return p;
}

}  // namespace

Result<std::string> currentServiceOwner() {
  std::string id = platform::currentUserId();
  if (id.empty()) return Error::fixed(kErrServiceOwnerUnknown);
  return id;
}

bool supervisorServiceAbsolutePath(std::string_view platform, std::string_view path) {
  if (path.empty() || path.size() > kMaxServicePathBytes) return false;
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = nextUTF8Rune(path, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  if (platform != "windows") return path.front() == '/';
  if (path.find_first_of("%\"<>|?*") != std::string_view::npos) return false;
  const std::string p = slashes(path);
  if (p.starts_with("//")) {
    std::string_view rest = std::string_view(p).substr(2);
    std::size_t first = rest.find('/');
    if (first == std::string_view::npos || first == 0) return false;
    std::size_t second = rest.find('/', first + 1);
    if (second == std::string_view::npos || second == first + 1) return false;
    return true;
  }
  const auto letter = static_cast<unsigned char>(p[0]);
  const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  return p.size() >= 4 && isLetter && p[1] == ':' && p[2] == '/';
}

std::string supervisorServiceSiblingPath(std::string_view path, std::string_view name, bool backslashes) {
  const std::string p = slashes(path);
  const std::size_t slash = p.rfind('/');
  const std::string dir = cleanSlashPath(slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash + 1));
  std::string out = cleanSlashPath(dir + "/" + std::string(name));
  if (backslashes) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

std::string supervisorXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = nextUTF8Rune(text, i);
    switch (cp) {
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // nextRune already turned surrogates and broken bytes into U+FFFD.
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) cp = kReplacement;
    appendUTF8(out, cp);
  }
  return out;
}

std::string supervisorSystemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string supervisorWindowsQuoteArg(std::string_view argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (std::size_t i = 0; i < argument.size();) {
    char32_t cp = nextUTF8Rune(argument, i);
    if (cp == '\\') {
      ++backslashes;
      continue;
    }
    if (cp == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    appendUTF8(out, cp);
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

Result<json::Value> supervisorServicePlan(std::string_view platform, std::string_view executable,
                                          std::string_view configPath, std::string_view agentHome,
                                          const ServiceOwnerLookup& owner) {
  if (platform != "windows" && platform != "linux" && platform != "darwin") {
    return Error::fixed(kErrServicePlatform);
  }
  for (std::string_view p : {executable, configPath, agentHome}) {
    if (!supervisorServiceAbsolutePath(platform, p)) return Error::fixed(kErrServicePaths);
  }
  const bool windows = platform == "windows";
  const std::string nameKey = windows ? lowerASCII(slashes(configPath)) : std::string(configPath);
  std::string hashed(platform);
  hashed += '\0';
  hashed += nameKey;
  const std::string shortID = sha256Hex(hashed).substr(0, 16);
  std::string serviceName = "orvane-supervisor-" + shortID;
  const std::vector<std::string> arguments{"supervisor", "run", "--config", std::string(configPath)};

  std::string ownerID(kOwnerPlaceholder);
  if (windows) {
    auto found = owner ? owner() : Result<std::string>(Error::fixed(kErrServiceOwnerUnknown));
    if (!found.ok() || found->empty()) return Error::fixed(kErrServiceOwnerUnknown);
    ownerID = std::move(found).value();
  }

  json::Value plan = json::Value::object();
  plan.set("schema", 1);
  plan.set("platform", std::string(platform));
  plan.set("agent_home", std::string(agentHome));
  plan.set("executable", std::string(executable));
  plan.set("arguments", stringList(arguments));
  plan.set("installs_or_starts", false);
  plan.set("overwrite_existing", false);
  plan.set("contains_credentials", false);
  plan.set("requires_identity_substitution", !windows);
  plan.set("owner_id", ownerID);
  plan.set("requires_user_logon", true);

  const std::string home = trimTrailingSlashes(kHomePlaceholder);
  json::Value commands = json::Value::array();
  if (windows) {
    const std::string filename = serviceName + ".xml";
    const std::string artifact = supervisorServiceSiblingPath(configPath, filename, true);
    std::string line;
    for (const std::string& a : arguments) {
      if (!line.empty()) line += ' ';
      line += supervisorWindowsQuoteArg(a);
    }
    plan.set("service_name", serviceName);
    plan.set("filename", filename);
    plan.set("artifact_path", artifact);
    plan.set("starts_before_logon", false);
    plan.set("content", windowsTask(shortID, ownerID, executable, line));
    commands.push(command("schtasks.exe", {"/Create", "/TN", serviceName, "/XML", artifact}));
    commands.push(command("schtasks.exe", {"/Run", "/TN", serviceName}));
    plan.set("note", std::string(kWindowsNote));
  } else if (platform == "linux") {
    const std::string filename = serviceName + ".service";
    std::string line = supervisorSystemdQuote(executable);
    for (const std::string& a : arguments) line += " " + supervisorSystemdQuote(a);
    plan.set("service_name", serviceName);
    plan.set("filename", filename);
    plan.set("artifact_path", home + "/.config/systemd/user/" + filename);
    plan.set("requires_linger_for_before_logon", true);
    plan.set("content", systemdUnit(shortID, line));
    commands.push(command("systemctl", {"--user", "daemon-reload"}));
    commands.push(command("systemctl", {"--user", "enable", "--now", filename}));
    plan.set("note", std::string(kLinuxNote));
  } else {
    const std::string label = "cn.kq.orvane.supervisor." + shortID;
    const std::string filename = label + ".plist";
    const std::string artifact = home + "/Library/LaunchAgents/" + filename;
    std::vector<std::string> programArguments{std::string(executable)};
    programArguments.insert(programArguments.end(), arguments.begin(), arguments.end());
    plan.set("service_name", label);
    plan.set("filename", filename);
    plan.set("artifact_path", artifact);
    plan.set("starts_before_logon", false);
    plan.set("content", launchdPlist(label, programArguments));
    commands.push(command("launchctl", {"bootstrap", "gui/" + ownerID, artifact}));
    plan.set("note", std::string(kDarwinNote));
  }
  plan.set("install_commands", std::move(commands));
  return plan;
}

}  // namespace aq::supervisor
