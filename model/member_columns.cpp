// The column lists of the member records, in the fields' declared order.

#include "model/member_records.h"

namespace mig {

// Describes User's columns to the generic record code. Each entry ties a member to a column, and
// the value kind comes from the member's C++ type, not from the SQL type written beside it. The
// flags are optional<bool>, so a NULL flag stays apart from false when a row is read and written
// again.
const ColumnList<User>& User::Columns() {
    // Built on the first call and shared by later ones. C++ lets one thread initialise it while
    // others arriving at the same time wait.
    static const ColumnList<User> list = {
        MIG_COLUMN(User, Id, col::primaryKey),
        MIG_COLUMN(User, Password, col::type("varchar(255)"), col::secret),
        MIG_COLUMN(User, Algo, col::type("varchar(255)")),
        MIG_COLUMN(User, Salt, col::type("varchar(255)")),
        MIG_COLUMN(User, Avatar, col::type("varchar(255)")),
        MIG_COLUMN(User, Balance, col::type("int")),
        MIG_COLUMN(User, ReferCode, col::type("varchar(255)")),
        MIG_COLUMN(User, RefererId, col::type("bigint")),
        MIG_COLUMN(User, Commission, col::type("int")),
        MIG_COLUMN(User, ReferralPercentage, col::type("int")),
        MIG_COLUMN(User, OnlyFirstPurchase, col::type("tinyint(1)")),
        MIG_COLUMN(User, GiftAmount, col::type("int")),
        MIG_COLUMN(User, Enable, col::type("tinyint(1)")),
        MIG_COLUMN(User, IsAdmin, col::type("tinyint(1)")),
        MIG_COLUMN(User, EnableBalanceNotify, col::type("tinyint(1)")),
        MIG_COLUMN(User, EnableLoginNotify, col::type("tinyint(1)")),
        MIG_COLUMN(User, EnableSubscribeNotify, col::type("tinyint(1)")),
        MIG_COLUMN(User, EnableTradeNotify, col::type("tinyint(1)")),
        MIG_COLUMN(User, LastLoginTime),
        MIG_COLUMN(User, MemberStatus, col::type("int")),
        MIG_COLUMN(User, Remark, col::type("text")),
        MIG_COLUMN(User, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(User, UpdatedAt, col::autoUpdateTime),
        MIG_COLUMN(User, DeletedAt, col::index),
    };
    // The list lives until the program's statics are destroyed, so a caller may hold on to the
    // reference.
    return list;
}

// DeletedAt is a DeletionTime, and that type, not the col::index option, makes the record
// soft-deletable. User is the only other record here with such a field.
const ColumnList<AuthMethod>& AuthMethod::Columns() {
    // detail::columnOf walks a list like this for the entry whose member pointer equals the one
    // asked for: &AuthMethod::UserId gives user_id. An int64_t field without an entry would give
    // an empty name, and selectFirstEach would then build the condition " = ?".
    static const ColumnList<AuthMethod> list = {
        MIG_COLUMN(AuthMethod, Id, col::primaryKey),
        MIG_COLUMN(AuthMethod, UserId, col::type("bigint")),
        MIG_COLUMN(AuthMethod, AuthType, col::type("varchar(50)")),
        MIG_COLUMN(AuthMethod, AuthIdentifier, col::type("varchar(255)")),
        MIG_COLUMN(AuthMethod, Verified, col::type("tinyint(1)")),
        MIG_COLUMN(AuthMethod, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(AuthMethod, UpdatedAt, col::autoUpdateTime),
        MIG_COLUMN(AuthMethod, DeletedAt, col::index),
    };
    return list;
}

const ColumnList<Device>& Device::Columns() {
    // Ip needs no special case: the initialism table holds only "IP" in capitals, so the name
    // passes through unmatched and becomes ip.
    static const ColumnList<Device> list = {
        MIG_COLUMN(Device, Id, col::primaryKey),
        MIG_COLUMN(Device, Ip, col::type("varchar(255)")),
        MIG_COLUMN(Device, UserId, col::type("bigint")),
        MIG_COLUMN(Device, UserAgent, col::type("text")),
        MIG_COLUMN(Device, Identifier, col::type("varchar(255)")),
        MIG_COLUMN(Device, ShortCode, col::type("varchar(50)")),
        MIG_COLUMN(Device, Online, col::type("tinyint(1)")),
        MIG_COLUMN(Device, Enabled, col::type("tinyint(1)")),
        MIG_COLUMN(Device, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(Device, UpdatedAt, col::autoUpdateTime),
    };
    return list;
}

// StartTime, ExpireTime and FinishedAt are plain integers, not DateTimes. A NULL start or expiry
// reads as 0, while FinishedAt is optional, so its NULL stays absent and is written back as NULL.
const ColumnList<UserSubscribe>& UserSubscribe::Columns() {
    // Status is a uint8_t although tinyint(1) is also the SQL type of the flags. It travels as an
    // unsigned number, so 3 stays 3 instead of turning into true.
    static const ColumnList<UserSubscribe> list = {
        MIG_COLUMN(UserSubscribe, Id, col::primaryKey),
        MIG_COLUMN(UserSubscribe, UserId, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, OrderId, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, SubscribeId, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, StartTime, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, ExpireTime, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, FinishedAt, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, Traffic, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, Download, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, Upload, col::type("bigint")),
        MIG_COLUMN(UserSubscribe, Token, col::type("varchar(255)"), col::secret),
        MIG_COLUMN(UserSubscribe, UUID, col::type("varchar(255)"), col::secret),
        MIG_COLUMN(UserSubscribe, Status, col::type("tinyint(1)")),
        MIG_COLUMN(UserSubscribe, Note, col::type("text")),
        MIG_COLUMN(UserSubscribe, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(UserSubscribe, UpdatedAt, col::autoUpdateTime),
    };
    return list;
}

// The table name, order, is a reserved word in SQL, so a statement built for this record has to
// quote it.
const ColumnList<Order>& Order::Columns() {
    // IsNew is a plain bool, unlike User's flags: a NULL read into it is written back as false.
    // Type and Status share its SQL type but are small numbers.
    static const ColumnList<Order> list = {
        MIG_COLUMN(Order, Id, col::primaryKey),
        MIG_COLUMN(Order, ParentId, col::type("bigint")),
        MIG_COLUMN(Order, UserId, col::type("bigint")),
        MIG_COLUMN(Order, SubscriptionUserId, col::type("bigint")),
        MIG_COLUMN(Order, OrderNo, col::type("varchar(255)")),
        MIG_COLUMN(Order, Type, col::type("tinyint(1)")),
        MIG_COLUMN(Order, Quantity, col::type("bigint")),
        MIG_COLUMN(Order, Price, col::type("int")),
        MIG_COLUMN(Order, Amount, col::type("int")),
        MIG_COLUMN(Order, GiftAmount, col::type("int")),
        MIG_COLUMN(Order, Discount, col::type("int")),
        MIG_COLUMN(Order, Coupon, col::type("varchar(255)")),
        MIG_COLUMN(Order, CouponDiscount, col::type("int")),
        MIG_COLUMN(Order, Commission, col::type("int")),
        MIG_COLUMN(Order, PaymentId, col::type("bigint")),
        MIG_COLUMN(Order, Method, col::type("varchar(255)")),
        MIG_COLUMN(Order, FeeAmount, col::type("int")),
        MIG_COLUMN(Order, TradeNo, col::type("varchar(255)")),
        MIG_COLUMN(Order, Status, col::type("tinyint(1)")),
        MIG_COLUMN(Order, SubscribeId, col::type("bigint")),
        MIG_COLUMN(Order, SubscribeToken, col::type("varchar(255)"), col::secret),
        MIG_COLUMN(Order, AppAccountToken, col::type("varchar(36)")),
        MIG_COLUMN(Order, IsNew, col::type("tinyint(1)")),
        MIG_COLUMN(Order, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(Order, UpdatedAt, col::autoUpdateTime),
    };
    return list;
}

// PurchaseAt and RevocationAt are optional, so a missing time is written as NULL and reads back as
// absent. CreatedAt and UpdatedAt are plain DateTimes, where NULL reads as the zero time.
const ColumnList<IAPTransaction>& IAPTransaction::Columns() {
    static const ColumnList<IAPTransaction> list = {
        MIG_COLUMN(IAPTransaction, Id, col::primaryKey),
        MIG_COLUMN(IAPTransaction, UserId, col::type("bigint")),
        MIG_COLUMN(IAPTransaction, OriginalTransactionId, col::type("varchar(255)")),
        MIG_COLUMN(IAPTransaction, TransactionId, col::type("varchar(255)")),
        MIG_COLUMN(IAPTransaction, ProductId, col::type("varchar(255)")),
        MIG_COLUMN(IAPTransaction, PurchaseAt),
        MIG_COLUMN(IAPTransaction, RevocationAt),
        MIG_COLUMN(IAPTransaction, JWSHash, col::type("varchar(255)")),
        MIG_COLUMN(IAPTransaction, CreatedAt, col::autoCreateTime),
        MIG_COLUMN(IAPTransaction, UpdatedAt, col::autoUpdateTime),
    };
    return list;
}

// Date is text, so it is bound as the characters it holds, with no date or zone conversion. No
// entry carries col::autoUpdateTime, unlike the other lists here.
const ColumnList<SystemLog>& SystemLog::Columns() {
    // The explicit object_id equals what the naming rule gives: ObjectID first becomes ObjectId,
    // then object_id.
    static const ColumnList<SystemLog> list = {
        MIG_COLUMN(SystemLog, Id, col::primaryKey),
        MIG_COLUMN(SystemLog, Type, col::type("tinyint(1)")),
        MIG_COLUMN(SystemLog, Date, col::type("varchar(20)")),
        MIG_COLUMN(SystemLog, ObjectID, col::name("object_id"), col::type("bigint")),
        MIG_COLUMN(SystemLog, Content, col::type("text")),
        MIG_COLUMN(SystemLog, CreatedAt, col::autoCreateTime),
    };
    return list;
}

}  // namespace mig
