// Bulk execution: one prepared statement over many parameter sets in one round trip, with the
// client's work for the next group overlapped with the server's on this one.

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <exception>

#include "db/connection.h"
#include "db/param_binding.h"

namespace mig {

bool Connection::bulkSupported() const {
    if (broken_ || !mysql_) return false;
    unsigned long long caps = 0;
    if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &caps) != 0)
        return false;
    return (caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

Status Connection::executeBulk(std::string_view sql, ParamArrays& arrays, size_t count,
                               const RowHandler* rows, ExecInfo& info,
                               const std::function<void()>& meanwhile) {
    if (broken_) return makeError("invalid connection");
    if (count == 0) return {};
    beginOperation();
    if (settings_.wireObserver) settings_.wireObserver(sql);

    // Kept apart from the one-row statement of the same text, whose array size stays unset.
    auto prep = preparedFor("bulk\n" + std::string(sql), sql);
    if (!prep.ok()) return prep.error();
    MYSQL_STMT* st = *prep;
    PreparedUse release{*this, st};
    const size_t width = arrays.binds.size();
    if (mysql_stmt_param_count(st) != width)
        return makeError(fmt::format("statement expects {} arguments, got {}",
                                     mysql_stmt_param_count(st), width));
    unsigned int size = static_cast<unsigned int>(count);
    if (mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size) != 0) return stmtError(st, "bind");
    if (mysql_stmt_bind_param(st, arrays.binds.data()) != 0) return stmtError(st, "bind");
    if (executeOverlapped(st, meanwhile) != 0) return stmtError(st, "execute");
    Status result = executed(st, rows, info);
    release.ok = result.ok();
    return result;
}

int Connection::executeOverlapped(MYSQL_STMT* st, const std::function<void()>& meanwhile) {
    if (!meanwhile) return mysql_stmt_execute(st);
    if (!nonBlocking_) {
        if (mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
            meanwhile();
            return mysql_stmt_execute(st);
        }
        nonBlocking_ = true;
    }
    int ret = 0;
    int waitFor = mysql_stmt_execute_start(&ret, st);
    bool ran = false;
    std::exception_ptr thrown;
    while (waitFor != 0) {
        // Waiting to read means the request is out and the server is at work. What
        // `meanwhile` throws waits until the answer is read: the connection stays in step.
        if (!ran && !(waitFor & MYSQL_WAIT_WRITE)) {
            ran = true;
            try {
                meanwhile();
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        waitFor = mysql_stmt_execute_cont(&ret, st, awaitSocket(waitFor));
    }
    if (thrown) std::rethrow_exception(thrown);
    if (!ran) meanwhile();
    return ret;
}

int Connection::awaitSocket(int waitFor) {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql_));
    if (waitFor & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (waitFor & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (waitFor & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    const int timeout =
        (waitFor & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(mysql_)) : -1;
    int r;
    do {
        r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        errno = ETIMEDOUT;  // as the client's own wait leaves it, for the error's text
        return MYSQL_WAIT_TIMEOUT;
    }
    int happened = 0;
    if (p.revents & POLLIN) happened |= MYSQL_WAIT_READ;
    // A closed or failed socket is ready for whatever was awaited: the client then finds out.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        happened |= waitFor & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    if (p.revents & POLLOUT) happened |= MYSQL_WAIT_WRITE;
    if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
    return happened;
}

}  // namespace mig
