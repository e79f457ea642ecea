#!/usr/bin/env bash
# Runs the README's main-job command, scripts/demo.sh, on an existing build
# and checks what each step printed, not only its exit status, and that the
# commands it shows can be pasted; then that it left no process and no file
# behind, also when it is interrupted midway, when the reader of its output
# goes away, and when it fails before its first step.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
[ -x "$build/server/zkqvrctl" ] || { echo "SKIPPED: the reference server is not built"; exit 77; }
out=$(mktemp -d)
# A demo of a failed check stops too (on its own it would run on).
demo=""
stop_demo() {
  [ -n "$demo" ] || return 0
  kill -TERM -- "-$demo" 2> /dev/null || kill -TERM "$demo" 2> /dev/null
  kill -CONT -- "-$demo" 2> /dev/null
  wait "$demo" 2> /dev/null
}
trap 'stop_demo; rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Processes whose command line names a path: what the demo left running.
running_under() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    tr '\0' ' ' 2> /dev/null < "$p/cmdline" | grep -qF "$1" && echo "${p#/proc/}"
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
  # Shown as they can be pasted: one device name, one word; a note is a
  # comment.
  expect "$log" \
    "\\$ qvr wipe-devices start 'usb stick 1:7' --password-stdin" \
    "\\$ qvr wipe-devices progress 'usb stick 1:7' --password-stdin" \
    '\$ qvr login --password-stdin  # a wrong password'
  # A few lines of its own before the first step, none of the build's.
  local before
  before=$(awk '/^== 1\. /{print NR - 1; exit}' "$log")
  [ "$before" -le 5 ] || { cat "$log"; fail "$before lines before the first step"; }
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
demo=""
[ "$rc" = 143 ] || { cat "$log"; fail "an interrupted demo exited with $rc"; }
grep -q 'demo finished' "$log" && fail "the demo went on after the signal"
left_nothing "$log"
echo "interrupted demo: stopped, nothing left behind"

# Through a pipe: the demo's output is read up to a line matching PATTERN,
# then ACTION runs, then the reader goes away, as `| head` does or an
# interrupted `| tail`. Sets demo (its process id, also its process
# group's) and log.
read_until() {
  local pattern=$1 action=${2:-true} line
  log=$out/demo-pipe.log
  : > "$log"
  rm -f "$out/pipe"
  mkfifo "$out/pipe"
  # Its own process group, with SIGINT as at a terminal (a background job
  # of a script starts with it ignored).
  env --default-signal=INT setsid env DEMO_BUILD_DIR="$build" bash "$src/scripts/demo.sh" \
    > "$out/pipe" 2>&1 &
  demo=$!
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$log"
    if [[ $line =~ $pattern ]]; then
      "$action"
      return 0
    fi
  done < "$out/pipe"
  cat "$log"
  fail "the demo did not print a line '$pattern'"
}

# The reader stops at step 5: the next write fails, the demo ends and
# cleans up.
read_until '^== 5\. '
rc=0
wait "$demo" || rc=$?
demo=""
[ "$rc" != 0 ] || fail "the demo went on with its reader gone"
left_nothing "$log"
echo "demo whose reader went away: stopped, nothing left behind"

# Ctrl-C through a pipe: the reader has gone when the demo takes the
# signal, so every write of its cleaning fails. Its process group is
# stopped while the reader goes and the signal is sent, so that the demo
# takes the signal before it writes again.
freeze() { kill -STOP -- "-$demo"; }
read_until '^== 4\. ' freeze
kill -INT -- "-$demo"
kill -CONT -- "-$demo"
rc=0
wait "$demo" || rc=$?
demo=""
[ "$rc" = 130 ] || { cat "$log"; fail "the demo interrupted through a pipe exited with $rc"; }
left_nothing "$log"
echo "demo interrupted through a pipe: stopped, nothing left behind"

# A phase that fails before the first step is named with its log, and
# leaves nothing either: here a server that cannot make its store.
bad=$out/bad-build
mkdir -p "$bad/tools" "$bad/server"
ln -s "$build/tools/qvr" "$bad/tools/qvr"
printf '#!/bin/sh\necho "zkqvrctl: cannot make the store here" >&2\nexit 1\n' > "$bad/server/zkqvrctl"
chmod +x "$bad/server/zkqvrctl"
log=$out/demo-failed.log
rc=0
DEMO_BUILD_DIR=$bad DEMO_MODE=local bash "$src/scripts/demo.sh" > "$log" 2>&1 || rc=$?
[ "$rc" = 1 ] || { cat "$log"; fail "a demo whose server does not start exited with $rc"; }
expect "$log" 'starting the server \.\.\. failed' \
  "demo: FAILED: starting the server; its output is in $bad/demo\\.log"
grep -q '^== ' "$log" && fail "the demo went on after a failed phase"
grep -qx 'zkqvrctl: cannot make the store here' "$bad/demo.log" || fail "the log has not the server's words"
left_nothing "$log"
echo "demo whose server does not start: names its log, nothing left behind"
