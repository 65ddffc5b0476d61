#!/usr/bin/env bash
# scripts/demo's build progress, run on a copy of scripts/demo in a checkout of stand-ins: setup does
# nothing; the build writes ninja's "[n/total]" lines to its log, and stops half-way until the demo
# has shown that point; node, ffmpeg and the two programs print one line each. The demo's output is
# written to a file (not a terminal), as when it is piped:
#   - while the build runs, the demo prints the step count it has reached, and every line it
#     prints is a line of its own (no carriage return);
#   - the build's own lines stay in build/demo/build.log;
#   - a failed build ends the demo with status 1 and the end of the build log.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=$work/root
mkdir -p "$root/scripts" "$root/build/demo" "$root/build/sibilo" "$root/build/pointrel" "$work/bin"
cp "$source_dir/scripts/demo" "$root/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
touch "$root/build/demo/recording.mp4"
# 40 steps; after the 20th, waits (at most 60 s) until the demo's output shows step 20 of 40.
cat >"$root/scripts/build" <<'EOS'
#!/usr/bin/env bash
for n in $(seq 1 20); do echo "[$n/40] Building CXX object step$n.o"; done
for _ in $(seq 1 600); do
  grep -q 'build step 20 of 40' "$DEMO_OUT" && break
  sleep 0.1
done
[ -n "${STAND_IN_FAIL:-}" ] && { echo "step21.cpp:1: error: stand-in failure"; exit 1; }
for n in $(seq 21 40); do echo "[$n/40] Building CXX object step$n.o"; done
EOS
for program in node ffmpeg; do printf '#!/bin/sh\necho "stand-in %s"\n' "$program" >"$work/bin/$program"; done
printf '#!/bin/sh\necho "sibilo 0.0.0"\n' >"$root/build/sibilo/sibilo"
printf '#!/bin/sh\necho "pointrel 0.0.0"\n' >"$root/build/pointrel/pointrel"
chmod +x "$root/scripts/"* "$work/bin/"* "$root/build/sibilo/sibilo" "$root/build/pointrel/pointrel"

fail() { echo "FAIL: $*" >&2; exit 1; }

out=$work/out
status=0
DEMO_OUT=$out PATH="$work/bin:$PATH" "$root/scripts/demo" >"$out" 2>&1 </dev/null || status=$?
[ "$status" = 0 ] || fail "status $status: $(cat "$out")"
grep -q '^demo: build step 20 of 40 (50 %, [0-9]* s)$' "$out" || fail "no step line at half-way: $(cat "$out")"
# The step lines come before the end of the build, in increasing order.
steps=$(sed -n 's/^demo: build step \([0-9]*\) of 40 .*/\1/p' "$out" | tr '\n' ' ')
[ "$steps" = "$(sed -n 's/^demo: build step \([0-9]*\) of 40 .*/\1/p' "$out" | sort -n | tr '\n' ' ')" ] ||
  fail "step lines out of order: $steps"
step_line=$(grep -n '^demo: build step 20 of 40' "$out" | cut -d: -f1)
built_line=$(grep -n '^demo: built in [0-9]* s$' "$out" | cut -d: -f1)
[ -n "$built_line" ] && [ "$step_line" -lt "$built_line" ] || fail "the step line is not before the end: $(cat "$out")"
! grep -q $'\r' "$out" || fail "a carriage return in the output"
! grep -q 'Building CXX' "$out" || fail "the build's lines reached the output"
[ "$(grep -c 'Building CXX' "$root/build/demo/build.log")" = 40 ] || fail "build.log lacks the build's lines"
echo "ok: the build's step count is shown as it goes"

status=0
DEMO_OUT=$out STAND_IN_FAIL=1 PATH="$work/bin:$PATH" "$root/scripts/demo" >"$out" 2>&1 </dev/null || status=$?
[ "$status" = 1 ] || fail "failed build: status $status: $(cat "$out")"
grep -q '^demo: build step 20 of 40' "$out" || fail "failed build: no step line: $(cat "$out")"
grep -q '^demo: the build failed; the end of its log' "$out" || fail "failed build: no failure line: $(cat "$out")"
[ "$(tail -n 1 "$out")" = "step21.cpp:1: error: stand-in failure" ] || fail "failed build ends with: $(tail -n 3 "$out")"
echo "ok: a failed build shows the end of its log"
