#pragma once
// A check before step 3 on every run: what ties the branches of steps 7 and 9 to each other.
// On several connections each writes its tables in a branch of one XA transaction, and a
// trigger on one of those tables may write the table of another branch: each then waits for a
// lock that the other holds until the transaction ends, which InnoDB does not see as a
// deadlock, and the step would wait out the server's lock wait and fail. (MariaDB shows every
// trigger of the database to any user; MySQL only those of tables the user has the TRIGGER
// privilege on.) Reads: the target's triggers on the tables that steps 7 and 9 write
// (information_schema.TRIGGERS). Writes: nothing; prints nothing.

#include <string>
#include <vector>

#include "db/db.h"

namespace mig {

// The triggers of the target's database on the seven member tables, user_family and
// user_family_member, as "table.trigger" in that order; where there is any, steps 7 and 9
// write on one connection.
Result<std::vector<std::string>> tyingTriggers(DbHandle& dstDB);

}  // namespace mig
