#!/usr/bin/env bash
# scripts/test's report, run on a copy of scripts/test and scripts/test_summary in a checkout of
# stand-ins: setup, build and cmake do nothing; the real ctest runs a test file of two tests in
# build/ and in build-asan/; the real node runs one test file; tsc and the fuzz script are stand-ins
# that print what the real ones print on a failure. With STAND_IN_FAIL set, one test of each suite
# fails; without it, all pass.
#   - failing: exit status 1, the last line "scripts/test: FAILED", and just above it every failed
#     test named (the ctest names, node's test with its file and line, tsc's error, the fuzz
#     crash) with the file that holds its output; the tests that passed are not named;
#   - passing: exit status 0, the last line "scripts/test: all suites passed", no failure list;
#   - what a test file writes on standard error is kept out of the output, in
#     build/test-logs/node-stderr.log and node.tap, but for the end of a failed file's;
#   - a ctest log left by an earlier run is not read as this run's.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=$work/root
mkdir -p "$root/scripts" "$root/build" "$root/build-asan" "$root/skylume-napi/test" "$root/node_modules/.bin" \
  "$work/bin"
cp "$source_dir/scripts/test" "$source_dir/scripts/test_summary" "$source_dir/scripts/node_test_reporter.mjs" \
  "$root/scripts/"
for tool in setup build; do printf '#!/bin/sh\nexit 0\n' >"$root/scripts/$tool"; done
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"  # the sanitizer build step
touch "$root/build-asan/build.ninja"

# One test that passes and one that fails when STAND_IN_FAIL is set, for ctest in both build trees.
cat >"$root/stand_in_case.sh" <<'EOS'
#!/bin/sh
[ "$1" = pass ] || [ -z "${STAND_IN_FAIL:-}" ] || { echo "stand-in case $1 fails"; exit 1; }
EOS
cat >"$root/build/CTestTestfile.cmake" <<EOS
add_test(StandIn.Passes "$root/stand_in_case.sh" pass)
add_test(StandIn.FailsOnRequest "$root/stand_in_case.sh" fail)
EOS
cat >"$root/build-asan/CTestTestfile.cmake" <<EOS
add_test(Pure.Passes "$root/stand_in_case.sh" pass)
add_test(Pure.FailsUnderSanitizers "$root/stand_in_case.sh" fail)
EOS

cat >"$root/skylume-napi/test/stand_in.test.mjs" <<'EOS'
import { test } from 'node:test';
import assert from 'node:assert/strict';
test('a passing stand-in', () => { process.stderr.write('[pipeline] a stand-in line\n'); });
test('a group of stand-ins', async (t) => {
  await t.test('an inner stand-in that passes', () => {});
  await t.test('an inner stand-in that fails', () => {
    assert.equal(process.env.STAND_IN_FAIL ?? 'unset', 'unset');
  });
});
EOS

