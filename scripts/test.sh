#!/usr/bin/env bash
# Installs what is needed, builds the suite in a normal and an ASan+UBSan build (a TSan build of
# the tests labelled "tsan" and a clang build of the fuzz drivers), and runs it. Ends with CTest's
# summary. Objects are cached by ccache outside the checkout (~/.cache/ccache), so a second run
# on the same machine rebuilds little.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

jobs="$(nproc)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
configure() {  # configure <dir> <extra cmake args...>
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

status=0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

configure build/release -DKOVADASH_SANITIZE= -DKOVADASH_BUILD_BENCH=ON
ninja -C build/release -j "$jobs"
configure build/asan -DKOVADASH_SANITIZE=address -DKOVADASH_BUILD_BENCH=OFF
ninja -C build/asan -j "$jobs"
configure build/tsan -DKOVADASH_SANITIZE=thread -DKOVADASH_BUILD_BENCH=OFF
ninja -C build/tsan -j "$jobs" tsan_tests
fuzz=0
if command -v clang++ >/dev/null 2>&1; then
  configure build/fuzz -DKOVADASH_FUZZ=ON -DKOVADASH_BUILD_BENCH=OFF \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  if ninja -C build/fuzz -j "$jobs" fuzzers; then fuzz=1; else status=1; fi
fi

echo "== ASan + UBSan build"
(cd build/asan && ctest -j "$jobs" --output-on-failure) || status=1
echo "== ThreadSanitizer build (label tsan)"
(cd build/tsan && ctest -j "$jobs" --output-on-failure -L tsan --no-tests=ignore) || status=1
if ((fuzz)); then
  echo "== Fuzz drivers (label fuzz)"
  (cd build/fuzz && ctest -j "$jobs" --output-on-failure -L fuzz --no-tests=ignore) || status=1
fi
echo "== Normal build"
(cd build/release && ctest -j "$jobs" --output-on-failure) || status=1
exit $status
