#pragma once
// A user and what belongs to the user: login methods, devices, subscriptions, orders, in-app
// purchase transactions and system log entries. Fields stand in the tables' column order;
// every `Id` is zero until the target assigns or the source supplies it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/datetime.h"
#include "model/column_spec.h"
#include "model/text.h"

namespace mig {

struct User {
    int64_t Id = 0;
    Text Password;
    Text Algo;
    Text Salt;
    Text Avatar;
    int64_t Balance = 0;
    Text ReferCode;
    int64_t RefererId = 0;
    int64_t Commission = 0;
    int64_t ReferralPercentage = 0;
    std::optional<bool> OnlyFirstPurchase;
    int64_t GiftAmount = 0;
    std::optional<bool> Enable;
    std::optional<bool> IsAdmin;
    std::optional<bool> EnableBalanceNotify;
    std::optional<bool> EnableLoginNotify;
    std::optional<bool> EnableSubscribeNotify;
    std::optional<bool> EnableTradeNotify;
    std::optional<DateTime> LastLoginTime;
    int64_t MemberStatus = 0;
    Text Remark;
    DateTime CreatedAt;
    DateTime UpdatedAt;
    DeletionTime DeletedAt;

    static constexpr std::string_view TableName() { return "user"; }
    static const ColumnList<User>& Columns();
};

// A login method; AuthType "device" marks one bound to a device's Identifier.
struct AuthMethod {
    int64_t Id = 0;
    int64_t UserId = 0;
    Text AuthType;
    Text AuthIdentifier;
    std::optional<bool> Verified;
    DateTime CreatedAt;
    DateTime UpdatedAt;
    DeletionTime DeletedAt;

    static constexpr std::string_view TableName() { return "user_auth_methods"; }
    static const ColumnList<AuthMethod>& Columns();
};

struct Device {
    int64_t Id = 0;
    Text Ip;
    int64_t UserId = 0;
    Text UserAgent;
    Text Identifier;
    Text ShortCode;
    std::optional<bool> Online;
    std::optional<bool> Enabled;
    DateTime CreatedAt;
    DateTime UpdatedAt;

    static constexpr std::string_view TableName() { return "user_device"; }
    static const ColumnList<Device>& Columns();
};

struct UserSubscribe {
    int64_t Id = 0;
    int64_t UserId = 0;
    int64_t OrderId = 0;
    int64_t SubscribeId = 0;
    int64_t StartTime = 0;
    int64_t ExpireTime = 0;
    std::optional<int64_t> FinishedAt;
    int64_t Traffic = 0;
    int64_t Download = 0;
    int64_t Upload = 0;
    Text Token;
    Text UUID;
    uint8_t Status = 0;
    Text Note;
    DateTime CreatedAt;
    DateTime UpdatedAt;

    static constexpr std::string_view TableName() { return "user_subscribe"; }
    static const ColumnList<UserSubscribe>& Columns();
};

struct Order {
    int64_t Id = 0;
    int64_t ParentId = 0;
    int64_t UserId = 0;
    int64_t SubscriptionUserId = 0;
    Text OrderNo;
    uint8_t Type = 0;
    int64_t Quantity = 0;
    int64_t Price = 0;
    int64_t Amount = 0;
    int64_t GiftAmount = 0;
    int64_t Discount = 0;
    Text Coupon;
    int64_t CouponDiscount = 0;
    int64_t Commission = 0;
    int64_t PaymentId = 0;
    Text Method;
    int64_t FeeAmount = 0;
    Text TradeNo;
    uint8_t Status = 0;
    int64_t SubscribeId = 0;
    Text SubscribeToken;
    Text AppAccountToken;
    bool IsNew = false;  // not optional: NULL reads as false
    DateTime CreatedAt;
    DateTime UpdatedAt;

    static constexpr std::string_view TableName() { return "order"; }
    static const ColumnList<Order>& Columns();
};

struct IAPTransaction {
    int64_t Id = 0;
    int64_t UserId = 0;
    Text OriginalTransactionId;
    Text TransactionId;
    Text ProductId;
    std::optional<DateTime> PurchaseAt;
    std::optional<DateTime> RevocationAt;
    Text JWSHash;
    DateTime CreatedAt;
    DateTime UpdatedAt;

    static constexpr std::string_view TableName() { return "apple_iap_transactions"; }
    static const ColumnList<IAPTransaction>& Columns();
};

// ObjectID is the id of the user the entry concerns. The type has no UpdatedAt.
struct SystemLog {
    int64_t Id = 0;
    uint8_t Type = 0;
    Text Date;
    int64_t ObjectID = 0;
    Text Content;
    DateTime CreatedAt;

    static constexpr std::string_view TableName() { return "system_logs"; }
    static const ColumnList<SystemLog>& Columns();
};

}  // namespace mig
