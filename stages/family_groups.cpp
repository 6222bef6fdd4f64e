#include "stages/family_groups.h"

#include "model/records.h"

namespace mig {

namespace {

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

// The group and the owner's membership of one paid user, one statement each.
Status writeOne(DbTransaction& tx, int64_t uid, const DateTime& now) {
    UserFamily family = familyFor(uid, now);
    if (Status e = insertOne(tx, family); !e.ok())
        return wrapError(e.error(), "创建家庭组(uid={})失败: {}", uid);
    UserFamilyMember member = ownerOf(family, now);
    if (Status e = insertOne(tx, member); !e.ok())
        return wrapError(e.error(), "创建家主成员(uid={})失败: {}", uid);
    return {};
}

}  // namespace

Result<FamilyGroupsResult> createFamilyGroups(DbHandle& dstDB,
                                              const std::vector<int64_t>& paidIDs,
                                              Console& console) {
    console.print("[8/9] 创建家庭组... ");
    FamilyGroupsResult r;
    r.now = dstDB.settings().clock();
    const auto total = static_cast<int64_t>(paidIDs.size());
    Status st = runInTransaction(dstDB, [&](DbTransaction& tx) -> Status {
        // One statement per row, in paid-id order: groups sent by the server's bulk
        // execution would leave holes in the keys it assigns.
        for (int64_t uid : paidIDs) {
            if (Status e = writeOne(tx, uid, r.now); !e.ok()) return e;
            ++r.familyCount;
            console.progress(r.familyCount, total, "个用户");
        }
        return {};
    });
    if (!st.ok()) return wrapError(st.error(), "家庭组创建失败: {}");
    console.printf("{} 个家庭组\n", r.familyCount);
    return r;
}

}  // namespace mig
