#include "stages/device_split_write.h"

#include "db/grouped_writes.h"
#include "db/lost_commit.h"
#include "model/table_name.h"

namespace mig {

User newUserFor(const splitInfo& s, const DateTime& now) {
    User u;
    u.Algo = "default";
    u.Salt = "brisket";
    u.Enable = true;
    u.IsAdmin = false;
    u.CreatedAt = s.Device.CreatedAt;
    u.UpdatedAt = now;
    return u;
}

UserFamilyMember memberFor(const splitInfo& s, int64_t userId, int64_t familyId,
                           const DateTime& now) {
    UserFamilyMember member;
    member.FamilyId = familyId;
    member.UserId = userId;
    member.Role = familyRoleMember;
    member.Status = 1;
    member.JoinSource = "migration_split";
    member.JoinedAt = s.Device.CreatedAt;
    member.CreatedAt = now;
    member.UpdatedAt = now;
    return member;
}

namespace {

// The statements of a run of splits, kind by kind: the new users, the device moves, the
// login-method moves, the owners' groups, then the memberships. At length 1 these are the
// split's own statements in that order; longer, one group (one lookup) per kind. Each kind
// keeps list order, so a login method shared by several splits still ends with the last of
// them. A failure is worded as the run's first split's would be: the run is written again
// split by split when a row caused it, and the words stand only when it is not.
Status writeRun(DbTransaction& tx, std::span<const splitInfo> run, const DateTime& now,
                CommitWitness& lastRow, SplitWrites* written) {
    const splitInfo& head = run.front();
    std::vector<User> users;
    users.reserve(run.size());
    for (const splitInfo& s : run) users.push_back(newUserFor(s, now));
    if (Status e = insertEach(tx, std::span<User>(users), KeyMode::ZeroAssigned); !e.ok())
        return wrapError(e.error(), "创建拆分用户失败(owner={}, device={}): {}", head.OwnerUID,
                         head.Device.Id);

    // An update that matches no row is no error: the user and membership are still made.
    std::vector<Value> deviceOwners, authOwners;
    std::vector<Values> deviceIds, authIds;
    for (size_t i = 0; i < run.size(); ++i) {
        deviceOwners.emplace_back(users[i].Id);
        deviceIds.push_back({Value(run[i].Device.Id)});
        if (run[i].AuthMethod) {
            authOwners.emplace_back(users[i].Id);
            authIds.push_back({Value(run[i].AuthMethod->Id)});
        }
    }
    if (Status e = updateColumnEach<Device>(tx, "user_id", deviceOwners, "id = ?", deviceIds);
        !e.ok())
        return wrapError(e.error(), "转移设备失败: {}");
    if (Status e = updateColumnEach<AuthMethod>(tx, "user_id", authOwners, "id = ?", authIds);
        !e.ok())
        return wrapError(e.error(), "转移 auth_method 失败: {}");

    // Nothing in this step changes the groups, so one lookup serves the whole run.
    std::vector<int64_t> owners;
    owners.reserve(run.size());
    for (const splitInfo& s : run) owners.push_back(s.OwnerUID);
    std::vector<UserFamily> families(run.size());
    if (Status e = selectFirstEach(tx, &UserFamily::OwnerUserId, std::span<const int64_t>(owners),
                                   std::span<UserFamily>(families));
        !e.ok())
        return wrapError(e.error(), "查找家庭组失败(owner={}): {}", head.OwnerUID);

    std::vector<UserFamilyMember> members;
    members.reserve(run.size());
    for (size_t i = 0; i < run.size(); ++i)
        members.push_back(memberFor(run[i], users[i].Id, families[i].Id, now));
    if (Status e = insertEach(tx, std::span<UserFamilyMember>(members), KeyMode::ZeroAssigned);
        !e.ok())
        return wrapError(e.error(), "添加家庭成员失败: {}");
    lastRow = {statementTableName<UserFamilyMember>(), members.back().Id};
    // Only a run written whole: a failed one is rolled back and written again split by split.
    if (written) {
        written->users.insert(written->users.end(), users.begin(), users.end());
        written->members.insert(written->members.end(), members.begin(), members.end());
        for (size_t i = 0; i < run.size(); ++i) {
            written->devices.push_back({run[i].Device.Id, users[i].Id});
            if (run[i].AuthMethod) written->auths.push_back({run[i].AuthMethod->Id, users[i].Id});
        }
    }
    return {};
}

}  // namespace

Result<int64_t> writeDeviceSplits(DbHandle& dstDB, const std::vector<splitInfo>& splits,
                                  const DateTime& now, Console& console, SplitWrites* written) {
    console.print("[9/9] 多设备拆分... ");
    int64_t splitCount = 0;
    CommitWitness lastRow;  // none until a split is written: an empty step writes nothing
    Status st = runInTransaction(
        dstDB,
        [&](DbTransaction& tx) -> Status {
            const std::span<const splitInfo> all(splits);
            return writeInGroups(
                tx, all.size(),
                [&](DbTransaction& run, size_t first, size_t len) {
                    return writeRun(run, all.subspan(first, len), now, lastRow, written);
                },
                [&](size_t done) {
                    splitCount = static_cast<int64_t>(done);
                    console.progress(splitCount, static_cast<int64_t>(all.size()), "个设备");
                });
        },
        lastRow);
    if (!st.ok()) return wrapError(st.error(), "设备拆分失败: {}");
    console.printf("{} 个设备\n", splitCount);
    return splitCount;
}

}  // namespace mig
