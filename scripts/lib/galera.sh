# shellcheck shell=bash
# A throwaway three-node MariaDB Galera cluster on 127.0.0.1, for tests against a clustered
# target.
#
# Source this file, then:
#   mig_galera_start            start the cluster; exports MIG_GALERA_DIR, MIG_GALERA_PASSWORD,
#                               MIG_GALERA_DSN1..3 ("migrate:PASSWORD@tcp(127.0.0.1:PORT)/"),
#                               MIG_GALERA_PORT1..3 and MIG_GALERA_SOCKET1..3, and writes the
#                               same as NAME=VALUE lines into $MIG_GALERA_DIR/cluster.env
#   mig_galera_sql N SQL        run SQL as root on node N over its private socket
#   mig_galera_stop [DIR]       shut every node down and delete the folder (safe to call twice;
#                               DIR defaults to MIG_GALERA_DIR, so a process other than the
#                               one that started the cluster can stop it)
#
# Every node has its own data directory, socket and ports (client, group communication,
# incremental and full state transfer) in one fresh temporary folder, reads no option file
# and binds 127.0.0.1 only. Node 1 bootstraps the cluster; nodes 2 and 3 join it by an rsync
# state transfer from a member that is already synced. The daemons run as the current user.
# The functions work under "set -euo pipefail" as well as without it.

MIG_GALERA_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/server.sh
source "$MIG_GALERA_LIB/server.sh"

MIG_GALERA_PROVIDER=${MIG_GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}
MIG_GALERA_NODES=3
# Seconds a node may take to join and become ready; a state transfer of an empty data
# directory takes a few seconds, a cold start on a loaded machine longer.
MIG_GALERA_WAIT=${MIG_GALERA_WAIT:-90}

mig_galera_client() {
    local dir=$1 node=$2
    shift 2
    "$(mig_find_binary mariadb mysql)" --no-defaults --protocol=socket \
        --socket="$dir/node$node/mysqld.sock" -uroot --connect-timeout=5 --batch \
        --skip-column-names "$@"
}

mig_galera_sql() {
    mig_galera_client "$MIG_GALERA_DIR" "$1" -e "$2"
}

# The value of one status variable on a node, empty when the node does not answer.
mig_galera_status() {
    { mig_galera_client "$1" "$2" -e "SHOW GLOBAL STATUS LIKE '$3'" 2>/dev/null || true; } |
        cut -f2
}

# Prints the error log of every node to stderr, for a failure message.
mig_galera_show_logs() {
    local dir=$1 node
    for ((node = 1; node <= MIG_GALERA_NODES; node++)); do
        echo "---- node $node: $dir/node$node/error.log" >&2
        tail -n 60 "$dir/node$node/error.log" >&2 2>/dev/null || true
    done
}

