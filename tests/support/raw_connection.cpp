/*
 * Wraps one Connector/C connection for test setup and inspection. The try methods do the work and
 * return an error text, empty on success; exec, query and scalar turn that text into a test
 * failure at the caller's line. Scripts are split first, because the connection is opened without
 * the multi-statement flag and takes one statement per call. Results are read completely before a
 * method returns, which leaves the connection ready for the next statement.
 */
#include "tests/support/raw_connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// A fatal failure at the caller's line; a lambda because FAIL() returns from its function.
void failAt(const std::source_location& loc, const std::string& message) {
    // Only the lambda is left by FAIL(), so control comes back to the caller, which must itself
    // return if it cannot go on.
    [&] { FAIL() << loc.file_name() << ":" << loc.line() << ": " << message; }();
}

// Decides whether a chunk can be dropped. A comment followed by a statement gives false, so "--
// note\nSELECT 1" is kept whole, comment included. An empty chunk gives true.
bool onlyCommentsOrBlanks(std::string_view chunk) {
    size_t i = 0;
    while (i < chunk.size()) {
        char c = chunk[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (chunk.substr(i, 2) == "--") {
            size_t end = chunk.find('\n', i);
            i = end == std::string_view::npos ? chunk.size() : end + 1;
        } else {
            return false;
        }
    }
    return true;
}

void appendEscaped(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            // The backslash is escaped too, so that a value holding a backslash and an n (rendered
            // \\n) differs from one holding a line break (rendered \n).
            case '\\':
                out += "\\\\";
                break;
            case '|':
                out += "\\|";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

RawConnection::RawConnection(std::string_view database) {
    const ServerInfo& server = testServer();
    conn_ = mysql_init(nullptr);
    if (conn_ == nullptr) {
        std::fprintf(stderr, "test support: mysql_init failed (out of memory)\n");
        std::abort();
    }
    unsigned timeout = 10;
    mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The C interface needs a terminated string, which a string_view does not promise. An empty
    // name is passed as a null pointer, so no default database is selected.
    std::string db(database);
    if (mysql_real_connect(conn_, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                           db.empty() ? nullptr : db.c_str(), server.port, nullptr, 0) == nullptr) {
        std::fprintf(stderr,
                     "test support: cannot connect to the test server %s:%u as %s (database "
                     "'%s'): %s\nIs the server from scripts/test running and MIG_TEST_SERVER "
                     "current?\n",
                     server.host.c_str(), server.port, server.user.c_str(), db.c_str(),
                     lastError().c_str());
        std::fflush(stderr);
        std::abort();
    }
}

RawConnection::~RawConnection() {
    if (conn_ != nullptr) mysql_close(conn_);
}

// Reads the state of the latest call on conn_, so it has to be called before another statement
// replaces it.
std::string RawConnection::lastError() const {
    return fmt::format("Error {} ({}): {}", mysql_errno(conn_), mysql_sqlstate(conn_),
                       mysql_error(conn_));
}

std::string RawConnection::tryExec(std::string_view sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return lastError();
    // A statement that returns rows (SELECT, SHOW) is drained so the connection stays usable.
    if (MYSQL_RES* res = mysql_store_result(conn_)) {
        // A null result means either a statement without rows or a failed read. The field count
        // tells them apart: it is nonzero when columns were expected.
        mysql_free_result(res);
    } else if (mysql_field_count(conn_) != 0) {
        return lastError();
    }
    return {};
}

void RawConnection::exec(std::string_view sql, std::source_location loc) {
    std::string err = tryExec(sql);
    if (!err.empty()) failAt(loc, fmt::format("statement failed: {}\n  statement: {}", err, sql));
}

// Stops at the first failing statement, as later ones may depend on it; those already run are not
// undone here.
void RawConnection::execScript(std::string_view script, std::source_location loc) {
    for (const std::string& stmt : splitStatements(script)) {
        std::string err = tryExec(stmt);
        if (!err.empty()) {
            failAt(loc, fmt::format("script statement failed: {}\n  statement: {}", err, stmt));
            return;
        }
    }
}

void RawConnection::selectDatabase(std::string_view database, std::source_location loc) {
    std::string db(database);
    if (mysql_select_db(conn_, db.c_str()) != 0)
        failAt(loc, fmt::format("cannot select database {}: {}", db, lastError()));
}

std::string RawConnection::tryQuery(std::string_view sql, Rows& out) {
    // Clearing first means that an error return leaves no rows of an earlier query in `out`.
    out = {};
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return lastError();
    MYSQL_RES* res = mysql_store_result(conn_);
    if (res == nullptr) {
        // An INSERT, for example, ends here with an error text although it has been carried out,
        // since the caller asked for rows.
        if (mysql_field_count(conn_) != 0) return lastError();
        return "the statement returned no result set";
    }
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i)
        out.columns.emplace_back(fields[i].name, fields[i].name_length);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The lengths belong to the row just fetched, so they are read anew for each one. They
        // also keep values with zero bytes whole.
        unsigned long* lengths = mysql_fetch_lengths(res);
        Row r;
        r.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            if (row[i] == nullptr)
                r.emplace_back(std::nullopt);
            else
                r.emplace_back(std::string(row[i], lengths[i]));
        }
        out.rows.push_back(std::move(r));
    }
    mysql_free_result(res);
    return {};
}

