#pragma once
// Steps 5, 6 and 7. Reads: the snapshot. Writes on the target: truncates the nine user tables
// on request, replaces the three catalogue tables, and copies the paid users' rows with their
// source ids in one transaction.

#include "db/db.h"
#include "stages/console.h"
#include "stages/source_snapshot.h"

namespace mig {

inline constexpr size_t batchSize = 100;

// Step 5. Holds one connection so the foreign-key switch covers the truncations, and turns
// the checks back on whatever happened. The error is the step's whole fatal message.
Status cleanTarget(DbHandle& dstDB, bool clean, Console& console);

// Step 6. Each non-empty catalogue list replaces its table in one transaction, so a failure
// leaves that table's old rows in place; an empty list leaves its table alone.
Status replaceCatalogue(DbHandle& dstDB, const std::vector<Subscribe>& subPlans,
                        const std::vector<Payment>& payments, const std::vector<System>& systems,
                        Console& console);

// Step 7. All seven lists or nothing. Zero automatic times are filled in the records.
Status copyPaidUserRows(DbHandle& dstDB, SourceSnapshot& snapshot, Console& console);

}  // namespace mig
