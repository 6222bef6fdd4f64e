#include "db/grouped_writes.h"

namespace mig {

namespace {

Status writeRun(DbTransaction& tx, size_t first, size_t len,
                const std::function<Status(DbTransaction&, size_t, size_t)>& group,
                const std::function<Status(size_t)>& one) {
    if (len == 1) return one(first);
    Status groupError;
    bool rolledBack = false;
    Status st = runInSavepoint(
        tx,
        [&](DbTransaction& sp) {
            groupError = group(sp, first, len);
            return groupError;
        },
        rolledBack);
    if (st.ok() || groupError.ok()) return st;
    // Not rolled back to the savepoint (the server ended the transaction, or the connection
    // is lost): nothing may be sent again, and the group's failure is the answer, and the log
    // entry, as the failing statement's would be.
    const bool replay = rolledBack && !connectionLost(tx);
    settleGroupFailure(tx, !replay);
    if (!replay) return groupError;
    // Rolled back to the savepoint: the run again, one item at a time.
    for (size_t i = first; i < first + len; ++i)
        if (Status e = one(i); !e.ok()) return e;
    return {};
}

}  // namespace

Status writeInGroups(DbTransaction& tx, size_t count,
                     const std::function<Status(DbTransaction&, size_t first, size_t len)>& group,
                     const std::function<Status(size_t index)>& one,
                     const std::function<void(size_t done)>& written, size_t longest) {
    const bool grouped = bulkAvailable(tx);
    size_t done = 0;
    while (done < count) {
        const size_t len = grouped ? groupLengthFor(count - done, longest) : 1;
        if (Status e = writeRun(tx, done, len, group, one); !e.ok()) return e;
        done += len;
        if (written) written(done);
    }
    return {};
}

}  // namespace mig
