// A connection's life and the texts of its errors: the client's and the server's numbers, with
// where the connection goes and without its password.

#include "db/connection.h"

#include <cerrno>

#include "db/client_errors.h"
#include "db/link_timeouts.h"
#include "db/redact.h"

namespace mig {

Connection::Connection(const Dsn& dsn, const DbSettings& settings)
    : dsn_(dsn), settings_(settings) {}

Connection::~Connection() {
    for (auto& [sql, c] : cache_) mysql_stmt_close(c.stmt);
    if (mysql_) mysql_close(mysql_);
}

void Connection::beginOperation() {
    operationBegan_ = std::chrono::steady_clock::now();
    errno = 0;
}

Error Connection::clientError(const char* op, unsigned code, const char* sqlstate, const char* msg,
                              int sysError) {
    std::optional<std::string> timedOut;
    if (isLostConnection(code)) {
        broken_ = true;
        // The client says "Lost connection" for a time-out too; the system's error tells it.
        if (sysError == ETIMEDOUT)
            timedOut = timeoutCause(dsn_, std::string_view(op) == "connect",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - operationBegan_));
    }
    Error e =
        describeClientError(op, code, sqlstate, msg, dsn_.net, dsn_.addr, host_, port_, timedOut);
    redactSecret(e, dsn_.password);
    return e;
}

Error Connection::connError(const char* op) {
    const int sysError = errno;
    return clientError(op, mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_),
                       sysError);
}

Error Connection::stmtError(MYSQL_STMT* st, const char* op) {
    const int sysError = errno;
    // A statement that returns rows (INSERT ... RETURNING) reports the server's refusal at the
    // first fetch, where the client leaves it on the connection, not on the statement.
    if (mysql_stmt_errno(st) == 0 && mysql_errno(mysql_) != 0)
        return clientError(op, mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_),
                           sysError);
    return clientError(op, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st),
                       sysError);
}

}  // namespace mig
