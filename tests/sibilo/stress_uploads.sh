#!/usr/bin/env bash
# Runs sibilo's concurrent-upload test again and again, optionally beside busy loops that keep some
# processors occupied, until a run fails or the wanted number of runs in a row has passed. Not part
# of CI: a loaded, repeated run takes many minutes. Build the tests first
# (scripts/build sibilo_hardening_tests).
#
#   tests/sibilo/stress_uploads.sh [--runs N] [--load K] [--filter GTEST_FILTER] [--build DIR]
#
#   --runs    passing runs wanted in a row (default 50)
#   --load    busy loops kept running during the runs (default 0, at most the processor count);
#             the machine may be shared: keep this small
#   --filter  the tests of each run (default SibiloHardening.ManyUploadsAtOnce)
#   --build   the build folder (default ./build, or SKYLUME_BUILD_DIR)
#
# Exits 0 when every run passed; 1 with the failing run's output otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runs=50
load=0
filter=SibiloHardening.ManyUploadsAtOnce
build=${SKYLUME_BUILD_DIR:-$root/build}
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
binary=$build/tests/sibilo/sibilo_hardening_tests
if [ ! -x "$binary" ]; then
  echo "missing $binary (scripts/build sibilo_hardening_tests)" >&2
  exit 2
fi
if [ "$load" -gt "$(nproc)" ]; then load=$(nproc); fi

busy=()
log=$(mktemp)
cleanup() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$log"
}
trap cleanup EXIT
for _ in $(seq 1 "$load"); do
  ( while :; do :; done ) &
  busy+=("$!")
done

echo "stress: $runs runs of '$filter', $load busy loops, $(nproc) processors"
started=$(date +%s)
for run in $(seq 1 "$runs"); do
  if "$binary" --gtest_filter="$filter" >"$log" 2>&1; then
    echo "run $run/$runs passed ($(grep -o '([0-9]* ms total)' "$log" | tail -1 | tr -d '()'), load $(cut -d' ' -f1 /proc/loadavg))"
  else
    echo "run $run/$runs FAILED after $((run - 1)) passing runs in a row; its output:"
    cat "$log"
    exit 1
  fi
done
echo "stress: all $runs runs passed in a row ($(( $(date +%s) - started )) s)"
