#!/usr/bin/env bash
# The library's main job, on this machine, step by step with qvr: log in,
# protect a document and read it back, look it up on the server, journal an
# operation, change the configuration, fetch a report, carry the identity
# file, and wipe a device.
#
# Installs what is missing (Debian), builds into build/, creates a store of
# the reference server zkqvrctl in a temporary folder with sample users,
# documents and devices, and reaches it through a real OpenSSH server on
# loopback when it can (root, openssh-server installed), else through
# tools/vsh-local. Everything it starts or makes goes when it ends, also when
# it is interrupted or its reader goes away. The set-up, build and server
# output goes to build/demo.log, which a failure names: the terminal gets one
# line per phase, then the steps.
#
#   bash scripts/demo.sh
#
# DEMO_BUILD_DIR=DIR uses an existing build instead (nothing installed or
# built; the log is DIR/demo.log); DEMO_MODE=local skips SSH even where it
# could be used.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# server_start and server_stop: the store, and the server in front of it.
. "$root/tests/e2e/server.sh"

# ---- Printing ----------------------------------------------------------------
n=0
step() {
  n=$((n + 1))
  printf '\n== %d. %s\n' "$n" "$*"
}
# A word as the shell reads it back: bare where that is safe, else quoted.
quote() {
  case $1 in
  '' | *[!A-Za-z0-9_@%+=:,./-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
  *) printf %s "$1" ;;
  esac
}
# show [-# NOTE] WORD...: the command as it can be pasted, the note a comment.
show() {
  local note="" line='$' word
  if [ "$1" = "-#" ]; then
    note=$2
    shift 2
  fi
  for word; do line+=" $(quote "$word")"; done
  printf '%s%s\n' "$line" "${note:+  # $note}"
}
result() { printf -- '-> %s\n' "$*"; }
fail() {
  printf 'demo: FAILED: %s\n' "$*" >&2
  exit 1
}
# The phases before the first step: one line each, their output in the log.
phase=""
phase_begin() {
  phase=$1
  printf '%s ... ' "$phase"
}
phase_end() {
  phase=""
  echo done
}

