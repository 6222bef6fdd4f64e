#pragma once
// The checks before step 5 that need what step 4 read: a run that the target would refuse
// halfway must stop before -clean empties anything and before step 6 replaces the catalogue.
// Reads: the target's foreign keys and unique indexes among the twelve tables, and the rows of
// the target that the run's rows would collide with or depend on. Writes: nothing; prints
// nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "stages/device_split_plan.h"
#include "stages/source_snapshot.h"

namespace mig {

// What the run is about to write.
struct PlannedRun {
    const SourceSnapshot& snapshot;
    const std::vector<int64_t>& paidIDs;
    const std::vector<splitInfo>& splits;
    bool clean = false;
};

// What the checks found, and how much of this migration the target seems to hold.
struct PlannedRunFindings {
    // Each a line indented by two blanks, empty when the target takes the run:
    // - without -clean, one line for the ids of the copy that the target already holds (one
    //   statement per member table, the ids in its text), naming each table with how many and
    //   the smallest; and one for paying users who already own a group or hold a membership
    //   where a unique index allows only one;
    // - foreign keys among the twelve tables that a row written with the checks on (steps 6,
    //   8 and 9) would break: a referenced key neither written by the run nor left in the
    //   target after step 5; and rows left in the target that reference a catalogue row that
    //   step 6 deletes. One line per constraint.
    std::vector<std::string> findings;
    // Without -clean, how many of the paying users' ids the target's user table holds.
    int64_t paidUsersHeld = 0;
};
Result<PlannedRunFindings> checkPlannedRun(DbHandle& dstDB, const PlannedRun& run);

// The findings of every check before step 5, and how many of them were already printed
// (-verify prints its own).
struct StopFindings {
    std::vector<std::string> unshown;
    int shown = 0;
    int64_t paidUsers = 0, paidUsersHeld = 0;

    bool any() const { return shown > 0 || !unshown.empty(); }
    void add(const std::vector<std::string>& lines) {
        unshown.insert(unshown.end(), lines.begin(), lines.end());
    }
    void add(const PlannedRunFindings& found, size_t paidUsers);
    // The target seems to hold this migration already: at least half of the paying users are
    // in its user table. The stop says so first, for the remedy is then to look at the
    // target, not to copy again.
    bool alreadyMigrated() const;
    // The lines printed before the fatal line: the findings not yet shown.
    const std::vector<std::string>& details() const { return unshown; }
    // The fatal message, one short line that counts the findings above it: a dry run's after
    // its statistics, any other run's before step 5.
    std::string stopMessage(bool dryRun) const;
};

}  // namespace mig
