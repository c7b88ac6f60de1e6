#!/usr/bin/env bash
# Runs the desktop program's bridge benchmark on a virtual X display:
#   scripts/bridge-bench.sh PROGRAM [COUNT]
# The page times COUNT app_health invokes (default 500) against as many bare
# script-message echoes; the program prints both medians and their ratio and exits.
set -uo pipefail
program=$1
count=${2:-${BRIDGE_BENCH:-500}}
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: the bridge benchmark is skipped"
  exit 0
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
XDG_DATA_HOME=$home NO_AT_BRIDGE=1 TARVEND_BRIDGE_BENCH=$count \
  timeout 600 xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" "$program" 2>"$home/stderr.log" \
  | grep '^bridge benchmark'
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "the bridge benchmark ended with status $status"
  tail -n 20 "$home/stderr.log"
  exit "$status"
fi
