/*
 * Describes in JSON how to set up the credential broker as a system service, without installing
 * it. The input is checked first, then the members common to all platforms are filled in, and last
 * comes one platform's part: a Windows command line, a systemd unit or a launchd property list.
 * Paths and arguments pass through that platform's quoting helper, while the names written bare
 * rely on the earlier checks. Each refusal is the same fixed error.
 */
#include "client/credentials/broker_service_plan.h"

#include <string>
#include <vector>

#include "client/base/encoding.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/imap_mail.h"
#include "client/supervisor/service_plan.h"

namespace aq::credentials {

namespace {

using supervisor::supervisorSystemdQuote;
using supervisor::supervisorWindowsQuoteArg;
using supervisor::supervisorXML;

// The unit and the property list set this variable; the Windows plan passes the same directory as
// --broker-home instead.
constexpr std::string_view kHomeVariable = "AGENT_QUORVEL_HOME";

// Conditions for the operator to confirm: they are copied into the plan as text and none is tested
// here.
constexpr std::string_view kRequiredChecks[] = {
    "model cannot read/write broker profile, vault, signing key, executable, dependencies or protected roots",
    "model cannot debug broker, read its environment or control the service",
    "model has no administrator/root equivalent authority",
    "trusted runtime holds the IPC token outside model tools and child environments",
    "service account owns its provisioned platform profile, vault and encryption key",
};

constexpr std::string_view kLinuxNote =
    "Place the vault and configured protected file roots under agent_home, or explicitly review additional "
    "ReadWritePaths. Do not enable until OS isolation acceptance passes.";

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

json::Value stringList(const std::vector<std::string>& words) {
  json::Value list = json::Value::array();
  for (const std::string& w : words) list.push(w);
  return list;
}

// The principal is written bare as both user and group, so it must have passed the name check, and
// a group of that name has to exist.
std::string systemUnit(std::string_view principal, std::string_view agentHome, std::string_view startLine) {
  const std::string user(principal);
  std::string u;
  u += "[Unit]\n";
  u += "Description=Orvane protected credential broker\n";
  u += "After=network-online.target\n";
  u += "[Service]\n";
  u += "Type=simple\n";
  u += "User=" + user + "\n";
  u += "Group=" + user + "\n";
  u += "UMask=0077\n";
  u += "Environment=" + supervisorSystemdQuote(std::string(kHomeVariable) + "=" + std::string(agentHome)) + "\n";
  // The start line arrives with each word already quoted; quoting it again would turn it into a
  // single word.
  u += "ExecStart=" + std::string(startLine) + "\n";
  u += "NoNewPrivileges=true\n";
  u += "PrivateTmp=true\n";
  // strict makes nearly the whole file system read-only for the service, so the ReadWritePaths
  // line below is what lets the broker write under its home.
  u += "ProtectSystem=strict\n";
  u += "ReadWritePaths=" + supervisorSystemdQuote(agentHome) + "\n";
  u += "RestrictSUIDSGID=true\n";
  u += "ProtectProc=invisible\n";
  u += "Restart=on-failure\n";
  // systemd kills a broker that has not ended 45 seconds after it was told to stop.
  u += "TimeoutStopSec=45\n";
  u += "[Install]\n";
  u += "WantedBy=multi-user.target\n";
  return u;
}

// These two helpers apply supervisorXML themselves, so callers pass plain text and must not escape
// it first.
std::string xmlString(std::string_view text) { return "<string>" + supervisorXML(text) + "</string>"; }
std::string xmlKey(std::string_view text) { return "<key>" + supervisorXML(text) + "</key>"; }

// The first program argument is the executable. Each word becomes a string element of its own, so
// no command-line quoting is needed.
std::string launchdDaemon(std::string_view label, std::string_view principal,
                          const std::vector<std::string>& programArguments, std::string_view agentHome) {
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\"><dict>";
  p += xmlKey("Label") + xmlString(label);
  p += xmlKey("UserName") + xmlString(principal);
  p += xmlKey("ProgramArguments") + "<array>";
  for (const std::string& a : programArguments) p += xmlString(a);
  p += "</array>";
  p += xmlKey("EnvironmentVariables") + "<dict>" + xmlKey(kHomeVariable) + xmlString(agentHome) + "</dict>";
  // Property list integers are decimal: 63 is octal 077 (7 * 8 + 7), the same mask as in the
  // systemd unit.
  p += xmlKey("Umask") + "<integer>63</integer>";
  p += xmlKey("RunAtLoad") + "<true/>";
  // Restarts the job only after an unsuccessful exit, as Restart=on-failure does for systemd.
  p += xmlKey("KeepAlive") + "<dict>" + xmlKey("SuccessfulExit") + "<false/></dict>";
  p += "</dict></plist>\n";
  return p;
}

}  // namespace

bool plannedListenAddress(std::string_view listen) {
  auto hp = splitHostPort(listen);
  // Port 0 would let the system pick any free port, which a plan written beforehand could not
  // name.
  if (!hp || hp->port == "0") return false;
  // localhost is a name whose address depends on the resolver, so it is refused whatever
  // isLoopbackHost says of it.
  return hp->host != "localhost" && isLoopbackHost(hp->host);
}

Result<json::Value> credentialServiceDefinition(std::string_view platform, std::string_view executable,
                                                std::string_view profileName, std::string_view listen,
                                                std::string_view tokenFile, std::string_view serviceUser,
                                                std::string_view agentHome) {
  if (!validProfileName(profileName) || !validProfileName(serviceUser)) return unavailable();
  // An unknown platform is held to the non-Windows path rule here and
  // refused below, once everything else has been checked.
  for (std::string_view p : {executable, tokenFile, agentHome}) {
    if (!supervisor::supervisorServiceAbsolutePath(platform, p)) return unavailable();
  }
  if (!plannedListenAddress(listen)) return unavailable();
  const std::string serviceName = std::string(kBrokerServicePrefix) + std::string(profileName);
  // The limit covers the prefix as well, so it is tested on the joined name and not on the profile
  // name.
  if (serviceName.size() > kBrokerServiceNameMaxBytes) return unavailable();

  const std::string exe(executable);
  // The executable is not part of this list, and the first word is the subcommand, which the
  // Windows branch replaces. Only the token file's path appears, never the token.
  std::vector<std::string> arguments{"credential-broker", "--profile",    std::string(profileName),
                                     "--listen",          std::string(listen), "--token-file",
                                     std::string(tokenFile)};

  json::Value plan = json::Value::object();
  plan.set("platform", std::string(platform));
  plan.set("service_name", serviceName);
  plan.set("principal", std::string(serviceUser));
  plan.set("agent_home", std::string(agentHome));
  plan.set("executable", exe);
  // This flag and the next are constants, because nothing here installs the service or examines
  // its isolation.
  plan.set("automatic_installation", false);
  plan.set("isolation_verified", false);
  plan.set("required_identity", "dedicated non-model OS account");
  json::Value checks = json::Value::array();
  for (std::string_view c : kRequiredChecks) checks.push(std::string(c));
  plan.set("required_checks", std::move(checks));

  if (platform == "windows") {
    // Under Windows the process has to answer the service control manager, which the other
    // subcommand does. It refuses to run unless started as the service named by --service-name, so
    // that must be the installed name.
    arguments[0] = "credential-broker-service";
    for (std::string_view extra : {std::string_view("--service-name"), std::string_view(serviceName),
                                   std::string_view("--broker-home"), agentHome}) {
      arguments.emplace_back(extra);
    }
    // Windows takes one command line, so each word is quoted on its own before the spaces are
    // added; a path with a space stays one argument.
    std::string binaryPath = supervisorWindowsQuoteArg(exe);
    for (const std::string& a : arguments) binaryPath += " " + supervisorWindowsQuoteArg(a);
    json::Value definition = json::Value::object();
    definition.set("name", serviceName);
    definition.set("binary_path", std::move(binaryPath));
    // The ".\" prefix makes it an account of the local machine, not of a domain.
    definition.set("account", ".\\" + std::string(serviceUser));
    definition.set("start_mode", "manual");
    definition.set("logon_right_required", "Log on as a service");
    definition.set("password_in_plan", false);
    plan.set("service_definition", std::move(definition));
  } else if (platform == "linux") {
    std::string startLine = supervisorSystemdQuote(exe);
    for (const std::string& a : arguments) startLine += " " + supervisorSystemdQuote(a);
    plan.set("filename", serviceName + ".service");
    plan.set("content", systemUnit(serviceUser, agentHome, startLine));
    plan.set("note", std::string(kLinuxNote));
  } else if (platform == "darwin") {
    std::vector<std::string> programArguments{exe};
    programArguments.insert(programArguments.end(), arguments.begin(), arguments.end());
    plan.set("filename", serviceName + ".plist");
    plan.set("content", launchdDaemon(serviceName, serviceUser, programArguments, agentHome));
  } else {
    // The partly filled plan is dropped here, so a caller never sees one without a platform's
    // part.
    return unavailable();
  }
  // Set only now because the Windows branch changes the list; any earlier, the plan would show the
  // wrong subcommand and lack the two added options.
  plan.set("arguments", stringList(arguments));
  return plan;
}

}  // namespace aq::credentials
