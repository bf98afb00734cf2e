// What the client update tests share: artefacts, manifests, clients.
#pragma once

#include <string>
#include <vector>

#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"
#include "client/core/update_state.h"

namespace aq::testing {

inline const std::string kTestDigest(64, 'a');

// A valid artefact of the pair.
inline updateArtifact testArtifact(const std::string& platform = kBuildPlatform,
                                   const std::string& arch = kBuildArch) {
  updateArtifact a;
  a.platform = platform;
  a.arch = arch;
  a.filename = "agent-quorvel-client-core-" + platform + "-" + arch + ".zip";
  a.sha256 = kTestDigest;
  a.size = 1234;
  return a;
}

// A manifest document (schema 2) offering version with these entries.
inline std::string testManifest(const std::string& version, const std::vector<updateArtifact>& updates,
                                int schema = 2) {
  json::Value m = json::Value::record();
  m.set("schema_version", schema);
  m.set("version", version);
  m.set("updates", json::toJSON(updates));
  return json::write(m);
}

// An enrolled agent's client, so tests can show what must not be sent.
inline Client testClient(const std::string& server) {
  Profile p;
  p.ServerURL = server;
  p.Token = "agent-token";
  p.DeviceID = "device-1";
  p.InstanceID = "instance-1";
  return Client::make(p).value();
}

}  // namespace aq::testing
