#!/bin/bash
# ab2.sh OUTDIR ROUNDS SECTION IMPLS lib1 lib2 ...
out=$1; n=$2; sec=$3; impls=$4; shift 4; mkdir -p $out
for r in $(seq $n); do for l in "$@"; do
  f=$out/$l.$r.txt; echo "load $(cut -d' ' -f1 /proc/loadavg) $(date +%H:%M:%S)" > $f
  LD_LIBRARY_PATH=/tmp/exp/$l /work/main/build/bench/bench/queue_compare --only=$sec --rounds=3 --seconds=0.3 --impls=$impls >> $f 2>&1
done; done
