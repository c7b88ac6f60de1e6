#!/usr/bin/env bash
# The desktop program's bridge benchmark on a virtual X display: with
# TARVEND_BRIDGE_BENCH=3 the page times three app_health invokes against three bare
# echoes, the program prints both medians and their ratio and exits by itself; with a
# value that is not a count it says so, the benchmark stays off and the window stays
# until it is closed.
#
#   bridge_bench_check.sh TARVEND CLOSE_WINDOW
#
# Skipped only when xvfb-run is not installed (need_xvfb_run).
set -uo pipefail
source "$(dirname "$0")/desktop_lib.sh"
desktop_enter "$0" "$@"
program=$2
closer=$3

export TARVEND_BRIDGE_BENCH=3
start_program "$program"
wait_for_exit
[ "$status" -eq 0 ] || fail "the program ended with status $status"
number='[0-9]+\.[0-9]{4} ms'
grep -Eq "^bridge benchmark: 3 app_health invokes and as many bare echoes in 3 interleaved batches; median per call: app_health $number, echo $number, ratio [0-9]+\.[0-9]{2}x$" \
  "$out" || fail "no benchmark line"

# A value that is not a count leaves the benchmark off: the page loads and shows its
# workspace, and the program runs on until its window is closed.
export TARVEND_BRIDGE_BENCH=many
start_program "$program"
wait_for "^TARVEND_BRIDGE_BENCH must be a whole number from 1 to 1000000, not \`many\`; the bridge benchmark stays off$"
wait_for "^tarvend-trace: reply main #[0-9]+ reference_owner_formal_switch_bridge ok "
close_and_wait "$closer"
if grep -q "^bridge benchmark" "$out"; then fail "the benchmark ran although it was off"; fi

echo "the bridge benchmark ran when asked for and stayed off otherwise"
exit 0
