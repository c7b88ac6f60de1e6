# Shared by the desktop checks: runs the desktop program on a virtual X display,
# reads its trace (TARVEND_DESKTOP_TRACE=1) and closes its window the way a window
# manager does. Sourced, never run.
#
# A check calls `desktop_enter "$0" "$@"` first: outside the display it re-runs the
# check under xvfb-run with a work folder as its last argument (see need_xvfb_run);
# inside, it returns with $work set and the environment prepared.

# Ends the check where xvfb-run is not installed: skipped (exit 77), or failed where
# every road is asked for (TARVEND_TEST_EVERY_ROAD=1, as CI runs), since
# scripts/install-deps.sh installs it.
need_xvfb_run() {
  command -v xvfb-run >/dev/null 2>&1 && return 0
  if [ "${TARVEND_TEST_EVERY_ROAD:-}" = 1 ]; then
    echo "every road asked: xvfb-run is not installed (scripts/install-deps.sh installs it)"
    exit 1
  fi
  echo "xvfb-run is not installed: the desktop check is skipped"
  exit 77
}

desktop_enter() {
  local script=$1
  shift
  if [ "${1:-}" != "--inside" ]; then
    need_xvfb_run
    local folder
    folder=$(mktemp -d)
    trap 'rm -rf "$folder"' EXIT
    xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
      bash "$script" --inside "$@" "$folder"
    exit $?
  fi
  work=${!#}
  export XDG_DATA_HOME=$work/data
  export TARVEND_DESKTOP_TRACE=1
  export NO_AT_BRIDGE=1
  # The web engine's own allocations are not ours to judge; everything else of the
  # sanitizers stays on.
  export ASAN_OPTIONS=detect_leaks=0
  export UBSAN_OPTIONS=print_stacktrace=1
  mkdir -p "$XDG_DATA_HOME"
  pid=
  log=$work/stderr.log
  out=$work/stdout.log
}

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

# Starts the program with its standard error in $log and its output in $out.
start_program() {
  "$1" >"$out" 2>"$log" &
  pid=$!
}

# How long a check waits for one step of the program. The web engine starts several
# processes and the program is built with the sanitizers: on a small machine under
# load one step can take minutes, so the bound is generous and only ends a hang.
desktop_wait=${TARVEND_DESKTOP_WAIT:-600}

# Waits until the trace holds $2 (by default 1) lines that match an extended regular
# expression.
wait_for() {
  local pattern=$1 count=${2:-1} start=$SECONDS
  until [ "$(grep -Ec -- "$pattern" "$log")" -ge "$count" ]; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $pattern"
    ((SECONDS - start < desktop_wait)) || fail "timed out after ${desktop_wait}s waiting for: $pattern"
    sleep 0.25
  done
}

# Waits for the program to end by itself and sets $status to its exit status.
wait_for_exit() {
  local start=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS - start < desktop_wait)) || fail "the program did not end within ${desktop_wait}s"
    sleep 0.25
  done
  wait "$pid"
  status=$?
}

expect() {
  grep -Eq -- "$1" "$log" || fail "missing from the trace: $1"
}

sha256_of() {
  printf '%s' "$1" | sha256sum | cut -d' ' -f1
}

# Asks the window titled Tarvend to close (with the closer program $1) and waits for
# the program to end with status 0.
close_and_wait() {
  local closer=$1 sent=no start=$SECONDS
  until "$closer" Tarvend; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended before its window was closed"
    ((SECONDS - start < desktop_wait)) || fail "no window titled Tarvend to close"
    sleep 0.5
  done
  wait_for_exit
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
}

# The page reported no error and asked for nothing it could not have.
expect_clean_page() {
  if grep -Eq "^tarvend-trace: (asset [45]|navigation-blocked|unanswerable|page-load-failed)" "$log"; then
    fail "the page asked for something it could not have"
  fi
  if grep -Eq "CONSOLE (SECURITY|JS) ERROR" "$log" "$out"; then
    fail "the page reported an error"
  fi
}
