#!/usr/bin/env bash
# Paired before/after runs of htable_profile: the same workload alternately
# against two builds of the library (directories holding libTARN_htable.so.1),
# ROUNDS times, printing each run and the ratio B/A of each round.
#   bench/profile/ab.sh DIR_A DIR_B ROUNDS htable_profile-arguments...
set -euo pipefail
a=$1 b=$2 rounds=$3; shift 3
exe="$(dirname "$0")/../../build/rel/bench/profile/htable_profile"
for ((r = 0; r < rounds; r++)); do
  ra=$(LD_LIBRARY_PATH=$a "$exe" "$@")
  rb=$(LD_LIBRARY_PATH=$b "$exe" "$@")
  paste <(echo "$ra" | grep -o '[0-9.]* Mops/s\|Mops/s=[0-9.]*' | grep -o '[0-9.]*$\|^[0-9.]*' | grep .) \
        <(echo "$rb" | grep -o '[0-9.]* Mops/s\|Mops/s=[0-9.]*' | grep -o '[0-9.]*$\|^[0-9.]*' | grep .) |
    awk -v r="$r" '{ printf "round %d  A %7.2f  B %7.2f  B/A %.2f\n", r, $1, $2, $2 / $1 }'
done
