#pragma once
// Step 4. Reads: the paid users' rows of the seven member tables and the three catalogue
// tables whole, all from the source. Writes: nothing; prints the statistics block.

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "model/records.h"
#include "stages/console.h"

namespace mig {

// Everything the later steps write, read once. The lists are never lengthened or shortened
// after this step, so references into them stay valid for the rest of the run.
struct SourceSnapshot {
    std::vector<User> users;
    std::vector<AuthMethod> auths;
    std::vector<Device> devices;
    std::vector<Order> orders;
    std::vector<UserSubscribe> subscribes;
    std::vector<IAPTransaction> iaps;
    std::vector<SystemLog> sysLogs;
    std::vector<Subscribe> subPlans;
    std::vector<Payment> payments;
    std::vector<System> systems;
};

// Reads by id are cut into slices of at most this many ids, in ascending order, so that
// any number of paid users stays under the placeholder limit of one statement. The largest
// slice measures fastest: a table without an index on the user column is scanned once per
// slice.
inline constexpr size_t idSliceSize = maxPlaceholders;

// Prints the step line, reads, then prints "OK" and the statistics. A failed read ends the
// step; the error is the step's whole fatal message.
Result<SourceSnapshot> readSourceSnapshot(DbHandle& srcDB, const std::vector<int64_t>& paidIDs,
                                          Console& console);

void printSnapshotStatistics(const SourceSnapshot& s, Console& console);

}  // namespace mig