# ---- The walk through the main job ------------------------------------------
# server_start has put the server's address in QVR_E2E_HOST/PORT, the key
# directory in CONF_DIR and the right vsh first on PATH.
walk() {
  local work=$1
  local password="correct horse" ident tp when now state
  qvr() { "$build/tools/qvr" "$@"; }
  zkqvrctl() { "$QVR_E2E_ZKQVRCTL" "$@"; }
  cd "$work"

  step "Tell qvr where the server is (saved in the configuration directory)"
  show qvr config-server "$QVR_E2E_HOST" "$QVR_E2E_PORT"
  qvr config-server "$QVR_E2E_HOST" "$QVR_E2E_PORT"

  step "Log in online as alice and write the identity file for offline login"
  show -# "password on standard input" qvr login alice --write-identity --password-stdin
  printf '%s\n' "$password" | qvr login alice --write-identity --password-stdin | tee out
  grep -q "^logged in as alice (user 101) online$" out || fail "online login"
  [ -f "$CONF_DIR/id-alice" ] || fail "no identity file"
  result "identity file $CONF_DIR/id-alice, mode $(stat -c %a "$CONF_DIR/id-alice")"

  step "Log in offline, from the identity file, with the server taken away"
  server_ctl stop
  show qvr login --password-stdin
  printf '%s\n' "$password" | qvr login --password-stdin | tee out
  grep -q "^logged in as alice (user 101) from the identity file$" out || fail "offline login"
  show -# "a wrong password" qvr login --password-stdin
  if printf 'guess\n' | qvr login --password-stdin 2>err; then fail "a wrong password logged in"; fi
  cat err
  server_ctl start
  result "offline login works without the server and refuses a wrong password"

  step "Protect a document: wrap it in place, with the server's record of it in its tag"
  cp letter.txt letter.orig
  show qvr identify letter.txt
  ident=$(qvr identify letter.txt)
  echo "$ident"
  show qvr protect letter.txt --from-server --password-stdin
  printf '%s\n' "$password" | qvr protect letter.txt --from-server --password-stdin
  cmp -s letter.txt letter.orig && fail "the document did not change"
  result "letter.txt is now a container of $(stat -c %s letter.txt) bytes (the plain text had $(stat -c %s letter.orig))"

  step "Show its verified record"
  show qvr show letter.txt
  qvr show letter.txt | tee out
  grep -q "^filecode   DEMO-1$" out || fail "the tag's record"
  grep -q "^ident      $ident$" out || fail "the tag's identifier"

  step "Open it back to the plain text"
  show qvr open letter.txt -o letter.out
  qvr open letter.txt -o letter.out
  cmp -s letter.out letter.orig || fail "the opened text differs"
  result "letter.out is identical to the original"

  step "Look the document up on the server by its identifier"
  show qvr query-file "$ident" --password-stdin
  printf '%s\n' "$password" | qvr query-file "$ident" --password-stdin | tee out
  grep -q "^filecode   DEMO-1$" out || fail "the server's record"
  show -# unknown qvr query-file F0ffffffffffffffffffffffffffffffff00 --password-stdin
  if printf '%s\n' "$password" | qvr query-file F0ffffffffffffffffffffffffffffffff00 \
    --password-stdin 2>err; then fail "an unknown identifier was found"; fi
  cat err

  step "Journal an operation on it and read the time back from its thumbprint"
  show qvr journal letter.txt --operation 1 --password-stdin
  printf '%s\n' "$password" | qvr journal letter.txt --operation 1 --password-stdin | tee out
  tp=$(sed -n 's/^thumbprint  *//p' out)
  show qvr thumbprint-time "$tp" --json
  qvr thumbprint-time "$tp" --json | tee out
  when=$(sed -n 's/.*"time": \(-\{0,1\}[0-9]*\).*/\1/p' out)
  now=$(date +%s)
  [ -n "$when" ] && [ $((now - when)) -ge 0 ] && [ $((now - when)) -le 600 ] ||
    fail "the thumbprint's time $when is not now ($now)"
  show -# "the server's journal" zkqvrctl --store "$QVR_E2E_STORE" journal
  zkqvrctl --store "$QVR_E2E_STORE" journal | grep -F "$tp" ||
    fail "the journal has no row with the thumbprint"
  result "journalled; the thumbprint holds the time $(date -u -d "@$when" +%FT%TZ)"

  step "Change and read the server's configuration"
  show qvr config set retention=45 --password-stdin
  printf '%s\n' "$password" | qvr config set retention=45 --password-stdin
  show qvr config get --password-stdin
  printf '%s\n' "$password" | qvr config get --password-stdin | tee out
  grep -q "^retention  45$" out || fail "the configuration did not change"

  step "Download a report"
  show qvr report documents report.csv --password-stdin
  printf '%s\n' "$password" | qvr report documents report.csv --password-stdin
  grep -q "DEMO-1" report.csv || fail "the report does not list the document"
  head -n 3 report.csv
  result "report.csv: $(wc -l < report.csv) lines"

  step "Pack the identity file, lose it, and unpack it again"
  cp "$CONF_DIR/id-alice" id-alice.before
  show qvr pack alice.pkg
  qvr pack alice.pkg
  rm "$CONF_DIR/id-alice"
  show qvr unpack alice.pkg
  qvr unpack alice.pkg
  cmp -s "$CONF_DIR/id-alice" id-alice.before || fail "the restored identity file differs"
  result "the restored identity file is identical"

  step "List the devices and take one through a wipe"
  show qvr list-devices --password-stdin
  printf '%s\n' "$password" | qvr list-devices --password-stdin
  for action in start progress progress; do
    show qvr wipe-devices "$action" "usb stick 1:7" --password-stdin
    printf '%s\n' "$password" | qvr wipe-devices "$action" "usb stick 1:7" --password-stdin | tee out
  done
  state=$(sed -n 's/^usb stick 1 .* \([0-9]\) .*/\1/p' out)
  [ "$state" = 3 ] || fail "the wipe did not end done (state $state)"
  result "usb stick 1: wipe requested, in progress, done (state 3)"

  printf '\ndemo finished: every step gave the expected result\n'
}


# ---- Cleaning up -------------------------------------------------------------
mode=local
if [ "${DEMO_MODE:-}" != local ] && [ "$(id -u)" -eq 0 ] && [ -x "$server_sshd" ] &&
  command -v ssh > /dev/null; then
  mode=ssh
