#!/usr/bin/env bash
# scripts/setup's Debian step, run on a copy of the script with stand-ins on PATH for id, dpkg-query
# (every package missing), sudo and apt-get, which only log how they were called:
#   - as root, apt-get is called directly; as another user, through sudo; both with
#     DEBIAN_FRONTEND=noninteractive, and apt's own output reaches the terminal;
#   - as another user without sudo, setup stops with a line that says so. That case runs with a PATH
#     holding only the stand-ins and links to the tools setup uses before it stops (bash, dirname,
#     grep), so whether this machine has a sudo does not matter.
# The registry steps find their results already in place (a fake .deps, an empty lock file).
# Then the patch step, on a stand-in file and a stand-in patch of two hunks: a fresh tree gets the
# patch, a patched one is left as it is, and one holding only some hunks (or changed where a hunk
# goes) stops setup with a line per hunk and how to mend the tree.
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

# The patch step. The stand-in tree's file has 20 lines; the patch changes lines 3 and 15 (two hunks).
make_patched_root() {  # state of the tree: fresh, patched, second (only the second hunk), changed
  local root
  root=$(make_root)
  mkdir -p "$root/scripts/patches" "$root/.deps/whisper.cpp/src" "$work/sides"
  seq -f 'line %g' 20 >"$work/sides/fresh"
  sed -e 's/^line 3$/line three/' -e 's/^line 15$/line fifteen/' "$work/sides/fresh" >"$work/sides/patched"
  (cd "$work/sides" && diff -u --label a/src/file.txt --label b/src/file.txt fresh patched) \
    >"$root/scripts/patches/whisper.cpp-stand-in.patch" || true
  case $1 in
    fresh) cp "$work/sides/fresh" "$root/.deps/whisper.cpp/src/file.txt" ;;
    patched) cp "$work/sides/patched" "$root/.deps/whisper.cpp/src/file.txt" ;;
    second) sed 's/^line 15$/line fifteen/' "$work/sides/fresh" >"$root/.deps/whisper.cpp/src/file.txt" ;;
    changed) sed -e 's/^line 15$/line fifteen/' -e 's/^line 2$/line two/' "$work/sides/fresh" \
               >"$root/.deps/whisper.cpp/src/file.txt" ;;
  esac
  echo "$root"
}

run_patch_case() {  # name tree_state expected_status expected_file_side expected_output...
  local name=$1 state=$2 want_status=$3 want_side=$4 root bin status=0 line
  shift 4
  root=$(make_patched_root "$state")
  bin=$(make_bin 0 no)
  export CALLS=$work/calls
  PATH="$bin:$PATH" "$root/scripts/setup" >"$work/out" 2>&1 || status=$?
  [ "$status" = "$want_status" ] || fail "$name: status $status, expected $want_status: $(cat "$work/out")"
  if [ -n "$want_side" ]; then
    cmp -s "$root/.deps/whisper.cpp/src/file.txt" "$work/sides/$want_side" || fail "$name: the file is not the $want_side side"
  fi
  for line in "$@"; do
    grep -qF -- "$line" "$work/out" || fail "$name: output lacks '$line': $(cat "$work/out")"
  done
  echo "ok: $name"
}

remedy="setup:   rm -rf .deps/whisper.cpp && scripts/setup"
run_patch_case "a fresh tree is patched" fresh 0 patched "setup: applying whisper.cpp-stand-in.patch"
run_patch_case "a patched tree stays as it is" patched 0 patched
run_patch_case "a tree with only the second hunk names both and the remedy" second 1 "" \
  "setup: whisper.cpp-stand-in.patch is neither wholly in .deps/whisper.cpp nor applicable to it:" \
  "setup:   hunk 1 (@@ -1,6 +1,6 @@): missing" "setup:   hunk 2 (@@ -12,7 +12,7 @@): in the tree" "$remedy"
run_patch_case "a tree changed around a hunk says so" changed 1 "" \
  "setup:   hunk 1 (@@ -1,6 +1,6 @@): neither in the tree nor applicable (the lines around it differ)" \
  "setup:   hunk 2 (@@ -12,7 +12,7 @@): in the tree" "$remedy"
