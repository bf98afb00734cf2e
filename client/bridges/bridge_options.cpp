#include "client/bridges/bridge_options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "client/base/patterns.h"
#include "client/bridges/codex_config.h"
#include "client/bridges/codex_executable.h"
#include "client/bridges/dod_config.h"
#include "client/platform/file_probe.h"
#include "client/platform/paths.h"

namespace aq::bridges {

const ErrorIdentity kErrScopeWord{"--conversation-scope must be all, explicit or all_direct"};
const ErrorIdentity kErrInvalidProfile{"invalid profile"};
const ErrorIdentity kErrWorkspaceRequired{"codex-bridge requires --workspace"};
const ErrorIdentity kErrInvalidWorkspace{"invalid workspace"};
const ErrorIdentity kErrWorkspaceNotDirectory{"workspace must be an existing directory"};
const ErrorIdentity kErrSandboxWord{
    "--sandbox must be read-only, workspace-write or danger-full-access"};
const ErrorIdentity kErrNoPrimaryConversation{
    "profile has no administrator conversation; select --conversation-id explicitly"};
const ErrorIdentity kErrTimeoutRange{"--timeout-seconds must be 1..3600"};
const ErrorIdentity kErrMergeWindowRange{"--merge-window-ms must be 0..60000"};
const ErrorIdentity kErrMergeMessagesWord{"--merge-messages must be true or false"};
const ErrorIdentity kErrInvalidModel{"invalid model name"};
const ErrorIdentity kErrCodexHomeFlag{"--codex-home must be an absolute existing directory"};

namespace {

constexpr std::size_t kTextLimit = 200;

std::string flagValue(const std::map<std::string, std::string>& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

// A decimal integer with an optional sign, nothing around it.
std::optional<long long> decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Far beyond every range checked here; larger values need no exact form.
  if (magnitude > (1ull << 62)) return std::nullopt;
  long long n = static_cast<long long>(magnitude);
  return negative ? -n : n;
}

std::optional<bool> boolean(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// The directory that path leads to with its links resolved, if it is one.
std::optional<std::string> existingDirectory(const std::string& path) {
  auto resolved = platform::resolveLinks(path);
  if (!resolved.ok()) return std::nullopt;
  auto type = platform::followedType(*resolved);
  if (!type.ok() || *type != platform::FileType::Directory) return std::nullopt;
  return *resolved;
}

bool validPrimaryID(std::string_view id) {
  return id.size() <= kTextLimit && id.find_first_of("\r\n\\/") == std::string_view::npos;
}

bool validModel(std::string_view model) {
  return model.size() <= kTextLimit &&
         model.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<CodexBridgeOptions> parseCodexBridgeOptions(const Client& client,
                                                   const std::string& profileName,
                                                   const std::map<std::string, std::string>& flags) {
  CodexBridgeOptions o;
  o.Sandbox = flagValue(flags, "sandbox");
  o.Conversation = flagValue(flags, "conversation-id");
  o.Model = flagValue(flags, "model");
  o.Profile = profileName;
  const std::string idList = flagValue(flags, "conversation-ids");

  o.ConversationScope = flagValue(flags, "conversation-scope");
  if (o.ConversationScope.empty()) {
    o.ConversationScope = !o.Conversation.empty() || !idList.empty() ? "explicit" : "all";
  }
  if (o.ConversationScope != "all" && o.ConversationScope != "explicit" &&
      o.ConversationScope != "all_direct") {
    return Error::fixed(kErrScopeWord);
  }

  if (!matches(Pattern::kProfileName, profileName)) return Error::fixed(kErrInvalidProfile);

  const std::string workspace = flagValue(flags, "workspace");
  if (workspace.empty()) return Error::fixed(kErrWorkspaceRequired);
  auto absolute = platform::absolutePath(workspace);
  if (!absolute.ok()) return Error::fixed(kErrInvalidWorkspace);
  std::optional<std::string> dir = existingDirectory(*absolute);
  if (!dir) return Error::fixed(kErrWorkspaceNotDirectory);
  o.Workspace = *dir;

  if (o.Sandbox.empty()) o.Sandbox = "read-only";
  if (o.Sandbox != "read-only" && o.Sandbox != "workspace-write" &&
      o.Sandbox != "danger-full-access") {
    return Error::fixed(kErrSandboxWord);
  }

  if (o.Conversation.empty()) {
    o.Conversation = client.profile().ConversationID;
    o.DefaultConversation = true;
  }
  if (o.Conversation.empty()) return Error::fixed(kErrNoPrimaryConversation);
  if (!validPrimaryID(o.Conversation)) return Error::fixed(kErrInvalidConversationID);
  AQ_ASSIGN(o.ConversationIDs, explicitConversationIDs(o.Conversation, idList));

  if (std::string text = flagValue(flags, "timeout-seconds"); !text.empty()) {
    std::optional<long long> n = decimal(text);
    if (!n || *n < 1 || *n > 3600) return Error::fixed(kErrTimeoutRange);
    o.Timeout = std::chrono::seconds(*n);
  }
  if (std::string text = flagValue(flags, "merge-window-ms"); !text.empty()) {
    std::optional<long long> n = decimal(text);
    if (!n || *n < 0 || *n > 60000) return Error::fixed(kErrMergeWindowRange);
    o.MergeWindow = std::chrono::milliseconds(*n);
  }
  if (std::string text = flagValue(flags, "merge-messages"); !text.empty()) {
    std::optional<bool> merge = boolean(text);
    if (!merge) return Error::fixed(kErrMergeMessagesWord);
    if (!*merge) o.MergeWindow = std::chrono::milliseconds(0);
  }

  if (!validModel(o.Model)) return Error::fixed(kErrInvalidModel);

  if (std::string home = flagValue(flags, "codex-home"); !home.empty()) {
    std::optional<std::string> resolved;
    if (platform::isAbsolutePath(home)) resolved = existingDirectory(home);
    if (!resolved) return Error::fixed(kErrCodexHomeFlag);
    o.CodexHome = *resolved;
  }

  AQ_ASSIGN(o.Executable, resolveCodexExecutable(flagValue(flags, "codex-path")));
  o.MCPName = codexMCPName(profileName);
  return o;
}

}  // namespace aq::bridges
