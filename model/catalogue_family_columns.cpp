// The column lists of the catalogue and family records, in the fields' declared order.

#include "model/catalogue_records.h"
#include "model/family_records.h"

namespace mig {

// A field's kind comes from its type in the struct, not from the SQL type in its tag. NewUserOnly
// is an optional flag, so a NULL stays apart from false, while ShowOriginalPrice is a plain flag
// and reads NULL as false. No column here has a default, so a zero price or limit has no other
// value to stand in for it on insert.
const ColumnList<Subscribe>& Subscribe::Columns() {
    // Built on the first call and kept from then on. findColumn, keyColumn and updatedAtColumn
    // hand out pointers and references into this vector, so it has to stay constant and in one
    // place.
    static const ColumnList<Subscribe> list = {
        MIG_COLUMN(Subscribe, Id, col::primaryKey),
        MIG_COLUMN(Subscribe, Name, col::type("varchar(255)")),
        MIG_COLUMN(Subscribe, Language, col::type("varchar(255)")),
        MIG_COLUMN(Subscribe, Description, col::type("text")),
        MIG_COLUMN(Subscribe, UnitPrice, col::type("int")),
        MIG_COLUMN(Subscribe, UnitTime, col::type("varchar(255)")),
        MIG_COLUMN(Subscribe, Discount, col::type("text")),
        MIG_COLUMN(Subscribe, Replacement, col::type("int")),
        MIG_COLUMN(Subscribe, Inventory, col::type("int")),
        MIG_COLUMN(Subscribe, Traffic, col::type("int")),
        MIG_COLUMN(Subscribe, SpeedLimit, col::type("int")),
        MIG_COLUMN(Subscribe, DeviceLimit, col::type("int")),
        MIG_COLUMN(Subscribe, Quota, col::type("int")),
        MIG_COLUMN(Subscribe, NewUserOnly, col::type("tinyint(1)")),
        MIG_COLUMN(Subscribe, Nodes, col::type("varchar(255)")),
        MIG_COLUMN(Subscribe, NodeTags, col::type("varchar(255)")),
        MIG_COLUMN(Subscribe, Show, col::type("tinyint(1)")),
        MIG_COLUMN(Subscribe, Sell, col::type("tinyint(1)")),
        MIG_COLUMN(Subscribe, Sort, col::type("int")),
        MIG_COLUMN(Subscribe, DeductionRatio, col::type("int")),
        MIG_COLUMN(Subscribe, AllowDeduction, col::type("tinyint(1)")),
        MIG_COLUMN(Subscribe, ResetCycle, col::type("int")),
        MIG_COLUMN(Subscribe, RenewalReset, col::type("tinyint(1)")),
        MIG_COLUMN(Subscribe, ShowOriginalPrice, col::type("tinyint(1)")),
        MIG_COLUMN(Subscribe, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(Subscribe, UpdatedAt, col::autoUpdateTime),
    };
    return list;
}

// With no automatic time in the list, updatedAtColumn returns nullptr for this type. FeeMode is
// declared tinyint(1) but held in a uint64_t, so it is read as a number: a 2 is accepted where a
// flag would be refused.
const ColumnList<Payment>& Payment::Columns() {
    // Config and Token carry the secret tag, which makes fieldValue mark their values; without it
    // they would be logged in full.
    static const ColumnList<Payment> list = {
        MIG_COLUMN(Payment, Id, col::primaryKey),
        MIG_COLUMN(Payment, Name, col::type("varchar(100)")),
        MIG_COLUMN(Payment, Platform, col::type("varchar(100)")),
        MIG_COLUMN(Payment, Icon, col::type("varchar(255)")),
        MIG_COLUMN(Payment, Domain, col::type("varchar(255)")),
        MIG_COLUMN(Payment, Config, col::type("text"), col::secret),
        MIG_COLUMN(Payment, Description, col::type("text")),
        MIG_COLUMN(Payment, FeeMode, col::type("tinyint(1)")),
        MIG_COLUMN(Payment, FeePercent, col::type("int")),
        MIG_COLUMN(Payment, FeeAmount, col::type("int")),
        MIG_COLUMN(Payment, Enable, col::type("tinyint(1)")),
        MIG_COLUMN(Payment, Token, col::type("varchar(255)"), col::secret),
    };
    return list;
}

// The secret mark belongs to the column and not to a row, so Value is masked in the log for every
// setting, whatever its Key.
const ColumnList<System>& System::Columns() {
    static const ColumnList<System> list = {
        MIG_COLUMN(System, Id, col::primaryKey),
        MIG_COLUMN(System, Category, col::type("varchar(100)")),
        MIG_COLUMN(System, Key, col::type("varchar(100)")),
        MIG_COLUMN(System, Value, col::type("text"), col::secret),
        MIG_COLUMN(System, Type, col::type("varchar(50)")),
        MIG_COLUMN(System, Desc, col::type("text")),
        MIG_COLUMN(System, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(System, UpdatedAt, col::autoUpdateTime),
    };
    return list;
}

// The default 3 repeats defaultFamilyMaxSize as a literal, so the two have to change together. As
// a default replaces a zero on insert, a new row cannot carry a Status of 0.
const ColumnList<UserFamily>& UserFamily::Columns() {
    // DeletedAt makes the type soft-deletable through its field type, DeletionTime; the index tag
    // has no part in that.
    static const ColumnList<UserFamily> list = {
        MIG_COLUMN(UserFamily, Id, col::primaryKey),
        MIG_COLUMN(UserFamily, OwnerUserId, col::uniqueIndex),
        MIG_COLUMN(UserFamily, MaxMembers, col::defaultValue(3)),
        MIG_COLUMN(UserFamily, Status, col::type("tinyint(1)"), col::defaultValue(1)),
        MIG_COLUMN(UserFamily, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(UserFamily, UpdatedAt, col::autoUpdateTime),
        MIG_COLUMN(UserFamily, DeletedAt, col::index),
    };
    return list;
}

// The default Role equals familyRoleMember, so the owner's membership must set familyRoleOwner
// itself or it is inserted as an ordinary member.
const ColumnList<UserFamilyMember>& UserFamilyMember::Columns() {
    // The unique index expected on UserId allows one row per user in the whole table, not one per
    // family.
    static const ColumnList<UserFamilyMember> list = {
        MIG_COLUMN(UserFamilyMember, Id, col::primaryKey),
        MIG_COLUMN(UserFamilyMember, FamilyId),
        MIG_COLUMN(UserFamilyMember, UserId, col::uniqueIndex),
        MIG_COLUMN(UserFamilyMember, Role, col::type("tinyint(1)"), col::defaultValue(2)),
        MIG_COLUMN(UserFamilyMember, Status, col::type("tinyint(1)"), col::defaultValue(1)),
        MIG_COLUMN(UserFamilyMember, JoinSource, col::type("varchar(32)")),
        MIG_COLUMN(UserFamilyMember, JoinedAt),
        MIG_COLUMN(UserFamilyMember, LeftAt),
        MIG_COLUMN(UserFamilyMember, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(UserFamilyMember, UpdatedAt, col::autoUpdateTime),
        MIG_COLUMN(UserFamilyMember, DeletedAt, col::index),
    };
    return list;
}

}  // namespace mig
