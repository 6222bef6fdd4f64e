#include "stages/family_groups.h"

#include "model/records.h"

namespace mig {

Result<FamilyGroupsResult> createFamilyGroups(DbHandle& dstDB,
                                              const std::vector<int64_t>& paidIDs,
                                              Console& console) {
    console.print("[8/9] 创建家庭组... ");
    FamilyGroupsResult r;
    r.now = dstDB.settings().clock();
    Status st = runInTransaction(dstDB, [&](DbTransaction& tx) -> Status {
        for (int64_t uid : paidIDs) {
            UserFamily family;
            family.OwnerUserId = uid;
            family.MaxMembers = defaultFamilyMaxSize;
            family.Status = 1;
            family.CreatedAt = r.now;
            family.UpdatedAt = r.now;
            if (Status e = insertOne(tx, family); !e.ok())
                return wrapError(e.error(), "创建家庭组(uid={})失败: {}", uid);

            UserFamilyMember member;
            member.FamilyId = family.Id;
            member.UserId = uid;
            member.Role = familyRoleOwner;
            member.Status = 1;
            member.JoinSource = "migration";
            member.JoinedAt = r.now;
            member.CreatedAt = r.now;
            member.UpdatedAt = r.now;
            if (Status e = insertOne(tx, member); !e.ok())
                return wrapError(e.error(), "创建家主成员(uid={})失败: {}", uid);
            ++r.familyCount;
            console.progress(r.familyCount, static_cast<int64_t>(paidIDs.size()), "个用户");
        }
        return {};
    });
    if (!st.ok()) return wrapError(st.error(), "家庭组创建失败: {}");
    console.printf("{} 个家庭组\n", r.familyCount);
    return r;
}

}  // namespace mig
