#!/usr/bin/env bash
# Runs the README's main-job command, scripts/demo.sh, on an existing build
# and checks what each step printed, not only its exit status; then that it
# left no process and no file behind, also when it is interrupted midway.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
[ -x "$build/server/zkqvrctl" ] || { echo "SKIPPED: the reference server is not built"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Processes whose command line names a path: what the demo left running.
running_under() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    tr '\0' ' ' < "$p/cmdline" 2> /dev/null | grep -qF "$1" && echo "${p#/proc/}"
  done
  return 0
}

left_nothing() {
  local log=$1 dir left
  dir=$(sed -n 's/^demo folder: //p' "$log")
  [ -n "$dir" ] || fail "the demo named no folder"
  [ ! -e "$dir" ] || fail "the demo left $dir"
  for _ in $(seq 1 50); do
    left=$(running_under "$dir")
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  fail "the demo left processes running: $(for p in $left; do tr '\0' ' ' < "/proc/$p/cmdline"; echo; done)"
}

expect() {  # expect LOG PATTERN...: every pattern is a line of the log
  local log=$1 pattern
  shift
  for pattern in "$@"; do
    grep -qxE -- "$pattern" "$log" || { cat "$log"; fail "no line '$pattern'"; }
  done
}

check_walk() {
  local log=$1
  expect "$log" \
    'server [0-9.]+ port [0-9]+, saved in .*/qvr\.conf' \
    'logged in as alice \(user 101\) online' \
    'identity file written: .*/id-alice' \
    '-> identity file .*/id-alice, mode 600' \
    'logged in as alice \(user 101\) from the identity file' \
    'qvr: login: wrong password for alice .*' \
    'F0[0-9a-f]{34}' \
    'wrapped letter\.txt into a container' \
    'filecode   DEMO-1' \
    'data1      "owner alice"' \
    '-> letter\.out is identical to the original' \
    'qvr: F0f{32}00: not found' \
    'thumbprint  [0-9a-f]{40}' \
    '-> journalled; the thumbprint holds the time [0-9TZ:-]+' \
    'retention  45' \
    'report documents saved to report\.csv \([0-9]+ bytes\)' \
    '/docs/letter\.txt,usb stick 1,DEMO-1,.*' \
    'packed the identity file of alice into alice\.pkg' \
    '-> the restored identity file is identical' \
    'usb stick 1  11         1           7' \
    'usb stick 1  11         2           7' \
    'usb stick 1  11         3           7' \
    'demo finished: every step gave the expected result'
  # The identifier that was protected is the one the server knows.
  local ident
  ident=$(grep -xE 'F0[0-9a-f]{34}' "$log" | head -n 1)
  expect "$log" "ident      $ident" "\\$ qvr query-file $ident --password-stdin"
  [ "$(grep -c '^== [0-9]*\. ' "$log")" = 12 ] || fail "not twelve steps"
}

modes=(local)
[ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/sshd ] && modes=(ssh local)
for mode in "${modes[@]}"; do
  log=$out/demo-$mode.log
  env_mode=()
  [ "$mode" = local ] && env_mode=(DEMO_MODE=local)
  env DEMO_BUILD_DIR="$build" "${env_mode[@]}" bash "$src/scripts/demo.sh" > "$log" 2>&1 ||
    { cat "$log"; fail "the demo ($mode) failed"; }
  case $mode in
    ssh) expect "$log" "server: zkqvrctl behind OpenSSH's sshd on 127\\.0\\.0\\.1, .*" ;;
    local) expect "$log" 'server: zkqvrctl through tools/vsh-local, without SSH \(.*\)' ;;
  esac
  check_walk "$log"
  left_nothing "$log"
  echo "demo ($mode): every step as expected, nothing left behind"
done

# Interrupted in the middle: it stops at once and still leaves nothing.
log=$out/demo-stopped.log
DEMO_BUILD_DIR=$build bash "$src/scripts/demo.sh" > "$log" 2>&1 &
demo=$!
for _ in $(seq 1 600); do
  grep -q '^== 5\. ' "$log" && break
  kill -0 "$demo" 2> /dev/null || break
  sleep 0.1
done
grep -q '^== 5\. ' "$log" || { cat "$log"; fail "the demo did not reach step 5"; }
kill -TERM "$demo"
rc=0
wait "$demo" || rc=$?
[ "$rc" = 143 ] || { cat "$log"; fail "an interrupted demo exited with $rc"; }
grep -q 'demo finished' "$log" && fail "the demo went on after the signal"
left_nothing "$log"
echo "interrupted demo: stopped, nothing left behind"