cat >"$root/node_modules/.bin/tsc" <<'EOS'
#!/bin/sh
[ -z "${STAND_IN_FAIL:-}" ] && exit 0
echo "index.d.ts(3,5): error TS2304: Cannot find name 'StandIn'."
exit 2
EOS
cat >"$root/scripts/fuzz" <<'EOS'
#!/bin/sh
[ -z "${STAND_IN_FAIL:-}" ] && { echo "scripts/fuzz: no finding"; exit 0; }
mkdir -p build-fuzz && touch build-fuzz/crash-0123abcd
echo "scripts/fuzz: json_fuzz found a fault (exit 1); see build-fuzz/crash-* for the input"
exit 1
EOS
chmod +x "$root"/scripts/* "$root/stand_in_case.sh" "$root/node_modules/.bin/tsc" "$work/bin/cmake"

fail() { echo "FAIL: $*" >&2; exit 1; }

run() {  # fail_or_pass -> output in $work/out, status in $status
  status=0
  if [ "$1" = fail ]; then
    PATH="$work/bin:$PATH" STAND_IN_FAIL=1 "$root/scripts/test" >"$work/out" 2>&1 </dev/null || status=$?
  else
    PATH="$work/bin:$PATH" env -u STAND_IN_FAIL "$root/scripts/test" >"$work/out" 2>&1 </dev/null || status=$?
  fi
}

# The failing run: the report is the run's last lines, in this order.
run fail
[ "$status" = 1 ] || fail "failing run: status $status: $(cat "$work/out")"
tail_start=$(grep -n '^=== failed$' "$work/out" | cut -d: -f1)
[ -n "$tail_start" ] || fail "no failure list: $(cat "$work/out")"
report=$(tail -n "+$tail_start" "$work/out")
expected="=== failed
  C++ tests (ctest): 1 failed; their output: $root/build/Testing/Temporary/LastTest.log
    StandIn.FailsOnRequest
    one again: ctest --test-dir $root/build --output-on-failure -R '^<name>\$'
  JavaScript tests (node --test): 1 failed; their output: $root/build/test-logs/node.tap
    an inner stand-in that fails (skylume-napi/test/stand_in.test.mjs:6:11)
  type declarations (tsc --noEmit --strict): 1 error(s); output: $root/build/test-logs/tsc.log
    index.d.ts(3,5): error TS2304: Cannot find name 'StandIn'.
  sanitizer pass (ctest in build-asan): 1 failed; their output: $root/build-asan/Testing/Temporary/LastTest.log
    Pure.FailsUnderSanitizers
    one again: ctest --test-dir $root/build-asan --output-on-failure -R '^<name>\$'
  fuzz targets (scripts/fuzz): a finding; output: $root/build/test-logs/fuzz.log
    $root/build-fuzz/crash-0123abcd
scripts/test: FAILED"
[ "$report" = "$expected" ] || fail "failing run: the report is
$report
expected
$expected"
# The logs it names hold the failures.
grep -q 'stand-in case fail fails' "$root/build/Testing/Temporary/LastTest.log" || fail "LastTest.log lacks the output"
grep -q '^    not ok 2 - an inner stand-in that fails$' "$root/build/test-logs/node.tap" || fail "node.tap lacks the test"
echo "ok: a failing run ends with the failed tests and their logs"

# A file with a failed test: the end of its standard error is shown after the report.
grep -A1 -x '# skylume-napi/test/stand_in.test.mjs failed; the end of its standard error:' "$work/out" |
  grep -qx '#   \[pipeline\] a stand-in line' || fail "the failed file's standard error is not shown: $(cat "$work/out")"
grep -q '^# \[pipeline\] a stand-in line$' "$root/build/test-logs/node.tap" || fail "node.tap lacks the line"
echo "ok: a failed test file's standard error is shown at the end"

# The passing run: the verdict alone, although the failing run's ctest logs are still there.
rm -rf "$root/build-fuzz"
[ -f "$root/build/Testing/Temporary/LastTestsFailed.log" ] || fail "ctest left no LastTestsFailed.log to be stale"
run pass
[ "$status" = 0 ] || fail "passing run: status $status: $(cat "$work/out")"
[ "$(tail -n 1 "$work/out")" = "scripts/test: all suites passed" ] || fail "passing run ends with: $(tail -n 3 "$work/out")"
! grep -q '^=== failed$' "$work/out" || fail "passing run lists failures: $(cat "$work/out")"
echo "ok: a passing run ends with its verdict alone"
! grep -q 'a stand-in line' "$work/out" || fail "a test file's standard error reached the output: $(cat "$work/out")"
grep -qx 'skylume-napi/test/stand_in.test.mjs: \[pipeline\] a stand-in line' "$root/build/test-logs/node-stderr.log" ||
  fail "node-stderr.log lacks the line: $(cat "$root/build/test-logs/node-stderr.log")"
grep -q '^# standard error of the test files: 1 line, in build/test-logs/node-stderr.log$' "$work/out" ||
  fail "the output does not name the log: $(cat "$work/out")"
echo "ok: the test files' standard error goes to its log, not to the output"

# A stale ctest list is not taken for this run's: a ctest that failed without writing one.
touch -d '2000-01-01' "$root/build/Testing/Temporary/LastTestsFailed.log"
touch "$root/build/test-logs/started"
stale=$("$root/scripts/test_summary" --root "$root" ctest)
[ "$stale" = "=== failed
  C++ tests (ctest): failed before naming a failed test; see its output above ($root/build/Testing/Temporary/LastTest.log)" ] ||
  fail "stale list: $stale"
echo "ok: an earlier run's list is not read"
