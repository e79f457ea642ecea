#!/usr/bin/env bash
# Runs harness.sh with its store in a throwaway PostgreSQL database
# (tests/postgres/pg_temp.sh) and the given number of server hosts:
#   with_postgres.sh HOSTS ssh|local ZKQVRCTL TOOLS_DIR -- COMMAND...
# COMMAND also gets VZ_PG_DIR, the database's folder, to stop and start it.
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
export QVR_E2E_DATABASE="host=$VZ_PG_DIR port=5432 dbname=vz user=vz" QVR_E2E_HOSTS=$hosts
exec bash "$here/harness.sh" "$@"
