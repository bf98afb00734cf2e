#include "client/core/update_check.h"

#include <cstdint>
#include <vector>

#include "client/base/clock.h"
#include "client/base/json_record.h"
#include "client/core/storage.h"

namespace aq {

namespace {

struct updateManifest {
  int64_t schemaVersion = 0;
  std::string version;
  std::vector<updateArtifact> updates;

  static const json::FieldTable<updateManifest>& jsonFields() {
    static const json::FieldTable<updateManifest> t{
        json::field("schema_version", &updateManifest::schemaVersion),
        json::field("version", &updateManifest::version),
        json::field("updates", &updateManifest::updates),
    };
    return t;
  }
};

FetchedClientUpdate fetchFailure(const char* code) {
  FetchedClientUpdate f;
  f.errorCode = code;
  return f;
}

ClientUpdateStatus unavailable(ClientUpdateStatus s, const char* code) {
  s.state = "state_unavailable";
  s.errorCode = code;
  return s;
}

}  // namespace

FetchedClientUpdate fetchClientUpdate(const Client& client, std::string_view platform,
                                      std::string_view arch) {
  // The manifest is public: no token or identifier goes with it, and the
  // transport refuses every redirect, so the answer can only come from the
  // configured service.
  const Client anonymous = client.withServerOnly().withTimeout(kUpdateManifestTimeout);
  Result<http::Response> resp =
      anonymous.request("GET", kUpdateManifestPath, std::nullopt, "", [](http::Request& r) {
        // One byte beyond the cap tells an oversized manifest from one that
        // is exactly at it.
        r.successLimit = kUpdateManifestMaxBytes + 1;
      });
  if (!resp.ok()) return fetchFailure("manifest_unavailable");
  if (resp->body.size() > kUpdateManifestMaxBytes) return fetchFailure("manifest_invalid");

  updateManifest m;
  if (!json::decode(resp->body, m, json::kLenient).ok()) return fetchFailure("manifest_invalid");
  if (m.schemaVersion != 2 || !validUpdateVersion(m.version)) return fetchFailure("manifest_invalid");
  const updateArtifact* mine = nullptr;
  for (const updateArtifact& a : m.updates) {
    if (a.platform != platform || a.arch != arch) continue;
    // Two entries for one pair leave no way to tell which is meant.
    if (mine != nullptr) return fetchFailure("manifest_invalid");
    mine = &a;
  }
  if (!validUpdateArtifact(mine, platform, arch)) return fetchFailure("manifest_invalid");
  FetchedClientUpdate f;
  f.version = m.version;
  f.artifact = *mine;
  return f;
}

ClientUpdateStatus checkClientUpdateFor(const Client& client, const std::string& profileDir,
                                        std::string_view currentVersion, std::string_view platform,
                                        std::string_view arch, TimePoint now, bool notify) {
  ClientUpdateStatus status = updateStatusTemplate(currentVersion, platform, arch);
  if (!supportedUpdatePair(platform, arch)) {
    status.state = "unsupported_platform";
    return status;
  }
  if (!validUpdateVersion(currentVersion)) return unavailable(status, "current_version_invalid");
  if (!ensurePrivateDir(profileDir).ok()) return unavailable(status, "cache_unwritable");
  if (!updateLockFileUsable(profileDir)) return unavailable(status, "cache_invalid");

  Result<NamedLock> lock = lockNamed(profileDir, kUpdateLock, true);
  // Someone else is checking right now; their result lands in the record.
  if (!lock.ok()) return cachedClientUpdateFor(client, profileDir, currentVersion, platform, arch);

  const std::string& server = client.serverURL();
  Result<clientUpdateState> read = readUpdateState(profileDir, server, platform, arch);
  if (!read.ok()) return unavailable(status, "cache_invalid");
  clientUpdateState& st = *read;

  if (!st.nextCheckAt || now >= *st.nextCheckAt) {
    // The times are saved before the request so that a failing or hanging
    // manifest is not asked again before the next due time, by anyone.
    st.checkedAt = now;
    st.nextCheckAt = now + kUpdateCheckInterval;
    if (!saveUpdateState(profileDir, st).ok()) return unavailable(status, "cache_unwritable");
    FetchedClientUpdate fetched = fetchClientUpdate(client, platform, arch);
    st.errorCode = fetched.errorCode;
    if (fetched.errorCode.empty()) {
      st.latestVersion = fetched.version;
      st.artifact = fetched.artifact;
    }
    if (!saveUpdateState(profileDir, st).ok()) return unavailable(status, "cache_unwritable");
  }

  status = updateStatus(currentVersion, server, platform, arch, st);
  if (notify && status.updateAvailable && status.decisionRequired &&
      (st.notifiedVersion.empty() || compareUpdateVersion(st.notifiedVersion, st.latestVersion) < 0)) {
    st.notifiedVersion = st.latestVersion;
    if (saveUpdateState(profileDir, st).ok()) {
      status.notifyAgent = true;
    } else {
      status.errorCode = "cache_unwritable";
    }
  }
  return status;
}

ClientUpdateStatus checkClientUpdate(const Client& client, const std::string& profileDir) {
  return checkClientUpdateFor(client, profileDir, kClientVersion, kBuildPlatform, kBuildArch,
                              systemClock().now(), true);
}

ClientUpdateStatus checkClientUpdateQuiet(const Client& client, const std::string& profileDir) {
  return checkClientUpdateFor(client, profileDir, kClientVersion, kBuildPlatform, kBuildArch,
                              systemClock().now(), false);
}

}  // namespace aq
