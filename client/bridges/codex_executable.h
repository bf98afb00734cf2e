// Finding the one Codex executable to run. Only a native executable is ever
// returned: shell wrappers and script launchers are never run, and when the
// search meets the npm package's launcher it looks for the native executable
// that the package carries instead. Nothing is executed during the search;
// files are only inspected and their first bytes read.
#pragma once

#include <string>
#include <vector>

#include "client/base/error.h"

namespace aq::bridges {

// "invalid Codex executable path"
extern const ErrorIdentity kErrInvalidCodexPath;
// "--codex-path must resolve to a native Codex executable; shell wrappers are not executed"
extern const ErrorIdentity kErrCodexPathNotNative;
// "native Codex executable not found; install Codex or supply --codex-path to codex.exe/codex"
extern const ErrorIdentity kErrCodexNotFound;

// The platform whose rules a search follows, by the names updates use too
// ("linux", "darwin", "windows"; "amd64", "arm64").
struct CodexPlatform {
  std::string os;
  std::string arch;
};

// The platform this program runs on.
CodexPlatform runningCodexPlatform();

// The npm package's target triple for the platform ("x86_64-unknown-linux-musl"),
// empty when the platform has none.
std::string codexTargetTriple(const CodexPlatform& platform);
// The platform package's name ("codex-linux-x64"), empty without an npm
// architecture name for the platform.
std::string codexPlatformPackage(const CodexPlatform& platform);
// "codex.exe" on Windows, "codex" elsewhere.
std::string codexNativeFileName(const CodexPlatform& platform);

// True when path leads (links followed) to a regular file that is a native
// executable of the platform: on Windows a name ending in ".exe" (any case)
// and content beginning with "MZ"; on Linux the name "codex" (any case) and
// the ELF magic; on macOS the name "codex" and a Mach-O magic. At least four
// bytes must be readable.
bool nativeExecutable(const std::string& path,
                      const CodexPlatform& platform = runningCodexPlatform());

// The absolute path of the native executable that a candidate stands for: the
// candidate itself when it is native, else, for an npm launcher ("codex",
// "codex.cmd", "codex.ps1", "codex.js", any case), the native executable found
// below the package roots beside the launcher or its link target. Empty when
// there is none.
std::string codexNativeOrNPM(const std::string& candidate,
                             const CodexPlatform& platform = runningCodexPlatform());

// The six places below the npm root where the platform package may hold the
// native executable, in the order they are tried; empty for a platform
// without an npm package.
std::vector<std::string> codexNPMNativeCandidates(
    const std::string& root, const CodexPlatform& platform = runningCodexPlatform());

// The absolute path of the native Codex executable: from explicitPath (a bare
// name is looked up on PATH) when it is not empty, else from PATH and, on
// Windows, the per-user installations under LOCALAPPDATA.
Result<std::string> resolveCodexExecutable(const std::string& explicitPath,
                                           const CodexPlatform& platform = runningCodexPlatform());

}  // namespace aq::bridges
