#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, then the pinned npm peers of the
# tests and benchmarks (third_party/npm); does nothing when all are present.
set -euo pipefail
cd "$(dirname "$0")/.."
# dovecot-imapd is the real IMAP server of the mail adapter's tests and bench/imap.sh;
# python3-aiosmtpd is the real SMTP server of the SMTP adapter's tests.
# util-linux's unshare and iproute2's ip make the loopback-only network namespace in which the
# tests run the real Codex. unicode-data is what the authorization library's lower-case table is
# generated from and checked against. acl's setfacl gives the access-list tests their extra entries.
packages=(g++ cmake ninja-build pkg-config ca-certificates libcurl4-openssl-dev libssl-dev
  libboost-dev libre2-dev libgtest-dev libgmock-dev clang libclang-rt-14-dev curl
  util-linux iproute2 unicode-data dovecot-imapd python3-aiosmtpd acl)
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

# The MCP TypeScript SDK that the real-client test and bench/mcp.sh drive, and the real Codex
# command line (about 400 MB) that the Codex tests and bench/codex_config.sh run, exactly as the
# lock file pins them. Without the registry the install fails here, and those tests skip saying why.
npm_dir=third_party/npm
if [ ! -f "$npm_dir/node_modules/.package-lock.json" ] ||
  [ "$npm_dir/package-lock.json" -nt "$npm_dir/node_modules/.package-lock.json" ]; then
  if ! (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "install-deps: npm peers not installed; the MCP SDK and real Codex tests will be skipped" >&2
  fi
fi
