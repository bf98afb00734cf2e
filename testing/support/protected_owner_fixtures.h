// Helpers of the owner and sweep tests: a mail adapter that remembers which
// passwords reached it, and the operator's edits of a host's configuration.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/fixed_errors.h"
#include "client/credentials/protected_engine.h"
#include "client/platform/files.h"
#include "testing/support/protected_host.h"

namespace aq::testing {

// Accepts any credential and records the password of every read.
struct RecordingMail final : credentials::protectedMail {
  mutable std::mutex mu;
  mutable std::vector<std::string> passwords;
  Result<credentials::mailResult> Read(const credentials::AdapterContext&, const credentials::mailPolicy&,
                                       std::string_view creds, std::string_view,
                                       const credentials::mailQuery&) const override {
    auto parsed = credentials::parseMailCredentials(creds);
    if (!parsed.ok()) return Error::fixed(kErrReauthRequired);
    std::lock_guard<std::mutex> lock(mu);
    passwords.push_back(std::string(parsed->Password));
    return credentials::mailResult{};
  }
  Status Validate(const credentials::AdapterContext&, const credentials::mailPolicy&,
                  std::string_view) const override {
    return Status::success();
  }
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> lock(mu);
    return passwords;
  }
};

// A valid mail search with ids derived from n.
inline credentials::protectedInvocation mailSearch(int n) {
  credentials::protectedInvocation in;
  in.id = hexID(n);
  in.task_id = hexID(1000 + n);
  in.thread_id = "thread";
  in.runtime_id = "runtime";
  in.action = "mail.search";
  in.query.From = "boss@example.test";
  in.query.Since = "2025-01-01";
  in.query.Before = "2025-02-01";
  in.query.Limit = 5;
  return in;
}

// Begins the operation, approves it as the owner, fills in its form (when it
// has one) and takes the step that runs it.
inline credentials::protectedStep runApproved(const ProtectedHost& host, credentials::credentialService& service,
                                              const credentials::protectedInvocation& in, const std::string& password,
                                              bool save) {
  auto begun = service.begin(in);
  EXPECT_TRUE(begun.status.ok()) << in.id;
  host.decide(in.id);
  if (!begun.result.credential_request_id.empty()) {
    host.submit(begun.result.credential_request_id, "user", password, save);
  }
  return service.advanceLive(nullptr, in.id, true);
}

// Rewrites "credential-host.json" after change, as an operator would, and
// takes the new version; with reregister the service learns the new
// description too (so sessions carry the new version).
inline void rewriteHostConfig(ProtectedHost& host, const std::function<void(credentials::credentialHostConfig&)>& change,
                              bool reregister) {
  change(host.config);
  const std::string file = host.dir + "/" + credentials::kCredentialHostFile;
  writeFileOrDie(file, json::encode(host.config));
  ASSERT_TRUE(platform::setPrivateAccess(file).ok());
  auto loaded = credentials::loadCredentialHost(host.dir);
  ASSERT_TRUE(loaded.ok());
  host.configVersion = loaded->version;
  if (!reregister) return;
  auto description = credentials::credentialHostDescription(Client::make(host.profile).value(), host.dir);
  ASSERT_TRUE(description.ok());
  description->set("owner_id", kProtectedOwnerID);
  ASSERT_FALSE(host.control("POST", "/_emulator/credential-hosts", &*description).isNull());
}

// On a multi-user host, the sessions of the conversation belong to owner.
inline void assignConversation(const ProtectedHost& host, const std::string& conversationID,
                               const std::string& ownerID) {
  json::Value body = json::Value::object();
  body.set("conversation_id", conversationID);
  body.set("owner_id", ownerID);
  ASSERT_FALSE(host.control("POST", "/_emulator/credential-hosts/" + host.config.host_id + "/owners", &body).isNull());
}

}  // namespace aq::testing
