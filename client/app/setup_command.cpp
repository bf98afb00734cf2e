/*
 * Enrols a profile from an invitation, builds the configuration its agent host needs, and reports
 * the result as one JSON object. The steps run in a fixed order, each using what the earlier ones
 * returned, and the first failure ends the command. Output is written only at the last step, so a
 * failure before it prints nothing to the stream.
 */
#include "client/app/setup_command.h"

#include <optional>
#include <string_view>

#include "client/base/text.h"
#include "client/bridges/codex_config.h"
#include "client/bridges/dod_config.h"
#include "client/core/api_client.h"
#include "client/core/guidelines.h"
#include "client/core/identity.h"
#include "client/core/output.h"
#include "client/core/setup.h"
#include "client/platform/env.h"
#include "client/platform/files.h"

namespace aq {

const ErrorIdentity kErrSetupAgentWord{"--agent must be generic, dod or codex"};
const ErrorIdentity kErrInvitationFileTooLarge{"invitation file is too large"};

namespace {

// What a host that enrols through us must do to prove its model answers.
constexpr std::string_view kSelfTestNote =
    "The client never starts or configures models. Connect this MCP server, call "
    "self_test_begin, have the configured host or model produce the requested reply, and call "
    "self_test_complete with test_id and the real reply. A receipt acknowledgement alone "
    "proves no model reply. Optional explicit adapters may automate this one-off test.";

// A named file takes precedence, and the environment is then not consulted, even if the file turns
// out blank. An empty invitation is not rejected here but handed on to setup.
Result<std::string> readInvitation(const ParsedArgs& args) {
  std::string file = args.flag("invite-file");
  if (file.empty()) return std::string(trimSpace(platform::getEnvOr(kInviteEnvVar)));
  platform::ReadOptions opts;
  // The limit applies to the raw file, so whitespace that is trimmed later still counts towards
  // it.
  opts.maxBytes = kInvitationFileLimit;
  auto text = platform::readFile(file, opts);
  if (!text.ok()) {
    if (text.error().is(platform::kFileTooLarge)) return Error::fixed(kErrInvitationFileTooLarge);
    return text.error();
  }
  return std::string(trimSpace(*text));
}

}  // namespace

Status runSetupCommand(const ParsedArgs& args, const std::string& profileName,
                       const std::string& dir, const std::string& server, std::ostream& out) {
  std::string agent = args.flag("agent");
  if (agent.empty()) agent = "generic";
  // Checked before the invitation is read, so a mistyped word cannot leave an enrolment behind.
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
  if (agent == "dod") {
    AQ_ASSIGN(hostConfig, bridges::dodConfig(profileName, dir, args.flags, enrolled));
  }

  AQ_ASSIGN(json::Value mcp, standardMCPConfig(profileName, dir));
  AQ_ASSIGN(Client client, newClient(enrolled));
  // The report draws on two profiles: the conversation and self-test fields come from the enrolled
  // one, the user, org and contexts from this one.
  AQ_ASSIGN(Profile identity, currentIdentity(client));
  AQ_ASSIGN(EmployeeGuidelines guidelines, employeeGuidelinesForIdentity(client, identity));
  // Has to be set before identity is passed to identityContext and its leader context is reported
  // below.
  identity.LeaderContext = leaderContextOf(guidelines);

  json::Value line = json::Value::object();
  line.set("enrolled", true);
  line.set("agent", agent);
  line.set("profile", profileName);
  line.set("conversation_id", enrolled.ConversationID);
  line.set("mcp", std::move(mcp));
  line.set("self_test_required", enrolled.SelfTestRequired);
  line.set("self_test_note", std::string(kSelfTestNote));
  // The key is the agent word itself: codex adds a "codex" member, while generic leaves hostConfig
  // unset and adds none.
  if (hostConfig) line.set(agent, std::move(*hostConfig));
  line.set("user", identity.User);
  line.set("org", identity.Org);
  line.set("identity_context", identityContext(identity));
  line.set("leader_context", identity.LeaderContext);
  line.set("employee_guidelines", json::toJSON(guidelines));
  return printJSON(out, line);
}

}  // namespace aq
