/*
 * Sets up what a secure-input test needs on both sides: files in a profile directory, and the
 * matching registration at the local service. writeRecordingTarget comes before targetEntry, which
 * hashes the program as it then stands, and writePolicy stores the resulting entry.
 * registerSecureHost sends its description through controlCall, which uses a profile without a
 * token.
 */
#include "testing/support/secure_input_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/base/crypto.h"
#include "client/core/api_client.h"
#include "client/credentials/credential_host.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"

namespace aq::testing {

// The fatal assertions return from this function only; a caller that must not go on checks for a
// fatal failure itself.
void registerSecureHost(LocalService& svc, const std::string& dir, const Profile& profile) {
  credentials::credentialHostConfig config;
  config.host_id = "0123456789abcdef0123456789abcdef";
  config.key_version = 1;
  config.owner_id = config.conversation_id = config.connection_id = "11111111111111111111111111111111";
  config.vault_directory = "/srv/vault";
  config.alias = "secure";
  const std::string file = dir + "/credential-host.json";
  writeFileOrDie(file, json::encode(config));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(credentials::credentialHostInit(dir).ok());
  auto description = credentials::credentialHostDescription(*Client::make(profile), dir);
  ASSERT_TRUE(description.ok()) << description.error().message();
  controlCall(svc, "POST", "/_emulator/credential-hosts", *description);
}

std::string writeRecordingTarget(const std::string& path, const std::string& base, const std::string& extra,
                                 int exitCode) {
  std::string script = "#!/bin/sh\n";
  // Runs are appended, so two runs leave two lines, while the input and environment files hold the
  // last run only. The paths stand in single quotes, so base must not contain one.
  script += "echo run >> '" + base + ".runs'\n";
  script += "cat > '" + base + ".stdin'\n";
  script += "env > '" + base + ".env'\n";
  // Runs after the records are written, so they exist even if this text exits by itself, in which
  // case exitCode is not used.
  script += extra + "\n";
  script += "exit " + std::to_string(exitCode) + "\n";
  writeFileOrDie(path, script);
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return fileSha256(path);
}

std::string fileSha256(const std::string& path) {
  auto bytes = platform::readFile(path);
  return bytes.ok() ? sha256Hex(*bytes) : std::string();
}

json::Value targetEntry(const std::string& conversation, const std::string& executable, json::Value args,
                        const std::string& envName) {
  json::Value t = json::Value::object();
  t.set("conversation_id", conversation);
  t.set("title", "Deploy <key>");
  t.set("purpose", "Sign the release & ship");
  t.set("destination", "deploy-tool");
  t.set("executable", executable);
  // Rewriting the executable after this leaves the entry with the old digest.
  t.set("sha256", fileSha256(executable));
  t.set("args", std::move(args));
  if (!envName.empty()) t.set("env_name", envName);
  return t;
}

void writePolicy(const std::string& dir, const std::string& targetId, const json::Value& entry) {
  json::Value policy = json::Value::object();
  policy.set(targetId, entry);
  // Replaces the whole file, so a second call drops the first target.
  writeFileOrDie(dir + "/secure-targets.json", json::write(policy, {.escapeHTML = false, .indent = 2}));
}

json::Value controlCall(LocalService& svc, const std::string& method, const std::string& path,
                        const json::Value& body) {
  Profile anon;
  anon.ServerURL = svc.url();
  json::Value answer;
  // GET goes out without a body, whatever the caller passed.
  Status st = Client::make(anon)->json(method, path, method == "GET" ? nullptr : &body, &answer);
  EXPECT_TRUE(st.ok()) << method << " " << path << ": " << st.error().message();
  return answer;
}

}  // namespace aq::testing
