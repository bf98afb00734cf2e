#!/usr/bin/env bash
# Fails when a product file includes a header of a higher floor. The floors,
# lowest first: base, platform, packages, core, mcp, bridges, supervisor,
# credentials, app (client/main.cpp sits with app). A file may include its own
# floor and lower ones. Tests and what only tests build are exempt, and no
# product file may include a test helper.
set -euo pipefail
cd "$(dirname "$0")/.."

floor() {
  case "$1" in
    client/base/*) echo 0 ;;
    client/platform/*) echo 1 ;;
    packages/*) echo 2 ;;
    client/core/*) echo 3 ;;
    client/mcp/*) echo 4 ;;
    client/bridges/*) echo 5 ;;
    client/supervisor/*) echo 6 ;;
    client/credentials/*) echo 7 ;;
    client/app/* | client/main.cpp) echo 8 ;;
    testing/*) echo 99 ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  case "$file" in *_test.cpp) continue ;; esac
  own=$(floor "$file")
  [ -n "$own" ] || continue
  while IFS= read -r line; do
    header=${line#*\"}
    header=${header%%\"*}
    theirs=$(floor "$header")
    [ -n "$theirs" ] || continue
    if [ "$theirs" = 99 ]; then
      echo "$file includes the test helper $header"
      status=1
    elif [ "$theirs" -gt "$own" ]; then
      echo "$file includes $header from a higher floor"
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find client packages -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

[ "$status" = 0 ] && echo "layers: every include stays on its floor or below"
exit "$status"
