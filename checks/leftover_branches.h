#pragma once
// A check before step 3 on every run: XA transactions that an earlier run of the tool on the
// same target database left prepared, because it died between its prepares and its commits.
// They hold their locks until ended, so the run would wait on them, and their rows would join
// this run's. Other applications' prepared XA transactions are named too, for what they may
// lock. Reads: XA RECOVER on the target. Writes: nothing; prints nothing.

#include <string>
#include <vector>

#include "db/db.h"

namespace mig {

struct LeftoverBranches {
    // One finding per such transaction, a line indented by two blanks: its id, which of its
    // branches are prepared, and the statements that end them. Branches prepare and commit
    // first to last and roll back last to first, so the ones left tell the way: the last ones,
    // or all, were to be committed; the first ones were to be rolled back (the rest were
    // rolled back with their sessions).
    std::vector<std::string> findings;
    // False where the server refuses this user XA RECOVER (MySQL without XA_RECOVER_ADMIN):
    // branches of a run killed between its two phases could not be found again, so the run
    // must not leave any, and writes in one plain transaction.
    bool visible = true;
    // Lines for the console before step 3, indented by two blanks: at most one, naming other
    // applications' prepared XA transactions (a few of their ids as XA RECOVER shows them, in
    // byte order, and how many more). XA RECOVER lists the whole server's and says nothing of
    // what they lock, so they are no reason to stop: they may be of another database. A row
    // lock of theirs on the migrated tables makes step 5 stop before it empties anything, and
    // step 7 wait for it. The tool's own branches of other databases lock only those.
    std::vector<std::string> warnings;
};
Result<LeftoverBranches> checkLeftoverBranches(DbHandle& dstDB);

}  // namespace mig
