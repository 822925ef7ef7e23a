#!/usr/bin/env bash
# Soak: runs the stress programs of every family (the hash-table stress, the
# list-queue and ring-queue wait fuzzers; the lists work inside all three) over
# and over, under AddressSanitizer+UndefinedBehaviorSanitizer and, side by side,
# under ThreadSanitizer, each for MINUTES minutes. Each pass runs one case of a
# program for SLICE seconds (default 5) with a fresh seed, case after case, so
# that a case that fails or hangs does not hide the others. Ends with the
# operations done and the faults found per build and program; exits non-zero on
# any fault. The log of every failing pass (seed, stacks of a hang) is kept under
# build/soak/logs/.
#
#   scripts/soak.sh MINUTES          JOBS=4 builds with 4 jobs; SLICE=10 for longer cases
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: scripts/soak.sh MINUTES}
jobs=${JOBS:-4}
slice=${SLICE:-5}
programs=(htable_stress_test lqueue_wait_fuzz_test ring_wait_fuzz_test)
root=build/soak
mkdir -p "$root/logs"

build() {  # build sanitizer-dir
    cmake -S . -B "$root/$2" -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE="$1" -DTARN_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$root/$2" -j "$jobs" --target "${programs[@]}" >/dev/null
}

# The cases of a test program, as gtest filters (Suite.Test).
cases() {  # program
    "$1" --gtest_list_tests | awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}'
}

# Runs every case of every program of one build in turn until the time is up;
# writes one "program passes ops faults" line per program to $root/<dir>.summary.
soak() {  # dir
    local dir=$1 end=$(($(date +%s) + minutes * 60)) pass=0 units=()
    declare -A passes ops faults
    for p in "${programs[@]}"; do
        passes[$p]=0 ops[$p]=0 faults[$p]=0
        for c in $(cases "$root/$dir/tests/$p"); do units+=("$p:$c"); done
    done
    while [ "$(date +%s)" -lt "$end" ]; do
        for unit in "${units[@]}"; do
            [ "$(date +%s)" -lt "$end" ] || break
            local p=${unit%%:*} c=${unit#*:} ok=1 n
            pass=$((pass + 1))
            local log=$root/logs/$dir-$p-$pass.log
            TARN_STRESS_SECONDS=$slice TARN_STRESS_HANG_SECONDS=60 timeout $((slice * 4 + 300)) \
                "$root/$dir/tests/$p" --gtest_filter="$c" >"$log" 2>&1 || ok=0
            n=$(sed -n 's/.*ops=\([0-9]*\).*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
            ops[$p]=$((ops[$p] + n))
            passes[$p]=$((passes[$p] + 1))
            if [ $ok = 1 ]; then
                rm -f "$log"
            else
                faults[$p]=$((faults[$p] + 1))
                echo "FAULT in $dir $c (pass $pass): log kept in $log" >&2
            fi
        done
    done
    : >"$root/$dir.summary"
    for p in "${programs[@]}"; do echo "$p ${passes[$p]} ${ops[$p]} ${faults[$p]}" >>"$root/$dir.summary"; done
}

echo "building the ASan+UBSan and TSan stress programs"
build address,undefined asan
build thread tsan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
echo "soaking for $minutes minutes under each build, side by side ($(date -u +%H:%M) UTC)"
soak asan &
asan_pid=$!
soak tsan &
tsan_pid=$!
wait $asan_pid $tsan_pid || true

total_faults=0
printf '%-6s %-24s %8s %16s %7s\n' build program passes operations faults
for dir in asan tsan; do
    while read -r p n o f; do
        printf '%-6s %-24s %8s %16s %7s\n' "$dir" "$p" "$n" "$o" "$f"
        total_faults=$((total_faults + f))
    done <"$root/$dir.summary"
done
echo "soak of $minutes minutes per build ended $(date -u +%H:%M) UTC: $total_faults faults"
[ "$total_faults" -eq 0 ]
