#!/bin/bash
# Alternates the library before (6ad0df9) and after (the review's HEAD) under the same benchmark binaries.
out=/work/main/bench/runs/2026-12-21-review2
cd /work/main
for i in 1 2; do
  for n in before after; do
    echo "$n $i queue start $(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg)" >> $out/times.txt
    LD_LIBRARY_PATH=/tmp/exp/$n ./build/bench/bench/queue_compare --only=spsc,mpmc --rounds=3 --seconds=0.3 --csv=$out/queue_${n}_$i.csv > $out/queue_${n}_$i.txt 2>&1
    echo "$n $i htable start $(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg)" >> $out/times.txt
    LD_LIBRARY_PATH=/tmp/exp/$n ./build/bench/bench/htable_compare --only=mixed,single --threads=1,2,4,8,15 --rounds=3 --seconds=0.3 --csv=$out/htable_${n}_$i.csv > $out/htable_${n}_$i.txt 2>&1
  done
done
echo "end $(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg)" >> $out/times.txt
