#!/usr/bin/env bash
# The desktop program and tarvend-invoke build the same planning writer pairing, and
# so does every later start on the same data directory.
#
#   pairing_check.sh PAIRING_PROBE
#
# Skipped only when xvfb-run is not installed (need_xvfb_run).
set -uo pipefail
probe=$1
source "$(dirname "$0")/desktop_lib.sh"
need_xvfb_run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
export NO_AT_BRIDGE=1
export ASAN_OPTIONS=detect_leaks=0
mkdir -p "$XDG_DATA_HOME"
fail() { echo "FAIL: $*"; cat "$work"/*.err 2>/dev/null; exit 1; }

"$probe" --headless >"$work/headless1" 2>"$work/headless1.err" || fail "headless start 1"
timeout 600 xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
  "$probe" --desktop >"$work/desktop1" 2>"$work/desktop1.err" || fail "desktop start 1"
"$probe" --headless >"$work/headless2" 2>"$work/headless2.err" || fail "headless start 2"
timeout 600 xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
  "$probe" --desktop >"$work/desktop2" 2>"$work/desktop2.err" || fail "desktop start 2"

expected="{\"pairing\":{\"app\":\"local.morvik.desktop\",\"database\":\"$XDG_DATA_HOME/local.morvik.desktop/morvik.sqlite3\",\"key\":\"morvik.planning.v1\",\"origin\":\"null\",\"profile\":\"$XDG_DATA_HOME/local.morvik.desktop/EBWebView\",\"window\":\"main\"},\"url\":\"tarvend://localhost/index.html\"}"
for run in headless1 desktop1 headless2 desktop2; do
  [ "$(cat "$work/$run")" = "$expected" ] || fail "$run: $(cat "$work/$run")"
done
echo "the desktop and headless shells pair alike on every start"
