#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, then the npm
# peers the end-to-end tests run (pinned in third_party/npm); does nothing for
# what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(g++ cmake ninja-build pkg-config ca-certificates libcurl4-openssl-dev libssl-dev
  libboost-dev libre2-dev libgtest-dev libgmock-dev clang libclang-rt-14-dev curl)
# Node and npm, unless a Node installation of another origin already brings them.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The real Codex command line (about 400 MB), a peer of the Codex tests. Its
# exact version is pinned by package.json and the lock file; a failed download
# leaves the tests that need it to skip, saying why, rather than the build to fail.
npm_dir=third_party/npm
want=$(sed -nE 's/.*"@openai\/codex": *"([^"]+)".*/\1/p' "$npm_dir/package.json" | head -n1)
have=$(sed -nE 's/^ *"version": *"([^"]+)".*/\1/p' "$npm_dir/node_modules/@openai/codex/package.json" 2>/dev/null | head -n1 || true)
if [ "$have" != "$want" ] || [ ! -e "$npm_dir/node_modules/.bin/codex" ]; then
  if ! (cd "$npm_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error); then
    echo "install-deps: could not install @openai/codex@$want; the tests that run it will be skipped" >&2
  fi
fi
