# A throw-away PostgreSQL cluster for the tests. Sourced by test.sh.
# pg_cluster_start exports PICSERVER_TEST_PG_HOST, _PORT, _USER, _PASSWORD when the
# server came up; tests that need it skip themselves when these are unset.

pg_bin_dir() {
  ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

pg_cluster_start() {
  local bin
  bin=$(pg_bin_dir)
  if [ -z "$bin" ] || ! id postgres >/dev/null 2>&1; then
    echo "PostgreSQL is not available: its tests will be skipped"
    return 0
  fi
  PG_TEST_DIR=$(mktemp -d /tmp/picserver-pg.XXXXXX)
  local pw
  pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  echo "$pw" > "$PG_TEST_DIR/pw"
  chown -R postgres "$PG_TEST_DIR"
  chmod 700 "$PG_TEST_DIR"
  local port
  port=$(free_port)
  # initdb refuses root, and peer authentication would fail: a password over loopback.
  if ! runuser -u postgres -- "$bin/initdb" -D "$PG_TEST_DIR/data" -U picserver --pwfile="$PG_TEST_DIR/pw" \
      --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$PG_TEST_DIR/initdb.log" 2>&1; then
    echo "initdb failed: PostgreSQL tests will be skipped"; cat "$PG_TEST_DIR/initdb.log"; return 0
  fi
  if ! runuser -u postgres -- "$bin/pg_ctl" -D "$PG_TEST_DIR/data" -l "$PG_TEST_DIR/server.log" -w -t 60 \
      -o "-p $port -k $PG_TEST_DIR -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off" start >/dev/null; then
    echo "PostgreSQL did not start: its tests will be skipped"; cat "$PG_TEST_DIR/server.log"; return 0
  fi
  export PICSERVER_TEST_PG_HOST=127.0.0.1 PICSERVER_TEST_PG_PORT=$port
  export PICSERVER_TEST_PG_USER=picserver PICSERVER_TEST_PG_PASSWORD=$pw
  export PICSERVER_TEST_PG_BIN=$bin PICSERVER_TEST_PG_DATA=$PG_TEST_DIR/data
  echo "PostgreSQL test server on 127.0.0.1:$port"
}

pg_cluster_stop() {
  [ -n "${PG_TEST_DIR:-}" ] || return 0
  runuser -u postgres -- "$(pg_bin_dir)/pg_ctl" -D "$PG_TEST_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_TEST_DIR"
  # Whatever runs after this must not reach for a server that is gone.
  unset PG_TEST_DIR PICSERVER_TEST_PG_HOST PICSERVER_TEST_PG_PORT PICSERVER_TEST_PG_USER PICSERVER_TEST_PG_PASSWORD
  unset PICSERVER_TEST_PG_BIN PICSERVER_TEST_PG_DATA
}

# psqlODBC logs every connection to /tmp unless told not to: our own odbcinst.ini.
odbc_setup() {
  local drv
  drv=$(ls /usr/lib/*/odbc/psqlodbcw.so 2>/dev/null | head -n 1)
  [ -n "$drv" ] || return 0
  ODBC_TEST_DIR=$(mktemp -d /tmp/picserver-odbc.XXXXXX)
  cat > "$ODBC_TEST_DIR/odbcinst.ini" <<INI
[PostgreSQL Unicode]
Description=PostgreSQL ODBC driver (Unicode)
Driver=$drv
CommLog=0
Debug=0
INI
  : > "$ODBC_TEST_DIR/odbc.ini"
  export ODBCSYSINI=$ODBC_TEST_DIR ODBCINI=$ODBC_TEST_DIR/odbc.ini
  export PICSERVER_TEST_ODBC_DRIVER="PostgreSQL Unicode"
}
