#pragma once
// The nine steps of one run, in their fixed order.

#include "scripts/migrate_paid_users/flags.h"

namespace mig {

// Runs the migration and gives the exit status; a fatal error ends the process inside.
int runMigration(const Options& options);

}  // namespace mig
