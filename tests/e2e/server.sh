# shellcheck shell=bash
# A seeded store of zkqvrctl and a server in front of it, reached the way
# the library reaches a server. Sourced, from a script under set -e:
#
#   . tests/e2e/server.sh
#   trap server_stop EXIT
#   server_start ssh|local ZKQVRCTL TOOLS_DIR
#   ... commands against the server ...
#
# ssh: a real OpenSSH sshd on 127.0.0.1 and a free port, with its own
# configuration and a throwaway host key, whose forced command is zkqvrctl
# as the account qvrs. Needs root: without it server_start returns 77, which
# CTest reports as skipped.
# local: tools/vsh-local, no SSH.
#
# server_start exports, for what runs next: QVR_E2E_MODE, QVR_E2E_HOST,
# QVR_E2E_PORT, QVR_E2E_STORE, QVR_E2E_ZKQVRCTL, QVR_E2E_CTL (a command line:
# append stop or start to take the server away and bring it back; in this
# shell server_ctl stop|start does the same), QVR_E2E_LOCAL_BIN (a folder
# whose vsh is vsh-local), CONF_DIR (the key directory) and a PATH whose vsh
# is the mode's. server_run is the run's folder (sshd.log is there).
#
# It reads: QVR_E2E_DATABASE (a libpq connection string of an empty
# database: the store is made there instead of in the run's folder),
# QVR_E2E_HOSTS=2 (ssh: a second sshd on its own port with its own host key
# and the same forced command, QVR_E2E_PORT2: two server hosts on one
# store), QVR_E2E_SEED (a seed file to load instead of the tests' own data)
# and TMPDIR (where the run's folder is made; the account must be able to
# enter it).
#
# server_stop stops and removes everything server_start made, also after a
# start that failed halfway, and may be called more than once. Both keep
# their state in this shell's variables: call them from the same shell, not
# from a subshell.

server_sshd=/usr/sbin/sshd
server_account=qvrs
server_account_home=/var/lib/vz-e2e-qvrs
# Runs of every build tree share the account; this lock tells them apart.
server_account_lock=/tmp/vz-e2e-qvrs.lock
# In the account's comment field: a run made it, so the last run removes it.
server_account_mark="made by the vz-e2e tests"
server_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_run="" server_lock_holder=""

server_say() { echo "server: $*" >&2; }

# Process ids of every descendant of a process, from /proc (no procps
# needed).
server_descendants() {
  local parent=$1 p ppid
  for p in /proc/[0-9]*; do
    ppid=$(sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f2) || continue
    if [ "$ppid" = "$parent" ]; then
      echo "${p#/proc/}"
      server_descendants "${p#/proc/}"
    fi
  done
}

