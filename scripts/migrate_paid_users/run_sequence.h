#pragma once
// The nine steps of one run, in their fixed order.

#include <cstdint>

#include "scripts/migrate_paid_users/flags.h"
#include "stages/console.h"
#include "stages/source_snapshot.h"

namespace mig {

// Runs the migration and gives the exit status; a fatal error ends the process inside.
int runMigration(const Options& options);

// The closing summary; its numbers come from memory, nothing is counted in the target. After
// a failed read-back its heading says that the rows were written but the check failed.
void printSummary(const SourceSnapshot& s, int64_t familyCount, int64_t splitCount,
                  bool readBackFailed, Console& console);

}  // namespace mig
