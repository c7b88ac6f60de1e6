#!/usr/bin/env bash
# What a cold `make test` costs, the way CI meets it: a fresh build folder, the
# compiler cache off, the sanitized Debug build, then every test.
#
#   scripts/ci-cost.sh [--cores N] [JOBS]
#
#   --cores N   runs the build and the tests on N of this machine's cores only (the
#               first N it may use), as on a machine of N cores: `make test`'s own
#               choice of jobs is then made for N cores. CI's machine may have 2.
#   JOBS        the build's jobs and the tests' (default: as `make test` chooses for
#               the cores the script may use).
#
# The build folder is removed after, unless KEEP_BUILD names a folder to keep it in.
#
# Prints the CPU-minutes of the build (every compile and link: user and system time
# of all the processes it waited for), the CPU-minutes of the tests, the wall time of
# each and of both, what the two would take at least on 2 cores (their CPU-minutes
# over two: waits the tests do not hide behind work come on top), the ten costliest
# compile units and the ten slowest CTest entries. CPU time depends less than wall time
# on JOBS and on other work on the machine, but a busy machine inflates it too: compare
# figures taken under the same load. The wall times are the machine's of the moment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cores=
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=${2:?--cores needs a number}; shift 2 ;;
    --cores=*) cores=${1#--cores=}; shift ;;
    *) break ;;
  esac
done
if [ -n "$cores" ]; then
  if ! [[ "$cores" =~ ^[1-9][0-9]*$ ]]; then
    echo "--cores takes a number of cores, not '$cores'" >&2
    exit 2
  fi
  # The first N of the cores this process may run on, as taskset lists them.
  allowed=$(taskset -pc $$ | sed 's/.*: //')
  chosen=$(echo "$allowed" | tr ',' '\n' | awk -F- -v want="$cores" '
    { last = ($2 == "" ? $1 : $2); for (c = $1; c <= last && n < want; c++) { list = list (n ? "," : "") c; n++ } }
    END { if (n == want) print list }')
  if [ -z "$chosen" ]; then
    echo "this process may run on the cores $allowed only: fewer than $cores" >&2
    exit 2
  fi
  echo "on the cores $chosen only"
  exec taskset -c "$chosen" "$0" "$@"
fi
jobs=${1:-$(nproc)}

if [ -n "${KEEP_BUILD:-}" ]; then
  mkdir -p "$KEEP_BUILD"
  work=$(cd "$KEEP_BUILD" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvend-ci-cost.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
export CCACHE_DISABLE=1

bash "$root/scripts/install-deps.sh" >/dev/null

# Seconds of CPU (user + system) and of wall time that the command $3... took,
# written to the file $1; its output goes to the file $2.
measure() {
  local figures=$1 output=$2
  shift 2
  /usr/bin/time -f '%U %S %e' -o "$figures" "$@" >"$output" 2>&1
}
cpu_minutes() { awk '{ printf "%.1f", ($1 + $2) / 60 }' "$@"; }
wall_minutes() { awk '{ printf "%.1f", $3 / 60 }' "$@"; }
sum_cpu_minutes() { cat "$@" | awk '{ s += $1 + $2 } END { printf "%.1f", s / 60 }'; }
sum_wall_minutes() { cat "$@" | awk '{ s += $3 } END { printf "%.1f", s / 60 }'; }

# Each compile and link runs under a launcher that notes its CPU seconds and output.
cat >"$work/timed" <<'TIMED'
#!/usr/bin/env bash
out=
prev=
for arg in "$@"; do [ "$prev" = -o ] && out=$arg; prev=$arg; done
exec /usr/bin/time -a -o "${0%/*}/units.time" -f "%U %S $out" "$@"
TIMED
chmod +x "$work/timed"
: >"$work/units.time"
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Debug -DTARVEND_SANITIZE=ON \
  -DCMAKE_C_COMPILER_LAUNCHER="$work/timed" -DCMAKE_CXX_COMPILER_LAUNCHER="$work/timed" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$work/timed" >"$work/configure.log"
if ! measure "$work/build.time" "$work/build.log" cmake --build "$work/build" -j "$jobs"; then
  tail -n 40 "$work/build.log"
  echo "the build failed"
  exit 1
fi
units=$(grep -c 'Building CXX object' "$work/build.log" || true)

# The tests as `make test` runs them.
test_status=0
measure "$work/test.time" "$work/test.log" bash "$root/scripts/run-tests.sh" "$work/build" "$jobs" || test_status=$?

echo "build: $(cpu_minutes "$work/build.time") CPU-minutes ($units units compiled), $(wall_minutes "$work/build.time") minutes wall at -j$jobs"
echo "ctest: $(cpu_minutes "$work/test.time") CPU-minutes, $(wall_minutes "$work/test.time") minutes wall at -j$jobs"
echo "both: $(sum_cpu_minutes "$work/build.time" "$work/test.time") CPU-minutes, $(sum_wall_minutes "$work/build.time" "$work/test.time") minutes wall on $(nproc) cores"
echo "on 2 cores: at least $(cat "$work/build.time" "$work/test.time" | awk '{ s += $1 + $2 } END { printf "%.1f", s / 120 }') minutes wall (CI refuses a run past 90)"
echo "the ten costliest compile units and links (CPU seconds):"
# The last reader takes sort's whole output: one that left after ten lines could
# fail sort's writes, and with them the pipeline and the script.
awk '{ printf "  %8.1f  %s\n", $1 + $2, $3 }' "$work/units.time" | sort -rn | awk 'NR <= 10'
echo "the ten slowest CTest entries (wall seconds):"
grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$work/test.log" |
  sed -E 's/^.*Test +#[0-9]+: ([^ ]+) [.* ]*([A-Za-z][A-Za-z ]*[A-Za-z]) +([0-9.]+) sec$/\3 \1 \2/' |
  sort -rn | awk 'NR <= 10 { printf "  %8.1f  %s", $1, $2; $1 = $2 = ""; sub(/^ +/, ""); print ($0 == "Passed" ? "" : "  (" $0 ")") }'
if [ "$test_status" -ne 0 ]; then
  grep -E '^[0-9]+% tests passed|^The following tests|^\s+[0-9]+ - ' "$work/test.log" || true
  exit "$test_status"
fi
