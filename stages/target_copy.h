#pragma once
// Steps 5, 6 and 7. Reads: the snapshot. Writes on the target: truncates the nine user tables
// on request, replaces the three catalogue tables, and copies the paid users' rows with their
// source ids in one transaction. Every copied row names its id, 0 included (KeyMode::AsGiven).
//
// Steps 6 and 7 treat the snapshot differently, on purpose. Step 6 inserts copies, so its
// catalogue lists stay as they were read. Step 7 inserts the member records themselves, and
// the insert fills their zero defaults and automatic times in place: the lists then hold each
// row as it was sent, which is what the read-back check compares with the target (for the
// catalogue it leaves out the zero times that only the copies received), and no row is copied
// on the way. Neither step lengthens, shortens or reorders a list, so the split plan's
// pointers into `auths` stay valid; the plan's devices are its own copies, taken before step 7.

#include <array>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/transaction_group.h"
#include "stages/console.h"
#include "stages/source_snapshot.h"

namespace mig {

inline constexpr size_t batchSize = 100;

// The nine tables step 5 empties with -clean, in its order: all but the catalogue.
inline constexpr std::array<std::string_view, 9> cleanedTables = {
    User::TableName(),      AuthMethod::TableName(),    Device::TableName(),
    Order::TableName(),     UserSubscribe::TableName(), IAPTransaction::TableName(),
    SystemLog::TableName(), UserFamily::TableName(),    UserFamilyMember::TableName()};

// Whether step 6 replaces the catalogue table of `records` on every run, -clean or not: it
// does where the source's list is not empty, and leaves the table alone otherwise.
template <RecordType R>
bool replacesTable(const std::vector<R>& records) {
    return !records.empty();
}

// Step 5. Holds one connection so the foreign-key switch covers the truncations, and turns
// the checks back on whatever happened. The nine tables are locked together (LOCK TABLES ...
// WRITE, InnoDB's table locks with it) before the first truncation and unlocked after the
// last; a lock that cannot be had within the server's lock waits (a metadata lock, or a row
// lock of another transaction, a prepared XA one included) ends the step with nothing
// emptied. Where the server refuses explicit table locks, the tables are emptied one by one
// as they come, with a warning line. The error is the step's whole fatal message.
Status cleanTarget(DbHandle& dstDB, bool clean, Console& console);

// Step 6. Each non-empty catalogue list replaces its table in one transaction, so a failure
// leaves that table's old rows in place; an empty list leaves its table alone.
Status replaceCatalogue(DbHandle& dstDB, const std::vector<Subscribe>& subPlans,
                        const std::vector<Payment>& payments, const std::vector<System>& systems,
                        Console& console);

// Step 7. All seven lists or nothing, in one transaction; with `run.width` above 1 spread over
// that many connections at most, one XA branch each (runWriteGroup). Each list goes in batches
// of batchSize rows in its order. Zero automatic times are filled in the records.
Status copyPaidUserRows(DbHandle& dstDB, SourceSnapshot& snapshot, Console& console,
                        const GroupRun& run = {});

}  // namespace mig
