#!/usr/bin/env bash
# Makes PNG plots from the CSVs that scripts/run_bench.sh wrote:
#   htable_mixed.png  mixed-work throughput against threads, uniform and Zipf keys
#   queue_mpmc.png    bounded MPMC elements per second against producer/consumer pairs
#   queue_spsc.png    SPSC elements per second for each element size and capacity
#
#   scripts/plot_bench.sh [RESULTS_DIR [OUT_DIR]]   # defaults: build/bench/results, the same
#
# Needs gnuplot (Debian gnuplot-nox; scripts/install_bench_deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
results=${1:-build/bench/results}
out=${2:-$results}
mkdir -p "$out"
command -v gnuplot >/dev/null || { echo "gnuplot is missing: apt-get install gnuplot-nox" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# wide SECTION TABLE_PATTERN: from the value lines of one section whose table
# title matches the pattern, one row per case (its leading number) and one
# column per implementation, in the order they first appear.
wide() {
  awk -F, -v section="$1" -v pattern="$2" '
    NR > 1 && $1 == section && $7 == "value" && $2 ~ pattern {
      x = match($3, /[0-9]+/) ? substr($3, RSTART, RLENGTH) + 0 : 0
      if (!(x in seen_x)) { seen_x[x] = 1; xs[++nx] = x }
      if (!($8 in seen_i)) { seen_i[$8] = 1; impls[++ni] = $8 }
      v[x, $8] = $10
    }
    END {
      if (nx == 0) exit 1
      # cases in increasing order
      for (i = 1; i <= nx; i++) for (j = i + 1; j <= nx; j++) if (xs[j] < xs[i]) { t = xs[i]; xs[i] = xs[j]; xs[j] = t }
      printf "x"; for (j = 1; j <= ni; j++) printf " %s", impls[j]; printf "\n"
      for (i = 1; i <= nx; i++) {
        printf "%s", xs[i]
        for (j = 1; j <= ni; j++) printf " %s", ((xs[i], impls[j]) in v) ? v[xs[i], impls[j]] : "NaN"
        printf "\n"
      }
    }'
}

# Every implementation keeps one colour in all plots: its place in `names`,
# the list of all names in the order first seen (learn_names adds a file's).
names=()
learn_names() {
  local header i j
  read -r -a header <"$1"
  for ((j = 1; j < ${#header[@]}; j++)); do
    for ((i = 0; i < ${#names[@]}; i++)); do [ "${names[i]}" = "${header[j]}" ] && break; done
    [ "$i" -lt "${#names[@]}" ] || names+=("${header[j]}")
  done
}

# curves DATA: the gnuplot plot clauses for every implementation column of DATA.
curves() {
  local header i j lw clause=""
  read -r -a header <"$1"
  for ((j = 1; j < ${#header[@]}; j++)); do
    for ((i = 0; i < ${#names[@]}; i++)); do [ "${names[i]}" = "${header[j]}" ] && break; done
    lw=1.5
    [[ "${header[j]}" == ours* ]] && lw=3.5  # the library's own lines stand out
    clause+="${clause:+, }\"$1\" using 1:$((j + 1)) with linespoints lw $lw pt 7 lc $((i + 1)) title \"${header[j]}\""
  done
  echo "$clause"
}

# plot2 OUT TITLE XLABEL YLABEL DATA1 TITLE1 DATA2 TITLE2: two panels side by side.
plot2() {
  local left right
  learn_names "$5"
  learn_names "$7"
  left=$(curves "$5")
  right=$(curves "$7")
  gnuplot <<GP
set terminal pngcairo size 1400,560 font "DejaVu Sans,11" noenhanced
set output "$1"
set multiplot layout 1,2 title "$2"
set key top left
set grid
set xlabel "$3"
set ylabel "$4"
set logscale x 2
set yrange [0:*]
set xtics ($(awk 'NR > 1 { printf "%s\"%s\" %s", (n++ ? ", " : ""), $1, $1 }' "$5"))
set title "$6"
plot $left
set title "$8"
plot $right
unset multiplot
GP
  echo "wrote $1"
}

# plot_section CSV SECTION PATTERN1 PATTERN2 OUT TITLE XLABEL YLABEL TITLE1 TITLE2: one
# panel for each of the section's tables whose titles match the patterns;
# nothing when the CSV lacks them.
made=0
plot_section() {
  [ -f "$1" ] && wide "$2" "$3" <"$1" >"$tmp/left" && wide "$2" "$4" <"$1" >"$tmp/right" || return 0
  plot2 "$5" "$6" "$7" "$8" "$tmp/left" "$9" "$tmp/right" "${10}"
  made=1
}
plot_section "$results/htable.csv" mixed uniform Zipf "$out/htable_mixed.png" \
  "Hash table: 90% search / 5% add / 5% delete, 8-byte keys, 1M items" \
  threads "million operations per second" "uniform keys" "Zipf 0.99 keys"
plot_section "$results/queue.csv" mpmc 8-byte 64-byte "$out/queue_mpmc.png" \
  "Bounded MPMC queues, capacity 1024, blocking push and pop" \
  "producer/consumer pairs" "million elements per second" "8-byte elements" "64-byte elements"
plot_section "$results/queue.csv" spsc 8-byte 64-byte "$out/queue_spsc.png" \
  "SPSC queues, one producer + one consumer" \
  "capacity (elements)" "million elements per second" "8-byte elements" "64-byte elements"
[ "$made" = 1 ] || { echo "no CSV with mixed, mpmc or spsc figures in $results" >&2; exit 1; }
