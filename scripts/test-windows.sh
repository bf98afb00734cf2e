#!/usr/bin/env bash
# Runs the Windows unit and end-to-end tests under Wine, after
# scripts/build-windows.sh. The Wine prefix lives beside the build; the Wine
# server is started and the prefix created first, with their output sent to
# /dev/null, because Wine's helpers otherwise keep ctest's pipes open.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${AQ_WINDOWS_BUILD:-$root/build-windows}
export WINEPREFIX=${WINEPREFIX:-$out/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# No desktop integration or first-run dialogs in a prefix for tests.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Create (or update) the prefix and let its start-up processes finish, then
# keep one server running for all the tests.
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w >/dev/null 2>&1 </dev/null || true
wineserver -p >/dev/null 2>&1 </dev/null
# The session's own processes (services, device manager) start with the first
# program and stay; started here, they hold /dev/null rather than a test's pipes.
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true

# Tests that cannot work under Wine, each as "name pattern # reason"; they
# are listed as skipped here and left out of the run.
skips=(
  "BridgeOptionsTest\\..* # its fixture makes a symbolic link, which Wine cannot create"
  "DodCliTest\\.PluginBesideTheExecutable # it makes a symbolic link, which Wine cannot create"
  "CodexExecutableTest\\.(NativeCheck|SixCandidatesInOrder|LauncherOnPathFindsEachCandidatePlace|NpmLayoutThroughBinLink|LauncherNamesIgnoreCase|BadExplicitPathsAreRefusedWithoutRunningAnything|ExplicitBareNameOnPath|DefaultSearchOrder) # Linux package layouts and symbolic links, which Wine cannot create"
  "VoiceRuntimeTest\\.(MissingVoiceDirectoryOrManifest|ManifestThatIsNotARegularFile|EveryRuntimeFileMustBeARealNonEmptyFile|LinkedDirectoryOnARuntimePath) # they make symbolic links, which Wine cannot create"
  "VoiceConfig\\.DocumentForTheProfile # it compares paths it joins with '/'"
  "RealCodexE2E\\..* # the real Codex that install-deps.sh puts here is the Linux package"
  "CodexVersionTest\\.VersionLineOrEmpty # its stand-in Codex is a shell script"
  "CodexCommandTest\\.FailuresOfTheCodexHomeAndOfCommands # it checks POSIX permission bits"
  "EnrolElsewhereTest\\.JoinSavesItsCheckpointFirstAndEndsWithTheSeat # it checks POSIX permission bits"
  "CodexConfigTest\\.(InstallFlagValues|RelativeCodexHomeIsMadeAbsolute) # it compares paths it joins with '/' or names by their Unix form"
  "DodCliTest\\.BridgeModeDocumentAndItsPatchFile # it builds the expected JSON around paths without escaping them"
  "LocalServiceInboxTest\\.ImagesSentByMediaArriveWithTheirOriginals # it builds its request JSON around a path without escaping it"
)
exclude=""
for entry in "${skips[@]}"; do
  echo "skipped under Wine: ${entry%% # *} (${entry#* # })"
  exclude="${exclude:+$exclude|}^${entry%% # *}\$"
done

# A test that fails is run once more before it counts: Wine itself has been
# seen to fail a pure computation once in hundreds of runs. Failures on Linux
# are never retried, and a test that fails twice here still fails the run.
status=0
ctest --test-dir "$out" -j"$(nproc)" --output-on-failure --timeout 300 --repeat until-pass:2 -E "$exclude" "$@" || status=$?
wineserver -k >/dev/null 2>&1 </dev/null || true
exit "$status"
