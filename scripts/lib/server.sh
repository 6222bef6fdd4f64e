# shellcheck shell=bash
# A throwaway MariaDB server for tests and demos, and the packages the project needs.
#
# Source this file, then:
#   mig_install_packages   install whatever of the build and test packages is missing
#   mig_server_start [PORT]
#                          start a private server, on PORT of 127.0.0.1 when given (a port in
#                          use then fails the start), else on a free port; exports
#                          MIG_TEST_SERVER, MIG_TEST_TLS_CA and MIG_SERVER_*; MIG_SERVER_ARGS,
#                          when set, holds further daemon options (split at blanks, after the
#                          usual ones, so they win), for a server with a setting of its own
#   mig_valid_port TEXT    whether TEXT is a TCP port number, 1 to 65535
#   mig_port_listening PORT
#                          whether something listens on PORT of 127.0.0.1
#   mig_server_stop        shut it down and delete its files (safe to call twice)
#
# The server lives entirely in a fresh temporary folder with its own data directory, socket
# and pid file, reads no option file (--no-defaults) and listens on 127.0.0.1 only, so a
# system-wide server, its data and /etc are never touched. It offers TLS with a certificate
# of its own private CA (MIG_TEST_TLS_CA names the CA file) and still takes plain connections.

# dpkg-dev and file: cpack -G DEB reads the binary's libraries with dpkg-shlibdeps and file.
# groff-base and man-db: the tests render the manual page, as man(1) shows it.
MIG_PACKAGES=(g++ cmake make pkg-config libmariadb-dev libfmt-dev libcctz-dev dpkg-dev file
    libgtest-dev googletest mariadb-server mariadb-client tzdata openssl clang libclang-rt-dev
    galera-4 rsync clang-format groff-base man-db)

