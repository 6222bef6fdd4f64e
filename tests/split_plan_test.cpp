// The device split plan, in memory: which device each user keeps, which login method goes with
// each split device, and the order of the plan.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "stages/device_split_plan.h"
#include "tests/support/fixtures.h"

namespace mig {
namespace {

using test::authRecord;
using test::deviceRecord;

// One expected entry: the owner, the split device's id and the index in `auths` of the login
// method that goes with it (-1 for none).
struct Planned {
    int64_t owner;
    int64_t device;
    int auth;
    // Equality covers all three members, so comparing two plans as vectors checks the entries,
    // their number and their order at once.
    bool operator==(const Planned&) const = default;
};

// Builds the text for the failure message, since Planned has no printer of its own for the test
// framework. An empty plan reads "(none)", which keeps a missing plan visible in the output.
std::string describe(const std::vector<Planned>& plan) {
    std::string out;
    for (const Planned& p : plan)
        out += fmt::format("(owner {}, device {}, auth {}) ", p.owner, p.device, p.auth);
    return out.empty() ? "(none)" : out;
}

// The plan in the form of `Planned`, checking on the way that every entry holds a full copy
// of its device and that a login method is an element of `auths` itself, not a copy.
std::vector<Planned> planned(const std::vector<splitInfo>& splits,
                             const std::vector<Device>& devices,
                             const std::vector<AuthMethod>& auths, const std::string& name) {
    std::vector<Planned> out;
    for (const splitInfo& s : splits) {
        // The id alone does not identify an input, because some cases repeat it: with device 0
        // under both user 1 and user 2, a search by id would stop at user 1's "b" when the split
        // is user 2's "d". Identifier and owner settle which one is meant.
        auto dev = std::find_if(devices.begin(), devices.end(), [&](const Device& d) {
            return d.Id == s.Device.Id && d.Identifier == s.Device.Identifier &&
                   d.UserId == s.Device.UserId;
        });
        // The check is not fatal, as a function that returns a value cannot use the ASSERT forms.
        // The test below therefore has to guard the dereference of dev.
        EXPECT_NE(dev, devices.end()) << name << ": device " << s.Device.Id << " is no input";
        if (dev != devices.end()) {
            EXPECT_EQ(s.Device.Ip, dev->Ip) << name;
            EXPECT_EQ(s.Device.UserAgent, dev->UserAgent) << name;
            EXPECT_EQ(s.Device.ShortCode, dev->ShortCode) << name;
            EXPECT_EQ(s.Device.Online, dev->Online) << name;
            EXPECT_EQ(s.Device.Enabled, dev->Enabled) << name;
            EXPECT_EQ(s.Device.CreatedAt, dev->CreatedAt) << name;
            EXPECT_EQ(s.Device.UpdatedAt, dev->UpdatedAt) << name;
            // Equal fields with a different address show that the entry holds its own Device
            // rather than referring to the input's.
            EXPECT_NE(&s.Device, &*dev) << name;
        }
        EXPECT_EQ(s.OwnerUID, s.Device.UserId) << name;
        // Stays -1 both for an entry without a login method and for a pointer that is not found in
        // auths; the second has already been reported as a failure.
        int idx = -1;
        if (s.AuthMethod != nullptr) {
            // Compares addresses, not contents, so auths must be the very vector that the plan was
            // made from. The resulting index also tells apart two methods with the same key: for
            // ids 30 and 10, both "b" of user 1, the expected index 1 means the one with id 10.
            auto it = std::find_if(auths.begin(), auths.end(),
                                   [&](const AuthMethod& a) { return &a == s.AuthMethod; });
            EXPECT_NE(it, auths.end()) << name << ": login method is not an element of auths";
            if (it != auths.end()) idx = static_cast<int>(it - auths.begin());
        }
        out.push_back({s.OwnerUID, s.Device.Id, idx});
    }
    return out;
}

TEST(SplitPlan, KeepsTheSmallestIdAndMatchesDeviceLoginMethods) {
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::vector<AuthMethod> auths;
        std::vector<Planned> want;
    };
    // In each expected entry the last number is a position in auths, not the method's id. In the
    // last case user 30 has devices 50, 40 and 45: 40 is the smallest and stays, 50 and then 45
    // split in input order, and 45 ("w") takes the method at position 0. User 40 has a single
    // device and so no entry.
    const std::vector<Case> cases = {
        {"no devices", {}, {authRecord(1, 1, "device", "a")}, {}},
        {"one device stays", {deviceRecord(5, 1, "a")}, {authRecord(1, 1, "device", "a")}, {}},
        {"devices 7, 3, 9: 3 stays, 7 then 9 split",
         {deviceRecord(7, 1, "a"), deviceRecord(3, 1, "b"), deviceRecord(9, 1, "c")},
         {},
         {{1, 7, -1}, {1, 9, -1}}},
        {"id 0 is the smallest id like any other: device 0 stays, method 0 goes along",
         {deviceRecord(7, 1, "a"), deviceRecord(0, 1, "b"), deviceRecord(-2, 2, "c"),
          deviceRecord(0, 2, "d")},
         {authRecord(0, 1, "device", "a"), authRecord(5, 2, "device", "d")},
         {{1, 7, 0}, {2, 0, 1}}},
        {"devices sharing the smallest id all stay",
         {deviceRecord(5, 1, "a"), deviceRecord(8, 1, "b"), deviceRecord(5, 1, "c")},
         {},
         {{1, 8, -1}}},
        {"all devices with one id: no entry",
         {deviceRecord(4, 1, "a"), deviceRecord(4, 1, "b")},
         {},
         {}},
        {"the device login method of the split device goes with it",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "b")},
         {authRecord(10, 1, "email", "b"), authRecord(11, 1, "device", "b")},
         {{1, 2, 1}}},
        {"other letter case or blanks in the type are not indexed",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "b"), deviceRecord(3, 1, "c"),
          deviceRecord(4, 1, "d")},
         {authRecord(10, 1, "Device", "b"), authRecord(11, 1, " device", "c"),
          authRecord(12, 1, "device ", "d")},
         {{1, 2, -1}, {1, 3, -1}, {1, 4, -1}}},
        {"identifiers compare case-sensitively and unchanged",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "B"), deviceRecord(3, 1, "c")},
         {authRecord(10, 1, "device", "b"), authRecord(11, 1, "device", "c ")},
         {{1, 2, -1}, {1, 3, -1}}},
        {"another user's device login method is not taken",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "b")},
         {authRecord(10, 2, "device", "b")},
         {{1, 2, -1}}},
        {"an identifier that matches nothing gets none",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "zzz")},
         {authRecord(10, 1, "device", "a")},
         {{1, 2, -1}}},
        {"an empty identifier matches an empty one of the same user",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "")},
         {authRecord(10, 2, "device", ""), authRecord(11, 1, "device", "")},
         {{1, 2, 1}}},
        {"two methods with one key: the later in auths",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "b")},
         {authRecord(30, 1, "device", "b"), authRecord(10, 1, "device", "b")},
         {{1, 2, 1}}},
        {"two splits with one identifier share the same entry",
         {deviceRecord(1, 1, "a"), deviceRecord(2, 1, "x"), deviceRecord(3, 1, "x")},
         {authRecord(10, 1, "device", "x")},
         {{1, 2, 0}, {1, 3, 0}}},
        {"the kept device's identifier: the method goes to the split",
         {deviceRecord(2, 1, "x"), deviceRecord(1, 1, "x")},
         {authRecord(10, 1, "device", "x")},
         {{1, 2, 0}}},
        {"owners in ascending id, devices in input order within each",
         {deviceRecord(50, 30, "p"), deviceRecord(20, 10, "q"), deviceRecord(60, 20, "r"),
          deviceRecord(40, 30, "s"), deviceRecord(21, 10, "t"), deviceRecord(10, 10, "u"),
          deviceRecord(61, 20, "v"), deviceRecord(45, 30, "w"), deviceRecord(99, 40, "y")},
         {authRecord(1, 30, "device", "w"), authRecord(2, 10, "device", "q")},
         {{10, 20, 1}, {10, 21, -1}, {20, 61, -1}, {30, 50, -1}, {30, 45, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<splitInfo> splits = planDeviceSplits(c.devices, c.auths);
        // Gets the same c.auths as the planning call, because the entries point into it; a copy
        // here would make every login method look foreign.
        std::vector<Planned> got = planned(splits, c.devices, c.auths, c.name);
        EXPECT_EQ(got, c.want) << c.name << "\n  got:  " << describe(got)
                               << "\n  want: " << describe(c.want);
    }
}

// Many owners in shuffled input order: the plan still walks them in ascending id, so the ids
// that the target later assigns are the same on every run.
TEST(SplitPlan, OwnerOrderDoesNotDependOnInputOrder) {
    std::vector<Device> devices;
    // User 1 gets devices 11 and 12, user 500 gets 5001 and 5002. The step of ten keeps the ids
    // distinct and makes them rise with the owner, so the order of device ids shows the order of
    // owners.
    for (int64_t uid = 1; uid <= 500; ++uid) {
        devices.push_back(deviceRecord(uid * 10 + 1, uid, "keep"));
        devices.push_back(deviceRecord(uid * 10 + 2, uid, "split"));
    }
    std::vector<int64_t> firstOrder;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<Device> shuffled = devices;
        // A fixed seed gives each round its own repeatable input order. The expectations hold for
        // any permutation, as each owner has just one device to split.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
        std::vector<splitInfo> splits = planDeviceSplits(shuffled, {});
        std::vector<int64_t> order;
        for (const splitInfo& s : splits) order.push_back(s.Device.Id);
        // Fatal, so that front() below is never called on an empty vector.
        ASSERT_EQ(order.size(), 500u) << "seed " << seed;
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "seed " << seed;
        // User 1's second device, 1 * 10 + 2; an 11 here would mean that the smaller id was split
        // instead of kept.
        EXPECT_EQ(order.front(), 12) << "seed " << seed;
        // The first seed supplies the reference, so the comparison below has force from the second
        // seed on.
        if (firstOrder.empty()) firstOrder = order;
        EXPECT_EQ(order, firstOrder) << "seed " << seed;
    }
}

TEST(SplitPlan, CountLine) {
    struct Case {
        size_t splits;
        std::string want;
    };
    const Case cases[] = {
        {0, "\n  多设备拆分:           0 个设备 → 独立用户\n\n"},
        {2, "\n  多设备拆分:           2 个设备 → 独立用户\n\n"},
    };
    for (const Case& c : cases) {
        // Default-constructed entries are enough, as the expected line depends on their number
        // alone.
        std::vector<splitInfo> splits(c.splits);
        // Created anew for each case, so that the text compared holds one printed line and nothing
        // from the case before.
        test::ConsoleCapture out;
        printSplitCount(splits, out.console());
        EXPECT_EQ(out.text(), c.want) << c.splits << " splits";
    }
}

}  // namespace
}  // namespace mig