fi
tmp="" log=""
# Left behind by server.sh for other runs, unless this run made them.
had_lock=0 had_privsep=0
[ -e "$server_account_lock" ] && had_lock=1
[ -e /run/sshd ] && had_privsep=1
cleanup() {
  local rc=$?
  # Nothing stops the cleaning: not a reader of the output that has gone
  # (writes fail, no SIGPIPE), not a second Ctrl-C.
  trap '' PIPE INT TERM HUP
  set +e
  if [ "$rc" -ge 128 ]; then
    printf '\ndemo: stopping\n' >&2
  elif [ -n "$phase" ]; then
    echo failed 2> /dev/null
    printf 'demo: FAILED: %s; its output is in %s\n' "$phase" "$log" >&2
  fi
  server_stop
  [ -n "$tmp" ] && rm -rf "$tmp"
  if [ "$mode" = ssh ]; then
    [ "$had_lock" = 1 ] || rm -f "$server_account_lock"
    [ "$had_privsep" = 1 ] || rmdir /run/sshd 2> /dev/null
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# A reader that has gone ends the demo as it ends a program, but through the
# cleaning.
trap 'exit 141' PIPE

# ---- Set up and build --------------------------------------------------------
if [ -n "${DEMO_BUILD_DIR:-}" ]; then
  build=$(cd "$DEMO_BUILD_DIR" && pwd)
  log=$build/demo.log
  : > "$log"
else
  build=$root/build
  mkdir -p "$build"
  log=$build/demo.log
  : > "$log"
  phase_begin "set-up: installing what is missing"
  bash "$root/scripts/setup.sh" >> "$log" 2>&1
  phase_end
  phase_begin "building qvr and zkqvrctl into build/"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_WERROR=ON >> "$log" 2>&1
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target qvr zkqvrctl vsh >> "$log" 2>&1
  phase_end
fi
[ -x "$build/tools/qvr" ] && [ -x "$build/server/zkqvrctl" ] ||
  fail "qvr or zkqvrctl is not built in $build"

# ---- The store and the server ------------------------------------------------
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vz-demo.XXXXXX")
chmod 711 "$tmp"  # the server's account reaches its store inside
echo "demo folder: $tmp"
mkdir -m 700 "$tmp/work"
cat > "$tmp/work/letter.txt" << 'TEXT'
Dear Ann,

the quarterly figures are attached. Please keep this letter to yourself
until the board has seen them.

Ben
TEXT
ident=$("$build/tools/qvr" identify "$tmp/work/letter.txt")
size=$(stat -c %s "$tmp/work/letter.txt")
cat > "$tmp/seed.json" << JSON
{
  "users": [
    {"name": "alice", "password": "correct horse", "userid": 101},
    {"name": "bob", "password": "battery staple", "userid": 102}
  ],
  "devices": [
    {"devname": "usb stick 1", "dev_value": 11},
    {"devname": "sd card", "dev_value": 12}
  ],
  "documents": [
    {"path": "/docs/letter.txt", "device": "usb stick 1", "filecode": "DEMO-1", "copyno": 1,
     "filesize": $size, "ident": "$ident", "data1_hex": "6f776e657220616c696365"},
    {"path": "/docs/plan.odt", "device": "usb stick 1", "filecode": "DEMO-2", "copyno": 2,
     "filesize": 20480, "ident": "F0000000000000000000000000000000de00"}
  ],
  "config": [
    {"name": "retention", "value": "30"},
    {"name": "mode", "value": "strict"}
  ]
}
JSON
chmod -R a+rX "$tmp/seed.json"

# One header key for every container of this demo; a deployment keeps its
# own, as private as a password.
QVR_HEADER_KEY=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
export QVR_HEADER_KEY
if [ "$mode" = ssh ]; then
  echo "server: zkqvrctl behind OpenSSH's sshd on 127.0.0.1, as the forced command of the account qvrs"
else
  why="not root"
  [ "$(id -u)" -ne 0 ] || why="openssh-server is not installed"
  [ "${DEMO_MODE:-}" != local ] || why="DEMO_MODE=local"
  echo "server: zkqvrctl through tools/vsh-local, without SSH ($why)"
fi
phase_begin "starting the server"
QVR_E2E_SEED=$tmp/seed.json TMPDIR=$tmp QVR_E2E_VSH=$build/tools/vsh server_start "$mode" "$build/server/zkqvrctl" "$root/tools" \
  >> "$log" 2>&1
phase_end

walk "$tmp/work"
