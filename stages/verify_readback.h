#pragma once
// -verify after writing. Reads: every row the run wrote, back from the target by id, in
// slices of id ranges. Writes: nothing; prints the counts, or the mismatches.

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "model/records.h"
#include "stages/console.h"
#include "stages/device_split_write.h"
#include "stages/family_groups.h"
#include "stages/source_snapshot.h"

namespace mig {

struct Mismatch {
    std::string table;
    int64_t id = 0;
    std::string column;
    std::string sent;  // as the statement log shows values; '***' for a secret column
    std::string stored;
};

struct ReadBackResult {
    int64_t rows = 0;
    int64_t fields = 0;
    int64_t mismatches = 0;
    std::vector<Mismatch> shown;  // the first shownMismatches
};

inline constexpr size_t shownMismatches = 20;

// Reads every written row back and compares each field with what was sent. Fields whose sent
// value the run does not know are left out of the count: a zero automatic time of the
// catalogue (filled by the insert), and updated_at of a moved device or login method (set by
// step 9's update). Prints "[校验] 回读核对... " and either the counts or the mismatches.
// `snapshot` holds the copies as steps 6 and 7 sent them (step 7's zero automatic times filled
// in); `families` and `splits` what steps 8 and 9 wrote.
Result<ReadBackResult> readBackWrittenRows(DbHandle& dstDB, const SourceSnapshot& snapshot,
                                           const FamilyWrites& families, const SplitWrites& splits,
                                           Console& console);

// The fatal message after mismatches: the written rows stay in the target.
std::string readBackStopMessage(int64_t mismatches);

}  // namespace mig
