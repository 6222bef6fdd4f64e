// The column lists of the member records, in the fields' declared order.

#include "model/member_records.h"

namespace mig {

const ColumnList<User>& User::Columns() {
    static const ColumnList<User> list = {
        MIG_COLUMN(User, Id, "primaryKey"),
        MIG_COLUMN(User, Password, "type:varchar(255)", Secrecy::Secret),
        MIG_COLUMN(User, Algo, "type:varchar(255)"),
        MIG_COLUMN(User, Salt, "type:varchar(255)"),
        MIG_COLUMN(User, Avatar, "type:varchar(255)"),
        MIG_COLUMN(User, Balance, "type:int"),
        MIG_COLUMN(User, ReferCode, "type:varchar(255)"),
        MIG_COLUMN(User, RefererId, "type:bigint"),
        MIG_COLUMN(User, Commission, "type:int"),
        MIG_COLUMN(User, ReferralPercentage, "type:int"),
        MIG_COLUMN(User, OnlyFirstPurchase, "type:tinyint(1)"),
        MIG_COLUMN(User, GiftAmount, "type:int"),
        MIG_COLUMN(User, Enable, "type:tinyint(1)"),
        MIG_COLUMN(User, IsAdmin, "type:tinyint(1)"),
        MIG_COLUMN(User, EnableBalanceNotify, "type:tinyint(1)"),
        MIG_COLUMN(User, EnableLoginNotify, "type:tinyint(1)"),
        MIG_COLUMN(User, EnableSubscribeNotify, "type:tinyint(1)"),
        MIG_COLUMN(User, EnableTradeNotify, "type:tinyint(1)"),
        MIG_COLUMN(User, LastLoginTime),
        MIG_COLUMN(User, MemberStatus, "type:int"),
        MIG_COLUMN(User, Remark, "type:text"),
        MIG_COLUMN(User, CreatedAt),
        MIG_COLUMN(User, UpdatedAt),
        MIG_COLUMN(User, DeletedAt, "index"),
    };
    return list;
}

const ColumnList<AuthMethod>& AuthMethod::Columns() {
    static const ColumnList<AuthMethod> list = {
        MIG_COLUMN(AuthMethod, Id, "primaryKey"),
        MIG_COLUMN(AuthMethod, UserId, "type:bigint"),
        MIG_COLUMN(AuthMethod, AuthType, "type:varchar(50)"),
        MIG_COLUMN(AuthMethod, AuthIdentifier, "type:varchar(255)"),
        MIG_COLUMN(AuthMethod, Verified, "type:tinyint(1)"),
        MIG_COLUMN(AuthMethod, CreatedAt),
        MIG_COLUMN(AuthMethod, UpdatedAt),
        MIG_COLUMN(AuthMethod, DeletedAt, "index"),
    };
    return list;
}

const ColumnList<Device>& Device::Columns() {
    static const ColumnList<Device> list = {
        MIG_COLUMN(Device, Id, "primaryKey"),
        MIG_COLUMN(Device, Ip, "type:varchar(255)"),
        MIG_COLUMN(Device, UserId, "type:bigint"),
        MIG_COLUMN(Device, UserAgent, "type:text"),
        MIG_COLUMN(Device, Identifier, "type:varchar(255)"),
        MIG_COLUMN(Device, ShortCode, "type:varchar(50)"),
        MIG_COLUMN(Device, Online, "type:tinyint(1)"),
        MIG_COLUMN(Device, Enabled, "type:tinyint(1)"),
        MIG_COLUMN(Device, CreatedAt),
        MIG_COLUMN(Device, UpdatedAt),
    };
    return list;
}

const ColumnList<UserSubscribe>& UserSubscribe::Columns() {
    static const ColumnList<UserSubscribe> list = {
        MIG_COLUMN(UserSubscribe, Id, "primaryKey"),
        MIG_COLUMN(UserSubscribe, UserId, "type:bigint"),
        MIG_COLUMN(UserSubscribe, OrderId, "type:bigint"),
        MIG_COLUMN(UserSubscribe, SubscribeId, "type:bigint"),
        MIG_COLUMN(UserSubscribe, StartTime, "type:bigint"),
        MIG_COLUMN(UserSubscribe, ExpireTime, "type:bigint"),
        MIG_COLUMN(UserSubscribe, FinishedAt, "type:bigint"),
        MIG_COLUMN(UserSubscribe, Traffic, "type:bigint"),
        MIG_COLUMN(UserSubscribe, Download, "type:bigint"),
        MIG_COLUMN(UserSubscribe, Upload, "type:bigint"),
        MIG_COLUMN(UserSubscribe, Token, "type:varchar(255)", Secrecy::Secret),
        MIG_COLUMN(UserSubscribe, UUID, "type:varchar(255)", Secrecy::Secret),
        MIG_COLUMN(UserSubscribe, Status, "type:tinyint(1)"),
        MIG_COLUMN(UserSubscribe, Note, "type:text"),
        MIG_COLUMN(UserSubscribe, CreatedAt),
        MIG_COLUMN(UserSubscribe, UpdatedAt),
    };
    return list;
}

const ColumnList<Order>& Order::Columns() {
    static const ColumnList<Order> list = {
        MIG_COLUMN(Order, Id, "primaryKey"),
        MIG_COLUMN(Order, ParentId, "type:bigint"),
        MIG_COLUMN(Order, UserId, "type:bigint"),
        MIG_COLUMN(Order, SubscriptionUserId, "type:bigint"),
        MIG_COLUMN(Order, OrderNo, "type:varchar(255)"),
        MIG_COLUMN(Order, Type, "type:tinyint(1)"),
        MIG_COLUMN(Order, Quantity, "type:bigint"),
        MIG_COLUMN(Order, Price, "type:int"),
        MIG_COLUMN(Order, Amount, "type:int"),
        MIG_COLUMN(Order, GiftAmount, "type:int"),
        MIG_COLUMN(Order, Discount, "type:int"),
        MIG_COLUMN(Order, Coupon, "type:varchar(255)"),
        MIG_COLUMN(Order, CouponDiscount, "type:int"),
        MIG_COLUMN(Order, Commission, "type:int"),
        MIG_COLUMN(Order, PaymentId, "type:bigint"),
        MIG_COLUMN(Order, Method, "type:varchar(255)"),
        MIG_COLUMN(Order, FeeAmount, "type:int"),
        MIG_COLUMN(Order, TradeNo, "type:varchar(255)"),
        MIG_COLUMN(Order, Status, "type:tinyint(1)"),
        MIG_COLUMN(Order, SubscribeId, "type:bigint"),
        MIG_COLUMN(Order, SubscribeToken, "type:varchar(255)", Secrecy::Secret),
        MIG_COLUMN(Order, AppAccountToken, "type:varchar(36)"),
        MIG_COLUMN(Order, IsNew, "type:tinyint(1)"),
        MIG_COLUMN(Order, CreatedAt),
        MIG_COLUMN(Order, UpdatedAt),
    };
    return list;
}

const ColumnList<IAPTransaction>& IAPTransaction::Columns() {
    static const ColumnList<IAPTransaction> list = {
        MIG_COLUMN(IAPTransaction, Id, "primaryKey"),
        MIG_COLUMN(IAPTransaction, UserId, "type:bigint"),
        MIG_COLUMN(IAPTransaction, OriginalTransactionId, "type:varchar(255)"),
        MIG_COLUMN(IAPTransaction, TransactionId, "type:varchar(255)"),
        MIG_COLUMN(IAPTransaction, ProductId, "type:varchar(255)"),
        MIG_COLUMN(IAPTransaction, PurchaseAt),
        MIG_COLUMN(IAPTransaction, RevocationAt),
        MIG_COLUMN(IAPTransaction, JWSHash, "type:varchar(255)"),
        MIG_COLUMN(IAPTransaction, CreatedAt),
        MIG_COLUMN(IAPTransaction, UpdatedAt),
    };
    return list;
}

const ColumnList<SystemLog>& SystemLog::Columns() {
    static const ColumnList<SystemLog> list = {
        MIG_COLUMN(SystemLog, Id, "primaryKey"),
        MIG_COLUMN(SystemLog, Type, "type:tinyint(1)"),
        MIG_COLUMN(SystemLog, Date, "type:varchar(20)"),
        MIG_COLUMN(SystemLog, ObjectID, "column:object_id;type:bigint"),
        MIG_COLUMN(SystemLog, Content, "type:text"),
        MIG_COLUMN(SystemLog, CreatedAt),
    };
    return list;
}

}  // namespace mig
