#!/usr/bin/env bash
# Installs missing benchmark peers (as root; otherwise prints the apt-get
# command), builds the benchmarks in Release (build/bench), runs the
# comparison programs and keeps their tables and CSVs in build/bench/results/.
#
#   scripts/run_bench.sh                   # all programs, quick (about a minute each)
#   scripts/run_bench.sh --full            # 7 rounds of 1 s per case: several minutes each
#   scripts/run_bench.sh htable --only=mixed,lru --threads=1,8,N
#   scripts/run_bench.sh queue --rounds=5 --seconds=0.5
#
# Words "htable", "queue" and "cxx" pick the programs (htable_compare,
# queue_compare, cxx_compare: the C++ interface against the C calls); every other argument goes to
# each program (run one with --help for its options). Environment: BENCH_JOBS
# (build jobs, default 4), BENCH_RESULTS (folder of the results), and the
# programs' own TARN_BENCH_* variables (bench/README.md).
# Afterwards scripts/plot_bench.sh makes PNG plots from the CSVs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BENCH_JOBS:-4}
dir=build/bench
results=${BENCH_RESULTS:-$dir/results}

programs=()
args=()
for a in "$@"; do
  case "$a" in
    htable | queue | cxx) programs+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=(htable queue cxx)

./scripts/install_bench_deps.sh
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCHMARKS=ON \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

mkdir -p "$results"
status=0
for p in "${programs[@]}"; do
  exe="$dir/bench/${p}_compare"
  if [ ! -x "$exe" ]; then
    echo "=== ${p}_compare: not built (its family's header is not there yet)"
    continue
  fi
  echo "=== ${p}_compare ($(nproc) CPUs; load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  if "$exe" ${args[@]+"${args[@]}"} --csv="$results/$p.csv" | tee "$results/$p.txt"; then
    echo "=== tables in $results/$p.txt, CSV in $results/$p.csv"
  else
    status=$?
    echo "=== ${p}_compare exited with status $status"
  fi
done
exit "$status"
