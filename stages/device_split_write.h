#pragma once
// Step 9. Reads: the split plan and the owners' family groups on the target. Writes on the
// target: a new user per split, the device and its login method moved to it, and its
// membership in the owner's group, all in one transaction.

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "stages/console.h"
#include "stages/device_split_plan.h"

namespace mig {

// Gives splitCount. The error is the step's whole fatal message.
Result<int64_t> writeDeviceSplits(DbHandle& dstDB, const std::vector<splitInfo>& splits,
                                  const DateTime& now, Console& console);

}  // namespace mig
