#!/usr/bin/env bash
# The desktop program's bridge benchmark on a virtual X display: with
# TARVEND_BRIDGE_BENCH=3 the page times three app_health invokes against three bare
# echoes, the program prints both medians and their ratio and exits by itself; with a
# value that is not a count it says so and the benchmark stays off.
#
#   bridge_bench_check.sh TARVEND
#
# Exit 77 (skipped) only when xvfb-run is not installed.
set -uo pipefail

if [ "${1:-}" != "--inside" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is not installed: the bridge benchmark check is skipped"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" bash "$0" --inside "$1" "$work"
  exit $?
fi

program=$2
work=$3
export XDG_DATA_HOME=$work/data
export NO_AT_BRIDGE=1
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$XDG_DATA_HOME"

fail() {
  echo "FAIL: $*"
  echo "--- standard output of the program"
  cat "$work/out.log"
  echo "--- standard error of the program"
  tail -n 40 "$work/err.log"
  exit 1
}

# Start-up under the sanitizers on a small machine can be slow: wait generously.
TARVEND_BRIDGE_BENCH=3 timeout 600 "$program" >"$work/out.log" 2>"$work/err.log"
status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
number='[0-9]+\.[0-9]{4} ms'
grep -Eq "^bridge benchmark: 3 app_health invokes and as many bare echoes in 3 interleaved batches; median per call: app_health $number, echo $number, ratio [0-9]+\.[0-9]{2}x$" \
  "$work/out.log" || fail "no benchmark line"

# A value that is not a count leaves the benchmark off: the window stays until closed.
TARVEND_BRIDGE_BENCH=many timeout 10 "$program" >"$work/out.log" 2>"$work/err.log"
status=$?
[ "$status" -eq 124 ] || fail "with a value that is not a count the program ended by itself (status $status)"
grep -q "^TARVEND_BRIDGE_BENCH must be a whole number from 1 to 1000000, not \`many\`; the bridge benchmark stays off$" \
  "$work/err.log" || fail "no word about the refused value"
if grep -q "^bridge benchmark" "$work/out.log"; then fail "the benchmark ran although it was off"; fi

echo "the bridge benchmark ran when asked for and stayed off otherwise"
exit 0
