#!/usr/bin/env bash
# Builds the benchmarks (Release, build/bench), runs each of them against its
# peers and prints the ratio ours/peer of items per second for every pair of
# the same benchmark and parameters (above 1: ours moves more per second).
#
#   scripts/run_bench.sh                      # everything, 3 repetitions, medians
#   scripts/run_bench.sh ring_bench           # only the named benchmark programs
#   BENCH_ARGS=--benchmark_filter=spsc scripts/run_bench.sh ring_bench
#
# Environment: BENCH_REPS (default 3), BENCH_JOBS (build jobs, default 4),
# BENCH_ARGS (extra Google Benchmark flags), TARN_BENCH_CPUS / TARN_BENCH_PIN
# (thread pinning, see bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${BENCH_REPS:-3}
jobs=${BENCH_JOBS:-4}
dir=build/bench

./scripts/install_bench_deps.sh
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCHMARKS=ON \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(ring_bench lqueue_bench htable_bench)
mkdir -p "$dir/results"
ran=()
for p in "${programs[@]}"; do
  exe="$dir/bench/$p"
  if [ ! -x "$exe" ]; then
    echo "=== $p: not built (its family's header is not there yet)"
    continue
  fi
  echo "=== $p"
  # shellcheck disable=SC2086
  "$exe" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_out="$dir/results/$p.csv" --benchmark_out_format=csv ${BENCH_ARGS:-}
  ran+=("$dir/results/$p.csv")
done
[ ${#ran[@]} -gt 0 ] || exit 0

echo
echo "=== ratios ours/peer of items per second, medians of $reps repetitions"
awk -F, '
  function unquote(s) { gsub(/"/, "", s); return s }
  # True when every "/"-separated part of want is also a part of whole.
  function subset(want, whole,   a, b, n, m, i, j, found) {
    if (want == "") return 1
    n = split(want, a, "/"); m = split(whole, b, "/")
    for (i = 1; i <= n; i++) {
      found = 0
      for (j = 1; j <= m; j++) if (a[i] == b[j]) { found = 1; break }
      if (!found) return 0
    }
    return 1
  }
  FNR == 1 {
    for (i = 1; i <= NF; i++) col[unquote($i)] = i
    next
  }
  {
    name = unquote($col["name"])
    if (name !~ /_median$/) next
    sub(/_median$/, "", name)
    rate = $col["items_per_second"] + 0
    if (rate <= 0) next
    n = split(name, part, "/")
    params = ""
    for (i = 3; i <= n; i++) {
      if (part[i] == "real_time") continue
      params = params (params == "" ? "" : "/") part[i]
    }
    k = ++count
    bench[k] = part[1]; impl[k] = part[2]; par[k] = params; ips[k] = rate
  }
  END {
    printf "%-16s %-24s %-28s %-22s %12s %12s %9s\n", "benchmark", "params", "ours", "peer", "ours/s", "peer/s", "ours/peer"
    for (o = 1; o <= count; o++) {
      if (impl[o] !~ /^ours/) continue
      for (p = 1; p <= count; p++) {
        if (impl[p] ~ /^ours/ || bench[p] != bench[o] || !subset(par[p], par[o])) continue
        printf "%-16s %-24s %-28s %-22s %12.4g %12.4g %9.3f\n", bench[o], (par[o] == "" ? "-" : par[o]), impl[o], impl[p], ips[o], ips[p], ips[o] / ips[p]
      }
    }
  }' "${ran[@]}"