mig_install_packages() {
    local missing=() pkg status
    for pkg in "${MIG_PACKAGES[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
        [[ "$status" == "installed" ]] || missing+=("$pkg")
    done
    ((${#missing[@]} == 0)) && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    # A package's maintainer script may try to start the distribution's own server; that
    # server is never used here, so policy-rc.d refusing the start is fine either way.
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        "${missing[@]}"
}

# Finds a TCP port on 127.0.0.1 that nothing listens on. Another process may take it before
# the server binds it; mig_server_start retries with a new port when that happens. The port is
# chosen outside the range the kernel gives to outgoing connections where there is room: a port
# in it can be any client socket's of the tests' thousands of connections, and a Galera node
# that found its port so taken failed three starts in a row on a busy two-core machine.
mig_free_port() {
    local port tries low=0 high=0 from=20000 span=40000
    if read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null; then
        if ((low >= 12000)); then
            from=10000 span=$((low - 10000))
        elif ((high <= 55000)); then
            from=$((high + 1)) span=$((65535 - high))
        fi
    fi
    ((span <= 32767)) || span=32767
    for ((tries = 0; tries < 200; tries++)); do
        port=$((from + RANDOM % span))
        if ! mig_port_listening "$port"; then
            echo "$port"
            return 0
        fi
    done
    echo "no free port found on 127.0.0.1" >&2
    return 1
}

mig_valid_port() {
    [[ "$1" =~ ^[1-9][0-9]{0,4}$ ]] && (($1 <= 65535))
}

mig_port_listening() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

mig_find_binary() {
    local name
    for name in "$@"; do
        if command -v "$name" >/dev/null 2>&1; then
            command -v "$name"
            return 0
        fi
        if [[ -x "/usr/sbin/$name" ]]; then
            echo "/usr/sbin/$name"
            return 0
        fi
    done
    echo "none of these is installed: $*" >&2
    return 1
}

mig_random_password() {
    # Hex digits only, so the password needs no escaping in a DSN or in SQL.
    od -An -N12 -tx1 /dev/urandom | tr -d ' \n'
    echo
}

# A private CA and a server certificate signed by it, in DIR: ca.pem, server-cert.pem,
# server-key.pem. Nothing trusts the CA unless told to, so a client that verifies the server
# against the system's CAs must refuse it. The certificate names 127.0.0.1, the only address
# the server listens on, so that a client given the CA file accepts it.
mig_tls_make_certs() {
    local dir=$1
    mkdir -p "$dir" &&
        openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=migrate test CA" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" \
            -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" &&
        openssl req -newkey rsa:2048 -nodes -subj "/CN=migrate test server" \
            -keyout "$dir/server-key.pem" -out "$dir/server.csr" &&
        printf '%s\n' "basicConstraints=CA:FALSE" "subjectAltName=IP:127.0.0.1" \
            "extendedKeyUsage=serverAuth" >"$dir/server.ext" &&
        openssl x509 -req -days 365 -in "$dir/server.csr" -CA "$dir/ca.pem" \
            -CAkey "$dir/ca-key.pem" -CAcreateserial -extfile "$dir/server.ext" \
            -out "$dir/server-cert.pem"
}

# Runs one SQL text as root over the private socket.
mig_server_sql() {
    "$MIG_SERVER_CLIENT" --no-defaults --protocol=socket --socket="$MIG_SERVER_SOCKET" \
        -uroot --batch --skip-column-names -e "$1"
}

# Makes a fresh folder for a throwaway server (named PREFIX.XXXXXX) with its data directory
# installed, and exports what the other functions use: MIG_SERVER_DIR, _CLIENT, _ADMIN,
# _SOCKET, _PIDFILE, _LOG, and MIG_SERVER_DAEMON and MIG_SERVER_DATADIR for the caller that
# starts the daemon.
mig_server_prepare() {
    local prefix=$1 install_db client admin
    MIG_SERVER_DAEMON=$(mig_find_binary mariadbd mysqld) || return 1
    install_db=$(mig_find_binary mariadb-install-db mysql_install_db) || return 1
    client=$(mig_find_binary mariadb mysql) || return 1
    admin=$(mig_find_binary mariadb-admin mysqladmin) || return 1

    # A socket path must stay short (about 100 bytes), so a long TMPDIR is not used. A path
    # socket is reachable from every network namespace, so the server is administered
    # through it wherever it listens.
    local base="${TMPDIR:-/tmp}"
    ((${#base} <= 60)) || base=/tmp
    MIG_SERVER_DIR=$(mktemp -d "$base/$prefix.XXXXXX") || return 1
    export MIG_SERVER_DIR MIG_SERVER_DAEMON
    export MIG_SERVER_CLIENT="$client" MIG_SERVER_ADMIN="$admin"
    export MIG_SERVER_SOCKET="$MIG_SERVER_DIR/mysqld.sock"
    export MIG_SERVER_PIDFILE="$MIG_SERVER_DIR/mysqld.pid"
    export MIG_SERVER_LOG="$MIG_SERVER_DIR/error.log"
    export MIG_SERVER_DATADIR="$MIG_SERVER_DIR/data"
    mkdir -p "$MIG_SERVER_DATADIR" "$MIG_SERVER_DIR/tmp"
    # Its own temporary directory: installations sharing /tmp collide on the server's
    # temporary file names.
    if ! "$install_db" --no-defaults --datadir="$MIG_SERVER_DATADIR" \
        --tmpdir="$MIG_SERVER_DIR/tmp" --user="$(id -un)" --auth-root-authentication-method=normal --skip-test-db \
        >"$MIG_SERVER_DIR/install.log" 2>&1; then
        echo "mariadb-install-db failed; its output:" >&2
        cat "$MIG_SERVER_DIR/install.log" >&2
        mig_server_stop
        return 1
    fi
}

# Waits up to 60 s (a cold first start on a slow machine takes a few seconds) for the daemon
# started as MIG_SERVER_PID to answer on its socket; fails when it ends or stays silent.
mig_server_wait() {
    local waited
    for ((waited = 0; waited < 600; waited++)); do
        kill -0 "$MIG_SERVER_PID" 2>/dev/null || return 1
        if "$MIG_SERVER_ADMIN" --no-defaults --protocol=socket --socket="$MIG_SERVER_SOCKET" \
            -uroot --connect-timeout=2 ping >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

mig_server_start() {
    local wanted_port=${1:-}
    if [[ -n "$wanted_port" ]] && ! mig_valid_port "$wanted_port"; then
        echo "mig_server_start: the port must be a number from 1 to 65535, not '$wanted_port'" >&2
        return 1
    fi
    if [[ -n "$wanted_port" ]] && mig_port_listening "$wanted_port"; then
        echo "port $wanted_port of 127.0.0.1 is in use; choose another" >&2
        return 1
    fi
    mig_server_prepare mig-server || return 1
    local datadir="$MIG_SERVER_DATADIR" user
    user=$(id -un)

    local tls="$MIG_SERVER_DIR/tls"
    if ! mig_tls_make_certs "$tls" >"$MIG_SERVER_DIR/tls.log" 2>&1; then
        echo "could not make the test server's TLS certificate; openssl said:" >&2
        cat "$MIG_SERVER_DIR/tls.log" >&2
        mig_server_stop
        return 1
    fi

    local extra=()
    read -ra extra <<<"${MIG_SERVER_ARGS:-}"
    local attempt port started=0
    for ((attempt = 1; attempt <= 5 && started == 0; attempt++)); do
        if [[ -n "$wanted_port" ]]; then
            port=$wanted_port
        else
            port=$(mig_free_port) || break
        fi
        : >"$MIG_SERVER_LOG"
        "$MIG_SERVER_DAEMON" --no-defaults --user="$user" \
            --datadir="$datadir" --tmpdir="$MIG_SERVER_DIR/tmp" \
            --socket="$MIG_SERVER_SOCKET" --pid-file="$MIG_SERVER_PIDFILE" \
            --log-error="$MIG_SERVER_LOG" \
            --bind-address=127.0.0.1 --port="$port" \
            --max-allowed-packet=256M --innodb-buffer-pool-size=512M \
            --innodb-flush-log-at-trx-commit=2 --skip-log-bin \
            --character-set-server=utf8mb4 --max-connections=500 --general-log=0 \
            --ssl-ca="$tls/ca.pem" --ssl-cert="$tls/server-cert.pem" \
            --ssl-key="$tls/server-key.pem" --require-secure-transport=OFF "${extra[@]}" \
            >>"$MIG_SERVER_LOG" 2>&1 </dev/null &
        MIG_SERVER_PID=$!
        export MIG_SERVER_PID
        if mig_server_wait; then
            started=1
            break
        fi
        if kill -0 "$MIG_SERVER_PID" 2>/dev/null; then
            echo "the test server did not accept connections within 60 s" >&2
            break
        fi
        if grep -q "Address already in use" "$MIG_SERVER_LOG"; then
            if [[ -n "$wanted_port" ]]; then
                echo "port $port of 127.0.0.1 is in use; choose another" >&2
                mig_server_stop
                return 1
            fi
            echo "port $port was taken meanwhile; trying another" >&2
            continue
        fi
        break
    done

    if ((started == 0)); then
        echo "could not start the test server ($MIG_SERVER_DAEMON); its error log:" >&2
        cat "$MIG_SERVER_LOG" >&2 || true
        mig_server_stop
        return 1
    fi
    export MIG_SERVER_PORT="$port"

    local password
    password=$(mig_random_password)
    if ! mig_server_sql "CREATE USER 'migrate'@'127.0.0.1' IDENTIFIED BY '$password';
        GRANT ALL PRIVILEGES ON *.* TO 'migrate'@'127.0.0.1' WITH GRANT OPTION;
        CREATE USER 'migrate'@'localhost' IDENTIFIED BY '$password';
        GRANT ALL PRIVILEGES ON *.* TO 'migrate'@'localhost' WITH GRANT OPTION;
        FLUSH PRIVILEGES;"; then
        echo "could not create the test user; the server's error log:" >&2
        cat "$MIG_SERVER_LOG" >&2 || true
        mig_server_stop
        return 1
    fi
    export MIG_SERVER_USER=migrate MIG_SERVER_PASSWORD="$password"
    export MIG_TEST_SERVER="migrate:$password@tcp(127.0.0.1:$port)/"
    export MIG_TEST_TLS_CA="$tls/ca.pem"
    echo "test server: MariaDB on 127.0.0.1:$port (files in $MIG_SERVER_DIR)"
}

mig_server_stop() {
    if [[ -n "${MIG_SERVER_PID:-}" ]] && kill -0 "$MIG_SERVER_PID" 2>/dev/null; then
        "$MIG_SERVER_ADMIN" --no-defaults --protocol=socket --socket="$MIG_SERVER_SOCKET" \
            -uroot --connect-timeout=5 shutdown >/dev/null 2>&1 || true
        local waited
        for ((waited = 0; waited < 300; waited++)); do
            kill -0 "$MIG_SERVER_PID" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$MIG_SERVER_PID" 2>/dev/null; then
            kill -TERM "$MIG_SERVER_PID" 2>/dev/null || true
            sleep 2
            kill -KILL "$MIG_SERVER_PID" 2>/dev/null || true
        fi
        wait "$MIG_SERVER_PID" 2>/dev/null || true
    fi
    if [[ -n "${MIG_SERVER_DIR:-}" && -d "$MIG_SERVER_DIR" ]]; then
        rm -rf -- "$MIG_SERVER_DIR"
    fi
    unset MIG_SERVER_PID MIG_SERVER_DIR MIG_TEST_SERVER MIG_SERVER_PORT MIG_SERVER_PASSWORD \
        MIG_TEST_TLS_CA
}
