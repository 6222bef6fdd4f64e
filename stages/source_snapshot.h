#pragma once
// Step 4. Reads: the paid users' rows of the seven member tables and the three catalogue
// tables whole, all from the source. Writes: nothing; prints the statistics block.

#include <cstdint>
#include <functional>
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

// Reads 1 to 7 are one statement each, with the paid users' ids written into the text as
// decimal integers (no placeholders, so no limit on their number). Only a text that would not
// fit in one packet of the server (max_allowed_packet, and the client's own 64 MiB) is cut
// into runs of ascending ids, and the runs' rows are then merged by key, as one read gives
// them.
// Left free in a packet beside the statement text (the command byte and headers).
inline constexpr uint64_t statementHeadroom = 1024;
// The longest statement text of reads 1 to 7 on a server with these limits.
size_t statementBytesFor(const ServerLimits& limits);

// Prints the step line, reads, then prints "OK" and the statistics. A failed read ends the
// step; the error is the step's whole fatal message.
Result<SourceSnapshot> readSourceSnapshot(DbRef srcDB, const std::vector<int64_t>& paidIDs,
                                          Console& console);
// The same with the statement texts of reads 1 to 7 kept within `statementBytes`.
Result<SourceSnapshot> readSourceSnapshot(DbRef srcDB, const std::vector<int64_t>& paidIDs,
                                          Console& console, size_t statementBytes);

// Steps 3 and 4 in one consistent view of the source, even one still being written: step 3
// (selectPaidUsers) on the view's first connection, then step 4's ten reads spread over up to
// `width` connections whose views are all of the same state (runReadGroup); none when step 3
// finds no paying user. `onStep` hears 3 and then 4 as each step begins. Step 3's failure is
// its whole fatal message, and so is any later one, wrapped as step 4's.
struct SourceRead {
    std::vector<int64_t> paidIDs;
    SourceSnapshot snapshot;
    size_t connections = 1;  // that read
};
Result<SourceRead> readSource(DbHandle& srcDB, size_t width, Console& console,
                              const std::function<void(int step)>& onStep);

void printSnapshotStatistics(const SourceSnapshot& s, Console& console);

}  // namespace mig
