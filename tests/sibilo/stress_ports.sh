#!/usr/bin/env bash
# Runs sibilo's port tests many times at once beside tests/scripts/loopback_churn.py, which opens
# and closes loopback connections as fast as it can and so takes ephemeral ports all the time: a
# test that picks a port and lets the program bind it later fails here now and then. Not part of
# CI. Build the tests first (scripts/build sibilo_server_tests).
#
#   tests/sibilo/stress_ports.sh [--runs N] [--parallel P] [--filter GTEST_FILTER] [--binary PATH]
#
#   --runs      runs in all (default 50)
#   --parallel  runs at the same time (default 50)
#   --filter    the tests of each run (default: the start-up tests, which bind ports and read them
#               back, and a request to a server on the port it chose)
#   --binary    the test program (default build/tests/sibilo/sibilo_server_tests, or under
#               SKYLUME_BUILD_DIR)
#
# Prints "stress_ports: <passed>/<runs> runs passed"; exits 0 when every run passed, 1 with the
# failing runs' output otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runs=50
parallel=50
filter='SibiloStartup.*:SibiloServer.StatusAndUnknownRoute'
binary=${SKYLUME_BUILD_DIR:-$root/build}/tests/sibilo/sibilo_server_tests
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ ! -x "$binary" ]; then
  echo "missing $binary (scripts/build sibilo_server_tests)" >&2
  exit 2
fi

work=$(mktemp -d)
churn_pid=
cleanup() {
  if [ -n "$churn_pid" ]; then kill "$churn_pid" 2>/dev/null || true; wait "$churn_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tests/scripts/loopback_churn.py" --seconds 1800 --ready "$work/ready" 2>"$work/churn.log" &
churn_pid=$!
while [ ! -s "$work/ready" ]; do
  kill -0 "$churn_pid" 2>/dev/null || { cat "$work/churn.log" >&2; exit 2; }
  sleep 0.1
done

echo "stress_ports: $runs runs of '$filter', $parallel at a time, beside loopback_churn.py"
seq 1 "$runs" | xargs -P "$parallel" -I{} sh -c \
  '"$1" --gtest_filter="$2" >"$3/run-$4.log" 2>&1 && touch "$3/run-$4.passed"; exit 0' \
  run "$binary" "$filter" "$work" {}

kill "$churn_pid" 2>/dev/null || true
wait "$churn_pid" 2>/dev/null || true
churn_pid=
cat "$work/churn.log"

passed=$(find "$work" -name 'run-*.passed' | wc -l)
retries=$(cat "$work"/run-*.log | grep -c 'was taken before sibilo bound it' || true)
echo "stress_ports: $passed/$runs runs passed ($retries ports taken meanwhile and picked again)"
if [ "$passed" -ne "$runs" ]; then
  for run in $(seq 1 "$runs"); do
    if [ ! -f "$work/run-$run.passed" ]; then
      echo "--- run $run failed:"
      grep -E 'FAILED|Failure|FATAL|Expected|Which is|actual' "$work/run-$run.log" | head -n 20
    fi
  done
  exit 1
fi
