#!/usr/bin/env bash
# Throwaway database servers for the SQL tests: one PostgreSQL 15 cluster and
# one MariaDB server, each in its own temporary directory, reachable only
# through a unix socket there. Source this file, call start_engines, and let
# the EXIT trap it installs stop and remove both whatever happens.
#
# Exports ORVANE_TEST_PG (a libpq connection string), ORVANE_TEST_MARIADB
# (the socket path) and ORVANE_TEST_ENGINES_REQUIRED=1, which makes the tests
# fail rather than skip when an engine cannot be reached.

ENGINES_DIR=""
PG_BIN=""

_as_owner() {  # user, command...: runs the command as the unprivileged owner when we are root
  local user=$1; shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

stop_engines() {
  [ -n "$ENGINES_DIR" ] || return 0
  if [ -f "$ENGINES_DIR/pg/data/postmaster.pid" ]; then
    _as_owner postgres "$PG_BIN/pg_ctl" -D "$ENGINES_DIR/pg/data" -m immediate -t 30 stop >/dev/null 2>&1 || true
  fi
  if [ -f "$ENGINES_DIR/my/mariadb.pid" ]; then
    local pid; pid=$(cat "$ENGINES_DIR/my/mariadb.pid" 2>/dev/null || true)
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$ENGINES_DIR"
  ENGINES_DIR=""
}

_start_pg() {
  PG_BIN=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
  [ -x "$PG_BIN/initdb" ] || { echo "PostgreSQL 15 binaries not found" >&2; return 1; }
  local dir="$ENGINES_DIR/pg"
  mkdir -p "$dir"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"
  _as_owner postgres timeout 120 "$PG_BIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
  # Durability is worthless for a throwaway cluster; skipping it keeps the
  # suite fast on slow disks.
  _as_owner postgres "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    >/dev/null || { cat "$dir/server.log" >&2; return 1; }
  export ORVANE_TEST_PG="host=$dir port=5432 user=postgres dbname=postgres"
}

_start_mariadb() {
  local dir="$ENGINES_DIR/my"
  # Temporary tables go to a directory of this server's own: two servers
  # sharing /tmp (two runs at once) clash on their names while installing.
  mkdir -p "$dir/tmp"
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then chown -R mysql: "$dir"; user_opt=(--user=mysql); fi
  timeout 120 mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  mariadbd --no-defaults "${user_opt[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/mariadb.sock" \
    --pid-file="$dir/mariadb.pid" --skip-networking --skip-log-bin --log-error="$dir/server.log" \
    --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=64M --innodb-doublewrite=0 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci >/dev/null 2>&1 &
  for _ in $(seq 1 120); do
    if mariadb-admin --no-defaults --socket="$dir/mariadb.sock" -uroot ping >/dev/null 2>&1; then
      export ORVANE_TEST_MARIADB="$dir/mariadb.sock"
      return 0
    fi
    sleep 0.5
  done
  echo "MariaDB did not start within 60 s" >&2
  cat "$dir/server.log" >&2 || true
  return 1
}

start_engines() {
  ENGINES_DIR=$(mktemp -d /tmp/orvane-engines.XXXXXX)
  chmod 755 "$ENGINES_DIR"
  trap stop_engines EXIT
  trap 'exit 130' INT TERM
  _start_pg
  _start_mariadb
  export ORVANE_TEST_ENGINES_REQUIRED=1
}
