#include "client/core/setup.h"

#include <optional>

#include "client/base/crypto.h"
#include "client/base/text.h"
#include "client/bridges/codex_config.h"
#include "client/core/api_client.h"
#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/mcp/guidelines.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"

namespace aq {

const ErrorIdentity kErrSetupAgentWord{"--agent must be generic, dod or codex"};
const ErrorIdentity kErrInvitationFileTooLarge{"invitation file is too large"};
const ErrorIdentity kErrNoInvitation{"use --invite-file or AGENT_QUORVEL_INVITE for the invitation"};
const ErrorIdentity kErrAssignmentProfile{
    "this profile belongs to an assignment; resume with assignment_join from the original profile"};
const ErrorIdentity kErrOtherServer{"profile belongs to another server; choose a new profile"};
const ErrorIdentity kErrOtherInvitation{
    "unfinished enrollment belongs to another invite; use the original invite or a new profile"};
const ErrorIdentity kErrInvalidEnrollmentAnswer{
    "invalid enrollment response; original retry state preserved"};
const ErrorIdentity kErrEnrollmentOtherServer{
    "enrollment returned a different canonical server; credentials were not forwarded"};

namespace {

// What a host that enrols through us must do to prove its model answers.
constexpr std::string_view kSelfTestNote =
    "The client never starts or configures models. Connect this MCP server, call "
    "self_test_begin, have the configured host or model produce the requested reply, and call "
    "self_test_complete with test_id and the real reply. A receipt acknowledgement alone "
    "proves no model reply. Optional explicit adapters may automate this one-off test.";

json::Value enrollmentRequest(const Profile& p) {
  json::Value body = json::Value::record();
  body.set("invite_token", p.InviteToken);
  body.set("enrollment_id", p.EnrollmentID);
  body.set("device_id", p.DeviceID);
  body.set("instance_id", p.InstanceID);
  body.set("machine_name", p.MachineName);
  return body;
}

Result<Profile> enrol(const Client& client, const Profile& sent, const std::string& path) {
  json::Value body = enrollmentRequest(sent);
  Profile answer;
  AQ_TRY(client.jsonInto("POST", "/v1/agent-enrollments", &body, answer));
  AQ_TRY(checkEnrolmentAnswer(sent, answer, true, kErrInvalidEnrollmentAnswer,
                              kErrEnrollmentOtherServer));
  Profile enrolled = enrolledProfile(sent, std::move(answer));
  AQ_TRY(saveJSON(path, enrolled));
  return enrolled;
}

Result<std::string> readInvitation(const ParsedArgs& args) {
  std::string file = args.flag("invite-file");
  if (file.empty()) return std::string(trimSpace(platform::getEnvOr(kInviteEnvVar)));
  platform::ReadOptions opts;
  opts.maxBytes = kInvitationFileLimit;
  auto text = platform::readFile(file, opts);
  if (!text.ok()) {
    if (text.error().is(platform::kFileTooLarge)) return Error::fixed(kErrInvitationFileTooLarge);
    return text.error();
  }
  return std::string(trimSpace(*text));
}

}  // namespace

Profile newEnrolmentCheckpoint(const std::string& server) {
  Profile p;
  p.ServerURL = server;
  // A machine without a readable name still enrols; the name is only a label.
  auto host = platform::hostName();
  p.MachineName = host.ok() ? *host : std::string();
  p.EnrollmentID = secretID();
  p.DeviceID = "device-" + secretID();
  p.InstanceID = "instance-" + secretID();
  p.SelfTestRequired = true;
  return p;
}

// The answer must be for the very device and instance we sent and must not
// move us to another server: its token would otherwise end up bound to
// something we never asked for.
Status checkEnrolmentAnswer(const Profile& sent, Profile& answer, bool identityOK,
                            const ErrorIdentity& invalid, const ErrorIdentity& otherServer) {
  const ErrorIdentity* refusal = nullptr;
  if (answer.Token.empty() || answer.DeviceID != sent.DeviceID ||
      answer.InstanceID != sent.InstanceID || !identityOK) {
    refusal = &invalid;
  } else if (!answer.ServerURL.empty()) {
    auto canonical = validateServer(answer.ServerURL);
    if (!canonical.ok() || *canonical != sent.ServerURL) refusal = &otherServer;
  }
  if (refusal == nullptr) return Status::success();
  secureZero(answer.Token);
  return Error::fixed(*refusal);
}

Profile enrolledProfile(const Profile& checkpoint, Profile&& answer) {
  Profile enrolled = checkpoint;
  enrolled.Token = std::move(answer.Token);
  enrolled.User = std::move(answer.User);
  enrolled.Org = std::move(answer.Org);
  enrolled.ConversationID = std::move(answer.ConversationID);
  enrolled.InviteToken.clear();
  enrolled.EnrollmentID.clear();
  return enrolled;
}

Result<Profile> setup(const std::string& dir, const std::string& server,
                      const std::string& invitation) {
  AQ_TRY(ensurePrivateDir(dir));
  AQ_ASSIGN(NamedLock lock, lockNamed(dir, kProfileLock, false));
  const std::string path = platform::joinPath(dir, kProfileFileName);

  Profile p;
  Status loaded = loadProfile(dir, p);
  if (!loaded.ok()) {
    if (!platform::isNotFound(loaded.error())) return loaded.error();
    if (invitation.empty()) return Error::fixed(kErrNoInvitation);
    p = newEnrolmentCheckpoint(server);
    p.InviteToken = invitation;
    AQ_ASSIGN(Client client, newClient(p));
    AQ_TRY(saveJSON(path, p));
    return enrol(client, p, path);
  }

  if (!p.AssignmentID.empty()) return Error::fixed(kErrAssignmentProfile);
  if (p.ServerURL != server) return Error::fixed(kErrOtherServer);
  if (p.enrolled()) return p;
  if (!invitation.empty() && invitation != p.InviteToken) return Error::fixed(kErrOtherInvitation);
  AQ_ASSIGN(Client client, newClient(p));
  return enrol(client, p, path);
}

Status runSetupCommand(const ParsedArgs& args, const std::string& profileName,
                       const std::string& dir, const std::string& server, std::ostream& out) {
  std::string agent = args.flag("agent");
  if (agent.empty()) agent = "generic";
  if (agent != "generic" && agent != "dod" && agent != "codex") {
    return Error::fixed(kErrSetupAgentWord);
  }
  AQ_ASSIGN(std::string invitation, readInvitation(args));
  AQ_ASSIGN(Profile enrolled, setup(dir, server, invitation));

  // A host configuration that fails ends the command; the enrolment above
  // stands either way.
  std::optional<json::Value> hostConfig;
  if (agent == "codex") {
    AQ_ASSIGN(hostConfig, bridges::codexConfig(profileName, dir, args.flags, enrolled));
  }
  if (agent == "dod") return notAvailable("dod-config");

  AQ_ASSIGN(json::Value mcp, standardMCPConfig(profileName, dir));
  AQ_ASSIGN(Client client, newClient(enrolled));
  AQ_ASSIGN(Profile identity, currentIdentity(client));
  AQ_ASSIGN(EmployeeGuidelines guidelines, employeeGuidelinesForIdentity(client, identity));
  identity.LeaderContext = leaderContextOf(guidelines);

  json::Value line = json::Value::object();
  line.set("enrolled", true);
  line.set("agent", agent);
  line.set("profile", profileName);
  line.set("conversation_id", enrolled.ConversationID);
  line.set("mcp", std::move(mcp));
  line.set("self_test_required", enrolled.SelfTestRequired);
  line.set("self_test_note", std::string(kSelfTestNote));
  if (hostConfig) line.set(agent, std::move(*hostConfig));
  line.set("user", identity.User);
  line.set("org", identity.Org);
  line.set("identity_context", identityContext(identity));
  line.set("leader_context", identity.LeaderContext);
  line.set("employee_guidelines", json::toJSON(guidelines));
  return printJSON(out, line);
}

}  // namespace aq
