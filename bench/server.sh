# shellcheck shell=bash
# The benchmark's throwaway MariaDB server: the test server of scripts/lib/server.sh with
# settings sized for millions of rows, and optionally inside a network namespace, listening
# on that namespace's own address.
#
# Source scripts/lib/server.sh first, then this file:
#   bench_server_start [NETNS ADDRESS]   start it; exports the MIG_SERVER_* variables that
#                                        mig_server_sql and mig_server_stop use, and BENCH_HOST,
#                                        BENCH_PORT, BENCH_USER, BENCH_PASSWORD
#   mig_server_stop                      shut it down and delete its files
#
# BENCH_BUFFER_POOL sets the InnoDB buffer pool (default 4G): the source, the target and the
# work tables of one scale should fit in it, so that the timings measure the copy, not the disk.

bench_server_start() {
    local netns=${1:-} address=${2:-127.0.0.1}
    local in_ns=()
    [[ -z "$netns" ]] || in_ns=(ip netns exec "$netns")
    mig_server_prepare mig-bench || return 1
    local datadir="$MIG_SERVER_DATADIR" user
    user=$(id -un)

    # In a fresh namespace nothing listens, so the usual port is free there.
    local port=3306
    [[ -n "$netns" ]] || port=$(mig_free_port) || {
        mig_server_stop
        return 1
    }
    # A large redo log keeps checkpoints out of the timed bulk writes; the binary log is off
    # as in the test server, and commits are not flushed to disk one by one.
    "${in_ns[@]}" "$MIG_SERVER_DAEMON" --no-defaults --user="$user" \
        --datadir="$datadir" --tmpdir="$MIG_SERVER_DIR/tmp" \
        --socket="$MIG_SERVER_SOCKET" --pid-file="$MIG_SERVER_PIDFILE" \
        --log-error="$MIG_SERVER_LOG" \
        --bind-address="$address" --port="$port" \
        --max-allowed-packet=1G --innodb-buffer-pool-size="${BENCH_BUFFER_POOL:-4G}" \
        --innodb-log-file-size=2G --innodb-flush-log-at-trx-commit=2 --skip-log-bin \
        --character-set-server=utf8mb4 --max-connections=100 --general-log=0 --skip-name-resolve \
        >>"$MIG_SERVER_LOG" 2>&1 </dev/null &
    MIG_SERVER_PID=$!
    export MIG_SERVER_PID
    if ! mig_server_wait; then
        echo "could not start the benchmark server; its error log:" >&2
        cat "$MIG_SERVER_LOG" >&2 || true
        mig_server_stop
        return 1
    fi

    local password
    password=$(mig_random_password)
    # '%' also admits the client namespace's address; the server is reachable only from
    # this machine's loopback or from the namespaces that the benchmark made.
    if ! mig_server_sql "CREATE USER 'migrate'@'%' IDENTIFIED BY '$password';
        GRANT ALL PRIVILEGES ON *.* TO 'migrate'@'%';
        CREATE USER 'migrate'@'localhost' IDENTIFIED BY '$password';
        GRANT ALL PRIVILEGES ON *.* TO 'migrate'@'localhost';
        FLUSH PRIVILEGES;"; then
        echo "could not create the benchmark user; the server's error log:" >&2
        cat "$MIG_SERVER_LOG" >&2 || true
        mig_server_stop
        return 1
    fi
    export MIG_SERVER_PORT=$port MIG_SERVER_USER=migrate MIG_SERVER_PASSWORD=$password
    export BENCH_HOST=$address BENCH_PORT=$port BENCH_USER=migrate BENCH_PASSWORD=$password
    echo "benchmark server: MariaDB on $address:$port${netns:+ in namespace $netns}" \
        "(files in $MIG_SERVER_DIR)"
}
