# Shared by the dev/ scripts: start and stop throwaway MariaDB and Redis servers on loopback.
# Source it; every function keeps its state in variables named PAY_*.

# pay_port_in_use PORT: true when something answers on 127.0.0.1:PORT.
pay_port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# pay_free_port: a port nothing listens on, below the range the kernel hands out for port 0 and
# outgoing connections, so a process that binds port 0 meanwhile cannot take it.
pay_free_port() {
  local p low
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "${low:-0}" -gt 20000 ] || low=32768
  for _ in $(seq 1 200); do
    p=$(( (RANDOM % (low - 20000)) + 20000 ))
    if ! pay_port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# pay_start_redis DIR [PORT]: one attempt on PORT, or on a fresh free port; fails when it does not
# answer PING.
pay_start_redis() {
  local dir=$1
  PAY_REDIS_PORT=${2:-$(pay_free_port)}
  rm -f "$dir/redis/redis.pid"
  redis-server --port "$PAY_REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
    --databases 1024 --dir "$dir/redis" --loglevel warning \
    --daemonize yes --pidfile "$dir/redis/redis.pid" --logfile "$dir/redis/redis.log" || return 1
  for _ in $(seq 1 100); do
    redis-cli -p "$PAY_REDIS_PORT" ping >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  [ -f "$dir/redis/redis.pid" ] && kill "$(cat "$dir/redis/redis.pid")" 2>/dev/null
  return 1
}

# pay_start_mysql DIR [PORT]: one attempt on PORT, or on a fresh free port, over the data
# directory made once.
pay_start_mysql() {
  local dir=$1
  # Temporary files in a directory of this server's own: servers of other runs share /tmp.
  mkdir -p "$dir/mysql/tmp"
  if [ ! -d "$dir/mysql/data" ]; then
    # A failed installation is removed, so that the next attempt installs again.
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/mysql/data" \
      --tmpdir="$dir/mysql/tmp" --auth-root-authentication-method=normal --skip-test-db \
      >"$dir/mysql/install.log" 2>&1 \
      || { cat "$dir/mysql/install.log" >&2; rm -rf "$dir/mysql/data"; return 1; }
  fi
  PAY_MYSQL_PORT=${2:-$(pay_free_port)}
  /usr/sbin/mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/mysql/data" \
    --socket="$dir/mysql/mysql.sock" --port="$PAY_MYSQL_PORT" --bind-address=127.0.0.1 \
    --tmpdir="$dir/mysql/tmp" \
    --skip-log-bin --innodb-buffer-pool-size=32M --max-connections=2000 \
    --pid-file="$dir/mysql/mysql.pid" >"$dir/mysql/server.log" 2>&1 &
  PAY_MYSQL_PID=$!
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults -uroot -h127.0.0.1 -P"$PAY_MYSQL_PORT" ping >/dev/null 2>&1 && return 0
    kill -0 "$PAY_MYSQL_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill "$PAY_MYSQL_PID" 2>/dev/null
  wait "$PAY_MYSQL_PID" 2>/dev/null
  PAY_MYSQL_PID=""
  return 1
}

# pay_start_servers DIR [MYSQL_PORT REDIS_PORT]: MariaDB and Redis with their data under DIR, on
# the given ports (empty: free ones); exports PAY_TEST_MYSQL and PAY_TEST_REDIS. A server on a
# free port gets a few attempts, since a free port can be taken by another process between the
# check and the start; one on a given port gets one.
pay_start_servers() {
  local dir=$1 mysql_port=${2:-} redis_port=${3:-}
  mkdir -p "$dir/mysql" "$dir/redis"
  PAY_SERVERS_DIR=$dir
  local ok="" tries=5
  [ -z "$redis_port" ] || tries=1
  for _ in $(seq 1 $tries); do pay_start_redis "$dir" "$redis_port" && { ok=1; break; }; done
  [ -n "$ok" ] || { echo "redis did not start" >&2; cat "$dir/redis/redis.log" >&2 2>/dev/null; return 1; }
  ok="" tries=5
  [ -z "$mysql_port" ] || tries=1
  for _ in $(seq 1 $tries); do pay_start_mysql "$dir" "$mysql_port" && { ok=1; break; }; done
  [ -n "$ok" ] || { echo "mariadb did not start" >&2; cat "$dir/mysql/server.log" >&2; return 1; }
  export PAY_TEST_MYSQL="127.0.0.1:$PAY_MYSQL_PORT"
  export PAY_TEST_REDIS="127.0.0.1:$PAY_REDIS_PORT"
}

pay_stop_servers() {
  [ -n "${PAY_SERVERS_DIR:-}" ] || return 0
  if [ -f "$PAY_SERVERS_DIR/redis/redis.pid" ]; then
    kill "$(cat "$PAY_SERVERS_DIR/redis/redis.pid")" 2>/dev/null || true
  fi
  if [ -n "${PAY_MYSQL_PID:-}" ]; then
    kill "$PAY_MYSQL_PID" 2>/dev/null || true
    wait "$PAY_MYSQL_PID" 2>/dev/null || true
  fi
  PAY_SERVERS_DIR=""
}

# pay_build BUILD_DIR: configure (once) and build.
pay_build() {
  local build=$1
  local sanitize=${SANITIZE:-}
  if [ ! -f "$build/build.ninja" ] || [ "$(cat "$build/.sanitize" 2>/dev/null)" != "$sanitize" ]; then
    cmake -S "$PAY_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE="$sanitize" >/dev/null
    echo "$sanitize" >"$build/.sanitize"
  fi
  cmake --build "$build" -j "${PAY_JOBS:-$(nproc)}"
}

# pay_load_schema PORT: the service's databases on the MariaDB at 127.0.0.1:PORT with the tables
# of schema/ and the order month tables of this month and the next (pay-month-tables of BUILD).
pay_load_schema() {
  local port=$1 build=$2
  local sql="mariadb --no-defaults -uroot -h127.0.0.1 -P$port"
  local db file
  for pair in velmoa: pay_log:order.sql log:log.sql pay_ext:ext.sql pay_main:main.sql; do
    db=${pair%%:*}
    file=${pair#*:}
    $sql -e "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4" || return 1
    [ -z "$file" ] || $sql "$db" <"$PAY_ROOT/schema/$file" || return 1
  done
  PAY_ORDER_DSN="root:@tcp(127.0.0.1:$port)/pay_log?charset=utf8mb4" \
    "$build/tools/schema/pay-month-tables" "$(date +%y%m)" next >/dev/null
}

# pay_wait_lines FILE N PID: waits (up to 20 s) until FILE holds N lines while PID runs.
pay_wait_lines() {
  local file=$1 n=$2 pid=$3
  for _ in $(seq 1 400); do
    [ "$(wc -l <"$file" 2>/dev/null || echo 0)" -ge "$n" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
