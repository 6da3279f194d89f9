#!/usr/bin/env bash
# Runs every fuzz driver of a fuzz build tree for longer than the test suite does.
#   tests/fuzz/run-long.sh [build/fuzz-long] [runs per driver, default 1000000]
# Crashes are written to ./fuzz-crashes/<driver>/; the exit status is non-zero if any driver failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# Its own tree, optimized (the test command's build/fuzz is not).
tree="${1:-$root/build/fuzz-long}"
runs="${2:-1000000}"
if [ ! -f "$tree/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        -DKOVADASH_SANITIZE=address -DKOVADASH_FUZZ=ON -DKOVADASH_BUILD_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
fi
ninja -C "$tree" fuzzers || exit 1
status=0
# Each registered fuzz test names its driver and corpus; rerun them with more inputs.
while read -r name; do
  driver=$(find "$tree" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$driver" ] || continue
  corpus=$(ctest --test-dir "$tree" -R "^fuzz\.$name\$" --show-only=json-v1 |
           /usr/bin/python3 -c 'import json,sys; t=json.load(sys.stdin)["tests"]; print(t[0]["command"][-1] if t else "")')
  mkdir -p "fuzz-crashes/$name" "fuzz-work/$name"
  echo "== $name ($runs inputs)"
  "$driver" -runs="$runs" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="fuzz-crashes/$name/" "fuzz-work/$name" $corpus || status=1
done < <(ctest --test-dir "$tree" -L fuzz -N | sed -n 's/.*Test *#[0-9]*: fuzz\.\([^ .]*\)$/\1/p')
exit $status
