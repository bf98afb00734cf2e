#!/usr/bin/env bash
# Configures and builds into build/ (the executable lands at build/bin/agent-quorvel).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C build
