// Statements on one connection: a plain query without parameters, a prepared statement with
// them, and their result rows decoded for the reader.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "db/connection.h"
#include "db/packet_size.h"
#include "db/param_binding.h"
#include "db/row_decode.h"

namespace mig {

// Gives the first column of the first row as text: a row holding 7 and "x" gives "7". No rows, or
// a first value that is neither text nor an integer, gives the empty string, so a caller can't
// tell these cases apart from an empty text.
Result<std::string> Connection::queryText(std::string_view sql) {
    std::string out;
    bool got = false;
    RowHandler h;
    // Called for later rows too, since execute reads the result to its end; `got` keeps them from
    // replacing the first.
    h.row = [&](std::span<const Value> row) -> Status {
        if (!got && !row.empty()) {
            // A number (a boolean variable, say) is given in its digits.
            if (auto s = row[0].get<std::string>())
                out = *s;
            else if (auto i = row[0].get<int64_t>())
                out = std::to_string(*i);
            else if (auto u = row[0].get<uint64_t>())
                out = std::to_string(*u);
            got = true;
        }
        return {};
    };
    ExecInfo info;
    Status st = execute(sql, {}, &h, info);
    if (!st.ok()) return st.error();
    return out;
}

Status Connection::execute(std::string_view sql, const Values& params, const RowHandler* rows,
                           ExecInfo& info) {
    // Checked before the size, so a lost connection is reported as such whatever the statement.
    if (broken_) return makeError("invalid connection");
    beginOperation();
    // Counts the values as well as the text and is checked before anything is sent, so a refusal
    // here leaves no half-sent command behind.
    const size_t bytes = statementBytes(sql, params);
    if (bytes > clientCommandBytes)
        return makeError(fmt::format(
            "packet for query is too large: {} bytes exceed the client's limit of {} bytes", bytes,
            clientCommandBytes));
    // Without parameters the text goes out as it stands, in one round trip and with no statement
    // to prepare.
    if (params.empty()) {
        if (settings_.wireObserver) settings_.wireObserver(sql);
        return plainQuery(sql, rows, info);
    }
    return prepared(sql, params, rows, info);
}

Status Connection::plainQuery(std::string_view sql, const RowHandler* rows, ExecInfo& info) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return connError("query");
    // The query has succeeded by now, so zero columns means a statement without a result set, not
    // a failure.
    if (mysql_field_count(mysql_) == 0) {
        info.affectedRows = static_cast<int64_t>(mysql_affected_rows(mysql_));
        info.lastInsertId = mysql_insert_id(mysql_);
        return {};
    }
    // Rows are streamed rather than buffered, so memory stays flat, but the connection takes no
    // other command until the last row has been fetched.
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (!res) return connError("query");
    info.returnedRows = true;
    TextRowDecoder decoder(res, dsn_);
    Status sinkStatus = decoder.begin(rows);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
        // Counts drained rows too: if the handler fails on row 2 of 5, rowsRead still ends at 5.
        ++info.rowsRead;
        if (!sinkStatus.ok()) continue;  // drain the rest so the connection stays usable
        sinkStatus = decoder.row(r, mysql_fetch_lengths(res), rows);
    }
    // mysql_fetch_row gives null both at the end and on a failure; only the error number tells
    // them apart.
    unsigned code = mysql_errno(mysql_);
    Status fetchStatus;
    if (code != 0) fetchStatus = connError("read");
    mysql_free_result(res);
    if (!fetchStatus.ok()) return fetchStatus;
    if (!sinkStatus.ok()) return sinkStatus;
    // Reached only when every row was read and accepted, so `end` never sees a partial result.
    if (rows && rows->end) return rows->end(info.rowsRead);
    return {};
}

Status Connection::prepared(std::string_view sql, const Values& params, const RowHandler* rows,
                            ExecInfo& info) {
    // One list would need several placeholders, while binding gives each value exactly one.
    for (const auto& v : params)
        if (v.isList()) return makeError("internal: list value reached the wire unexpanded");
    ParamBinding binding;
    // Values the server could not take (a year out of range) stop the statement unsent.
    if (Status st = bindParams(params, dsn_.loc, binding); !st.ok()) return st;
    if (settings_.wireObserver) settings_.wireObserver(sql);

    auto prep = preparedFor(std::string(sql), sql);
    if (!prep.ok()) return prep.error();
    MYSQL_STMT* st = *prep;
    // A statement that failed in any way is not kept for reuse.
    PreparedUse release{*this, st};
    Status result = runPrepared(st, params, binding, rows, info);
    release.ok = result.ok();
    return result;
}

Status Connection::runPrepared(MYSQL_STMT* st, const Values& params, ParamBinding& binding,
                               const RowHandler* rows, ExecInfo& info) {
    // The client library reads as many binds as the statement has placeholders, so two
    // placeholders with one value would read past the array.
    unsigned long want = mysql_stmt_param_count(st);
    if (want != params.size())
        return makeError(
            fmt::format("statement expects {} arguments, got {}", want, params.size()));
    // Binding only records where the buffers are; their contents are read by the execute, so
    // `binding` must stay alive and unchanged until then.
    if (mysql_stmt_bind_param(st, binding.binds.data()) != 0) return stmtError(st, "bind");
    if (mysql_stmt_execute(st) != 0) return stmtError(st, "execute");
    return executed(st, rows, info);
}

Status Connection::executed(MYSQL_STMT* st, const RowHandler* rows, ExecInfo& info) {
    if (mysql_stmt_field_count(st) == 0) {
        info.affectedRows = static_cast<int64_t>(mysql_stmt_affected_rows(st));
        info.lastInsertId = mysql_stmt_insert_id(st);
        return {};
    }
    // lastInsertId is left untouched on this path; a statement that returns rows hands over its
    // keys as rows.
    return fetchRows(st, rows, info);
}

Status Connection::fetchRows(MYSQL_STMT* st, const RowHandler* rows, ExecInfo& info) {
    info.returnedRows = true;
    BinaryRowDecoder decoder(st, dsn_);
    Status setup = decoder.bind();
    if (!setup.ok()) return setup;
    Status sinkStatus = decoder.begin(rows);
    Status fetchStatus;
    while (true) {
        // Besides 0 this may give MYSQL_DATA_TRUNCATED, which still delivers a row and so is
        // counted and decoded like the others.
        int r = mysql_stmt_fetch(st);
        if (r == MYSQL_NO_DATA) break;
        if (r == 1) {
            fetchStatus = stmtError(st, "read");
            break;
        }
        ++info.rowsRead;
        if (!sinkStatus.ok()) continue;  // drain the rest so the connection stays usable
        sinkStatus = decoder.row(rows);
    }
    info.affectedRows = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    // A failed read outranks the handler's own error.
    if (!fetchStatus.ok()) return fetchStatus;
    if (!sinkStatus.ok()) return sinkStatus;
    if (rows && rows->end) return rows->end(info.rowsRead);
    return {};
}

}  // namespace mig
