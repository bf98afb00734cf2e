/*
 * Turns a request for Codex into one absolute path, or into one of three fixed errors.
 * resolveCodexExecutable builds candidate paths from the explicit path or from PATH and passes
 * them in order to codexNativeOrNPM, which accepts a native file as it is or searches the package
 * roots around a launcher. Package files and per-user installations go through the same check,
 * nativeExecutable, which looks at the file type, then the name, then the first four bytes. The
 * platform is an argument, so one system's name and magic rules can be applied on another. Nothing
 * is cached: environment and disk are read on each search.
 */
#include "client/bridges/codex_executable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "client/platform/directories.h"
#include "client/platform/env.h"
#include "client/platform/file_probe.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"

namespace aq::bridges {

const ErrorIdentity kErrInvalidCodexPath{"invalid Codex executable path"};
const ErrorIdentity kErrCodexPathNotNative{
    "--codex-path must resolve to a native Codex executable; shell wrappers are not executed"};
const ErrorIdentity kErrCodexNotFound{
    "native Codex executable not found; install Codex or supply --codex-path to codex.exe/codex"};

namespace {

// Tried in this order in each PATH directory when no path is given.
constexpr std::array<std::string_view, 4> kDefaultLaunchers = {"codex.exe", "codex.cmd",
                                                               "codex.ps1", "codex"};
// Names of the npm package's launchers, which lead to the package search.
constexpr std::array<std::string_view, 4> kNPMLaunchers = {"codex", "codex.cmd", "codex.ps1",
                                                           "codex.js"};

// codexTargetTriple needs both os and arch to match a row exactly; a pair without a row gets no
// triple and therefore no npm candidates.
struct TripleRow {
  std::string_view os, arch, triple;
};
constexpr std::array<TripleRow, 6> kTriples = {{
    {"windows", "amd64", "x86_64-pc-windows-msvc"},
    {"windows", "arm64", "aarch64-pc-windows-msvc"},
    {"darwin", "amd64", "x86_64-apple-darwin"},
    {"darwin", "arm64", "aarch64-apple-darwin"},
    {"linux", "amd64", "x86_64-unknown-linux-musl"},
    {"linux", "arm64", "aarch64-unknown-linux-musl"},
}};

// An architecture without an npm name gives an empty view, which codexPlatformPackage passes on as
// an empty package name.
std::string_view npmArchitecture(std::string_view arch) {
  if (arch == "amd64") return "x64";
  if (arch == "arm64") return "arm64";
  return {};
}

bool windows(const CodexPlatform& platform) { return platform.os == "windows"; }

// Folds ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// sequences pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last component of the path text; Windows paths also split at backslashes.
std::string_view lastComponent(std::string_view path, const CodexPlatform& platform) {
  // The separator follows the platform argument, not the host: "a\codex.exe" gives "codex.exe" for
  // Windows but stays whole for Linux.
  std::size_t cut = path.find_last_of(windows(platform) ? "/\\" : "/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// "codex.exe" is not in the list, so a file of that name that fails the native check gets no
// package search.
bool isLauncherName(std::string_view path, const CodexPlatform& platform) {
  std::string base = lower(lastComponent(path, platform));
  return std::find(kNPMLaunchers.begin(), kNPMLaunchers.end(), base) != kNPMLaunchers.end();
}

bool regularFile(const std::string& path) {
  auto type = platform::followedType(path);
  return type.ok() && *type == platform::FileType::Regular;
}

// Needs at least four bytes in head, since it indexes without checking; nativeExecutable makes
// sure of that first.
bool nativeMagic(std::string_view head, const CodexPlatform& platform) {
  if (windows(platform)) return head[0] == 'M' && head[1] == 'Z';
  if (platform.os == "darwin") {
    // The casts through unsigned char stop a byte such as 0xCF from being sign-extended where char
    // is signed. The bytes CF FA ED FE give 0xCFFAEDFE, whatever the host's byte order.
    auto word = static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(head[3]));
    // 32- and 64-bit images in either byte order, and universal binaries.
    return word == 0xFEEDFACE || word == 0xFEEDFACF || word == 0xCEFAEDFE || word == 0xCFFAEDFE ||
           word == 0xCAFEBABE || word == 0xBEBAFECA;
  }
  // The literal is split because a hex escape takes all hex digits that follow, so the E would
  // otherwise join \x7F.
  return head == std::string_view("\x7F" "ELF", 4);
}

// The length of 3 keeps the leading NUL in the set; read as a C string, the set would be empty and
// match nothing.
bool hasForbiddenCharacter(std::string_view path) {
  return path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Both slashes count on each platform, so "./codex" and "bin\codex" are used as paths and not
// looked up on PATH.
bool bareName(std::string_view path) {
  return !platform::isAbsolutePath(path) && path.find_first_of("/\\") == std::string_view::npos;
}

std::string firstHit(const std::vector<std::string>& candidates, const CodexPlatform& platform) {
  for (const std::string& c : candidates) {
    std::string hit = codexNativeOrNPM(c, platform);
    if (!hit.empty()) return hit;
  }
  return {};
}

// The per-user installations: LOCALAPPDATA\OpenAI\Codex\bin\*\codex.exe, the
// newest first. Only Windows installs Codex there.
Result<std::optional<std::string>> perUserInstallation(const CodexPlatform& platform) {
  if (!windows(platform)) return std::optional<std::string>();
  std::string base = platform::getEnvOr("LOCALAPPDATA");
  // A relative value would be read against the current directory, so it is treated like an unset
  // one.
  if (base.empty() || !platform::isAbsolutePath(base)) return std::optional<std::string>();
  std::string bin =
      platform::joinPath(platform::joinPath(platform::joinPath(base, "OpenAI"), "Codex"), "bin");
  auto names = platform::listDirectory(bin);
  if (!names.ok()) return std::optional<std::string>();
  // Name order settles ties, because the stable sort below keeps it for equal times.
  std::sort(names->begin(), names->end());

  struct Match {
    std::string path;
    std::optional<std::int64_t> modified;
  };
  std::vector<Match> matches;
  for (const std::string& name : *names) {
    std::string path = platform::joinPath(platform::joinPath(bin, name), "codex.exe");
    // A pattern matches only names that exist, broken links included.
    if (!platform::linkType(path).ok()) continue;
    auto modified = platform::followedModifiedNanos(path);
    matches.push_back({path, modified.ok() ? std::optional<std::int64_t>(*modified) : std::nullopt});
  }
  // Newest first, entries without a time last: times 5, none, 9 become 9, 5, none. Two entries
  // without a time compare as equal, which the sort's ordering rules require.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
  });
  for (const Match& m : matches) {
    // Age alone does not win: an entry that fails the native check gives way to the next older
    // one.
    if (!nativeExecutable(m.path, platform)) continue;
    AQ_ASSIGN(std::string absolute, platform::absolutePath(m.path));
    return std::optional<std::string>(std::move(absolute));
  }
  return std::optional<std::string>();
}

}  // namespace

CodexPlatform runningCodexPlatform() {
  return {std::string(platform::operatingSystemName()), std::string(platform::architectureName())};
}

std::string codexTargetTriple(const CodexPlatform& platform) {
  for (const TripleRow& row : kTriples) {
    if (row.os == platform.os && row.arch == platform.arch) return std::string(row.triple);
  }
  return {};
}

std::string codexPlatformPackage(const CodexPlatform& platform) {
  std::string_view arch = npmArchitecture(platform.arch);
  // The os is not checked here: plan9 with amd64 gives "codex-plan9-x64", and it is the missing
  // triple that rules that platform out later.
  if (arch.empty()) return {};
  std::string os = windows(platform) ? "win32" : platform.os;
  return "codex-" + os + "-" + std::string(arch);
}

std::string codexNativeFileName(const CodexPlatform& platform) {
  return windows(platform) ? "codex.exe" : "codex";
}

bool nativeExecutable(const std::string& path, const CodexPlatform& platform) {
  // Checking the type first keeps the read below away from directories and pipes, where opening
  // could fail or block.
  if (!regularFile(path)) return false;
  // The name tested is that of the path as given, so a link called "codex" passes whatever its
  // target is called.
  std::string_view name = lastComponent(path, platform);
  if (windows(platform)) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || lower(name.substr(dot)) != ".exe") return false;
  } else if (lower(name) != "codex") {
    return false;
  }
  auto head = platform::readFilePrefix(path, 4);
  // A file holding just "MZ" is refused here, although the Windows magic needs only two bytes.
  if (!head.ok() || head->size() < 4) return false;
  return nativeMagic(*head, platform);
}

