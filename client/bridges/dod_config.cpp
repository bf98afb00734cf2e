#include "client/bridges/dod_config.h"

#include <algorithm>
#include <span>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/text.h"
#include "client/platform/file_probe.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"

namespace aq::bridges {

const ErrorIdentity kErrInvalidConversationID{"invalid conversation ID"};
const ErrorIdentity kErrDodMode{"mode must be mcp or bridge"};
const ErrorIdentity kErrDodScope{"--conversation-scope must be all, explicit, all_direct or all_groups"};
const ErrorIdentity kErrDodAssetsMissing{
    "DOD bridge assets missing; unpack the full client ZIP next to the executable"};
const ErrorIdentity kErrDodWorkspaceRequired{
    "bridge mode requires explicit --dod-workspace for agent execution scope"};
const ErrorIdentity kErrDodConversationRequired{"bridge requires --conversation-id"};
const ErrorIdentity kErrDodWorkspaceNotDirectory{"dod workspace must be an existing directory"};
const ErrorIdentity kErrDodPatchDiffers{
    "dedicated patch already exists with different content; choose another workspace or review it "
    "manually"};

namespace {

constexpr std::size_t kConversationIDLimit = 200;
constexpr std::string_view kServerNamePrefix = "quorvel_";
constexpr std::size_t kPlainServerNameLimit = 32;
constexpr std::size_t kShortenedProfileBytes = 9;
constexpr std::size_t kServerNameDigestBytes = 6;

constexpr const char* kNote =
    "Pass this standalone YAML/JSON patch using dod --profile headless --patch PATH. MCP exposes tools; "
    "bridge defaults to all authorized direct and group conversations, rechecking current organization "
    "membership.";
constexpr const char* kCredentialsNote =
    "DOD headless must have model credentials through its supported environment or .env configuration. "
    "Inheriting a model selection does not inherit desktop saved credentials. Configure the selected "
    "provider locally; never paste keys into chat, this patch, or logs.";
constexpr const char* kSelfTestNote =
    "New profiles run one real host-model message self-test before normal delivery. Inspect self-test "
    "status; waiting_bridge, failed or running is not a passed test.";

std::string flagOf(const std::map<std::string, std::string>& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Percent-encoding as URL paths and hosts are usually written: unreserved
// characters stay; in a path also "$&+,/:;=@", in a host the sub-delimiters
// and ":[]<>\"".
std::string percentEncode(std::string_view text, std::string_view alsoKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        alsoKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

json::Value stringList(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const std::string& s : items) a.push(s);
  return a;
}

json::Value mcpEntry(std::string_view profileName, const std::string& executable, const std::string& home) {
  json::Value env = json::Value::object();
  env.set("AGENT_QUORVEL_HOME", home);
  json::Value config = json::Value::object();
  config.set("serverName", dodServerName(profileName));
  config.set("transport", "stdio");
  config.set("command", executable);
  config.set("args", json::Value::array({"mcp", "--profile", std::string(profileName)}));
  config.set("env", std::move(env));
  config.set("failOnStartupError", true);
  json::Value entry = json::Value::object();
  entry.set("id", "agent-quorvel-" + std::string(profileName));
  entry.set("name", "@deepseek-ai/dod-mcp-client");
  entry.set("config", std::move(config));
  return entry;
}

json::Value disabledEntry(const char* id) {
  json::Value e = json::Value::object();
  e.set("id", id);
  e.set("disabled", true);
  return e;
}

// The patch file holds exactly what it was created with; an equal file is
// kept as it is and anything else is refused, never replaced.
Status writePatchOnce(const std::string& path, const std::string& content) {
  platform::ReadOptions opts;
  // One byte more than the content is enough to tell a longer file apart.
  opts.maxBytes = content.size() + 1;
  auto existing = platform::readFile(path, opts);
  if (existing.ok()) {
    if (*existing != content) return Error::fixed(kErrDodPatchDiffers);
    return Status();
  }
  if (existing.error().is(platform::kFileTooLarge)) return Error::fixed(kErrDodPatchDiffers);
  if (!platform::isNotFound(existing.error())) return existing.error();

  AQ_ASSIGN(platform::File file, platform::createNewFile(path, 0600));
  AQ_TRY(file.write(content));
  AQ_TRY(file.sync());
  return file.close();
}

bool validConversationID(std::string_view id) {
  return id.size() <= kConversationIDLimit &&
         id.find_first_of(std::string_view("\r\n\\/\0", 5)) == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> explicitConversationIDs(std::string_view first,
                                                         std::string_view commaSeparated) {
  std::vector<std::string_view> pieces = {first};
  for (std::size_t i = 0;;) {
    std::size_t comma = commaSeparated.find(',', i);
    pieces.push_back(commaSeparated.substr(i, comma == std::string_view::npos ? comma : comma - i));
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    std::string_view id = trimSpace(piece);
    if (id.empty()) continue;
    if (!validConversationID(id)) return Error::fixed(kErrInvalidConversationID);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  }
  return out;
}

std::string dodServerName(std::string_view profileName) {
  std::string plain = std::string(kServerNamePrefix) + std::string(profileName);
  if (plain.size() <= kPlainServerNameLimit) return plain;
  Sha256Digest digest = sha256(profileName);
  return std::string(kServerNamePrefix) + std::string(profileName.substr(0, kShortenedProfileBytes)) + "_" +
         hexEncode(std::span<const std::uint8_t>(digest.data(), kServerNameDigestBytes));
}

std::string fileURL(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string host;
  if (text.starts_with("//")) {
    std::size_t slash = text.find('/', 2);
    host = text.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    text = slash == std::string::npos ? std::string() : text.substr(slash);
    if (!text.starts_with("/")) text.insert(text.begin(), '/');
  } else if (!text.starts_with("/")) {
    text.insert(text.begin(), '/');
  }
  return "file://" + percentEncode(host, "!$&'()*+,;=:[]<>\"") + percentEncode(text, "$&+,/:;=@");
}

Result<json::Value> dodConfig(std::string_view profileName, const std::string& profileDir,
                              const std::map<std::string, std::string>& flags, const Profile& profile) {
  AQ_ASSIGN(std::string executable, platform::executablePath());
  std::string mode = flagOf(flags, "mode");
  if (mode.empty()) mode = "mcp";
  if (mode != "mcp" && mode != "bridge") return Error::fixed(kErrDodMode);

  AQ_ASSIGN(std::string dir, platform::absolutePath(profileDir));
  const std::string home = platform::parentPath(platform::parentPath(dir));
  const std::string stateDirectory = platform::joinPath(dir, "dod-bridge");
  const std::string workspaceFlag = flagOf(flags, "dod-workspace");

  json::Value patch = json::Value::array();
  json::Value insert = json::Value::object();
  if (mode == "mcp") {
    insert.set("insert", json::Value::array({mcpEntry(profileName, executable, home)}));
    patch.push(std::move(insert));
  } else {
    const std::string firstFlag = flagOf(flags, "conversation-id");
    const std::string listFlag = flagOf(flags, "conversation-ids");
    std::string scope = flagOf(flags, "conversation-scope");
    if (scope.empty()) scope = !firstFlag.empty() || !listFlag.empty() ? "explicit" : "all";
    if (scope != "all" && scope != "explicit" && scope != "all_direct" && scope != "all_groups") {
      return Error::fixed(kErrDodScope);
    }
    const std::string plugin =
        platform::joinPath(platform::joinPath(platform::parentPath(executable), "dod"), "plugin.mjs");
    if (!platform::followedType(plugin).ok()) return Error::fixed(kErrDodAssetsMissing);
    if (workspaceFlag.empty()) return Error::fixed(kErrDodWorkspaceRequired);
    AQ_ASSIGN(std::string workspace, platform::absolutePath(workspaceFlag));
    const std::string first = firstFlag.empty() ? profile.ConversationID : firstFlag;
    if (first.empty() && scope == "explicit") return Error::fixed(kErrDodConversationRequired);
    AQ_ASSIGN(std::vector<std::string> ids, explicitConversationIDs(first, listFlag));

    json::Value config = json::Value::object();
    config.set("enabled", true);
    config.set("command", executable);
    config.set("profile", std::string(profileName));
    config.set("home", home);
    config.set("state_directory", stateDirectory);
    config.set("cwd", workspace);
    config.set("conversation_ids", stringList(ids));
    config.set("conversation_scope", scope);
    if (std::string provider = flagOf(flags, "provider"); !provider.empty()) config.set("provider", provider);
    if (std::string model = flagOf(flags, "model"); !model.empty()) config.set("model", model);
    json::Value entry = json::Value::object();
    entry.set("id", "agent-quorvel-bridge-" + std::string(profileName));
    entry.set("name", fileURL(plugin));
    entry.set("config", std::move(config));
    insert.set("insert", json::Value::array({std::move(entry)}));
    patch.push(std::move(insert));
    patch.push(disabledEntry("headless-startup"));
    patch.push(disabledEntry("headless-runner"));
  }

  json::Value doc = json::Value::object();
  doc.set("patch", patch);
  doc.set("note", kNote);
  doc.set("credentials_note", kCredentialsNote);
  if (mode == "bridge") {
    doc.set("self_test_note", kSelfTestNote);
    doc.set("diagnostic_directory", stateDirectory);
  }

  if (!workspaceFlag.empty()) {
    AQ_ASSIGN(std::string workspace, platform::absolutePath(workspaceFlag));
    auto type = platform::followedType(workspace);
    if (!type.ok() || *type != platform::FileType::Directory) return Error::fixed(kErrDodWorkspaceNotDirectory);
    const std::string path =
        platform::joinPath(workspace, "agent-quorvel." + std::string(profileName) + "." + mode + ".patch.yml");
    json::WriteOptions opts;
    opts.escapeHTML = true;
    opts.indent = 2;
    AQ_TRY(writePatchOnce(path, json::write(patch, opts) + "\n"));
    doc.set("path", path);
    doc.set("launch_args", json::Value::array({"--profile", "headless", "--patch", path}));
  }
  return doc;
}

}  // namespace aq::bridges
