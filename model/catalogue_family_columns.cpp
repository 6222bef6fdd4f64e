// The column lists of the catalogue and family records, in the fields' declared order.

#include "model/catalogue_records.h"
#include "model/family_records.h"

namespace mig {

const ColumnList<Subscribe>& Subscribe::Columns() {
    static const ColumnList<Subscribe> list = {
        MIG_COLUMN(Subscribe, Id, "primaryKey"),
        MIG_COLUMN(Subscribe, Name, "type:varchar(255)"),
        MIG_COLUMN(Subscribe, Language, "type:varchar(255)"),
        MIG_COLUMN(Subscribe, Description, "type:text"),
        MIG_COLUMN(Subscribe, UnitPrice, "type:int"),
        MIG_COLUMN(Subscribe, UnitTime, "type:varchar(255)"),
        MIG_COLUMN(Subscribe, Discount, "type:text"),
        MIG_COLUMN(Subscribe, Replacement, "type:int"),
        MIG_COLUMN(Subscribe, Inventory, "type:int"),
        MIG_COLUMN(Subscribe, Traffic, "type:int"),
        MIG_COLUMN(Subscribe, SpeedLimit, "type:int"),
        MIG_COLUMN(Subscribe, DeviceLimit, "type:int"),
        MIG_COLUMN(Subscribe, Quota, "type:int"),
        MIG_COLUMN(Subscribe, NewUserOnly, "type:tinyint(1)"),
        MIG_COLUMN(Subscribe, Nodes, "type:varchar(255)"),
        MIG_COLUMN(Subscribe, NodeTags, "type:varchar(255)"),
        MIG_COLUMN(Subscribe, Show, "type:tinyint(1)"),
        MIG_COLUMN(Subscribe, Sell, "type:tinyint(1)"),
        MIG_COLUMN(Subscribe, Sort, "type:int"),
        MIG_COLUMN(Subscribe, DeductionRatio, "type:int"),
        MIG_COLUMN(Subscribe, AllowDeduction, "type:tinyint(1)"),
        MIG_COLUMN(Subscribe, ResetCycle, "type:int"),
        MIG_COLUMN(Subscribe, RenewalReset, "type:tinyint(1)"),
        MIG_COLUMN(Subscribe, ShowOriginalPrice, "type:tinyint(1)"),
        MIG_COLUMN(Subscribe, CreatedAt),
        MIG_COLUMN(Subscribe, UpdatedAt),
    };
    return list;
}

const ColumnList<Payment>& Payment::Columns() {
    static const ColumnList<Payment> list = {
        MIG_COLUMN(Payment, Id, "primaryKey"),
        MIG_COLUMN(Payment, Name, "type:varchar(100)"),
        MIG_COLUMN(Payment, Platform, "type:varchar(100)"),
        MIG_COLUMN(Payment, Icon, "type:varchar(255)"),
        MIG_COLUMN(Payment, Domain, "type:varchar(255)"),
        MIG_COLUMN(Payment, Config, "type:text", Secrecy::Secret),
        MIG_COLUMN(Payment, Description, "type:text"),
        MIG_COLUMN(Payment, FeeMode, "type:tinyint(1)"),
        MIG_COLUMN(Payment, FeePercent, "type:int"),
        MIG_COLUMN(Payment, FeeAmount, "type:int"),
        MIG_COLUMN(Payment, Enable, "type:tinyint(1)"),
        MIG_COLUMN(Payment, Token, "type:varchar(255)", Secrecy::Secret),
    };
    return list;
}

const ColumnList<System>& System::Columns() {
    static const ColumnList<System> list = {
        MIG_COLUMN(System, Id, "primaryKey"),
        MIG_COLUMN(System, Category, "type:varchar(100)"),
        MIG_COLUMN(System, Key, "type:varchar(100)"),
        MIG_COLUMN(System, Value, "type:text", Secrecy::Secret),
        MIG_COLUMN(System, Type, "type:varchar(50)"),
        MIG_COLUMN(System, Desc, "type:text"),
        MIG_COLUMN(System, CreatedAt),
        MIG_COLUMN(System, UpdatedAt),
    };
    return list;
}

const ColumnList<UserFamily>& UserFamily::Columns() {
    static const ColumnList<UserFamily> list = {
        MIG_COLUMN(UserFamily, Id, "primaryKey"),
        MIG_COLUMN(UserFamily, OwnerUserId, "uniqueIndex"),
        MIG_COLUMN(UserFamily, MaxMembers, "default:3"),
        MIG_COLUMN(UserFamily, Status, "type:tinyint(1);default:1"),
        MIG_COLUMN(UserFamily, CreatedAt),
        MIG_COLUMN(UserFamily, UpdatedAt),
        MIG_COLUMN(UserFamily, DeletedAt, "index"),
    };
    return list;
}

const ColumnList<UserFamilyMember>& UserFamilyMember::Columns() {
    static const ColumnList<UserFamilyMember> list = {
        MIG_COLUMN(UserFamilyMember, Id, "primaryKey"),
        MIG_COLUMN(UserFamilyMember, FamilyId),
        MIG_COLUMN(UserFamilyMember, UserId, "uniqueIndex"),
        MIG_COLUMN(UserFamilyMember, Role, "type:tinyint(1);default:2"),
        MIG_COLUMN(UserFamilyMember, Status, "type:tinyint(1);default:1"),
        MIG_COLUMN(UserFamilyMember, JoinSource, "type:varchar(32)"),
        MIG_COLUMN(UserFamilyMember, JoinedAt),
        MIG_COLUMN(UserFamilyMember, LeftAt),
        MIG_COLUMN(UserFamilyMember, CreatedAt),
        MIG_COLUMN(UserFamilyMember, UpdatedAt),
        MIG_COLUMN(UserFamilyMember, DeletedAt, "index"),
    };
    return list;
}

}  // namespace mig
