#!/usr/bin/env bash
# Runs every test through ctest, then lists each GoogleTest test that was skipped and
# why: ctest shows a binary whose tests were all skipped as skipped, but a skip among
# passing tests only in the binary's own output, which it hides once the binary passes.
#
#   scripts/run-tests.sh BUILD_DIR JOBS [CTEST ARGUMENTS...]
#
# Ends with ctest's status.
set -uo pipefail
build=$1
jobs=$2
shift 2
# Each binary writes its list here (TARVEND_TEST_SKIP_FOLDER in CMakeLists.txt).
skipped="$build/Testing/skipped"
rm -rf "$skipped"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" "$@") || status=$?
lists=()
if [ -d "$skipped" ]; then
  mapfile -t lists < <(find "$skipped" -maxdepth 1 -type f | sort)
fi
if [ ${#lists[@]} -gt 0 ]; then
  echo
  echo "Skipped tests (binary: test: reason):"
  cat "${lists[@]}" | sed 's/^/  /'
fi
exit "$status"