std::vector<std::string> codexNPMNativeCandidates(const std::string& root,
                                                  const CodexPlatform& platform) {
  std::string triple = codexTargetTriple(platform);
  std::string package = codexPlatformPackage(platform);
  if (triple.empty() || package.empty()) return {};
  const std::string file = codexNativeFileName(platform);
  using platform::joinPath;
  // Array order is priority: the package nested in root, then the one beside root, then root's own
  // vendor directory. Each gives a "bin" and a "codex" place, which makes six.
  const std::string vendors[] = {
      joinPath(joinPath(joinPath(joinPath(root, "node_modules"), "@openai"), package), "vendor"),
      joinPath(joinPath(platform::parentPath(root), package), "vendor"),
      joinPath(root, "vendor"),
  };
  std::vector<std::string> out;
  for (const std::string& v : vendors) {
    out.push_back(joinPath(joinPath(joinPath(v, triple), "bin"), file));
    out.push_back(joinPath(joinPath(joinPath(v, triple), "codex"), file));
  }
  return out;
}

std::string codexNativeOrNPM(const std::string& candidate, const CodexPlatform& platform) {
  auto absolute = platform::absolutePath(candidate);
  if (!absolute.ok()) return {};
  if (nativeExecutable(*absolute, platform)) return *absolute;
  // The launcher must exist as a regular file; its name alone does not start a package search.
  if (!regularFile(*absolute) || !isLauncherName(*absolute, platform)) return {};

  std::vector<std::string> launchers = {*absolute};
  // npm's .bin/codex is a link whose package lies around the target, so both directories are
  // searched, the link's own first. If resolving fails, the given path is still used.
  if (auto resolved = platform::resolveLinks(*absolute); resolved.ok() && *resolved != *absolute) {
    launchers.push_back(*resolved);
  }
  for (const std::string& launcher : launchers) {
    std::string dir = platform::parentPath(launcher);
    std::vector<std::string> roots = {platform::joinPath(
        platform::joinPath(platform::joinPath(dir, "node_modules"), "@openai"), "codex")};
    // For pkg/bin/codex.js this adds pkg, the package root itself.
    if (lower(platform::baseName(dir)) == "bin") roots.push_back(platform::parentPath(dir));
    for (const std::string& root : roots) {
      for (const std::string& c : codexNPMNativeCandidates(root, platform)) {
        if (nativeExecutable(c, platform)) return c;
      }
    }
  }
  return {};
}

