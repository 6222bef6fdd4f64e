// Every record type's column list against the table layout it must map to: field names and
// order, column names, kinds and roles. One rendered line per field, so a failure shows the
// field that differs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/records.h"

namespace mig {
namespace {

template <RecordType R>
std::string render() {
    std::string out;
    for (const auto& c : R::Columns()) {
        out += std::string(c.fieldName) + " " + c.columnName + " " + kindName(c.kind);
        if (c.key) out += " [key]";
        if (c.defaultValue) out += " [default " + std::to_string(*c.defaultValue) + "]";
        if (c.autoTime == AutoTime::OnInsert) out += " [auto insert]";
        if (c.autoTime == AutoTime::OnInsertAndUpdate) out += " [auto insert+update]";
        if (c.deletionTime) out += " [deletion]";
        if (c.secret) out += " [secret]";
        if (!c.declared.empty()) out += " {" + c.declared + "}";
        out += "\n";
    }
    return out;
}

// What a column list says about its table, in a comparable form.
struct Facts {
    std::string_view tableName;
    size_t insertColumns = 0;  // `id` not counted
    bool softDeletable = false;
    std::string columns;
};

template <RecordType R>
Facts factsOf() {
    Facts f{R::TableName(), 0, isSoftDeletable<R>(), render<R>()};
    for (const auto& c : R::Columns()) f.insertColumns += c.key ? 0 : 1;
    return f;
}

TEST(ColumnLists, EveryRecordType) {
    struct Case {
        Facts got;
        std::string_view table;
        size_t insertColumns;
        bool softDeletable;
        std::string columns;
    };
    const std::vector<Case> cases = {
        {factsOf<User>(), "user", 23, true,
         "Id id signed 64-bit integer [key]\n"
         "Password password text [secret] {type:varchar(255)}\n"
         "Algo algo text {type:varchar(255)}\n"
         "Salt salt text {type:varchar(255)}\n"
         "Avatar avatar text {type:varchar(255)}\n"
         "Balance balance signed 64-bit integer {type:int}\n"
         "ReferCode refer_code text {type:varchar(255)}\n"
         "RefererId referer_id signed 64-bit integer {type:bigint}\n"
         "Commission commission signed 64-bit integer {type:int}\n"
         "ReferralPercentage referral_percentage signed 64-bit integer {type:int}\n"
         "OnlyFirstPurchase only_first_purchase optional flag {type:tinyint(1)}\n"
         "GiftAmount gift_amount signed 64-bit integer {type:int}\n"
         "Enable enable optional flag {type:tinyint(1)}\n"
         "IsAdmin is_admin optional flag {type:tinyint(1)}\n"
         "EnableBalanceNotify enable_balance_notify optional flag {type:tinyint(1)}\n"
         "EnableLoginNotify enable_login_notify optional flag {type:tinyint(1)}\n"
         "EnableSubscribeNotify enable_subscribe_notify optional flag "
         "{type:tinyint(1)}\n"
         "EnableTradeNotify enable_trade_notify optional flag {type:tinyint(1)}\n"
         "LastLoginTime last_login_time optional date-time\n"
         "MemberStatus member_status signed 64-bit integer {type:int}\n"
         "Remark remark text {type:text}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"
         "DeletedAt deleted_at deletion time [deletion] {index}\n"},
        {factsOf<AuthMethod>(), "user_auth_methods", 7, true,
         "Id id signed 64-bit integer [key]\n"
         "UserId user_id signed 64-bit integer {type:bigint}\n"
         "AuthType auth_type text {type:varchar(50)}\n"
         "AuthIdentifier auth_identifier text {type:varchar(255)}\n"
         "Verified verified optional flag {type:tinyint(1)}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"
         "DeletedAt deleted_at deletion time [deletion] {index}\n"},
        {factsOf<Device>(), "user_device", 9, false,
         "Id id signed 64-bit integer [key]\n"
         "Ip ip text {type:varchar(255)}\n"
         "UserId user_id signed 64-bit integer {type:bigint}\n"
         "UserAgent user_agent text {type:text}\n"
         "Identifier identifier text {type:varchar(255)}\n"
         "ShortCode short_code text {type:varchar(50)}\n"
         "Online online optional flag {type:tinyint(1)}\n"
         "Enabled enabled optional flag {type:tinyint(1)}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"},
        {factsOf<UserSubscribe>(), "user_subscribe", 15, false,
         "Id id signed 64-bit integer [key]\n"
         "UserId user_id signed 64-bit integer {type:bigint}\n"
         "OrderId order_id signed 64-bit integer {type:bigint}\n"
         "SubscribeId subscribe_id signed 64-bit integer {type:bigint}\n"
         "StartTime start_time signed 64-bit integer {type:bigint}\n"
         "ExpireTime expire_time signed 64-bit integer {type:bigint}\n"
         "FinishedAt finished_at optional signed 64-bit integer "
         "{type:bigint}\n"
         "Traffic traffic signed 64-bit integer {type:bigint}\n"
         "Download download signed 64-bit integer {type:bigint}\n"
         "Upload upload signed 64-bit integer {type:bigint}\n"
         "Token token text [secret] {type:varchar(255)}\n"
         "UUID uuid text [secret] {type:varchar(255)}\n"
         "Status status unsigned 8-bit integer {type:tinyint(1)}\n"
         "Note note text {type:text}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"},
        {factsOf<Order>(), "order", 24, false,
         "Id id signed 64-bit integer [key]\n"
         "ParentId parent_id signed 64-bit integer {type:bigint}\n"
         "UserId user_id signed 64-bit integer {type:bigint}\n"
         "SubscriptionUserId subscription_user_id signed 64-bit integer "
         "{type:bigint}\n"
         "OrderNo order_no text {type:varchar(255)}\n"
         "Type type unsigned 8-bit integer {type:tinyint(1)}\n"
         "Quantity quantity signed 64-bit integer {type:bigint}\n"
         "Price price signed 64-bit integer {type:int}\n"
         "Amount amount signed 64-bit integer {type:int}\n"
         "GiftAmount gift_amount signed 64-bit integer {type:int}\n"
         "Discount discount signed 64-bit integer {type:int}\n"
         "Coupon coupon text {type:varchar(255)}\n"
         "CouponDiscount coupon_discount signed 64-bit integer {type:int}\n"
         "Commission commission signed 64-bit integer {type:int}\n"
         "PaymentId payment_id signed 64-bit integer {type:bigint}\n"
         "Method method text {type:varchar(255)}\n"
         "FeeAmount fee_amount signed 64-bit integer {type:int}\n"
         "TradeNo trade_no text {type:varchar(255)}\n"
         "Status status unsigned 8-bit integer {type:tinyint(1)}\n"
         "SubscribeId subscribe_id signed 64-bit integer {type:bigint}\n"
         "SubscribeToken subscribe_token text [secret] {type:varchar(255)}\n"
         "AppAccountToken app_account_token text {type:varchar(36)}\n"
         "IsNew is_new flag {type:tinyint(1)}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"},
        {factsOf<IAPTransaction>(), "apple_iap_transactions", 9, false,
         "Id id signed 64-bit integer [key]\n"
         "UserId user_id signed 64-bit integer {type:bigint}\n"
         "OriginalTransactionId original_transaction_id text {type:varchar(255)}\n"
         "TransactionId transaction_id text {type:varchar(255)}\n"
         "ProductId product_id text {type:varchar(255)}\n"
         "PurchaseAt purchase_at optional date-time\n"
         "RevocationAt revocation_at optional date-time\n"
         "JWSHash jws_hash text {type:varchar(255)}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"},
        {factsOf<SystemLog>(), "system_logs", 5, false,
         "Id id signed 64-bit integer [key]\n"
         "Type type unsigned 8-bit integer {type:tinyint(1)}\n"
         "Date date text {type:varchar(20)}\n"
         "ObjectID object_id signed 64-bit integer {type:bigint}\n"
         "Content content text {type:text}\n"
         "CreatedAt created_at date-time [auto insert]\n"},
        {factsOf<Subscribe>(), "subscribe", 25, false,
         "Id id signed 64-bit integer [key]\n"
         "Name name text {type:varchar(255)}\n"
         "Language language text {type:varchar(255)}\n"
         "Description description text {type:text}\n"
         "UnitPrice unit_price signed 64-bit integer {type:int}\n"
         "UnitTime unit_time text {type:varchar(255)}\n"
         "Discount discount text {type:text}\n"
         "Replacement replacement signed 64-bit integer {type:int}\n"
         "Inventory inventory signed 64-bit integer {type:int}\n"
         "Traffic traffic signed 64-bit integer {type:int}\n"
         "SpeedLimit speed_limit signed 64-bit integer {type:int}\n"
         "DeviceLimit device_limit signed 64-bit integer {type:int}\n"
         "Quota quota signed 64-bit integer {type:int}\n"
         "NewUserOnly new_user_only optional flag {type:tinyint(1)}\n"
         "Nodes nodes text {type:varchar(255)}\n"
         "NodeTags node_tags text {type:varchar(255)}\n"
         "Show show optional flag {type:tinyint(1)}\n"
         "Sell sell optional flag {type:tinyint(1)}\n"
         "Sort sort signed 64-bit integer {type:int}\n"
         "DeductionRatio deduction_ratio signed 64-bit integer {type:int}\n"
         "AllowDeduction allow_deduction optional flag {type:tinyint(1)}\n"
         "ResetCycle reset_cycle signed 64-bit integer {type:int}\n"
         "RenewalReset renewal_reset optional flag {type:tinyint(1)}\n"
         "ShowOriginalPrice show_original_price flag {type:tinyint(1)}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"},
        {factsOf<Payment>(), "payment", 11, false,
         "Id id signed 64-bit integer [key]\n"
         "Name name text {type:varchar(100)}\n"
         "Platform platform text {type:varchar(100)}\n"
         "Icon icon text {type:varchar(255)}\n"
         "Domain domain text {type:varchar(255)}\n"
         "Config config text [secret] {type:text}\n"
         "Description description text {type:text}\n"
         "FeeMode fee_mode unsigned 64-bit integer {type:tinyint(1)}\n"
         "FeePercent fee_percent signed 64-bit integer {type:int}\n"
         "FeeAmount fee_amount signed 64-bit integer {type:int}\n"
         "Enable enable optional flag {type:tinyint(1)}\n"
         "Token token text [secret] {type:varchar(255)}\n"},
        {factsOf<System>(), "system", 7, false,
         "Id id signed 64-bit integer [key]\n"
         "Category category text {type:varchar(100)}\n"
         "Key key text {type:varchar(100)}\n"
         "Value value text [secret] {type:text}\n"
         "Type type text {type:varchar(50)}\n"
         "Desc desc text {type:text}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"},
        {factsOf<UserFamily>(), "user_family", 6, true,
         "Id id signed 64-bit integer [key]\n"
         "OwnerUserId owner_user_id signed 64-bit integer {uniqueIndex}\n"
         "MaxMembers max_members signed 64-bit integer [default 3]\n"
         "Status status unsigned 8-bit integer [default 1] "
         "{type:tinyint(1)}\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"
         "DeletedAt deleted_at deletion time [deletion] {index}\n"},
        {factsOf<UserFamilyMember>(), "user_family_member", 10, true,
         "Id id signed 64-bit integer [key]\n"
         "FamilyId family_id signed 64-bit integer\n"
         "UserId user_id signed 64-bit integer {uniqueIndex}\n"
         "Role role unsigned 8-bit integer [default 2] "
         "{type:tinyint(1)}\n"
         "Status status unsigned 8-bit integer [default 1] "
         "{type:tinyint(1)}\n"
         "JoinSource join_source text {type:varchar(32)}\n"
         "JoinedAt joined_at date-time\n"
         "LeftAt left_at optional date-time\n"
         "CreatedAt created_at date-time [auto insert]\n"
         "UpdatedAt updated_at date-time [auto insert+update]\n"
         "DeletedAt deleted_at deletion time [deletion] {index}\n"},
    };
    ASSERT_EQ(cases.size(), 12u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(c.got.tableName, c.table);
        EXPECT_EQ(c.got.columns, c.columns);
        EXPECT_EQ(c.got.insertColumns, c.insertColumns);
        EXPECT_EQ(c.got.softDeletable, c.softDeletable);
    }
}

TEST(FamilyConstants, Values) {
    EXPECT_EQ(defaultFamilyMaxSize, 3);
    EXPECT_EQ(familyRoleOwner, 1);
    EXPECT_EQ(familyRoleMember, 2);
}

}  // namespace
}  // namespace mig
