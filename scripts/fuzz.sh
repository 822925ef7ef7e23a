#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan+UBSan) and runs
# each from its committed seed corpus (tests/fuzz/corpus/<target>/), printing
# "PASS <target>" or "FAIL <target>" per target; exits non-zero on any finding.
#
#   scripts/fuzz.sh --short                  every target for a few seconds (the test suite's run)
#   scripts/fuzz.sh SECONDS [TARGET...]      each target (or the ones named) for SECONDS
#   scripts/fuzz.sh --runs N [TARGET...]     each target for N executions
#   scripts/fuzz.sh --replay [TARGET...]     each saved finding (tests/fuzz/findings/<target>/*)
#                                            once: PASS once every one is mended
#
# The corpus grows in build/fuzz/corpus/<target>/, which starts as a copy of the
# seeds (the seeds themselves are never written);
# a finding is written to build/fuzz/findings/<target>/ (crash-*, timeout-*,
# leak-*, oom-*), its log beside it, and replays with
#   build/fuzz/<target> build/fuzz/findings/<target>/crash-...
# JOBS (default 4) bounds the build; CXX picks the compiler (default clang++-14,
# else clang++); FUZZ_ARGS adds libFuzzer flags.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: scripts/fuzz.sh --short | SECONDS [TARGET...] | --runs N [TARGET...] | --replay [TARGET...]}
shift
limit=()
case $mode in
    --short) limit=(-max_total_time=8) ;;
    --runs) limit=(-runs="${1:?--runs needs a count}"); shift ;;
    --replay) ;;
    *[!0-9]* | '') echo "scripts/fuzz.sh: not a number of seconds: $mode" >&2; exit 2 ;;
    *) limit=(-max_total_time="$mode") ;;
esac

cxx=${CXX:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
    echo "scripts/fuzz.sh: clang++ not found (apt-get install clang-14 libclang-rt-14-dev)" >&2
    exit 2
fi
out=build/fuzz
cmake -S tests/fuzz -B "$out" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$out" -j "${JOBS:-4}" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
if [ "$mode" = --replay ]; then
    for t in "${targets[@]}"; do
        for f in tests/fuzz/findings/"$t"/*; do
            [ -f "$f" ] || continue
            if "$out/$t" "$f" >/dev/null 2>&1; then echo "PASS $t $(basename "$f")"
            else failed=1; echo "FAIL $t $(basename "$f")"; fi
        done
    done
    exit $failed
fi
for t in "${targets[@]}"; do
    corpus=$out/corpus/$t findings=$out/findings/$t
    mkdir -p "$corpus" "$findings"
    log=$findings/run-$(date -u +%Y%m%dT%H%M%S).log
    # The seeds are copied into the working corpus, so that no mode (-fork merges
    # into every corpus it is given) writes into the committed seeds.
    cp -n tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
    # -timeout: one input running 10 s is a hang
    if "$out/$t" "${limit[@]}" -timeout=10 -max_len=1024 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$findings/" ${FUZZ_ARGS:-} "$corpus" >"$log" 2>&1; then
        # the final statistics, or in -fork mode the last progress line's count
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$log" | tail -n 1)
        echo "PASS $t ($execs executions)"
    else
        failed=1
        echo "FAIL $t (log $log; finding in $findings/)"
    fi
done
exit $failed
