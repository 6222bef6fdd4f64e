/*
 * Decides, before any table is emptied, whether the connected user can truncate a given list of
 * tables. checkTruncatable collects the database name and the tables present with one query, then
 * the user's SHOW GRANTS lines, and returns an error for the first table that is absent or has no
 * covering grant. The grants are judged as text: grantsAllow cuts each line into its privileges
 * and its object, and the helpers above it match these against the privilege, database and table.
 * Nothing here writes to the server.
 */
#include "stages/truncate_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace mig {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A name without a backquote at both ends comes back as it is, so bare and quoted names can both
// be passed.
std::string unquoted(std::string_view name) {
    if (name.size() < 2 || name.front() != '`' || name.back() != '`') return std::string(name);
    std::string out;
    // Stops before the closing quote, which also keeps name[i + 1] in range. `a``b` gives a`b.
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        out += name[i];
        if (name[i] == '`' && name[i + 1] == '`') ++i;  // a doubled backquote is one
    }
    return out;
}

// The privileges of "GRANT a, b (col, col), c ON ...", split at the commas outside parentheses.
std::vector<std::string_view> privileges(std::string_view list) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    // Runs one step past the last character so that the final piece, which no comma ends, is
    // stored too; the size test comes first so list[i] is not read there. "SELECT (a, b), DROP"
    // gives "SELECT (a, b)" and "DROP".
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || (list[i] == ',' && depth == 0)) {
            out.push_back(trim(list.substr(start, i - start)));
            start = i + 1;
        } else if (list[i] == '(') {
            ++depth;
        } else if (list[i] == ')') {
            --depth;
        }
    }
    return out;
}

// A GRANT's database pattern: % any run, _ any one character, \ takes the next literally.
bool matchesPattern(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    const char p = pattern.front();
    if (p == '%') {
        // Tries every length for the run, from nothing up to the whole rest of the name, so
        // "shop%" matches both "shop" and "shop2".
        for (size_t skip = 0; skip <= name.size(); ++skip)
            if (matchesPattern(pattern.substr(1), name.substr(skip))) return true;
        return false;
    }
    if (name.empty()) return false;
    // "a\_b" matches "a_b" but not "axb". A backslash that ends the pattern falls through and
    // stands for itself.
    if (p == '\\' && pattern.size() > 1)
        return pattern[1] == name.front() && matchesPattern(pattern.substr(2), name.substr(1));
    if (p != '_' && p != name.front()) return false;
    return matchesPattern(pattern.substr(1), name.substr(1));
}

// The end of the back-quoted name that starts at `at`, just past its closing quote.
std::optional<size_t> quotedNameEnd(std::string_view s, size_t at) {
    if (at >= s.size() || s[at] != '`') return std::nullopt;
    for (size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] != '`') continue;
        if (i + 1 < s.size() && s[i + 1] == '`') {
            ++i;
            continue;
        }
        return i + 1;
    }
    return std::nullopt;
}

// Whether one grant line's object ("*.*", "`db`.*", "`db`.`table`") covers the table.
bool objectCovers(std::string_view object, std::string_view db, std::string_view table) {
    if (object == "*.*") return true;
    auto dbEnd = quotedNameEnd(object, 0);
    // For "`shop`.*" the end is 6, the index of the dot, and the rest is "*".
    if (!dbEnd || *dbEnd >= object.size() || object[*dbEnd] != '.') return false;
    const std::string dbPattern = unquoted(object.substr(0, *dbEnd));
    const std::string_view rest = object.substr(*dbEnd + 1);
    // Wildcards count just for a whole-database grant; with a table named, the database is
    // compared literally.
    if (rest == "*") return matchesPattern(dbPattern, db);
    auto tableEnd = quotedNameEnd(rest, 0);
    if (!tableEnd || *tableEnd != rest.size()) return false;
    return dbPattern == db && unquoted(rest) == table;
}

}  // namespace

bool grantsAllow(const std::vector<std::string>& grants, std::string_view privilege,
                 std::string_view db, std::string_view table) {
    for (const std::string& line : grants) {
        std::string_view g(line);
        if (!g.starts_with("GRANT ")) continue;
        const size_t on = g.find(" ON ");
        if (on == std::string_view::npos) continue;  // a role granted, no privileges
        std::string_view object = g.substr(on + 4);
        if (object.starts_with("FUNCTION ") || object.starts_with("PROCEDURE ") ||
            object.starts_with("PACKAGE "))
            continue;
        // Without a " TO " the find gives npos and substr keeps the whole text.
        object = object.substr(0, object.find(" TO "));
        const auto privs = privileges(g.substr(6, on - 6));
        // The " (" after the name keeps a longer privilege from passing for a shorter one: "CREATE
        // VIEW" does not grant CREATE, while "SELECT (id)" does count for SELECT.
        const bool granted = std::any_of(privs.begin(), privs.end(), [&](std::string_view p) {
            // A grant on some columns counts: which columns it needs is the server's to judge.
            const bool onColumns = p.size() > privilege.size() && p.starts_with(privilege) &&
                                   p.substr(privilege.size()).starts_with(" (");
            return p == privilege || onColumns || p == "ALL PRIVILEGES" || p == "ALL";
        });
        // Privilege and object must match on the same line; otherwise the next line is tried.
        if (granted && objectCovers(trim(object), db, table)) return true;
    }
    return false;
}

bool grantsAllowTruncate(const std::vector<std::string>& grants, std::string_view db,
                         std::string_view table) {
    return grantsAllow(grants, "DROP", db, table);
}

Result<std::vector<std::string>> readOwnGrants(DbRef db) {
    std::vector<std::string> grants;
    RowHandler grantRows;
    grantRows.row = [&](std::span<const Value> row) -> Status {
        if (!row.empty())
            if (auto line = row[0].get<std::string>()) grants.push_back(*line);
        return {};
    };
    // A failed query is returned as an error, since an empty list would read as a user without
    // privileges.
    if (Status st = runQuery(db, "SHOW GRANTS", {}, grantRows); !st.ok()) return st.error();
    return grants;
}

Status checkTruncatable(DbSession& conn, std::span<const std::string> tables) {
    std::string db;
    std::set<std::string> present;
    RowHandler tableRows;
    // Each row gives the database first and a table name second. With no rows db stays empty and
    // the first table asked for is reported as absent.
    tableRows.row = [&](std::span<const Value> row) -> Status {
        if (row.size() >= 2) {
            if (auto name = row[0].get<std::string>()) db = *name;
            if (auto name = row[1].get<std::string>()) present.insert(*name);
        }
        return {};
    };
    if (Status st = runQuery(conn, truncateCheckTablesQuery, {}, tableRows); !st.ok()) return st;
    auto grants = readOwnGrants(conn);
    if (!grants.ok()) return grants.error();

    for (const std::string& tbl : tables) {
        // The set holds names as the server returns them, so a quoted name is stripped for the
        // lookups; the messages show it as the caller wrote it.
        const std::string name = unquoted(tbl);
        if (!present.contains(name))
            return makeError(fmt::format(
                "table {} does not exist in database `{}`, or this user has no right on it; "
                "nothing was emptied",
                tbl, db));
        if (!grantsAllowTruncate(*grants, db, name))
            return makeError(fmt::format(
                "this user may not truncate {} (TRUNCATE needs the DROP privilege on it); "
                "nothing was emptied",
                tbl));
    }
    return {};
}

}  // namespace mig
