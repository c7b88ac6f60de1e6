#!/usr/bin/env bash
# End-to-end check of the desktop program on a virtual X display: the window comes
# up, the page loads from the embedded assets, a command goes through the page's
# bridge and back, and closing the window the way a window manager does lets the
# page destroy its window, which reaches the back end as the window-destroyed event.
#
#   window_check.sh TARVEND CLOSE_WINDOW
#
# It reads the program's trace (TARVEND_DESKTOP_TRACE=1). Exit 77 (skipped) only
# when xvfb-run is not installed.
set -uo pipefail

if [ "${1:-}" != "--inside" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is not installed: the window check is skipped"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
    bash "$0" --inside "$1" "$2" "$work"
  exit $?
fi

program=$2
closer=$3
work=$4
log=$work/stderr.log
out=$work/stdout.log

export XDG_DATA_HOME=$work/data
export TARVEND_DESKTOP_TRACE=1
export NO_AT_BRIDGE=1
# The web engine's own allocations are not ours to judge; everything else of the
# sanitizers stays on.
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$XDG_DATA_HOME"

pid=
fail() {
  echo "FAIL: $*"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    sleep 2
    kill -KILL "$pid" 2>/dev/null
  fi
  echo "--- standard error of the program"
  cat "$log"
  echo "--- standard output of the program"
  cat "$out"
  exit 1
}

# Waits up to $2 seconds for an extended regular expression in the trace.
wait_for() {
  local pattern=$1 seconds=$2
  for ((i = 0; i < seconds * 4; i++)); do
    grep -Eq -- "$pattern" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $pattern"
    sleep 0.25
  done
  fail "timed out after ${seconds}s waiting for: $pattern"
}

expect() {
  grep -Eq -- "$1" "$log" || fail "missing from the trace: $1"
}

"$program" >"$out" 2>"$log" &
pid=$!

health=$(printf '%s' '"Tarvend is running"' | sha256sum | cut -d' ' -f1)
# Start-up under the sanitizers on a small machine can be slow: wait generously.
wait_for "^tarvend-trace: window-created main$" 240
wait_for "^tarvend-trace: reply main #[0-9]+ app_health ok sha256=$health$" 240
# Once the workspace is mounted the page asks for pending switch recoveries; a fresh
# data directory has none.
recoveries=$(printf '%s' '{"status":"recoveries","items":[]}' | sha256sum | cut -d' ' -f1)
wait_for "^tarvend-trace: reply main #[0-9]+ reference_owner_formal_switch_bridge ok sha256=$recoveries$" 120
# The page reported its main window ready, and once the provisioning runtime's
# start-up scan told it that its state changed, it read the runtime's snapshot again.
wait_for "^tarvend-trace: reply main #[0-9]+ provisioning_runtime_mark_main_window_ready ok " 120
wait_for "^tarvend-trace: event main provisioning-runtime-state-changed$" 120
wait_for "^tarvend-trace: reply main #[0-9]+ provisioning_runtime_get_snapshot ok " 120
# The page's own script registered for the close request: it ran from the assets.
wait_for "^tarvend-trace: reply main #[0-9]+ plugin:event\|listen ok " 120

sent=no
for ((i = 0; i < 40; i++)); do
  if "$closer" Tarvend; then
    sent=yes
    break
  fi
  sleep 0.5
done
[ "$sent" = yes ] || fail "no window titled Tarvend to close"

status=
for ((i = 0; i < 480; i++)); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    break
  fi
  sleep 0.25
done
[ -n "$status" ] || fail "the program did not end after its window was closed"
[ "$status" -eq 0 ] || fail "the program ended with status $status"

expect "^Tarvend WebView profile path: $XDG_DATA_HOME/local.morvik.desktop/EBWebView$"
expect "^tarvend-trace: asset 200 /index.html$"
expect "^tarvend-trace: asset 200 /assets/main.js$"
expect "^tarvend-trace: page-loaded main tarvend://localhost/index.html$"
expect "^tarvend-trace: close-requested main forwarded$"
expect "^tarvend-trace: reply main #[0-9]+ plugin:window\|destroy ok "
expect "^tarvend-trace: run-event window-destroyed main$"
expect "^tarvend-trace: run-event exit$"
if grep -Eq "^tarvend-trace: (asset [45]|navigation-blocked|unanswerable|page-load-failed)" "$log"; then
  fail "the page asked for something it could not have"
fi
if grep -Eq "CONSOLE (SECURITY|JS) ERROR" "$log" "$out"; then
  fail "the page reported an error"
fi

# The main window was reported ready exactly once.
ready_count=$(grep -Ec "^tarvend-trace: request main #[0-9]+ provisioning_runtime_mark_main_window_ready$" "$log")
[ "$ready_count" -eq 1 ] || fail "the main window was reported ready $ready_count times"

# In order: the close request, the page's destroy, the event, the exit.
order=$(grep -Eo "close-requested main forwarded|plugin:window\|destroy ok|run-event window-destroyed main|run-event exit$" "$log" |
  tr '\n' ';')
[ "$order" = "close-requested main forwarded;plugin:window|destroy ok;run-event window-destroyed main;run-event exit;" ] ||
  fail "events out of order: $order"

# The web view keeps its data in the profile directory.
[ -n "$(ls -A "$XDG_DATA_HOME/local.morvik.desktop/EBWebView" 2>/dev/null)" ] ||
  fail "the web view left nothing in its profile directory"

echo "the window came up, served its page, answered through the bridge and closed cleanly"
exit 0
