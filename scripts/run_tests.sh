#!/usr/bin/env bash
# Builds and runs the whole test suite three times: as released (optimised, with
# the exported-symbol check), under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer. Warnings are errors in all three.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for san in none address,undefined thread; do
  dir=build/test-${san%%,*}
  if [ "$san" = none ]; then type=RelWithDebInfo san=; else type=Debug; fi
  echo "=== building and testing in $dir (sanitizers: ${san:-none})"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type -DTARN_SANITIZE="$san" -DTARN_WERROR=ON \
    -DTARN_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
