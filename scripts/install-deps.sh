#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, then the pinned npm peers of the
# tests and benchmarks (third_party/npm); does nothing when all are present.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(g++ cmake ninja-build pkg-config ca-certificates libcurl4-openssl-dev libssl-dev
  libboost-dev libre2-dev libgtest-dev libgmock-dev clang libclang-rt-14-dev curl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from elsewhere than Debian; only a missing command asks for Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The npm peers, exactly as the lock file pins them: the MCP TypeScript SDK that the real-client
# test and bench/mcp.sh drive, and the real Codex command line (about 400 MB) of the Codex tests.
# Without the registry the install fails here, and the tests that need them skip saying why.
npm_dir=third_party/npm
want=$(sed -nE 's/.*"@openai\/codex": *"([^"]+)".*/\1/p' "$npm_dir/package.json" | head -n1)
have=$(sed -nE 's/^ *"version": *"([^"]+)".*/\1/p' "$npm_dir/node_modules/@openai/codex/package.json" 2>/dev/null | head -n1 || true)
if [ ! -f "$npm_dir/node_modules/.package-lock.json" ] ||
  [ "$npm_dir/package-lock.json" -nt "$npm_dir/node_modules/.package-lock.json" ] ||
  [ "$have" != "$want" ] || [ ! -e "$npm_dir/node_modules/.bin/codex" ]; then
  if ! (cd "$npm_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error); then
    echo "install-deps: npm peers not installed; the MCP SDK and Codex tests will be skipped" >&2
  fi
fi
