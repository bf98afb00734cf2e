#!/usr/bin/env bash
# Builds the client and shows what it is: its version line and its usage text.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
build/bin/agent-quorvel --version
build/bin/agent-quorvel
