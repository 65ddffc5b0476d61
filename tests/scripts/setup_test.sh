#!/usr/bin/env bash
# scripts/setup's Debian step, run on a copy of the script with stand-ins on PATH for id, dpkg-query
# (every package missing), sudo and apt-get, which only log how they were called:
#   - as root, apt-get is called directly; as another user, through sudo; both with
#     DEBIAN_FRONTEND=noninteractive, and apt's own output reaches the terminal;
#   - as another user without sudo, setup stops with a line that says so. That case runs with a PATH
#     holding only the stand-ins and links to the tools setup uses before it stops (bash, dirname,
#     grep), so whether this machine has a sudo does not matter.
# The registry steps find their results already in place (a fake .deps, an empty lock file).
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_root() {  # a checkout holding only what setup reads
  local root=$work/root
  rm -rf "$root"
  mkdir -p "$root/scripts" "$root/.deps/whisper.cpp" "$root/.deps/onnxruntime"
  cp "$source_dir/scripts/setup" "$root/scripts/setup"
  touch "$root/.deps/whisper.cpp/CMakeLists.txt" "$root/.deps/onnxruntime/libonnxruntime.so.1"
  echo '{"lockfileVersion": 3, "packages": {"": {}}}' >"$root/package-lock.json"
  echo "$root"
}

make_bin() {  # uid, with_sudo (yes: a logging sudo; no: PATH is this folder alone, so no sudo)
  local bin=$work/bin tool
  rm -rf "$bin"
  mkdir -p "$bin"
  if [ "$2" = no ]; then
    for tool in bash dirname grep; do
      ln -s "$(command -v "$tool")" "$bin/$tool"
    done
  fi
  cat >"$bin/id" <<EOS
#!/bin/sh
[ "\$1" = -u ] && { echo $1; exit 0; }
exec /usr/bin/id "\$@"
EOS
  cat >"$bin/dpkg-query" <<'EOS'
#!/bin/sh
exit 1
EOS
  cat >"$bin/apt-get" <<'EOS'
#!/bin/sh
echo "apt-get DEBIAN_FRONTEND=$DEBIAN_FRONTEND $*" | cut -d' ' -f1-7 >>"$CALLS"  # up to the first package
echo "fake apt: $1"
EOS
  if [ "$2" = yes ]; then
    cat >"$bin/sudo" <<'EOS'
#!/bin/sh
echo "sudo $1" >>"$CALLS"
exec "$@"
EOS
  fi
  chmod +x "$bin"/id "$bin"/dpkg-query "$bin"/apt-get
  [ "$2" = no ] || chmod +x "$bin"/sudo
  echo "$bin"
}

fail() { echo "FAIL: $*" >&2; exit 1; }

run_case() {  # name uid with_sudo path expected_status expected_calls expected_output
  # path: "inherited" puts the stand-ins before this machine's PATH; "only" makes them the whole PATH.
  local name=$1 uid=$2 with_sudo=$3 path=$4 want_status=$5 want_calls=$6 want_out=$7
  local root bin status=0 run_path
  root=$(make_root)
  bin=$(make_bin "$uid" "$with_sudo")
  run_path=$bin
  [ "$path" = only ] || run_path="$bin:$PATH"
  export CALLS=$work/calls
  : >"$CALLS"
  PATH="$run_path" "$root/scripts/setup" >"$work/out" 2>&1 || status=$?
  [ "$status" = "$want_status" ] || fail "$name: status $status, expected $want_status: $(cat "$work/out")"
  [ "$(cat "$CALLS")" = "$want_calls" ] || fail "$name: calls were
$(cat "$CALLS")
expected
$want_calls"
  grep -qF -- "$want_out" "$work/out" || fail "$name: output lacks '$want_out': $(cat "$work/out")"
  echo "ok: $name"
}

apt_calls='apt-get DEBIAN_FRONTEND=noninteractive update -q
apt-get DEBIAN_FRONTEND=noninteractive install -y -q --no-install-recommends cmake'

run_case "root calls apt-get directly" 0 no inherited 0 "$apt_calls" "fake apt: install"
run_case "another user goes through sudo" 1000 yes inherited 0 \
  "sudo env
${apt_calls%%$'\n'*}
sudo env
${apt_calls#*$'\n'}" "setup: installing Debian packages with sudo: cmake"
run_case "another user without sudo" 1000 no only 1 "" "needs root; run scripts/setup as root or install sudo"
