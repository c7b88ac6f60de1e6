#!/usr/bin/env bash
# End-to-end check of the desktop program on a virtual X display: the window comes
# up, the page loads from the embedded assets, a command goes through the page's
# bridge and back, and closing the window the way a window manager does lets the
# page destroy its window, which reaches the back end as the window-destroyed event.
#
#   window_check.sh TARVEND CLOSE_WINDOW
#
# It reads the program's trace (TARVEND_DESKTOP_TRACE=1). Skipped only when xvfb-run
# is not installed (need_xvfb_run).
set -uo pipefail
source "$(dirname "$0")/desktop_lib.sh"
desktop_enter "$0" "$@"
program=$2
closer=$3

start_program "$program"

health=$(sha256_of '"Tarvend is running"')
wait_for "^tarvend-trace: window-created main$"
wait_for "^tarvend-trace: reply main #[0-9]+ app_health ok sha256=$health$"
# Once the workspace is mounted the page asks for pending switch recoveries; a fresh
# data directory has none.
recoveries=$(sha256_of '{"status":"recoveries","items":[]}')
wait_for "^tarvend-trace: reply main #[0-9]+ reference_owner_formal_switch_bridge ok sha256=$recoveries$"
# The page reported its main window ready, and once the provisioning runtime's
# start-up scan told it that its state changed, it read the runtime's snapshot again.
wait_for "^tarvend-trace: reply main #[0-9]+ provisioning_runtime_mark_main_window_ready ok "
wait_for "^tarvend-trace: event main provisioning-runtime-state-changed$"
wait_for "^tarvend-trace: reply main #[0-9]+ provisioning_runtime_get_snapshot ok "
# The page's own script registered for the close request: it ran from the assets.
wait_for "^tarvend-trace: reply main #[0-9]+ plugin:event\|listen ok "

close_and_wait "$closer"

expect "^Tarvend WebView profile path: $XDG_DATA_HOME/local.morvik.desktop/EBWebView$"
expect "^tarvend-trace: asset 200 /index.html$"
expect "^tarvend-trace: asset 200 /assets/main.js$"
expect "^tarvend-trace: page-loaded main tarvend://localhost/index.html$"
expect "^tarvend-trace: close-requested main forwarded$"
expect "^tarvend-trace: reply main #[0-9]+ plugin:window\|destroy ok "
expect "^tarvend-trace: run-event window-destroyed main$"
expect "^tarvend-trace: run-event exit$"
expect_clean_page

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
