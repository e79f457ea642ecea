#!/usr/bin/env bash
# Runs a command against a seeded store of zkqvrctl, reached the way the
# library reaches a server:
#   harness.sh ssh   ZKQVRCTL TOOLS_DIR -- COMMAND...   a real OpenSSH server
#   harness.sh local ZKQVRCTL TOOLS_DIR -- COMMAND...   tools/vsh-local, no SSH
#   harness.sh ctl RUNDIR stop|start                    takes the server away
#                                                       and brings it back
# With QVR_E2E_DATABASE (a libpq connection string of an empty database) the
# store is made there instead of in a fresh directory, and with
# QVR_E2E_HOSTS=2 the ssh mode starts a second sshd on its own port with its
# own host key and the same forced command (QVR_E2E_PORT2): two server hosts
# on one store.
# COMMAND gets QVR_E2E_MODE, QVR_E2E_HOST, QVR_E2E_PORT, QVR_E2E_STORE,
# QVR_E2E_ZKQVRCTL, QVR_E2E_CTL (a command line: append stop or start),
# QVR_E2E_LOCAL_BIN (a folder whose vsh is vsh-local), CONF_DIR (the key
# directory) and a PATH whose vsh is the one of the mode.
#
# QVR_E2E_SEED names a seed file to load instead of the tests' own data
# (the demo's sample users, documents and devices). The run's folder is made
# in TMPDIR (default /tmp), which the account must be able to enter.
#
# The ssh mode needs root: it starts sshd on 127.0.0.1 and a free port with
# its own configuration and a throwaway host key, and uses the account qvrs
# (made if missing, removed again by the last run that needs it). Without
# root it exits 77, which CTest reports as skipped. Everything it starts or
# makes is stopped and removed on every way out.
set -euo pipefail

readonly skip=77
readonly account=qvrs
readonly account_home=/var/lib/vz-e2e-qvrs
readonly account_lock=/tmp/vz-e2e-qvrs.lock
readonly account_made=/tmp/vz-e2e-qvrs.made
readonly sshd_bin=/usr/sbin/sshd
here=$(cd "$(dirname "$0")" && pwd)

say() { echo "harness: $*" >&2; }

# Process ids of every descendant of a process, from /proc (no procps
# needed).
descendants() {
  local parent=$1 p ppid
  for p in /proc/[0-9]*; do
    ppid=$(sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f2) || continue
    if [ "$ppid" = "$parent" ]; then
      echo "${p#/proc/}"
      descendants "${p#/proc/}"
    fi
  done
}

sshd_alive() { [ -f "$1/sshd.pid" ] && kill -0 "$(cat "$1/sshd.pid")" 2>/dev/null; }

