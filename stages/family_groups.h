#pragma once
// Step 8. Reads: the paid ids. Writes on the target: one family group per paid user and the
// owner's membership in it, all in one transaction.

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "model/records.h"
#include "stages/console.h"

namespace mig {

// What step 8 wrote, kept for -verify's read-back: every group and owner membership with the
// key the target gave it.
struct FamilyWrites {
    std::vector<UserFamily> families;
    std::vector<UserFamilyMember> owners;
};

struct FamilyGroupsResult {
    int64_t familyCount = 0;
    DateTime now;  // the one time that steps 8 and 9 write
};

// The rows of one paid user: the group (its key assigned by the target) and, once the group
// has its key, the owner's membership in it. The checks before writing see them as well.
UserFamily familyFor(int64_t uid, const DateTime& now);
UserFamilyMember ownerOf(const UserFamily& family, const DateTime& now);

// The error is the step's whole fatal message. With `written`, the rows written are added to it.
Result<FamilyGroupsResult> createFamilyGroups(DbHandle& dstDB, const std::vector<int64_t>& paidIDs,
                                              Console& console, FamilyWrites* written = nullptr);

}  // namespace mig
