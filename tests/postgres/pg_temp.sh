#!/usr/bin/env bash
# A throwaway PostgreSQL server for tests: initdb into a fresh folder under
# /tmp, Unix socket in that folder only (no TCP), trust authentication, a
# database "vz" owned by the role "vz", and a database "vz_pw" owned by the
# role "vz_pw", which needs the password kept in DIR/pgpass. initdb and pg_ctl refuse to run as root, so as
# root they run as the "postgres" account. With pgbouncer installed, a
# pgbouncer in transaction mode in front of it, for the role "vz" and every
# database: socket in DIR/bouncer, port 6432 (stopped with the server).
#
#   pg_temp.sh check            exit 0 if a server can be started, else print
#                               why not and exit 77
#   pg_temp.sh serve            create and start one, print "ready DIR", then
#                               wait until standard input closes and remove
#                               it: the caller cannot leave it behind, however
#                               it ends
#   pg_temp.sh run CMD [ARG..]  create one, run CMD with PGHOST, PGPORT,
#                               PGDATABASE, PGUSER and VZ_PG_DIR set, remove
#                               it on every exit; CMD's status is the result
#   pg_temp.sh stop DIR         stop the server (fast), keeping its data
#   pg_temp.sh start DIR        start it again
#   pg_temp.sh createdb DIR NAME  a further empty database owned by "vz"
#
# Binaries: VZ_PG_BINDIR, else `pg_config --bindir`, else
# /usr/lib/postgresql/15/bin, else PATH. VZ_PG_CACHE: a folder where the
# output of initdb is kept for the next start.
set -euo pipefail

port=5432  # the socket folder is private, so the default port cannot clash

