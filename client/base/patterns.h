// The validation patterns shared across the program, each matched against a
// whole string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace aq {

enum class Pattern {
  kProfileName,
  kRuntimeID,
  kBrokerID,
  kVaultID,
  kProtocolID,
  kSecureVariable,
  kSelfTestCode,
  kSelfTestRuntime,
  kLaunchdTarget,
  kUpdateVersion,
  kArtifactDigest,
  kArtifactName,
};

// True when all of text matches. A trailing newline is never accepted.
bool matches(Pattern pattern, std::string_view text);
// The pattern as written ("^...$"), for messages that quote it.
std::string_view patternText(Pattern pattern);

// The parts kUpdateVersion captures from a matching version.
struct UpdateVersionParts {
  std::string major;
  std::string minor;
  std::string patch;
  std::string prerelease;  // empty when the version has none
};

std::optional<UpdateVersionParts> matchUpdateVersion(std::string_view text);

}  // namespace aq
