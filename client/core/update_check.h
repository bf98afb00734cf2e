// The client update check: at most one manifest request per profile every six
// hours, its result kept in the profile's record, and a newer version
// announced to the agent once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/time.h"
#include "client/core/api_client.h"
#include "client/core/update_state.h"

namespace aq {

inline constexpr std::string_view kUpdateManifestPath = "/downloads/manifest.json";
inline constexpr std::size_t kUpdateManifestMaxBytes = 1u << 20;
inline constexpr std::chrono::milliseconds kUpdateManifestTimeout{2000};
inline constexpr std::chrono::hours kUpdateCheckInterval{6};

// What one manifest request gave: on success the version and this pair's
// artefact with an empty error code, otherwise only "manifest_unavailable" or
// "manifest_invalid".
struct FetchedClientUpdate {
  std::string version;
  std::optional<updateArtifact> artifact;
  std::string errorCode;
};

// GET the manifest with nothing of the agent's identity, 2 seconds in all.
FetchedClientUpdate fetchClientUpdate(const Client& client, std::string_view platform,
                                      std::string_view arch);

// One check; it never fails, every problem is a state and an error code of the
// status. With notify set a newer undecided version is marked as announced and
// the status says so once ("notify_agent").
ClientUpdateStatus checkClientUpdateFor(const Client& client, const std::string& profileDir,
                                        std::string_view currentVersion, std::string_view platform,
                                        std::string_view arch, TimePoint now, bool notify);

// A check for this build's version and pair at the current time that
// announces a newer version...
ClientUpdateStatus checkClientUpdate(const Client& client, const std::string& profileDir);
// ...and one that only refreshes the record.
ClientUpdateStatus checkClientUpdateQuiet(const Client& client, const std::string& profileDir);

}  // namespace aq
