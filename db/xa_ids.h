#pragma once
// The ids of the tool's XA transactions, and finding those a run left prepared: a branch that
// has prepared outlives its connection and holds its locks until someone commits or rolls it
// back, so a run that dies between its prepares and its commits leaves work for the next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"

namespace mig {

// Tells the tool's XA transactions from any other's on the same server ("mpu1").
inline constexpr int64_t xaFormatId = 0x6d707531;
// The start of every global transaction id of the tool: it names the tool.
inline constexpr std::string_view xaToolPrefix = "migrate_paid_users ";

struct XaId {
    std::string gtrid;  // "migrate_paid_users <name> <run>": one per transaction
    std::string bqual;  // "<branch>/<branches> <database>": one per branch
    // The form that XA START, XA COMMIT and XA ROLLBACK take: X'..',X'..',format.
    std::string sql() const;
};

// Branch `index` (from 1) of `count` of the transaction `name` of this run on `database`. The
// run is told apart by its start time and process id; each part is cut to the 64 bytes the
// server allows, on a character boundary.
XaId toolXaId(std::string_view name, std::string_view database, size_t index, size_t count);

// A transaction that the server holds prepared, as XA RECOVER gives it.
struct PreparedXa {
    int64_t formatId = 0;
    XaId id;
    // XA RECOVER's own column: the two parts of the id one after the other.
    std::string data() const { return id.gtrid + id.bqual; }
};

// Every transaction that the server holds prepared, of any application and any database
// (XA RECOVER), in the server's order.
Result<std::vector<PreparedXa>> preparedTransactions(DbHandle& db);

// Whether `xa` is a branch of the tool's: of any database, or of `database`.
bool isToolBranch(const PreparedXa& xa);
bool isToolBranchOf(const PreparedXa& xa, std::string_view database);

// The tool's branches for `database` that the server holds prepared (XA RECOVER), in the
// server's order.
Result<std::vector<XaId>> preparedToolBranches(DbHandle& db, std::string_view database);

}  // namespace mig
