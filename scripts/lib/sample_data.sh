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
# The generator is plain SQL run on the server, so the same file serves the demo, the tests and
# the benchmark.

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

mig_sample_fill_source() {
    local db=$1 users=$2 shape=${3:-varied}
    [[ "$users" =~ ^[1-9][0-9]*$ ]] || {
        echo "mig_sample_fill_source: the user count must be a positive number, not '$users'" >&2
        return 1
    }
    [[ "$shape" == varied || "$shape" == bench ]] || {
        echo "mig_sample_fill_source: the shape is varied or bench, not '$shape'" >&2
        return 1
    }
    { echo "SET @gen_users = $users, @gen_shape = '$shape';" &&
        cat "$MIG_SAMPLE_LIB/generate.sql" &&
        echo "SELECT what, n FROM generated_counts ORDER BY what;"; } | mig_sample_client "$db"
}

mig_sample_fill_target() {
    mig_sample_client "$1" <"$MIG_SAMPLE_LIB/sample_target.sql"
}

mig_sample_counts() {
    local db=$1 table sql=""
    for table in "${MIG_SAMPLE_TABLES[@]}"; do
        [[ -z "$sql" ]] || sql+=" UNION ALL "
        sql+="SELECT '$table', COUNT(*) FROM \`$table\`"
    done
    mig_sample_client "$db" -e "$sql"
}