find_bindir() {
  local d
  for d in "${VZ_PG_BINDIR:-}" "$(pg_config --bindir 2>/dev/null || true)" \
    /usr/lib/postgresql/15/bin "$(dirname "$(command -v initdb 2>/dev/null || echo /nonexistent/x)")"; do
    if [ -n "$d" ] && [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && [ -x "$d/psql" ]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}

# Why no server can be started here, or nothing.
unavailable() {
  if ! bindir=$(find_bindir); then
    echo "PostgreSQL server binaries (initdb, pg_ctl) not found; install the Debian package postgresql"
    return
  fi
  if [ "$(id -u)" -eq 0 ]; then
    if ! getent passwd postgres >/dev/null; then
      echo "running as root and there is no unprivileged 'postgres' account to run initdb as"
      return
    fi
    if ! command -v runuser >/dev/null; then
      echo "running as root and runuser (util-linux) is missing"
      return
    fi
  fi
}

# Runs a PostgreSQL program as the account that owns the data.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

psql_super() {  # SQL on standard input, so that no password is on a command line
  as_owner "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$1" -p "$port" -U postgres -d postgres -f -
}

create() {
  local dir pw
  dir=$(mktemp -d /tmp/vzpg.XXXXXXXX)
  chmod 0755 "$dir"  # other local accounts (the SSH account of the tests) reach the socket
  [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$dir"
  cd "$dir"  # initdb as postgres cannot chdir back into root's folders
  if ! init_data "$dir"; then
    rm -rf "$dir"
    return 1
  fi
  as_owner tee -a "$dir/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
port = $port
fsync = off
full_page_writes = off
synchronous_commit = off
max_connections = 80
shared_buffers = 16MB
EOF
  # The password role is checked before the catch-all trust line.
  as_owner sh -c 'f=$1/data/pg_hba.conf; { echo "local all vz_pw scram-sha-256"; cat "$f"; } >"$f.new" && mv "$f.new" "$f"' sh "$dir"
  if ! start_server "$dir"; then
    destroy "$dir"
    return 1
  fi
  pw=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  if ! psql_super "$dir" >"$dir/setup.log" 2>&1 <<EOF; then
CREATE ROLE vz LOGIN;
CREATE DATABASE vz OWNER vz;
CREATE ROLE vz_pw LOGIN PASSWORD '$pw';
CREATE DATABASE vz_pw OWNER vz_pw;
EOF
    cat "$dir/setup.log" >&2
    destroy "$dir"
    return 1
  fi
  printf '*:*:*:vz_pw:%s\n' "$pw" >"$dir/pgpass"
  chmod 0600 "$dir/pgpass"
  if ! start_bouncer "$dir"; then
    destroy "$dir"
    return 1
  fi
  echo "$dir"
}

# pgbouncer in transaction mode: a server connection is a client's only for
# one transaction, as in a deployment behind a pooler.
start_bouncer() {
  local dir=$1 b=$1/bouncer pgbouncer i
  pgbouncer=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
  [ -x "$pgbouncer" ] || return 0  # not installed: no pooled connections
  mkdir -m 0755 "$b"
  [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$b"
  as_owner tee "$b/pgbouncer.ini" >/dev/null <<EOF
[databases]
* = host=$dir port=$port
[pgbouncer]
unix_socket_dir = $b
listen_port = 6432
auth_type = trust
auth_file = $b/users.txt
pool_mode = transaction
max_client_conn = 400
default_pool_size = 20
logfile = $b/pgbouncer.log
pidfile = $b/pgbouncer.pid
EOF
  echo '"vz" ""' | as_owner tee "$b/users.txt" >/dev/null
  if ! as_owner "$pgbouncer" -q -d "$b/pgbouncer.ini" >"$b/start.log" 2>&1; then
    echo "pgbouncer did not start:" >&2
    cat "$b/start.log" "$b/pgbouncer.log" >&2 2>/dev/null || true
    return 1
  fi
  for i in $(seq 100); do  # daemonised: ready once its socket is there
    [ -S "$b/.s.PGSQL.6432" ] && return 0
    sleep 0.05
  done
  echo "pgbouncer made no socket in $b" >&2
  return 1
}

stop_bouncer() {
  local pid
  pid=$(cat "$1/bouncer/pgbouncer.pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
}

# A fresh data folder in DIR/data. initdb takes most of a start, so with
# VZ_PG_CACHE (a folder of the build's) its output is kept there once and
# copied after that.
init_data() {
  local dir=$1 template="" tmp
  if [ -n "${VZ_PG_CACHE:-}" ]; then
    template="$VZ_PG_CACHE/initdb-$("$bindir/initdb" --version | tr -c 'A-Za-z0-9.\n' _)-$(id -u)"
    if [ -f "$template/PG_VERSION" ]; then
      cp -a "$template" "$dir/data" && return 0
      rm -rf "$dir/data"
    fi
  fi
  if ! as_owner "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C \
    --no-sync --no-instructions >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    return 1
  fi
  if [ -n "$template" ] && mkdir -p "$VZ_PG_CACHE" 2>/dev/null; then
    # Complete copies only: made aside, then renamed into place (a rename
    # onto a template another test made meanwhile fails and is dropped).
    tmp=$(mktemp -d "$VZ_PG_CACHE/.new.XXXXXXXX") &&
      cp -a "$dir/data" "$tmp/data" &&
      { mv -T "$tmp/data" "$template" 2>/dev/null || true; }
    [ -z "${tmp:-}" ] || rm -rf "$tmp"
  fi
  return 0
}

start_server() {
  if ! as_owner "$bindir/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 start >/dev/null 2>&1; then
    echo "pg_ctl start failed:" >&2
    tail -n 20 "$1/server.log" >&2 || true
    return 1
  fi
}

stop_server() {  # $2: fast (clean) or immediate (for removal)
  as_owner "$bindir/pg_ctl" -D "$1/data" -m "$2" -w -t 60 stop >/dev/null 2>&1 || true
}

destroy() {
  stop_bouncer "$1"
  [ -d "$1/data" ] && stop_server "$1" immediate
  rm -rf "$1"
}

check_dir() {  # only folders this script made
  case "${1:-}" in
    /tmp/vzpg.*) [ -d "$1/data" ] || { echo "no server folder: $1" >&2; exit 2; } ;;
    *) echo "not a pg_temp.sh folder: ${1:-}" >&2; exit 2 ;;
  esac
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  check)
    reason=$(unavailable)
    if [ -n "$reason" ]; then echo "$reason"; exit 77; fi
    ;;
  serve)
    reason=$(unavailable)
    if [ -n "$reason" ]; then echo "skip $reason"; exit 77; fi
    bindir=$(find_bindir)
    # Signals to the caller's group must not cut the clean-up short.
    trap '' INT HUP TERM PIPE
    dir=$(create) || exit 1
    echo "ready $dir" || true
    cat >/dev/null || true  # until the caller closes our standard input
    destroy "$dir"
    ;;
  run)
    reason=$(unavailable)
    if [ -n "$reason" ]; then echo "skipped: $reason" >&2; exit 77; fi
    [ $# -gt 0 ] || { echo "usage: pg_temp.sh run CMD [ARG...]" >&2; exit 2; }
    # The server is held by a "serve" process reading a pipe that only this
    # shell writes to: however this shell ends (a kill included), the pipe
    # closes and the holder removes the server.
    work=$(mktemp -d /tmp/vzpg-run.XXXXXXXX)
    mkfifo "$work/hold" "$work/out"
    bash "$0" serve <"$work/hold" >"$work/out" 2>&1 &
    holder=$!
    exec 3>"$work/hold" 4<"$work/out"
    rm -rf "$work"  # both ends are open; nothing is left on disk
    child=""
    finish() {
      exec 3>&-
      wait "$holder" 2>/dev/null || true
    }
    on_signal() {
      [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
      exit "$1"
    }
    trap finish EXIT
    trap 'on_signal 129' HUP
    trap 'on_signal 130' INT
    trap 'on_signal 143' TERM
    line=""
    read -r line <&4 || true
    if [ "${line#ready }" = "$line" ]; then
      { echo "$line"; cat <&4; } >&2
      exit 1
    fi
    exec 4<&-
    dir=${line#ready }
    # The command runs in the background and is waited for, so that a signal
    # reaches the traps at once; it does not get the pipe.
    set +e
    PGHOST=$dir PGPORT=$port PGDATABASE=vz PGUSER=vz VZ_PG_DIR=$dir "$@" 3>&- <&0 &
    child=$!
    wait "$child"
    status=$?
    child=""
    set -e
    exit "$status"
    ;;
  stop)
    check_dir "${1:-}"
    bindir=$(find_bindir)
    stop_server "$1" fast
    ;;
  start)
    check_dir "${1:-}"
    bindir=$(find_bindir)
    start_server "$1"
    ;;
  createdb)
    check_dir "${1:-}"
    [[ "${2:-}" =~ ^[a-z][a-z0-9_]{0,62}$ ]] || { echo "bad database name: ${2:-}" >&2; exit 2; }
    bindir=$(find_bindir)
    echo "CREATE DATABASE $2 OWNER vz;" | psql_super "$1"
    ;;
  *)
    echo "usage: pg_temp.sh check|serve|run CMD...|stop DIR|start DIR|createdb DIR NAME" >&2
    exit 2
    ;;
esac
