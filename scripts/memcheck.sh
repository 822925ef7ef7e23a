#!/usr/bin/env bash
# Runs every test program (the GoogleTest programs and the C programs, the
# stress and wait fuzzers included at their short default length) under
# valgrind memcheck on an unsanitised debug build: no invalid read or write, no
# use of uninitialised memory, no leak (tests/valgrind.supp hides two reports
# that are none of the library's faults). Exits non-zero when valgrind reports an
# error or a test fails in any program; each program's report is kept in
# build/memcheck/logs/.
#
#   scripts/memcheck.sh              JOBS=4 (default) programs at a time
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
dir=build/memcheck
command -v valgrind >/dev/null || { echo "scripts/memcheck.sh: valgrind not found (apt-get install valgrind)" >&2; exit 2; }
# TARN_TESTS_UNDER_VALGRIND: the tests' racing loops move fewer elements and their
# timed pauses last longer (tests/queue_waits.h), as under the sanitizers.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE= -DTARN_BUILD_EXAMPLES=OFF \
  -DCMAKE_CXX_FLAGS=-DTARN_TESTS_UNDER_VALGRIND >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
mkdir -p "$dir/logs"
rm -f "$dir"/logs/*.log

# Valgrind runs the threads of a program one at a time: give the watchdogs of
# the stress programs room, and keep their cases short.
export TARN_STRESS_SECONDS=0.2 TARN_STRESS_HANG_SECONDS=120
run_one() {
    local prog=$1 log=$dir/logs/$(basename "$1").log rc=0
    valgrind --tool=memcheck --fair-sched=yes --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --track-origins=yes --child-silent-after-fork=yes \
        --suppressions=tests/valgrind.supp "$prog" >"$log" 2>&1 || rc=$?
    if [ $rc = 0 ]; then
        echo "clean  $(basename "$prog") ($(grep -o 'ERROR SUMMARY: [0-9]* errors' "$log"))"
    else
        echo "FAULT  $(basename "$prog") (exit $rc: 99 is a valgrind error, else the test failed; see $log)"
        return 1
    fi
}
export -f run_one
export dir
find "$dir/tests" -maxdepth 1 -type f -executable \( -name '*_test' -o -name 'c_abi_*' \) | sort |
    xargs -P "$jobs" -I{} bash -c 'run_one {}' | tee "$dir/logs/summary.txt"
if grep -q '^FAULT' "$dir/logs/summary.txt"; then
    echo "memcheck: faults found"
    exit 1
fi
echo "memcheck: $(grep -c '^clean' "$dir/logs/summary.txt") programs clean"
