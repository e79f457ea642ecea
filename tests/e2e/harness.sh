#!/usr/bin/env bash
# Runs a command against a seeded store of zkqvrctl (tests/e2e/server.sh
# starts and stops it) and exits with the command's status:
#   harness.sh ssh   ZKQVRCTL TOOLS_DIR -- COMMAND...   a real OpenSSH server
#   harness.sh local ZKQVRCTL TOOLS_DIR -- COMMAND...   tools/vsh-local, no SSH
# COMMAND gets the variables server.sh describes (QVR_E2E_HOST, QVR_E2E_PORT,
# QVR_E2E_CTL, CONF_DIR, ...), and reads the same inputs (QVR_E2E_DATABASE,
# QVR_E2E_HOSTS, QVR_E2E_SEED, TMPDIR). Exits 77, which CTest reports as
# skipped, where the mode cannot run here (ssh without root). Everything it
# starts or makes is stopped and removed on every way out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/server.sh"

[ "$#" -ge 5 ] && [ "$4" = -- ] || {
  echo "usage: harness.sh ssh|local ZKQVRCTL TOOLS_DIR -- COMMAND..." >&2
  exit 2
}
mode=$1 zkqvrctl=$2 tools=$3
shift 4

# A signal ends the command too; bash runs these traps only between
# commands, which is why the command below is waited for rather than run in
# the foreground.
child=""
on_signal() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
  exit "$1"
}
trap server_stop EXIT
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

server_start "$mode" "$zkqvrctl" "$tools"
set +e
"$@" <&0 &
child=$!
wait "$child"
rc=$?
child=""
set -e
if [ "$rc" -ne 0 ] && [ -s "$server_run/sshd.log" ]; then
  echo "harness: sshd said:" >&2
  cat "$server_run/sshd.log" >&2
fi
exit $rc
