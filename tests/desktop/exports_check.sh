#!/usr/bin/env bash
# A program that hosts the web engine exports no C++ function of its own. The
# engine's libraries bind their calls to the standard library's inline functions
# (shared_ptr's count, std::function) to the first definition in the process; one
# exported by the program, built with the sanitizers, checks the engine's objects
# (built without RTTI) and ends the program.
#
#   exports_check.sh PROGRAM...
set -uo pipefail
status=0
for program in "$@"; do
  exported=$(nm -D --defined-only "$program" | awk '$2 ~ /^[TtWwi]$/ && $3 ~ /^_Z/ { print $3 }')
  if [ -n "$exported" ]; then
    echo "FAIL: $program exports $(printf '%s\n' "$exported" | wc -l) C++ functions, among them:"
    head -n 10 <<<"$exported" | c++filt
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no C++ function is exported by: $*"
exit "$status"