# Ends the client's connection masters, then the listener and the
# connections it accepted (by their process ids).
stop_sshd() {
  local run=$1 sock pid kids i
  for sock in "$run"/conf/.vsh-control/* "$run"/*/.vsh-control/*; do
    [ -S "$sock" ] && ssh -o ControlPath="$sock" -O exit qvrs@127.0.0.1 >/dev/null 2>&1 || true
  done
  [ -f "$run/sshd.pid" ] || return 0
  pid=$(cat "$run/sshd.pid")
  kids=$(descendants "$pid")
  kill "$pid" $kids 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" $kids 2>/dev/null || true
  rm -f "$run/sshd.pid"
}

start_sshd() {
  local run=$1 port
  port=$(cat "$run/port")
  "$sshd_bin" -D -e -f "$run/sshd_config" </dev/null >>"$run/sshd.log" 2>&1 &
  echo $! >"$run/sshd.pid"
  local i
  for i in $(seq 1 200); do
    sshd_alive "$run" || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

if [ "${1:-}" = ctl ]; then
  run=$2
  mode=$(cat "$run/mode")
  case "$mode:$3" in
  ssh:stop) stop_sshd "$run" ;;
  ssh:start) start_sshd "$run" || { say "sshd did not come back"; exit 1; } ;;
  local:stop) mv "$run/store" "$run/store.stopped" ;;
  local:start) mv "$run/store.stopped" "$run/store" ;;
  *) say "ctl: unknown action $3"; exit 2 ;;
  esac
  exit 0
fi

[ "$#" -ge 5 ] && [ "$4" = -- ] || { say "usage: harness.sh ssh|local ZKQVRCTL TOOLS_DIR -- COMMAND..."; exit 2; }
mode=$1
zkqvrctl=$2
tools=$3
shift 4
case "$mode" in ssh | local) ;; *) say "unknown mode $mode"; exit 2 ;; esac

if [ "$mode" = ssh ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the SSH tests start sshd and use the account $account, which needs root" >&2
    exit $skip
  fi
  for tool in "$sshd_bin" ssh ssh-keygen useradd; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing (openssh-server, openssh-client)" >&2; exit $skip; }
  done
fi

run=""
created_account=0
cleanup() {
  local rc=$?
  set +e
  if [ -n "$run" ]; then
    [ "$mode" = ssh ] && stop_sshd "$run"
    [ "$mode" = ssh ] && [ -d "$run/host2" ] && stop_sshd "$run/host2"
    rm -rf "$run"
  fi
  if [ "$mode" = ssh ]; then
    # The last run holding the account removes it, if a run made it.
    if flock -x -n 9 && [ -f "$account_made" ]; then
      # Its last processes may take a moment to go.
      for i in $(seq 1 50); do
        userdel -r "$account" >/dev/null 2>&1 && break
        sleep 0.1
      done
      id "$account" >/dev/null 2>&1 && say "could not remove the account $account"
      rm -f "$account_made"
    fi
  fi
  exit $rc
}
# A signal ends the command too; bash runs these traps only between
# commands, which is why the command below is waited for rather than run in
# the foreground.
child=""
on_signal() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
  exit "$1"
}
trap cleanup EXIT
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

run=$(mktemp -d "${TMPDIR:-/tmp}/vz-e2e.XXXXXX")
chmod 711 "$run"  # the account reaches its files, nobody lists them
echo "$mode" >"$run/mode"
mkdir -m 700 "$run/conf"
mkdir -m 755 "$run/bin" "$run/bin-local" "$run/bin-ssh"
# A copy the account can run wherever the build tree is.
install -m 755 "$zkqvrctl" "$run/bin/zkqvrctl"
ln -s "$tools/vsh-local" "$run/bin-local/vsh"
ln -s "${QVR_E2E_VSH:-$tools/vsh}" "$run/bin-ssh/vsh"  # QVR_E2E_VSH: the built vsh

store=${QVR_E2E_DATABASE:-$run/store}
hosts=${QVR_E2E_HOSTS:-1}
case "$mode:$hosts" in ssh:1 | ssh:2 | local:1) ;; *) say "QVR_E2E_HOSTS=$hosts in mode $mode"; exit 2 ;; esac
"$run/bin/zkqvrctl" --store "$store" init
if [ -n "${QVR_E2E_SEED:-}" ]; then
  # The caller's own sample data instead of the tests'.
  "$run/bin/zkqvrctl" --store "$store" seed "$QVR_E2E_SEED" >/dev/null
else
  "$run/bin/zkqvrctl" --store "$store" seed "$here/seed.json" >/dev/null
  # Enough documents for a documents report of several 64 KiB pieces.
  {
    printf '{"documents": ['
    for i in $(seq 1 800); do
      [ "$i" -gt 1 ] && printf ','
      printf '{"path": "/bulk/folder %04d/document number %04d.txt", "device": "bulk", "filecode": "BULK-%04d", "copyno": %d, "filesize": %d, "ident": "F0%032d%02x", "aux_value": %d}' \
        "$((i % 10))" "$i" "$i" "$i" "$((i * 37))" "$i" "$((i % 256))" "$((-i))"
    done
    printf ']}\n'
  } >"$run/bulk.json"
  "$run/bin/zkqvrctl" --store "$store" seed "$run/bulk.json" >/dev/null
fi

host=127.0.0.1
port=22
if [ "$mode" = ssh ]; then
  exec 9>>"$account_lock"
  flock -x 9
  if ! id "$account" >/dev/null 2>&1; then
    useradd --system --home-dir "$account_home" --create-home --shell /bin/sh "$account"
    # useradd leaves a locked account, which sshd refuses even for keys;
    # "*" allows no password login but is not locked.
    usermod -p '*' "$account"
    touch "$account_made"
  fi
  flock -s 9  # shared from here on: other runs may use the account too
  # sshd refuses an account whose password field starts with "!".
  if getent shadow "$account" | cut -d: -f2 | grep -q '^!'; then
    say "the account $account is locked; sshd will refuse it (usermod -p '*' $account)"
    exit 1
  fi
  [ -n "${QVR_E2E_DATABASE:-}" ] || chown -R "$account:" "$store"

  ssh-keygen -q -t ed25519 -N '' -C vz-e2e-client -f "$run/conf/id_qvrs-$host"
  case "$run$store" in *[\'\"\\]*) say "quotes in $run"; exit 1 ;; esac
  printf 'restrict,command="%s" %s\n' "exec '$run/bin/zkqvrctl' --store '$store' serve" \
    "$(cat "$run/conf/id_qvrs-$host.pub")" >"$run/authorized_keys"
  mkdir -p /run/sshd  # sshd's privilege separation directory; left for others

  # One server host: an sshd with its own host key, port and log in DIR.
  launch_sshd() {
    local dir=$1 started=0 attempt
    ssh-keygen -q -t ed25519 -N '' -C vz-e2e-host -f "$dir/host_key"
    for attempt in $(seq 1 30); do
      port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
      echo "$port" >"$dir/port"
      cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $run/authorized_keys
UsePAM no
StrictModes no
AllowUsers $account
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowAgentForwarding no
AllowTcpForwarding no
X11Forwarding no
PermitTTY no
PrintMotd no
PrintLastLog no
# 16 clients at once, and as many sessions over one multiplexed connection.
MaxStartups 100
MaxSessions 100
LogLevel ERROR
CONF
      if start_sshd "$dir"; then
        started=1
        break
      fi
      stop_sshd "$dir"
      grep -q "Address already in use" "$dir/sshd.log" 2>/dev/null || { cat "$dir/sshd.log" >&2; break; }
      : >"$dir/sshd.log"
    done
    [ "$started" = 1 ] || { say "sshd did not start"; exit 1; }
    printf '[%s]:%s %s\n' "$host" "$port" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$run/conf/known_hosts"
  }
  launch_sshd "$run"
  if [ "$hosts" = 2 ]; then
    port1=$port
    mkdir -m 711 "$run/host2"
    launch_sshd "$run/host2"
    export QVR_E2E_PORT2=$port
    port=$port1
  fi
  export PATH="$run/bin-ssh:$PATH"
else
  echo "$port" >"$run/port"
  export QVR_LOCAL_STORE=$store QVR_LOCAL_SERVER=$run/bin/zkqvrctl
  export PATH="$run/bin-local:$PATH"
fi

export QVR_E2E_MODE=$mode QVR_E2E_HOST=$host QVR_E2E_PORT=$port QVR_E2E_STORE=$store
export QVR_E2E_ZKQVRCTL=$run/bin/zkqvrctl QVR_E2E_CTL="$here/harness.sh ctl $run"
export QVR_E2E_LOCAL_BIN=$run/bin-local CONF_DIR=$run/conf
unset USERPROFILE
set +e
"$@" <&0 &
child=$!
wait "$child"
rc=$?
child=""
set -e
if [ "$rc" -ne 0 ] && [ "$mode" = ssh ] && [ -s "$run/sshd.log" ]; then
  say "sshd said:"
  cat "$run/sshd.log" >&2
fi
exit $rc
