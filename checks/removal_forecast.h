#pragma once
// For the dry run: the target's rows that the real run with the same options would delete.
// Step 6 replaces each catalogue table whose source list is not empty on every run, -clean or
// not; with -clean, step 5 empties nine tables first. Reads: SELECT COUNT(*) of those tables on
// the target, names from the record types only. Writes: nothing; prints nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "stages/source_snapshot.h"

namespace mig {

// One table that the real run empties (step 5) or replaces (step 6), with the rows it holds now.
struct TableRemoval {
    std::string_view table;
    int64_t rows = 0;
    bool emptied = false;  // by -clean in step 5; else replaced in step 6
};

// The tables in the order the run deletes their rows: step 5's nine with `clean`, then the
// catalogue tables that step 6 replaces. A table that the target lacks is left out (the checks
// before writing name it).
Result<std::vector<TableRemoval>> forecastRemovals(DbHandle& dstDB, const SourceSnapshot& snapshot,
                                                   bool clean);

// The dry run's line, without its line end: "[DRY-RUN] 实际运行将删除或替换目标库的行: 第 5 步清空
// user 2 行, ...; 第 6 步替换 subscribe 2 行, ...". Tables that hold no rows are named with 0,
// so that the line always names every table the run empties or replaces; where it touches
// none, "[DRY-RUN] 实际运行不会删除或替换目标库的任何行".
std::string removalForecastLine(const std::vector<TableRemoval>& removals);

}  // namespace mig
