#!/usr/bin/env bash
# Builds the benchmarks (Release, build/bench), runs each of them against its
# peers and prints the ratio ours/peer of items per second for every pair of
# the same benchmark and parameters (above 1: ours moves more per second).
#
#   scripts/run_bench.sh                      # everything, 3 repetitions, medians
#   scripts/run_bench.sh ring_bench           # only the named benchmark programs
#   BENCH_FILTER=ours_lockfree scripts/run_bench.sh ring_bench
#
# Environment: BENCH_REPS (default 3), BENCH_JOBS (build jobs, default 4),
# BENCH_FILTER (a regular expression that the part of a name after its group
# must contain), BENCH_ARGS (extra Google Benchmark flags, not a filter), TARN_BENCH_CPUS / TARN_BENCH_PIN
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
  # The queue benchmarks are short: their repetitions run interleaved in random
  # order, so that a burst of other work on the machine spreads over all
  # implementations instead of hitting one. The hash-table benchmark keeps its
  # order, since it reuses each preloaded table across consecutive runs.
  order=()
  [ "$p" = htable_bench ] || order=(--benchmark_enable_random_interleaving=true)
  # One run per benchmark group (the name up to the first "/"): the CSV report
  # keeps only the counters of a file's first row, and groups differ in theirs.
  for group in $("$exe" --benchmark_list_tests | cut -d/ -f1 | uniq); do
    filter="^$group/"
    if [ -n "${BENCH_FILTER:-}" ]; then
      filter="^$group/.*(${BENCH_FILTER})"
      "$exe" --benchmark_list_tests --benchmark_filter="$filter" | grep . >/dev/null || continue
    fi
    echo "=== $p: $group"
    out="$dir/results/$group.csv"
    # shellcheck disable=SC2086
    "$exe" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
      --benchmark_report_aggregates_only=true "${order[@]}" \
      --benchmark_out="$out" --benchmark_out_format=csv ${BENCH_ARGS:-} ||
      echo "=== $p: $group exited with status $?"
    [ -s "$out" ] && ran+=("$out")
  done
done
[ ${#ran[@]} -gt 0 ] || exit 0

echo
if [ "$reps" -gt 1 ]; then of="medians of $reps repetitions"; else of="one repetition"; fi
echo "=== ratios ours/peer of items per second, $of"
awk -F, -v reps="$reps" '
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
  # Each file opens with a few lines about the machine, then the CSV header.
  FNR == 1 { delete col; in_table = 0 }
  $1 == "name" {
    for (i = 1; i <= NF; i++) col[unquote($i)] = i
    in_table = 1
    next
  }
  in_table {
    name = unquote($col["name"])
    if (reps > 1) {
      # Only the medians of the repetitions.
      if (name !~ /_median$/) next
      sub(/_median$/, "", name)
    } else if (name ~ /_(mean|median|stddev|cv)$/) {
      next
    }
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
    p99[k] = ("p99_ns" in col) ? $col["p99_ns"] + 0 : 0
    pmax[k] = ("max_ns" in col) ? $col["max_ns"] + 0 : 0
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
    header = 0
    for (o = 1; o <= count; o++) {
      if (impl[o] !~ /^ours/ || p99[o] <= 0) continue
      for (p = 1; p <= count; p++) {
        if (impl[p] ~ /^ours/ || bench[p] != bench[o] || p99[p] <= 0 || !subset(par[p], par[o])) continue
        if (!header++) {
          printf "\n=== add latency ratios ours/peer (below 1: ours is quicker)\n"
          printf "%-16s %-24s %-28s %-22s %10s %10s %9s %12s %12s %9s\n", "benchmark", "params", "ours", "peer", "ours p99", "peer p99", "ratio", "ours max", "peer max", "ratio"
        }
        printf "%-16s %-24s %-28s %-22s %10.0f %10.0f %9.3f %12.0f %12.0f %9.3f\n", bench[o], (par[o] == "" ? "-" : par[o]), impl[o], impl[p], p99[o], p99[p], p99[o] / p99[p], pmax[o], pmax[p], pmax[o] / pmax[p]
      }
    }
  }' "${ran[@]}"