# Twelve distinct ports that nothing listens on: four per node.
mig_galera_pick_ports() {
    local -n out=$1
    local port seen=" "
    out=()
    while ((${#out[@]} < 4 * MIG_GALERA_NODES)); do
        port=$(mig_free_port) || return 1
        [[ "$seen" == *" $port "* ]] && continue
        seen+="$port "
        out+=("$port")
    done
}

# Starts node N of the cluster in DIR; the ports come from the array PORTS (client, group
# communication, incremental transfer, full transfer for node 1, then node 2, ...).
mig_galera_start_node() {
    local dir=$1 node=$2 daemon=$3
    shift 3
    local ports=("$@")
    local base=$(((node - 1) * 4))
    local port=${ports[base]} gport=${ports[base + 1]} ist=${ports[base + 2]}
    local sst=${ports[base + 3]}
    local members="" n
    for ((n = 0; n < MIG_GALERA_NODES; n++)); do
        members+="${members:+,}127.0.0.1:${ports[n * 4 + 1]}"
    done
    local bootstrap=()
    ((node == 1)) && bootstrap=(--wsrep-new-cluster)
    local nd="$dir/node$node"
    "$daemon" --no-defaults --user="$(id -un)" \
        --datadir="$nd/data" --tmpdir="$nd/tmp" --socket="$nd/mysqld.sock" \
        --pid-file="$nd/mysqld.pid" --log-error="$nd/error.log" \
        --bind-address=127.0.0.1 --port="$port" \
        --character-set-server=utf8mb4 --max-allowed-packet=256M --max-connections=200 \
        --innodb-buffer-pool-size=128M --innodb-log-file-size=64M \
        --innodb-flush-log-at-trx-commit=2 --skip-log-bin --general-log=0 \
        --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
        --wsrep-on=ON --wsrep-provider="$MIG_GALERA_PROVIDER" \
        --wsrep-cluster-name=mig_test_cluster --wsrep-node-name="node$node" \
        --wsrep-cluster-address="gcomm://$members" \
        --wsrep-node-address=127.0.0.1 --wsrep-node-incoming-address="127.0.0.1:$port" \
        --wsrep-provider-options="base_host=127.0.0.1;base_port=$gport;gmcast.listen_addr=tcp://127.0.0.1:$gport;ist.recv_addr=127.0.0.1:$ist;gcache.size=32M" \
        --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$sst" \
        "${bootstrap[@]}" >>"$nd/error.log" 2>&1 </dev/null &
    echo $! >"$nd/daemon.pid"
}

# Waits until node N is a ready member of a cluster of WANT nodes. Fails early when the
# daemon of any node started so far has died: the cluster cannot grow to WANT then.
mig_galera_wait_node() {
    local dir=$1 node=$2 want=$3 deadline=$((SECONDS + MIG_GALERA_WAIT))
    local pid ready size other
    while ((SECONDS < deadline)); do
        for ((other = 1; other <= MIG_GALERA_NODES; other++)); do
            [[ -r "$dir/node$other/daemon.pid" ]] || continue
            pid=$(cat "$dir/node$other/daemon.pid")
            if ! kill -0 "$pid" 2>/dev/null; then
                echo "galera node $other (pid $pid) exited during start-up" >&2
                return 1
            fi
        done
        ready=$(mig_galera_status "$dir" "$node" wsrep_ready)
        size=$(mig_galera_status "$dir" "$node" wsrep_cluster_size)
        [[ "$ready" == ON && "$size" == "$want" ]] && return 0
        sleep 0.2
    done
    echo "galera node $node did not report wsrep_ready=ON and wsrep_cluster_size=$want" \
        "within ${MIG_GALERA_WAIT} s (last: wsrep_ready='$ready'," \
        "wsrep_cluster_size='$size')" >&2
    return 1
}

# One attempt at the whole cluster in a fresh DIR. Returns 2 when a port was taken meanwhile,
# so that the caller may try other ports.
mig_galera_try_start() {
    local dir=$1 daemon install_db node
    daemon=$(mig_find_binary mariadbd mysqld) || return 1
    install_db=$(mig_find_binary mariadb-install-db mysql_install_db) || return 1
    local ports=()
    mig_galera_pick_ports ports || return 1

    # One after another, each with a temporary directory of its own: installations sharing
    # /tmp (these or another test's) collide on the server's temporary file names.
    for ((node = 1; node <= MIG_GALERA_NODES; node++)); do
        mkdir -p "$dir/node$node/data" "$dir/node$node/tmp"
        : >"$dir/node$node/error.log"
        # A joiner's data directory is replaced by the state transfer; it still needs the
        # system tables to start up at all.
        if ! "$install_db" --no-defaults --datadir="$dir/node$node/data" \
            --tmpdir="$dir/node$node/tmp" --user="$(id -un)" \
            --auth-root-authentication-method=normal --skip-test-db \
            >"$dir/node$node/install.log" 2>&1; then
            echo "mariadb-install-db failed for galera node $node; its output:" >&2
            cat "$dir/node$node/install.log" >&2
            return 1
        fi
    done
    # The rsync daemon that receives a state transfer, when started by root, writes as the
    # user nobody; the joiners' data directories must then be its. The daemons, running as
    # root, can use them all the same.
    if ((EUID == 0)); then
        chmod 755 "$dir" "$dir"/node*
        for ((node = 2; node <= MIG_GALERA_NODES; node++)); do
            chown -R nobody: "$dir/node$node/data" || return 1
        done
    fi

    mig_galera_start_node "$dir" 1 "$daemon" "${ports[@]}"
    if ! mig_galera_wait_node "$dir" 1 1; then
        grep -q "Address already in use" "$dir/node1/error.log" && return 2
        return 1
    fi
    # The joiners together: a joiner that finds no free donor asks again a moment later.
    for ((node = 2; node <= MIG_GALERA_NODES; node++)); do
        mig_galera_start_node "$dir" "$node" "$daemon" "${ports[@]}"
    done
    for ((node = 1; node <= MIG_GALERA_NODES; node++)); do
        if ! mig_galera_wait_node "$dir" "$node" "$MIG_GALERA_NODES"; then
            grep -q "Address already in use" "$dir"/node*/error.log && return 2
            return 1
        fi
    done
    for ((node = 1; node <= MIG_GALERA_NODES; node++)); do
        echo "MIG_GALERA_PORT$node=${ports[(node - 1) * 4]}" >>"$dir/cluster.env"
        echo "MIG_GALERA_SOCKET$node=$dir/node$node/mysqld.sock" >>"$dir/cluster.env"
    done
}

mig_galera_start() {
    [[ -r "$MIG_GALERA_PROVIDER" ]] || {
        echo "the Galera provider $MIG_GALERA_PROVIDER is missing; install galera-4" >&2
        return 1
    }
    local base="${TMPDIR:-/tmp}"
    ((${#base} <= 40)) || base=/tmp
    local attempt rc=1
    for ((attempt = 1; attempt <= 3; attempt++)); do
        MIG_GALERA_DIR=$(mktemp -d "$base/mig-galera.XXXXXX") || return 1
        export MIG_GALERA_DIR
        rc=0
        mig_galera_try_start "$MIG_GALERA_DIR" || rc=$?
        ((rc == 0)) && break
        if ((rc == 2)); then
            echo "a galera port was taken meanwhile; trying other ports" >&2
        else
            echo "could not start the galera cluster (attempt $attempt of 3); the nodes' error logs:" >&2
            mig_galera_show_logs "$MIG_GALERA_DIR"
        fi
        if [[ -n "${MIG_GALERA_KEEP_FAILED:-}" ]]; then
            echo "MIG_GALERA_KEEP_FAILED is set: leaving $MIG_GALERA_DIR and its nodes" >&2
            return 1
        fi
        mig_galera_stop "$MIG_GALERA_DIR"
        # A node can also die while it joins on a loaded machine (seen once in a state
        # transfer): the whole cluster gets another try in a fresh directory, as for a port.
    done
    ((rc == 0)) || return 1

    local password
    password=$(mig_random_password)
    # Account statements replicate, so creating the user on node 1 creates it everywhere.
    if ! mig_galera_sql 1 "CREATE USER 'migrate'@'127.0.0.1' IDENTIFIED BY '$password';
        GRANT ALL PRIVILEGES ON *.* TO 'migrate'@'127.0.0.1' WITH GRANT OPTION;"; then
        echo "could not create the migrate user on the galera cluster" >&2
        mig_galera_show_logs "$MIG_GALERA_DIR"
        mig_galera_stop
        return 1
    fi
    local env="$MIG_GALERA_DIR/cluster.env" node port more
    more="MIG_GALERA_DIR=$MIG_GALERA_DIR"$'\n'"MIG_GALERA_PASSWORD=$password"$'\n'
    for ((node = 1; node <= MIG_GALERA_NODES; node++)); do
        port=$(sed -n "s/^MIG_GALERA_PORT$node=//p" "$env")
        more+="MIG_GALERA_DSN$node=migrate:$password@tcp(127.0.0.1:$port)/"$'\n'
    done
    printf '%s' "$more" >>"$env"
    local line
    while IFS= read -r line; do
        export "${line?}"
    done <"$env"
    echo "galera cluster: nodes on 127.0.0.1:$MIG_GALERA_PORT1, :$MIG_GALERA_PORT2," \
        ":$MIG_GALERA_PORT3 (files in $MIG_GALERA_DIR)"
}

mig_galera_stop() {
    local dir=${1:-${MIG_GALERA_DIR:-}}
    [[ -n "$dir" && -d "$dir" ]] || return 0
    local node pid pids=()
    # The joiners first, so that the bootstrap node stays primary until the last one leaves.
    for ((node = MIG_GALERA_NODES; node >= 1; node--)); do
        [[ -r "$dir/node$node/daemon.pid" ]] || continue
        pid=$(cat "$dir/node$node/daemon.pid")
        kill -0 "$pid" 2>/dev/null || continue
        pids+=("$pid")
        mig_galera_client "$dir" "$node" -e "SHUTDOWN" >/dev/null 2>&1 ||
            kill -TERM "$pid" 2>/dev/null || true
    done
    local waited
    for pid in "${pids[@]}"; do
        for ((waited = 0; waited < 300; waited++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "galera node (pid $pid) did not shut down within 30 s; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    # An rsync daemon of an interrupted state transfer would keep files open.
    local rsync_pid
    for rsync_pid in "$dir"/node*/data/rsync_sst.pid; do
        if [[ -r "$rsync_pid" ]]; then kill -TERM "$(cat "$rsync_pid")" 2>/dev/null || true; fi
    done
    rm -rf -- "$dir"
    if [[ "${MIG_GALERA_DIR:-}" == "$dir" ]]; then
        unset MIG_GALERA_DIR MIG_GALERA_PASSWORD MIG_GALERA_DSN1 MIG_GALERA_DSN2 \
            MIG_GALERA_DSN3 MIG_GALERA_PORT1 MIG_GALERA_PORT2 MIG_GALERA_PORT3 \
            MIG_GALERA_SOCKET1 MIG_GALERA_SOCKET2 MIG_GALERA_SOCKET3
    fi
}
