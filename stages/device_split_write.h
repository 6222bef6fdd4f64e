#pragma once
// Step 9. Reads: the split plan and the owners' family groups on the target. Writes on the
// target: a new user per split, the device and its login method moved to it, and its
// membership in the owner's group, all in one transaction: the new users first, then the
// moves and memberships, on up to `run.width` connections of one XA transaction.

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "db/transaction_group.h"
#include "model/records.h"
#include "stages/console.h"
#include "stages/device_split_plan.h"

namespace mig {

// A device or login method that step 9 gave to a new user.
struct MovedRow {
    int64_t id = 0;
    int64_t newUserId = 0;
};

// What step 9 wrote, kept for -verify's read-back: the new users and memberships with the keys
// the target gave them, and the moves in the order they were made.
struct SplitWrites {
    std::vector<User> users;
    std::vector<UserFamilyMember> members;
    std::vector<MovedRow> devices;
    std::vector<MovedRow> auths;
};

// The rows of one split: the new user (its key assigned by the target) and its membership in
// the owner's group. The checks before writing see them as well.
User newUserFor(const splitInfo& s, const DateTime& now);
UserFamilyMember memberFor(const splitInfo& s, int64_t userId, int64_t familyId,
                           const DateTime& now);

// Gives splitCount. The error is the step's whole fatal message. With `written`, the rows
// written are added to it.
Result<int64_t> writeDeviceSplits(DbHandle& dstDB, const std::vector<splitInfo>& splits,
                                  const DateTime& now, Console& console,
                                  SplitWrites* written = nullptr, const GroupRun& run = {});

}  // namespace mig
