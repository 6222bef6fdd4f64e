#pragma once
// Step 4, last part. Reads: the snapshot's devices and login methods, in memory.
// Writes: nothing; plans which extra devices become users of their own.

#include <cstdint>
#include <vector>

#include "model/records.h"
#include "stages/console.h"

namespace mig {

// `splitInfo` in lower camel case and its field `Device Device` (named like its type) are the
// names fixed for this entry of the plan; they stand as they are on purpose, so don't rename.
struct splitInfo {
    int64_t OwnerUID = 0;
    mig::Device Device;                           // a copy, as read from the source
    const mig::AuthMethod* AuthMethod = nullptr;  // into the snapshot's `auths`, or none
};

// Every user keeps the device with the smallest id; each other device is one split, with the
// "device" login method of the same owner and identifier, when there is one (the last such
// entry of `auths` wins). Owners come in ascending id, so ids assigned later are the same on
// every run; within an owner, devices keep their order in `devices`.
std::vector<splitInfo> planDeviceSplits(const std::vector<Device>& devices,
                                        const std::vector<AuthMethod>& auths);

void printSplitCount(const std::vector<splitInfo>& splits, Console& console);

}  // namespace mig
