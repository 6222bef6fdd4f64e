#pragma once
// Step 8. Reads: the paid ids. Writes on the target: one family group per paid user and the
// owner's membership in it, all in one transaction.

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "stages/console.h"

namespace mig {

struct FamilyGroupsResult {
    int64_t familyCount = 0;
    DateTime now;  // the one time that steps 8 and 9 write
};

// The error is the step's whole fatal message.
Result<FamilyGroupsResult> createFamilyGroups(DbHandle& dstDB,
                                              const std::vector<int64_t>& paidIDs,
                                              Console& console);

}  // namespace mig
