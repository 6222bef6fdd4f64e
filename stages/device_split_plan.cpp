/*
 * Groups devices by user and turns each one beyond a user's smallest device id into a split,
 * paired with its login method. The splits point into `auths`, which must outlive them unchanged.
 */
#include "stages/device_split_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace mig {

std::vector<splitInfo> planDeviceSplits(const std::vector<Device>& devices,
                                        const std::vector<AuthMethod>& auths) {
    std::unordered_map<int64_t, std::vector<const Device*>> userDevices;
    for (const Device& d : devices) userDevices[d.UserId].push_back(&d);

    // The user id holds no colon, so the first colon ends it and identifiers with colons cannot
    // make two keys collide.
    std::unordered_map<std::string, const AuthMethod*> authByKey;
    for (const AuthMethod& a : auths)
        if (a.AuthType == "device")
            authByKey[fmt::format("{}:{}", a.UserId, a.AuthIdentifier)] = &a;

    // Hash map order is unspecified, so the owners are sorted before any split is made.
    std::vector<int64_t> owners;
    owners.reserve(userDevices.size());
    for (const auto& [uid, devs] : userDevices)
        if (devs.size() > 1) owners.push_back(uid);
    std::sort(owners.begin(), owners.end());

    std::vector<splitInfo> splits;
    for (int64_t uid : owners) {
        const auto& devs = userDevices[uid];
        int64_t minID = devs.front()->Id;
        for (const Device* d : devs) minID = std::min(minID, d->Id);
        // With device ids 7, 4, 9 the user keeps 4, and 7 and 9 become splits in that order.
        for (const Device* d : devs) {
            if (d->Id == minID) continue;
            auto it = authByKey.find(fmt::format("{}:{}", uid, d->Identifier));
            splits.push_back(splitInfo{uid, *d, it == authByKey.end() ? nullptr : it->second});
        }
    }
    return splits;
}

void printSplitCount(const std::vector<splitInfo>& splits, Console& console) {
    console.printf("\n  多设备拆分:           {} 个设备 → 独立用户\n\n", splits.size());
}

}  // namespace mig
