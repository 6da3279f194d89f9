#!/usr/bin/env bash
# Installs what is needed, builds and runs the test suite, and ends with CTest's summary:
#   build/profile  the whole Korvane profile in one run on a static and on a dynamic device
#                  (profile_e2e.whole and .whole_dynamic), optimized and without sanitizers:
#                  built first, then run in the background from the start of the other trees'
#                  builds, as their runs mostly wait on their devices' timers
#   build/asan     every other test, built with AddressSanitizer + UndefinedBehaviorSanitizer
#                  (the profile's suites in shares on dynamic devices, profile_e2e.*, alongside
#                  the others), and the benchmarks (compiled, not run)
#   build/tsan     the tests labelled "tsan", built with ThreadSanitizer
#   build/fuzz     the libFuzzer drivers (clang), each run over its corpus for a bounded number
#                  of inputs
# Objects are cached by ccache outside the checkout (~/.cache/ccache), so a second run on the
# same machine rebuilds little. KOVADASH_JOBS sets the number of parallel jobs (default: nproc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

jobs="${KOVADASH_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
configure() {  # configure <dir> <flags> <extra cmake args...>
  local dir="$1" flags="$2"; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" \
        "$@" >/dev/null
}
# Line tables are all a sanitizer report or a crash needs; full debug information doubles the
# compile time of the template-heavy networking code. The ASan + UBSan tree and the fuzz drivers
# are not optimized (the tests mostly wait; -O0 and the UBSan checks below take about 60% of the
# compile time of -Og with every check); the ThreadSanitizer tree is optimized for debugging
# (-Og: a tenth less compile time than -O1).
asan_flags="-O0 -g1 -DNDEBUG"
tsan_flags="-Og -g1 -DNDEBUG"
# The UBSan checks that cost the most compile time are left out of the ASan tree: vptr, alignment,
# null, object-size, pointer-overflow and the nonnull attributes (AddressSanitizer still stops at
# an access through a null or wild pointer; a misaligned access, a reference bound to null or a
# downcast to the wrong type go unreported there). The fuzz drivers keep the whole
# -fsanitize=undefined group (clang leaves object-size out at -O0).
ubsan_off="vptr,alignment,null,object-size,pointer-overflow,nonnull-attribute,returns-nonnull-attribute"

status=0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

# The whole profile in one run on one device (profile_e2e.whole and .whole_dynamic, about 19
# minutes each, mostly waiting on their devices' timers) in a tree of its own, optimized (-O1,
# quicker to compile than -O2) and without sanitizers (in the ASan tree at -O0 each run took half
# an hour, its device and dashboard sharing one process). Only its test program is built; the runs
# start at once, so that their waiting overlaps the other trees' builds and every other test, and
# their summary is printed at the end. KOVADASH_SKIP_WHOLE_PROFILE=1 leaves them out while
# iterating.
whole_pid=""
whole_log="$root/build/profile/profile_whole.log"
if [ "${KOVADASH_SKIP_WHOLE_PROFILE:-0}" != 1 ]; then
  configure build/profile "-O1 -DNDEBUG" -DKOVADASH_BUILD_BENCH=OFF
  ninja -C build/profile -j "$jobs" profile_e2e_tests
  echo "== Optimized build: the whole profile in one run (label profile_whole), in the background"
  # A group of its own, so that an early end of this script ends it too.
  (cd build/profile && exec setsid ctest -j 2 --output-on-failure -L '^profile_whole$' \
     >"$whole_log" 2>&1) &
  whole_pid=$!
  trap 'kill -- -"$whole_pid" 2>/dev/null || true' EXIT
fi

# The builds below yield to the profile's runs, which answer their devices' timers. Two fewer
# test slots than jobs: the rest is left to the profile's waiting tests.
configure build/asan "$asan_flags" -DKOVADASH_SANITIZE=address "-DKOVADASH_UBSAN_OFF=$ubsan_off" \
          -DKOVADASH_BUILD_BENCH=ON "-DKOVADASH_TEST_CPUS=$((jobs > 3 ? jobs - 2 : 1))"
nice -n 10 ninja -C build/asan -j "$jobs"
configure build/tsan "$tsan_flags" -DKOVADASH_SANITIZE=thread -DKOVADASH_BUILD_BENCH=OFF
tsan=1
nice -n 10 ninja -C build/tsan -j "$jobs" tsan_tests || { status=1; tsan=0; }
configure build/fuzz "$asan_flags" -DKOVADASH_SANITIZE=address -DKOVADASH_FUZZ=ON \
          -DKOVADASH_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
fuzz=1
nice -n 10 ninja -C build/fuzz -j "$jobs" fuzzers || { status=1; fuzz=0; }

echo "== ASan + UBSan build (every other test; the Korvane profile's suites, profile_e2e.*, alongside)"
# One CTest run: the working tests take the tree's "cpus" slots (KOVADASH_TEST_CPUS, set above),
# while the profile's suites (the long ones in shares) and its smoke subset, which mostly wait on
# their simulated devices' timers, all run beside them.
(cd build/asan && ctest -j "$((jobs + 32))" --output-on-failure -LE '^profile_whole$') || status=1
if ((tsan)); then
  echo "== ThreadSanitizer build (label tsan)"
  (cd build/tsan && ctest -j "$jobs" --output-on-failure -L tsan --no-tests=ignore) || status=1
fi
if ((fuzz)); then
  echo "== Fuzz drivers (label fuzz)"
  (cd build/fuzz && ctest -j "$jobs" --output-on-failure -L fuzz --no-tests=ignore) || status=1
fi
if [ -n "$whole_pid" ]; then
  echo "== Optimized build: the whole profile in one run (label profile_whole)"
  wait "$whole_pid" || status=1
  trap - EXIT
  cat "$whole_log"
fi
exit $status
