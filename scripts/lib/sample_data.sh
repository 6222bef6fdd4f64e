# shellcheck shell=bash
# Sample databases on the throwaway server of server.sh (start it first).
#
#   mig_sample_client DB [ARGS...]      the mariadb client as root on DB, text as utf8mb4
#   mig_sample_create_db DB             (re)create DB with the twelve tables of schema/tables.sql
#   mig_sample_fill_source DB USERS [SHAPE]
#                                       fill DB with USERS generated users of SHAPE, 'varied'
#                                       (the default) or 'bench' (generate.sql); prints what
#                                       the generator made, "what<TAB>n" per line
#   mig_sample_fill_target DB           put the target's own few rows into DB (sample_target.sql)
#   mig_sample_counts DB                "table<TAB>rows" for each of the twelve tables
#
# The SQL texts behind them, for a client of another server (scripts/sample-data):
#   mig_sample_valid_users TEXT         whether TEXT is a user count the generator takes
#   mig_sample_generator_sql USERS [SHAPE]
#                                       the generator's script for USERS users of SHAPE, ending
#                                       with the query of what it made; fails on a bad USERS
#   mig_sample_counts_sql               the query of "table<TAB>rows" for the twelve tables
#
# The generator is plain SQL run on the server, so the same file serves the demo, the tests, the
# benchmark and scripts/sample-data.

MIG_SAMPLE_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MIG_SAMPLE_TABLES=(user user_auth_methods user_device order user_subscribe
    apple_iap_transactions system_logs subscribe payment system user_family user_family_member)

mig_sample_client() {
    local db=$1
    shift
    "$MIG_SERVER_CLIENT" --no-defaults --protocol=socket --socket="$MIG_SERVER_SOCKET" -uroot \
        --default-character-set=utf8mb4 --batch --skip-column-names "$@" "$db"
}

mig_sample_create_db() {
    local db=$1
    mig_server_sql "DROP DATABASE IF EXISTS \`$db\`;
        CREATE DATABASE \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;" &&
        mig_sample_client "$db" <"$MIG_SAMPLE_LIB/../../schema/tables.sql"
}

# The generator's own bound: its users are numbered from a sequence of 1 to 10^9.
MIG_SAMPLE_MAX_USERS=1000000000

mig_sample_valid_users() {
    [[ "$1" =~ ^[1-9][0-9]{0,9}$ ]] && (($1 <= MIG_SAMPLE_MAX_USERS))
}

mig_sample_generator_sql() {
    local users=$1 shape=${2:-varied}
    if ! mig_sample_valid_users "$users"; then
        echo "the user count must be a whole number from 1 to $MIG_SAMPLE_MAX_USERS," \
            "not '$users'" >&2
        return 1
    fi
    [[ "$shape" == varied || "$shape" == bench ]] || {
        echo "the shape is varied or bench, not '$shape'" >&2
        return 1
    }
    echo "SET @gen_users = $users, @gen_shape = '$shape';" &&
        cat "$MIG_SAMPLE_LIB/generate.sql" &&
        echo "SELECT what, n FROM generated_counts ORDER BY what;"
}

mig_sample_fill_source() {
    local db=$1 script
    script=$(mig_sample_generator_sql "$2" "${3:-varied}") || return 1
    mig_sample_client "$db" <<<"$script"
}

mig_sample_fill_target() {
    mig_sample_client "$1" <"$MIG_SAMPLE_LIB/sample_target.sql"
}

mig_sample_counts_sql() {
    local table sql=""
    for table in "${MIG_SAMPLE_TABLES[@]}"; do
        [[ -z "$sql" ]] || sql+=" UNION ALL "
        sql+="SELECT '$table', COUNT(*) FROM \`$table\`"
    done
    echo "$sql"
}

mig_sample_counts() {
    mig_sample_client "$1" -e "$(mig_sample_counts_sql)"
}
