#pragma once
// The checks between opening the databases and the first step that reads: that -src and -dst
// are two databases, and that no other run writes into the target at the same time.

#include <string>
#include <string_view>

#include "db/db.h"

namespace mig {

// Compares the server (host name, port, server id, server UUID where there is one) and the
// database that each handle reaches; the same on both sides is an error with the fatal
// message: the run would delete from the source what it copies.
Status checkSourceIsNotTarget(DbHandle& src, DbHandle& dst);

// The server lock named after the target database (runLockName), held for the rest of the
// process. Another session holding it is an error with the fatal message.
Status takeRunLock(DbHandle& dst);

// "migrate_paid_users:" and the database name; a name that would be longer than the 64
// characters a server takes ends in a hash of the database name instead.
std::string runLockName(std::string_view database);

}  // namespace mig
