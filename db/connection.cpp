// A connection's life and the texts of its errors: the client's and the server's numbers, with
// where the connection goes and without its password.

#include "db/connection.h"

#include "db/client_errors.h"
#include "db/redact.h"

namespace mig {

Connection::Connection(const Dsn& dsn, const DbSettings& settings)
    : dsn_(dsn), settings_(settings) {}

Connection::~Connection() {
    for (auto& [sql, c] : cache_) mysql_stmt_close(c.stmt);
    if (mysql_) mysql_close(mysql_);
}

Error Connection::clientError(const char* op, unsigned code, const char* sqlstate,
                              const char* msg) {
    if (isLostConnection(code)) broken_ = true;
    Error e = describeClientError(op, code, sqlstate, msg, dsn_.net, dsn_.addr, host_, port_);
    redactSecret(e, dsn_.password);
    return e;
}

Error Connection::connError(const char* op) {
    return clientError(op, mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error Connection::stmtError(MYSQL_STMT* st, const char* op) {
    // A statement that returns rows (INSERT ... RETURNING) reports the server's refusal at the
    // first fetch, where the client leaves it on the connection, not on the statement.
    if (mysql_stmt_errno(st) == 0 && mysql_errno(mysql_) != 0) return connError(op);
    return clientError(op, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

}  // namespace mig
