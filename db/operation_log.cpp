/*
 * Passes one operation to the statement log held in the handle's settings, and does nothing when
 * there is none.
 */
#include "db/operation_log.h"

#include "db/statement_log.h"

namespace mig {

void logOperation(DbHandle& h, const std::source_location& where, OperationClock::duration elapsed,
                  std::string_view sql, const Values& params, std::optional<int64_t> rows,
                  const Error* err, size_t sets) {
    if (!h.settings().log) return;
    LoggedOperation op;
    op.where = where;
    op.elapsed = elapsed;
    op.sql = sql;
    // Borrowed, like error and zone: the pointers hold only while the caller's objects live.
    op.params = &params;
    op.rows = rows;
    op.error = err;
    op.zone = &h.dsn().loc;
    op.sets = sets;
    h.settings().log->record(op);
}

}  // namespace mig
