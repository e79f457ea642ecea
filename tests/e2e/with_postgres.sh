#!/usr/bin/env bash
# Runs harness.sh with its store in a throwaway PostgreSQL database
# (tests/postgres/pg_temp.sh) and the given number of server hosts:
#   with_postgres.sh HOSTS ssh|local ZKQVRCTL TOOLS_DIR -- COMMAND...
# COMMAND also gets VZ_PG_DIR, the database's folder, to stop and start it.
# With VZ_PG_POOLED=1 the hosts reach the database through the pgbouncer
# (transaction mode) that pg_temp.sh starts in front of it and stops with it.
# Exits 77 (skipped) without a PostgreSQL server, unless VZ_REQUIRE_POSTGRES
# is set; then that is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pg=$here/../postgres/pg_temp.sh
if [ -z "${VZ_PG_DIR:-}" ]; then
  if ! reason=$(bash "$pg" check); then
    if [ -n "${VZ_REQUIRE_POSTGRES:-}" ] && [ "$VZ_REQUIRE_POSTGRES" != 0 ]; then
      echo "PostgreSQL is required here but: $reason" >&2
      exit 1
    fi
    echo "SKIPPED: no PostgreSQL server: $reason" >&2
    exit 77
  fi
  exec bash "$pg" run bash "$0" "$@"
fi
hosts=$1
shift
if [ "${VZ_PG_POOLED:-0}" != 0 ]; then
  if [ ! -S "$VZ_PG_DIR/bouncer/.s.PGSQL.6432" ]; then
    echo "no pgbouncer in front of the database (install the Debian package pgbouncer)" >&2
    exit 1
  fi
  export QVR_E2E_DATABASE="host=$VZ_PG_DIR/bouncer port=6432 dbname=vz user=vz"
else
  export QVR_E2E_DATABASE="host=$VZ_PG_DIR port=5432 dbname=vz user=vz"
fi
export QVR_E2E_HOSTS=$hosts
exec bash "$here/harness.sh" "$@"
