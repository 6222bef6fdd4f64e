#include "stages/family_groups.h"

#include "db/grouped_writes.h"
#include "db/lost_commit.h"
#include "model/records.h"
#include "model/table_name.h"

namespace mig {

UserFamily familyFor(int64_t uid, const DateTime& now) {
    UserFamily family;
    family.OwnerUserId = uid;
    family.MaxMembers = defaultFamilyMaxSize;
    family.Status = 1;
    family.CreatedAt = now;
    family.UpdatedAt = now;
    return family;
}

UserFamilyMember ownerOf(const UserFamily& family, const DateTime& now) {
    UserFamilyMember member;
    member.FamilyId = family.Id;
    member.UserId = family.OwnerUserId;
    member.Role = familyRoleOwner;
    member.Status = 1;
    member.JoinSource = "migration";
    member.JoinedAt = now;
    member.CreatedAt = now;
    member.UpdatedAt = now;
    return member;
}

namespace {

// The groups and the owners' memberships of a run of paid users: at length 1 the group's insert
// and the membership's, longer one group of each.
Status writeRun(DbTransaction& tx, std::span<const int64_t> uids, const DateTime& now,
                CommitWitness& lastRow, FamilyWrites* written) {
    std::vector<UserFamily> families;
    families.reserve(uids.size());
    for (int64_t uid : uids) families.push_back(familyFor(uid, now));
    // Worded as the first row's failure would be: it stands when the connection is lost
    // and the run cannot be written again row by row.
    if (Status e = insertEach(tx, std::span<UserFamily>(families), KeyMode::ZeroAssigned); !e.ok())
        return wrapError(e.error(), "创建家庭组(uid={})失败: {}", uids.front());
    std::vector<UserFamilyMember> members;
    members.reserve(families.size());
    for (const UserFamily& f : families) members.push_back(ownerOf(f, now));
    if (Status e = insertEach(tx, std::span<UserFamilyMember>(members), KeyMode::ZeroAssigned);
        !e.ok())
        return wrapError(e.error(), "创建家主成员(uid={})失败: {}", uids.front());
    lastRow = {statementTableName<UserFamilyMember>(), members.back().Id};
    // Only a run written whole: a failed one is rolled back and written again item by item.
    if (written) {
        written->families.insert(written->families.end(), families.begin(), families.end());
        written->owners.insert(written->owners.end(), members.begin(), members.end());
    }
    return {};
}

}  // namespace

Result<FamilyGroupsResult> createFamilyGroups(DbHandle& dstDB, const std::vector<int64_t>& paidIDs,
                                              Console& console, FamilyWrites* written) {
    console.print("[8/9] 创建家庭组... ");
    FamilyGroupsResult r;
    r.now = dstDB.settings().clock();
    const auto total = static_cast<int64_t>(paidIDs.size());
    CommitWitness lastRow;
    Status st = runInTransaction(
        dstDB,
        [&](DbTransaction& tx) -> Status {
            // In paid-id order, so the keys the target assigns follow it.
            const std::span<const int64_t> ids(paidIDs);
            return writeInGroups(
                tx, ids.size(),
                [&](DbTransaction& run, size_t first, size_t len) {
                    return writeRun(run, ids.subspan(first, len), r.now, lastRow, written);
                },
                [&](size_t done) {
                    r.familyCount = static_cast<int64_t>(done);
                    console.progress(r.familyCount, total, "个用户");
                });
        },
        lastRow);
    if (!st.ok()) return wrapError(st.error(), "家庭组创建失败: {}");
    console.printf("{} 个家庭组\n", r.familyCount);
    return r;
}

}  // namespace mig
