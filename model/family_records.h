#pragma once
// Family groups: a group with its owner, and each user's membership in a group. The tool
// writes them in the target only; keys are assigned by the target and read back on insert.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/datetime.h"
#include "model/column_spec.h"
#include "model/text.h"

namespace mig {

inline constexpr int64_t defaultFamilyMaxSize = 3;  // MaxMembers of a new group
inline constexpr int64_t familyRoleOwner = 1;       // Role of the owner's membership
inline constexpr int64_t familyRoleMember = 2;      // Role of every other membership

struct UserFamily {
    int64_t Id = 0;
    int64_t OwnerUserId = 0;
    int64_t MaxMembers = 0;  // written as 3 when zero
    uint8_t Status = 0;      // written as 1 when zero
    DateTime CreatedAt;
    DateTime UpdatedAt;
    DeletionTime DeletedAt;

    static constexpr std::string_view TableName() { return "user_family"; }
    static const ColumnList<UserFamily>& Columns();
};

struct UserFamilyMember {
    int64_t Id = 0;
    int64_t FamilyId = 0;
    int64_t UserId = 0;
    uint8_t Role = 0;    // written as 2 when zero
    uint8_t Status = 0;  // written as 1 when zero
    Text JoinSource;
    DateTime JoinedAt;  // not automatic: a zero one is written as the zero date-time
    std::optional<DateTime> LeftAt;
    DateTime CreatedAt;
    DateTime UpdatedAt;
    DeletionTime DeletedAt;

    static constexpr std::string_view TableName() { return "user_family_member"; }
    static const ColumnList<UserFamilyMember>& Columns();
};

}  // namespace mig