Result<std::string> resolveCodexExecutable(const std::string& explicitPath,
                                           const CodexPlatform& platform) {
  const std::vector<std::string> path = platform::splitPathList(platform::getEnvOr("PATH"));
  if (!explicitPath.empty()) {
    if (hasForbiddenCharacter(explicitPath)) return Error::fixed(kErrInvalidCodexPath);
    std::vector<std::string> candidates;
    if (bareName(explicitPath)) {
      // A dot anywhere counts as an extension, so "codex.v2" is tried only as written.
      const bool hasExtension = explicitPath.find('.') != std::string::npos;
      for (const std::string& entry : path) {
        if (entry.empty()) continue;
        // Relative entries stay relative: they name directories below the
        // current one, as the user's shell would read them.
        candidates.push_back(platform::joinPath(entry, explicitPath));
        // Suffixes are tried within an entry before moving on: A/codex, A/codex.exe, A/codex.cmd,
        // then B/codex.
        if (!hasExtension) {
          candidates.push_back(platform::joinPath(entry, explicitPath + ".exe"));
          candidates.push_back(platform::joinPath(entry, explicitPath + ".cmd"));
        }
      }
    } else {
      candidates.push_back(explicitPath);
    }
    std::string hit = firstHit(candidates, platform);
    // A failed explicit path ends the search; it does not fall back to the default one.
    if (hit.empty()) return Error::fixed(kErrCodexPathNotNative);
    return hit;
  }

  for (const std::string& entry : path) {
    // Unlike the explicit lookup, this skips relative entries, so the current directory cannot
    // decide which Codex is found.
    if (entry.empty() || !platform::isAbsolutePath(entry)) continue;
    std::vector<std::string> candidates;
    for (std::string_view name : kDefaultLaunchers) {
      candidates.push_back(platform::joinPath(entry, name));
    }
    std::string hit = firstHit(candidates, platform);
    if (!hit.empty()) return hit;
  }
  AQ_ASSIGN(std::optional<std::string> installed, perUserInstallation(platform));
  if (installed) return *installed;
  return Error::fixed(kErrCodexNotFound);
}

}  // namespace aq::bridges
