// What secure-input tests share: a profile directory registered as a
// credential host with the local service, a recording target program, and a
// policy that pins it.
#pragma once

#include <string>

#include "client/base/json.h"
#include "client/core/profile.h"
#include "testing/local_service/local_service.h"

namespace aq::testing {

// Writes a minimal credential-host.json into dir, makes the host signing key
// and registers the host's description with the service. Fails the running
// test on any refusal.
void registerSecureHost(LocalService& svc, const std::string& dir, const Profile& profile);

// A target program (a shell script) that appends one line to <base>.runs on
// every run, copies its standard input to <base>.stdin and its environment to
// <base>.env, then runs `extra` (shell text) and exits with `exitCode`.
std::string writeRecordingTarget(const std::string& path, const std::string& base, const std::string& extra = {},
                                 int exitCode = 0);

// The file's SHA-256 in lowercase hex; empty when it cannot be read.
std::string fileSha256(const std::string& path);

// A policy entry for the program, bound to the conversation.
json::Value targetEntry(const std::string& conversation, const std::string& executable, json::Value args,
                        const std::string& envName = {});

// Writes {targetId: entry} as dir/secure-targets.json.
void writePolicy(const std::string& dir, const std::string& targetId, const json::Value& entry);

// A control request to the service (no agent token); the answer's body.
json::Value controlCall(LocalService& svc, const std::string& method, const std::string& path,
                        const json::Value& body = json::Value::object());

}  // namespace aq::testing
