#!/usr/bin/env bash
# Compares the dynamic symbols that a shared library defines with the expected
# names, one per line, in every *.txt file of a folder. Prints the difference.
set -euo pipefail
lib=$1 dir=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
expected=$(cat "$dir"/*.txt | grep -v '^#' | grep -v '^$' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ (< only exported, > only expected):"
  diff <(echo "$actual") <(echo "$expected") || true
  exit 1
fi
echo "exported symbols match: $(echo "$actual" | wc -l) names"
