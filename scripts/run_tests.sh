#!/usr/bin/env bash
# Builds and runs the whole test suite three times: as released (optimised, with
# the exported-symbol check, the header checks, the docs build and the consumer
# tests against an installed copy and the Debian packages), under AddressSanitizer
# with UndefinedBehaviorSanitizer, and under ThreadSanitizer. Warnings are errors
# in all three; the example program runs in each. Then, when scripts/fuzz.sh is
# there, each fuzz target runs briefly.
#
# Prints one line per passing check ("PASS build: name"), every failure in full,
# and ends with one line "N passed, N failed" over everything; exits non-zero on
# any failure. Full logs stay in build/test-logs/.
#
# Installs the build and test packages first when they are missing (see
# install_deps.sh). JOBS sets the parallel build and test jobs (default: all cores).
set -uo pipefail
cd "$(dirname "$0")/.."
sets=(build test)
[ ! -f scripts/fuzz.sh ] || sets+=(fuzz)
./scripts/install_deps.sh "${sets[@]}" || exit 1

jobs=${JOBS:-$(nproc)}
logs=build/test-logs
rm -rf "$logs" && mkdir -p "$logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

passed=0 failed=0 skipped=0

pass() {
  echo "PASS $1"
  passed=$((passed + 1))
}

# fail NAME [LOG]: one line, then the log in full.
fail() {
  echo "FAIL $1"
  [ $# -lt 2 ] || sed 's/^/    /' "$2"
  failed=$((failed + 1))
}

# Turns a ctest log into PASS/FAIL lines and adds to the counts. The output that
# --output-on-failure prints after a failing test is shown with that test.
count_ctest() {
  local label=$1 log=$2 lines p f s
  lines=$(awk -v label="$label" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      line = $0
      sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", line)
      name = line; status = line
      if (match(line, / \.+ *(\*\*\*)?[A-Z]/)) {
        name = substr(line, 1, RSTART - 1)
        status = substr(line, RSTART + RLENGTH - 1)
      }
      sub(/ +# GetParam\(\).*/, "", name)
      sub(/ +[0-9.]+ sec$/, "", status)
      in_failure = 0
      if (status ~ /^Passed/) { print "PASS " label ": " name; p++ }
      else if (status ~ /Disabled/) { print "SKIP " label ": " name; s++ }
      else { print "FAIL " label ": " name " (" status ")"; f++; in_failure = 1 }
      next
    }
    /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ || /^Total Test time/ { in_failure = 0; next }
    in_failure && NF { print "    " $0 }
    END { printf "%d %d %d\n", p, f, s > "/dev/stderr" }
  ' "$log" 2>"$log.counts")
  [ -z "$lines" ] || echo "$lines"
  read -r p f s <"$log.counts"
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if [ "$((p + f + s))" -eq 0 ]; then fail "$label: ctest ran no test" "$log"; fi
}

# build_and_test LABEL DIR TYPE SANITIZERS [CMAKE ARGS...]
build_and_test() {
  local label=$1 dir=$2 type=$3 san=$4
  shift 4
  echo "=== $label: building and testing in $dir (sanitizers: ${san:-none})"
  if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DTARN_SANITIZE="$san" -DTARN_WERROR=ON \
      -DTARN_BUILD_TESTS=ON -DTARN_BUILD_EXAMPLES=ON "$@" >"$logs/$label-build.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$logs/$label-build.log" 2>&1; then
    pass "$label: build"
  else
    fail "$label: build" "$logs/$label-build.log"
    return
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" >"$logs/$label-ctest.log" 2>&1
  count_ctest "$label" "$logs/$label-ctest.log"
}

# The plain build installs under /usr (in the tests, into a temporary prefix
# only), so that its Debian packages have Debian's multiarch layout.
build_and_test plain build/test-none RelWithDebInfo "" -DCMAKE_INSTALL_PREFIX=/usr
build_and_test asan build/test-address Debug address,undefined
build_and_test tsan build/test-thread Debug thread

# Fuzz targets, each counted as one check from its "PASS name" / "FAIL name" line.
if [ -f scripts/fuzz.sh ]; then
  echo "=== fuzz: scripts/fuzz.sh --short"
  JOBS=$jobs bash scripts/fuzz.sh --short >"$logs/fuzz.log" 2>&1
  rc=$?
  fuzz_failed=$failed fuzz_counted=0
  while read -r word name _; do
    case $word in
      PASS) pass "fuzz: $name" ;;
      FAIL) fail "fuzz: $name" ;;
      *) continue ;;
    esac
    fuzz_counted=$((fuzz_counted + 1))
  done < <(grep -E '^(PASS|FAIL) ' "$logs/fuzz.log")
  if [ "$failed" -gt "$fuzz_failed" ] || [ "$rc" -ne 0 ]; then
    if [ "$rc" -ne 0 ] && [ "$failed" -eq "$fuzz_failed" ]; then
      fail "fuzz: scripts/fuzz.sh --short exited with status $rc" "$logs/fuzz.log"
    else
      echo "    fuzz log:" && sed 's/^/    /' "$logs/fuzz.log"
    fi
  elif [ "$fuzz_counted" -eq 0 ]; then
    fail "fuzz: scripts/fuzz.sh --short reported no target" "$logs/fuzz.log"
  fi
fi

echo "=== logs in $logs"
if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
