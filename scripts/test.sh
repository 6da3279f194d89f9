#!/usr/bin/env bash
# Installs what is needed, builds the suite in a normal and an ASan+UBSan build (and a TSan
# build of the tests labelled "tsan"), and runs it. Ends with CTest's summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

jobs="$(nproc)"
build() {  # build <dir> <sanitizer>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVADASH_SANITIZE="$2" \
        -DKOVADASH_BUILD_BENCH="$3" >/dev/null
  ninja -C "$1" -j "$jobs"
}

status=0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

build build/release "" ON
build build/asan address OFF
build build/tsan thread OFF

echo "== ASan + UBSan build"
(cd build/asan && ctest -j "$jobs" --output-on-failure) || status=1
echo "== ThreadSanitizer build (label tsan)"
(cd build/tsan && ctest -j "$jobs" --output-on-failure -L tsan --no-tests=ignore) || status=1
echo "== Normal build"
(cd build/release && ctest -j "$jobs" --output-on-failure) || status=1
exit $status
