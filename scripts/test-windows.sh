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
# are listed as skipped here and left out of the run. (Tests that need links
# skip themselves where the host cannot make them, saying why.)
skips=(
  "CodexExecutableTest\\.(NativeCheck|LauncherOnPathFindsEachCandidatePlace|NpmLayoutThroughBinLink|LauncherNamesIgnoreCase|BadExplicitPathsAreRefusedWithoutRunningAnything|ExplicitBareNameOnPath|DefaultSearchOrder) # they lay out Linux packages, whose paths the search splits at '/' alone, in this host's '\\' paths"
)
exclude=""
for entry in "${skips[@]}"; do
  echo "skipped under Wine: ${entry%% # *} (${entry#* # })"
  exclude="${exclude:+$exclude|}^${entry%% # *}\$"
done

# Scratch directories the tests make in the prefix's temporary directory;
# each test removes its own, and a run leaves none behind.
scratch() { find "$WINEPREFIX/drive_c/users" -maxdepth 5 -name 'aq-test-*' -prune -print 2>/dev/null; }
scratch | while read -r dir; do rm -rf "$dir"; done

# A test that fails is run once more before it counts: Wine itself has been
# seen to fail a pure computation once in hundreds of runs. Failures on Linux
# are never retried, and a test that fails twice here still fails the run.
status=0
ctest --test-dir "$out" -j"$(nproc)" --output-on-failure --timeout 300 --repeat until-pass:2 -E "$exclude" "$@" || status=$?
"$root/scripts/check-windows-trust-store.sh" </dev/null || status=1
left=$(scratch)
if [ -n "$left" ]; then
  echo "FAILED: the tests left scratch directories behind:" >&2
  printf '%s\n' "$left" | sed 's/^/  /' >&2
  status=1
fi
wineserver -k >/dev/null 2>&1 </dev/null || true
exit "$status"
