#!/usr/bin/env bash
# The layers point one way: base/ stands on nothing of ours, and the model library stands on
# base/ only, never on the dashboard above it. Fails listing every include or link that points up.
# Usage: include_direction_test.sh <source root>
set -uo pipefail
root="${1:?source root}"
cd "$root" || exit 2
status=0
report() { echo "$1"; status=1; }

# base/: every quoted include names a base/ header.
while IFS= read -r line; do
  report "base/ includes beyond itself: $line"
done < <(grep -rnE '^\s*#\s*include\s*"' base --include='*.cpp' --include='*.hpp' \
           | grep -vE '#\s*include\s*"base/')

# base/: its library links only outside libraries (Name::Target imports and the keywords).
for tok in $(sed -n '/target_link_libraries(/,/)/p' base/CMakeLists.txt | tr '()' '  ' |
             tr -s ' \n' '\n' | grep -v '^target_link_libraries$'); do
  case "$tok" in
    PUBLIC|PRIVATE|INTERFACE|kova_base|*::*) ;;
    *) report "base/ links a library of ours or an unknown one: $tok" ;;
  esac
done

# korvane2/: nothing of the dashboard.
while IFS= read -r line; do
  report "korvane2/ includes the dashboard: $line"
done < <(grep -rnE '^\s*#\s*include\s*"dashboard/' korvane2 --include='*.cpp' --include='*.hpp')
while IFS= read -r line; do
  report "korvane2/ links a dashboard library: $line"
done < <(grep -nE '\bdash_[a-z0-9_]+\b' korvane2/CMakeLists.txt)

[ "$status" -eq 0 ] && echo "include direction: ok"
exit "$status"
