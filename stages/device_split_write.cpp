#include "stages/device_split_write.h"

namespace mig {

namespace {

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

Status writeOne(DbTransaction& tx, const splitInfo& s, const DateTime& now) {
    User newUser = newUserFor(s, now);
    if (Status e = insertOne(tx, newUser); !e.ok())
        return wrapError(e.error(), "创建拆分用户失败(owner={}, device={}): {}", s.OwnerUID,
                         s.Device.Id);

    // An update that matches no row is no error: the user and membership are still made.
    if (Status e = updateColumn<Device>(tx, "user_id", Value(newUser.Id), "id = ?",
                                        {Value(s.Device.Id)});
        !e.ok())
        return wrapError(e.error(), "转移设备失败: {}");
    if (s.AuthMethod) {
        if (Status e = updateColumn<AuthMethod>(tx, "user_id", Value(newUser.Id), "id = ?",
                                                {Value(s.AuthMethod->Id)});
            !e.ok())
            return wrapError(e.error(), "转移 auth_method 失败: {}");
    }

    UserFamily family;
    if (Status e = selectFirst(tx, family, "owner_user_id = ?", {Value(s.OwnerUID)}); !e.ok())
        return wrapError(e.error(), "查找家庭组失败(owner={}): {}", s.OwnerUID);

    UserFamilyMember member;
    member.FamilyId = family.Id;
    member.UserId = newUser.Id;
    member.Role = familyRoleMember;
    member.Status = 1;
    member.JoinSource = "migration_split";
    member.JoinedAt = s.Device.CreatedAt;
    member.CreatedAt = now;
    member.UpdatedAt = now;
    if (Status e = insertOne(tx, member); !e.ok()) return wrapError(e.error(), "添加家庭成员失败: {}");
    return {};
}

}  // namespace

Result<int64_t> writeDeviceSplits(DbHandle& dstDB, const std::vector<splitInfo>& splits,
                                  const DateTime& now, Console& console) {
    console.print("[9/9] 多设备拆分... ");
    int64_t splitCount = 0;
    Status st = runInTransaction(dstDB, [&](DbTransaction& tx) -> Status {
        for (const splitInfo& s : splits) {
            if (Status e = writeOne(tx, s, now); !e.ok()) return e;
            ++splitCount;
            console.progress(splitCount, static_cast<int64_t>(splits.size()), "个设备");
        }
        return {};
    });
    if (!st.ok()) return wrapError(st.error(), "设备拆分失败: {}");
    console.printf("{} 个设备\n", splitCount);
    return splitCount;
}

}  // namespace mig
