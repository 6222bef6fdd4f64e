/*
 * Decides whether a table name can stand bare in a statement or must be back-quoted because it is
 * a reserved word. The name is lowered and looked up by binary search in one fixed, sorted list
 * that merges the words of both servers, so a word reserved by only one of them is quoted for
 * either. The lookup compares whole words: "order" is found, "orders" is not. Quoting itself is
 * left to the same function that the statement builders use.
 */
#include "model/table_name.h"

#include <algorithm>
#include <iterator>

#include "model/statement_text.h"

namespace mig {

namespace {

// The reserved words of MySQL 8 and of MariaDB 10.11, together, in lower case and sorted.
constexpr std::string_view reservedWords[] = {
    // clang-format off
    "accessible", "add", "all", "alter", "analyze", "and", "as", "asc", "asensitive", "before",
    "between", "bigint", "binary", "blob", "both", "by", "call", "cascade", "case", "change",
    "char", "character", "check", "collate", "column", "condition", "constraint", "continue",
    "convert", "create", "cross", "cube", "cume_dist", "current_date", "current_role",
    "current_time", "current_timestamp", "current_user", "cursor", "database", "databases",
    "day_hour", "day_microsecond", "day_minute", "day_second", "dec", "decimal", "declare",
    "default", "delayed", "delete", "delete_domain_id", "dense_rank", "desc", "describe",
    "deterministic", "distinct", "distinctrow", "div", "do_domain_ids", "double", "drop", "dual",
    "each", "else", "elseif", "empty", "enclosed", "escaped", "except", "exists", "exit", "explain",
    "false", "fetch", "first_value", "float", "float4", "float8", "for", "force", "foreign", "from",
    "fulltext", "function", "generated", "get", "grant", "group", "grouping", "groups", "having",
    "high_priority", "hour_microsecond", "hour_minute", "hour_second", "if", "ignore",
    "ignore_domain_ids", "in", "index", "infile", "inner", "inout", "insensitive", "insert", "int",
    "int1", "int2", "int3", "int4", "int8", "integer", "intersect", "interval", "into",
    "io_after_gtids", "io_before_gtids", "is", "iterate", "join", "json_table", "key", "keys",
    "kill", "lag", "last_value", "lateral", "lead", "leading", "leave", "left", "like", "limit",
    "linear", "lines", "load", "localtime", "localtimestamp", "lock", "long", "longblob",
    "longtext", "loop", "low_priority", "manual", "master_bind", "master_demote_to_replica",
    "master_demote_to_slave", "master_ssl_verify_server_cert", "match", "maxvalue", "mediumblob",
    "mediumint", "mediumtext", "middleint", "minute_microsecond", "minute_second", "mod",
    "modifies", "natural", "no_write_to_binlog", "not", "nth_value", "ntile", "null", "numeric",
    "of", "offset", "on", "optimize", "optimizer_costs", "option", "optionally", "or", "order",
    "out", "outer", "outfile", "over", "page_checksum", "parallel", "parse_vcol_expr", "partition",
    "percent_rank", "portion", "precision", "primary", "procedure", "purge", "qualify", "range",
    "rank", "read", "read_write", "reads", "real", "recursive", "ref_system_id", "references",
    "regexp", "release", "rename", "repeat", "replace", "require", "resignal", "restrict", "return",
    "returning", "revoke", "right", "rlike", "row", "row_number", "rows", "schema", "schemas",
    "second_microsecond", "select", "sensitive", "separator", "set", "show", "signal", "smallint",
    "spatial", "specific", "sql", "sql_big_result", "sql_calc_found_rows", "sql_small_result",
    "sqlexception", "sqlstate", "sqlwarning", "ssl", "starting", "stats_auto_recalc",
    "stats_persistent", "stats_sample_pages", "stored", "straight_join", "system", "table",
    "tablesample", "terminated", "then", "tinyblob", "tinyint", "tinytext", "to", "trailing",
    "trigger", "true", "undo", "union", "unique", "unlock", "unsigned", "update", "usage", "use",
    "using", "utc_date", "utc_time", "utc_timestamp", "values", "varbinary", "varchar",
    "varcharacter", "varying", "virtual", "when", "where", "while", "window", "with", "write",
    "xor", "year_month", "zerofill"
    // clang-format on
};
// Binary search gives wrong answers on an unsorted list, so a word added out of place stops the
// build. The order is by byte: digits come before the underscore and the underscore before
// letters, which puts "int8" before "integer" and "read_write" before "reads". New entries must
// also be in lower case, since the search only ever looks for lowered text.
static_assert(std::is_sorted(std::begin(reservedWords), std::end(reservedWords)));

}  // namespace

// Keywords are matched without regard to case, so "Order" and "ORDER" both count. An empty word is
// not in the list and gives false.
bool isReservedWord(std::string_view word) {
    std::string lower(word);
    // Only A to Z are lowered, independent of the locale; other bytes stay as they are, and the
    // list has only ASCII words.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::binary_search(std::begin(reservedWords), std::end(reservedWords), lower);
}

// The lowered copy serves the lookup alone, so the result keeps the caller's spelling: "Order"
// gives `Order` in back-quotes, while "Members" comes back unchanged. Spelling matters because
// table names can be case-sensitive on the server.
std::string statementTableName(std::string_view table) {
    return isReservedWord(table) ? quoteName(table) : std::string(table);
}

}  // namespace mig