Rows RawConnection::query(std::string_view sql, std::source_location loc) {
    Rows out;
    std::string err = tryQuery(sql, out);
    if (!err.empty()) failAt(loc, fmt::format("query failed: {}\n  query: {}", err, sql));
    return out;
}

std::vector<Row> RawConnection::queryRows(std::string_view sql, std::source_location loc) {
    return query(sql, loc).rows;
}

// A NULL value and a failure both give nullopt, but only the failure is also recorded against the
// test.
std::optional<std::string> RawConnection::scalar(std::string_view sql, std::source_location loc) {
    Rows r;
    std::string err = tryQuery(sql, r);
    if (!err.empty()) {
        failAt(loc, fmt::format("query failed: {}\n  query: {}", err, sql));
        return std::nullopt;
    }
    if (r.rows.empty() || r.rows.front().empty()) {
        failAt(loc, fmt::format("query returned no value\n  query: {}", sql));
        return std::nullopt;
    }
    return r.rows.front().front();
}

std::string renderRows(const Rows& rows) {
    std::string out;
    for (size_t i = 0; i < rows.columns.size(); ++i) {
        if (i > 0) out += '|';
        appendEscaped(out, rows.columns[i]);
    }
    out += '\n';
    for (const Row& row : rows.rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += '|';
            if (row[i])
                appendEscaped(out, *row[i]);
            else
                out += "NULL";
        }
        out += '\n';
    }
    return out;
}

// Cuts at each ";\n" without looking at quotes, so a string value must not contain that pair.
// "A;\n-- x\nB;" gives "A" and "-- x\nB".
std::vector<std::string> splitStatements(std::string_view script) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find(";\n", start);
        std::string_view chunk = end == std::string_view::npos ? script.substr(start)
                                                               : script.substr(start, end - start);
        if (!onlyCommentsOrBlanks(chunk)) {
            // A last statement may end in ";" without a line break.
            if (end == std::string_view::npos) {
                // Trailing blanks go first, so that the semicolon is the last character when it is
                // tested.
                while (!chunk.empty() && std::isspace(static_cast<unsigned char>(chunk.back())))
                    chunk.remove_suffix(1);
                if (!chunk.empty() && chunk.back() == ';') chunk.remove_suffix(1);
            }
            out.emplace_back(chunk);
        }
        if (end == std::string_view::npos) break;
        // Steps over both the semicolon and the line break.
        start = end + 2;
    }
    return out;
}

}  // namespace mig::test