# Starts the sshd configured in DIR and waits until it listens.
server_sshd_up() {
  local dir=$1 port i
  port=$(sed -n 's/^ListenAddress 127\.0\.0\.1://p' "$dir/sshd_config")
  "$server_sshd" -D -e -f "$dir/sshd_config" </dev/null >>"$dir/sshd.log" 2>&1 &
  # A file, not a variable: QVR_E2E_CTL runs in another process.
  echo $! >"$dir/sshd.pid"
  for i in $(seq 1 200); do
    kill -0 "$(cat "$dir/sshd.pid")" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Ends the client's connection masters, then the sshd of DIR and the
# connections it accepted (by their process ids).
server_sshd_down() {
  local - dir=$1 sock pid kids i
  set +e  # it also runs on the way out, after a failure
  for sock in "$dir"/conf/.vsh-control/* "$dir"/*/.vsh-control/*; do
    [ -S "$sock" ] && ssh -o ControlPath="$sock" -O exit "$server_account@127.0.0.1" >/dev/null 2>&1
  done
  [ -f "$dir/sshd.pid" ] || return 0
  pid=$(cat "$dir/sshd.pid")
  kids=$(server_descendants "$pid")
  kill "$pid" $kids 2>/dev/null
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" $kids 2>/dev/null
  rm -f "$dir/sshd.pid"
  return 0
}

# One server host: an sshd in DIR with its own host key and a free port,
# added to the client's known hosts. Sets port.
server_sshd_launch() {
  local dir=$1
  ssh-keygen -q -t ed25519 -N '' -C vz-e2e-host -f "$dir/host_key"
  for _ in $(seq 1 30); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $server_run/authorized_keys
UsePAM no
StrictModes no
AllowUsers $server_account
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
    if server_sshd_up "$dir"; then
      printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" \
        >>"$server_run/conf/known_hosts"
      return 0
    fi
    server_sshd_down "$dir"
    grep -q "Address already in use" "$dir/sshd.log" 2>/dev/null || { cat "$dir/sshd.log" >&2; break; }
    : >"$dir/sshd.log"
  done
  server_say "sshd did not start"
  return 1
}

# The account the forced command runs as, held shared while this run needs
# it; made (and marked) if missing, alone. Where it is there, as it is while
# other runs use it, the run need not wait for them.
server_account_hold() {
  local fd
  exec {fd}>>"$server_account_lock"
  flock -s "$fd"
  if ! id "$server_account" >/dev/null 2>&1; then
    flock -x "$fd"
    if ! id "$server_account" >/dev/null 2>&1; then  # another run may have made it meanwhile
      useradd --system --home-dir "$server_account_home" --create-home --shell /bin/sh \
        --comment "$server_account_mark" "$server_account"
      # useradd leaves a locked account, which sshd refuses even for keys;
      # "*" allows no password login but is not locked.
      usermod -p '*' "$server_account"
    fi
    flock -s "$fd"
  fi
  # The share goes to a process of its own that ends with this shell, and
  # nothing started from here on inherits it: one that outlived the run
  # would keep every other run from making or removing the account.
  tail --pid=$$ -f /dev/null </dev/null >/dev/null 2>&1 &
  server_lock_holder=$!
  exec {fd}>&-
  if getent shadow "$server_account" | cut -d: -f2 | grep -q '^!'; then
    server_say "the account $server_account is locked; sshd will refuse it (usermod -p '*' $server_account)"
    return 1
  fi
}

# The last run holding the account removes it, if a run made it.
server_account_release() {
  [ -n "$server_lock_holder" ] || return 0
  local fd i
  kill "$server_lock_holder" 2>/dev/null
  wait "$server_lock_holder" 2>/dev/null
  server_lock_holder=""
  exec {fd}>>"$server_account_lock"
  if flock -x -n "$fd" &&
    [ "$(getent passwd "$server_account" | cut -d: -f5)" = "$server_account_mark" ]; then
    # Its last processes may take a moment to go.
    for i in $(seq 1 50); do
      userdel -r "$server_account" >/dev/null 2>&1 && break
      sleep 0.1
    done
    id "$server_account" >/dev/null 2>&1 && server_say "could not remove the account $server_account"
  fi
  exec {fd}>&-
}

server_start() {
  local mode=$1 zkqvrctl=$2 tools=$3 tool store hosts i port=22 port1
  case "$mode" in ssh | local) ;; *) server_say "unknown mode $mode"; return 2 ;; esac
  if [ "$mode" = ssh ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "SKIPPED: the SSH tests start sshd and use the account $server_account, which needs root" >&2
      return 77
    fi
    for tool in "$server_sshd" ssh ssh-keygen useradd; do
      command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing (openssh-server, openssh-client)" >&2; return 77; }
    done
  fi
  store=${QVR_E2E_DATABASE:-}
  hosts=${QVR_E2E_HOSTS:-1}
  case "$mode:$hosts" in ssh:1 | ssh:2 | local:1) ;; *) server_say "QVR_E2E_HOSTS=$hosts in mode $mode"; return 2 ;; esac

  server_run=$(mktemp -d "${TMPDIR:-/tmp}/vz-e2e.XXXXXX")
  store=${store:-$server_run/store}
  chmod 711 "$server_run"  # the account reaches its files, nobody lists them
  mkdir -m 700 "$server_run/conf"
  mkdir -m 755 "$server_run/bin" "$server_run/bin-local" "$server_run/bin-ssh"
  # A copy the account can run wherever the build tree is.
  install -m 755 "$zkqvrctl" "$server_run/bin/zkqvrctl"
  ln -s "$tools/vsh-local" "$server_run/bin-local/vsh"
  ln -s "${QVR_E2E_VSH:-$tools/vsh}" "$server_run/bin-ssh/vsh"  # QVR_E2E_VSH: the built vsh

  "$server_run/bin/zkqvrctl" --store "$store" init
  if [ -n "${QVR_E2E_SEED:-}" ]; then
    "$server_run/bin/zkqvrctl" --store "$store" seed "$QVR_E2E_SEED" >/dev/null
  else
    "$server_run/bin/zkqvrctl" --store "$store" seed "$server_here/seed.json" >/dev/null
    # Enough documents for a documents report of several 64 KiB pieces.
    {
      printf '{"documents": ['
      for i in $(seq 1 800); do
        [ "$i" -gt 1 ] && printf ','
        printf '{"path": "/bulk/folder %04d/document number %04d.txt", "device": "bulk", "filecode": "BULK-%04d", "copyno": %d, "filesize": %d, "ident": "F0%032d%02x", "aux_value": %d}' \
          "$((i % 10))" "$i" "$i" "$i" "$((i * 37))" "$i" "$((i % 256))" "$((-i))"
      done
      printf ']}\n'
    } >"$server_run/bulk.json"
    "$server_run/bin/zkqvrctl" --store "$store" seed "$server_run/bulk.json" >/dev/null
  fi

  if [ "$mode" = ssh ]; then
    server_account_hold
    [ -n "${QVR_E2E_DATABASE:-}" ] || chown -R "$server_account:" "$store"
    ssh-keygen -q -t ed25519 -N '' -C vz-e2e-client -f "$server_run/conf/id_qvrs-127.0.0.1"
    case "$server_run$store" in *[\'\"\\]*) server_say "quotes in $server_run"; return 1 ;; esac
    printf 'restrict,command="%s" %s\n' "exec '$server_run/bin/zkqvrctl' --store '$store' serve" \
      "$(cat "$server_run/conf/id_qvrs-127.0.0.1.pub")" >"$server_run/authorized_keys"
    mkdir -p /run/sshd  # sshd's privilege separation directory; left for others
    server_sshd_launch "$server_run"
    if [ "$hosts" = 2 ]; then
      port1=$port
      mkdir -m 711 "$server_run/host2"
      server_sshd_launch "$server_run/host2"
      export QVR_E2E_PORT2=$port
      port=$port1
    fi
    export PATH="$server_run/bin-ssh:$PATH"
  else
    export QVR_LOCAL_STORE=$store QVR_LOCAL_SERVER=$server_run/bin/zkqvrctl
    export PATH="$server_run/bin-local:$PATH"
  fi

  export QVR_E2E_MODE=$mode QVR_E2E_HOST=127.0.0.1 QVR_E2E_PORT=$port QVR_E2E_STORE=$store
  export QVR_E2E_ZKQVRCTL=$server_run/bin/zkqvrctl
  export QVR_E2E_CTL="bash $(printf %q "$server_here/server.sh") $(printf %q "$server_run")"
  export QVR_E2E_LOCAL_BIN=$server_run/bin-local CONF_DIR=$server_run/conf
  unset USERPROFILE
}

server_stop() {
  local - rc=$?
  set +e
  if [ -n "$server_run" ]; then
    server_sshd_down "$server_run"
    [ -d "$server_run/host2" ] && server_sshd_down "$server_run/host2"
    rm -rf "$server_run"
    server_run=""
  fi
  server_account_release
  return $rc
}

# Takes the server away (stop) or brings it back (start): sshd in the ssh
# mode, the store in the local one.
server_ctl() {
  case "$(test -f "$server_run/sshd_config" && echo ssh || echo local):$1" in
  ssh:stop) server_sshd_down "$server_run" ;;
  ssh:start) server_sshd_up "$server_run" || { server_say "sshd did not come back"; return 1; } ;;
  local:stop) mv "$server_run/store" "$server_run/store.stopped" ;;
  local:start) mv "$server_run/store.stopped" "$server_run/store" ;;
  *) server_say "unknown action $1"; return 2 ;;
  esac
}

# Run as a program, it is QVR_E2E_CTL: bash server.sh RUN stop|start.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  server_run=$1
  server_ctl "$2"
fi
