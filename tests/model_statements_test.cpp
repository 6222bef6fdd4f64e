// The statement texts and bound values of the record operations, byte for byte, built without
// a server.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"

namespace mig {
namespace {

// Checks the SQL text and bound values that the select, insert and update builders produce from
// records, conditions and a fixed time. The insert builder also writes defaults and automatic
// times back into the records it is given, so those tests look at the records as well as the
// statement. Bound values follow the column order with the key last, which is what the numeric
// positions in the tests count on. The last test takes the expansion of placeholders by itself,
// the step that turns one list value into several bound ones.
DateTime at(int64_t seconds, uint32_t millis = 0) {
    return DateTime::fromUnix(seconds, millis * 1000000);
}

// Puts a comma before each mark except the first, so 3 gives "?,?,?" and 0 gives an empty text.
std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// The 23 columns of a user without the key, in the order their values are bound. Counted from
// zero, created_at, updated_at and deleted_at are at positions 20, 21 and 22. A new column must be
// added here at its place, and the counts 23 and 24 in the batch test must follow.
const std::string kUserColumns =
    "`password`,`algo`,`salt`,`avatar`,`balance`,`refer_code`,`referer_id`,`commission`,"
    "`referral_percentage`,`only_first_purchase`,`gift_amount`,`enable`,`is_admin`,"
    "`enable_balance_notify`,`enable_login_notify`,`enable_subscribe_notify`,"
    "`enable_trade_notify`,`last_login_time`,`member_status`,`remark`,`created_at`,"
    "`updated_at`,`deleted_at`";

TEST(StatementText, Selects) {
    // The statement is built while the table is being initialised; the loop at the end just
    // compares.
    struct Case {
        const char* name;
        Statement got;
        std::string sql;
        Values values;
    };
    // One value that holds a whole list. In a condition it takes the place of a single "?", which
    // becomes "(?,?,?)" with 4, 5 and 6 bound separately.
    const Value ids = Value::idList({4, 5, 6});
    // Types with a deletion time get a filter joined with AND, which binds tighter than OR.
    // Without parentheses, "id = ? or user_id = ?" would still return a deleted row whose id
    // matches. The operator is found as a whole word in either letter case, so ORDER_no and ORx do
    // not count. An empty list becomes IN (NULL), which matches no row, since IN () is not valid
    // in MySQL. The first-row select sorts by key and binds its limit of 1 as the last value.
    const Case cases[] = {
        {"by condition, soft-deletable",
         selectWhereStatement<User>("id IN ?", {ids}),
         "SELECT * FROM `user` WHERE id IN (?,?,?) AND `user`.`deleted_at` IS NULL",
         {int64_t{4}, int64_t{5}, int64_t{6}}},
        {"by condition, no deletion time",
         selectWhereStatement<Device>("user_id IN ?", {ids}),
         "SELECT * FROM `user_device` WHERE user_id IN (?,?,?)",
         {int64_t{4}, int64_t{5}, int64_t{6}}},
        {"column override",
         selectWhereStatement<SystemLog>("object_id IN ?", {ids}),
         "SELECT * FROM `system_logs` WHERE object_id IN (?,?,?)",
         {int64_t{4}, int64_t{5}, int64_t{6}}},
        {"reserved table name",
         selectWhereStatement<Order>("user_id IN ?", {ids}),
         "SELECT * FROM `order` WHERE user_id IN (?,?,?)",
         {int64_t{4}, int64_t{5}, int64_t{6}}},
        {"empty list",
         selectWhereStatement<User>("id IN ?", {Value::idList({})}),
         "SELECT * FROM `user` WHERE id IN (NULL) AND `user`.`deleted_at` IS NULL",
         {}},
        {"one-element list",
         selectWhereStatement<Device>("user_id IN ?", {Value::idList({9})}),
         "SELECT * FROM `user_device` WHERE user_id IN (?)",
         {int64_t{9}}},
        {"single values and a list",
         selectWhereStatement<Device>("user_id = ? AND id IN ?",
                                      {int64_t{1}, Value::idList({2, 3})}),
         "SELECT * FROM `user_device` WHERE user_id = ? AND id IN (?,?)",
         {int64_t{1}, int64_t{2}, int64_t{3}}},
        {"OR is enclosed before the filter",
         selectWhereStatement<AuthMethod>("id = ? or user_id = ?", {int64_t{1}, int64_t{2}}),
         "SELECT * FROM `user_auth_methods` WHERE (id = ? or user_id = ?) AND "
         "`user_auth_methods`.`deleted_at` IS NULL",
         {int64_t{1}, int64_t{2}}},
        {"AND alone needs no parentheses",
         selectWhereStatement<Order>("id = ? AND 1", {int64_t{1}}),
         "SELECT * FROM `order` WHERE id = ? AND 1",
         {int64_t{1}}},
        {"a name holding OR is no operator",
         selectWhereStatement<User>("ORDER_no = ? ORx", {int64_t{1}}),
         "SELECT * FROM `user` WHERE ORDER_no = ? ORx AND `user`.`deleted_at` IS NULL",
         {int64_t{1}}},
        {"all", selectAllStatement<Subscribe>(), "SELECT * FROM `subscribe`", {}},
        {"all of a reserved table", selectAllStatement<System>(), "SELECT * FROM `system`", {}},
        {"all, soft-deletable",
         selectAllStatement<User>(),
         "SELECT * FROM `user` WHERE `user`.`deleted_at` IS NULL",
         {}},
        {"first",
         selectFirstStatement<UserFamily>("owner_user_id = ?", {int64_t{42}}),
         "SELECT * FROM `user_family` WHERE owner_user_id = ? AND `user_family`.`deleted_at` IS "
         "NULL ORDER BY `user_family`.`id` LIMIT ?",
         {int64_t{42}, int64_t{1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.sql, c.sql) << c.name;
        EXPECT_EQ(c.got.values, c.values) << c.name;
    }
}

// The record's key is zero, so `id` is missing from the column list and the database assigns it.
// Zero max_members and status are bound as 3 and 1, both zero times as `now`, and the absent
// deletion time as NULL.
TEST(StatementText, InsertNewFamilyGroupFillsDefaultsAndTimes) {
    UserFamily f;
    f.OwnerUserId = 7;
    const DateTime now = at(1700000000, 123);
    Statement st = insertStatement<UserFamily>(std::span<UserFamily>(&f, 1), KeyMode::ZeroAssigned,
                                               now, false);
    EXPECT_EQ(st.sql,
              "INSERT INTO `user_family` "
              "(`owner_user_id`,`max_members`,`status`,`created_at`,`updated_at`,`deleted_at`) "
              "VALUES (?,?,?,?,?,?)");
    EXPECT_EQ(st.values, (Values{int64_t{7}, int64_t{3}, uint64_t{1}, now, now, Value()}));
    // The builder must also have stored the filled values in the record, so that the caller holds
    // what the row will contain without reading it again.
    EXPECT_EQ(f.MaxMembers, 3);
    EXPECT_EQ(f.Status, 1);
    EXPECT_EQ(f.CreatedAt, now);
    EXPECT_EQ(f.UpdatedAt, now);

    // Non-zero values stay, the automatic ones included; RETURNING reads the key back.
    UserFamily g;
    g.OwnerUserId = 8;
    g.MaxMembers = 5;
    g.Status = 2;
    g.CreatedAt = at(1600000000);
    g.UpdatedAt = at(1600000001);
    // The last argument adds RETURNING, and `now` must not replace the two times already set.
    st =
        insertStatement<UserFamily>(std::span<UserFamily>(&g, 1), KeyMode::ZeroAssigned, now, true);
    EXPECT_EQ(st.sql,
              "INSERT INTO `user_family` "
              "(`owner_user_id`,`max_members`,`status`,`created_at`,`updated_at`,`deleted_at`) "
              "VALUES (?,?,?,?,?,?) RETURNING `id`");
    EXPECT_EQ(st.values, (Values{int64_t{8}, int64_t{5}, uint64_t{2}, at(1600000000),
                                 at(1600000001), Value()}));
}

// Shows three kinds of time column side by side: joined_at is plain and sent as the zero
// date-time, left_at is optional and sent as NULL, and created_at and updated_at are automatic and
// take `now`.
TEST(StatementText, InsertMemberUsesRoleDefaultAndKeepsJoinedAt) {
    UserFamilyMember m;
    m.FamilyId = 3;
    m.UserId = 4;
    m.JoinSource = "migration";
    const DateTime now = at(1700000000);
    Statement st =
        insertStatement<UserFamilyMember>(std::span(&m, 1), KeyMode::ZeroAssigned, now, false);
    EXPECT_EQ(st.sql,
              "INSERT INTO `user_family_member` (`family_id`,`user_id`,`role`,`status`,"
              "`join_source`,`joined_at`,`left_at`,`created_at`,`updated_at`,`deleted_at`) "
              "VALUES (?,?,?,?,?,?,?,?,?,?)");
    // JoinedAt is not automatic: the zero date-time goes in as it is.
    EXPECT_EQ(st.values, (Values{int64_t{3}, int64_t{4}, uint64_t{2}, uint64_t{1}, "migration",
                                 DateTime(), Value(), now, now, Value()}));
    EXPECT_EQ(m.Role, familyRoleMember);

    UserFamilyMember owner;
    // The owner's role is 1, not zero, so the default of 2 does not apply. Position 2 is the role,
    // after family_id and user_id.
    owner.Role = static_cast<uint8_t>(familyRoleOwner);
    st = insertStatement<UserFamilyMember>(std::span(&owner, 1), KeyMode::ZeroAssigned, now, false);
    EXPECT_EQ(st.values[2], Value(uint64_t{1}));
}

TEST(StatementText, InsertWithKeyEndsWithIdAndMarksSecrets) {
    Payment p;
    p.Id = 5;
    p.Name = "Stripe";
    p.Config = "{\"key\":\"sk_live\"}";
    p.FeeMode = 1;
    p.Enable = true;
    p.Token = "tok";
    // The payment columns include no automatic time, so the time passed in does not reach the
    // bound values. The key 5 comes last, after the eleven other columns.
    Statement st = insertStatement<Payment>(std::span(&p, 1), KeyMode::AsGiven, at(0), false);
    EXPECT_EQ(st.sql,
              "INSERT INTO `payment` (`name`,`platform`,`icon`,`domain`,`config`,`description`,"
              "`fee_mode`,`fee_percent`,`fee_amount`,`enable`,`token`,`id`) VALUES "
              "(?,?,?,?,?,?,?,?,?,?,?,?)");
    EXPECT_EQ(st.values, (Values{"Stripe", "", "", "", "{\"key\":\"sk_live\"}", "", uint64_t{1},
                                 int64_t{0}, int64_t{0}, true, "tok", int64_t{5}}));
    // The comparison above uses plain values and so says nothing about the secret mark, which is
    // collected here by position: 4 is config and 10 is token.
    std::vector<size_t> secret;
    for (size_t i = 0; i < st.values.size(); ++i)
        if (st.values[i].isSecret()) secret.push_back(i);
    EXPECT_EQ(secret, (std::vector<size_t>{4, 10}));
}

TEST(StatementText, SecretColumnsOfEveryType) {
    // Walks column names and bound values in step. The names must therefore be in insert order,
    // and the statement must hold at least as many values as there are names.
    auto secretsOf = [](const Statement& st, const std::vector<std::string>& columns) {
        std::vector<std::string> out;
        for (size_t i = 0; i < columns.size(); ++i)
            if (st.values[i].isSecret()) out.push_back(columns[i]);
        return out;
    };
    User u;
    Statement su = insertStatement<User>(std::span(&u, 1), KeyMode::ZeroAssigned, at(0), false);
    // The key is skipped because a zero Id is not named in this mode; including it would read past
    // the last bound value.
    std::vector<std::string> userCols;
    for (const auto& c : User::Columns())
        if (!c.key) userCols.push_back(c.columnName);
    EXPECT_EQ(secretsOf(su, userCols), (std::vector<std::string>{"password"}));

    UserSubscribe s;
    Statement ss =
        insertStatement<UserSubscribe>(std::span(&s, 1), KeyMode::ZeroAssigned, at(0), false);
    EXPECT_TRUE(ss.values[9].isSecret());   // token
    EXPECT_TRUE(ss.values[10].isSecret());  // uuid
    Order o;
    Statement so = insertStatement<Order>(std::span(&o, 1), KeyMode::ZeroAssigned, at(0), false);
    EXPECT_TRUE(so.values[19].isSecret());  // subscribe_token
    System sy;
    Statement ssy = insertStatement<System>(std::span(&sy, 1), KeyMode::ZeroAssigned, at(0), false);
    // Besides the quoting of `key` and `desc`, this text fixes the column order, by which position
    // 2 is `value`.
    EXPECT_EQ(ssy.sql,
              "INSERT INTO `system` (`category`,`key`,`value`,`type`,`desc`,`created_at`,"
              "`updated_at`) VALUES (?,?,?,?,?,?,?)");
    EXPECT_TRUE(ssy.values[2].isSecret());  // value
    // Together with the check above, a count of one proves that no other column of this type is
    // marked.
    size_t count = 0;
    for (const auto& v : ssy.values) count += v.isSecret() ? 1 : 0;
    EXPECT_EQ(count, 1u);
}

// The rows of one INSERT share a column list. Once one row brings a key, `id` is named for the
// whole batch, and the row without a key has to put something there: a literal NULL, which makes
// the database assign the key and binds no value.
TEST(StatementText, BatchWithAZeroKeyAmongOthersSendsNull) {
    std::vector<User> users(3);
    users[0].Id = 8;
    users[2].Id = 9;
    const DateTime now = at(1700000000);
    Statement st = insertStatement<User>(std::span(users), KeyMode::ZeroAssigned, now, false);
    // 23 columns and the key make 24 marks; the row with the literal NULL has 23.
    const std::string row = "(" + placeholders(24) + ")";
    const std::string assignedRow = "(" + placeholders(23) + ",NULL)";
    EXPECT_EQ(st.sql, "INSERT INTO `user` (" + kUserColumns + ",`id`) VALUES " + row + "," +
                          assignedRow + "," + row);
    // Stops the test on a wrong count, since the positions read below would otherwise lie outside
    // the list. The keys are the last values of their rows: position 23 in the first row, and 24 +
    // 23 + 23 = 70 in the third, whose values begin at 47.
    ASSERT_EQ(st.values.size(), 24u + 23u + 24u);
    EXPECT_EQ(st.values[23], Value(int64_t{8}));
    EXPECT_EQ(st.values[24 + 23 + 23], Value(int64_t{9}));
    EXPECT_EQ(st.values[21], Value(now));  // created_at filled
    EXPECT_TRUE(st.values[22].isNull());   // deleted_at

    // Every key zero: `id` is not named at all.
    std::vector<User> fresh(2);
    st = insertStatement<User>(std::span(fresh), KeyMode::ZeroAssigned, now, true);
    EXPECT_EQ(st.sql, "INSERT INTO `user` (" + kUserColumns + ") VALUES (" + placeholders(23) +
                          "),(" + placeholders(23) + ") RETURNING `id`");
}

// A copied row names its key as it stands, zero included; only a row of the tool's own leaves
// a zero key to the target: left out, or NULL where other rows of the batch name theirs.
TEST(StatementText, TheKeyModeDecidesOnlyWhatAZeroKeySends) {
    // `sent` is optional so that a bound key of 0 can be told from no bound key.
    struct Case {
        const char* name;
        KeyMode mode;
        std::vector<int64_t> keys;
        std::string rows;                          // after "VALUES "
        std::vector<std::optional<int64_t>> sent;  // per row: its bound key, or none
    };
    // Five columns besides the key, so a row has six marks when its key is bound and five when it
    // is not.
    const std::string cols = "`type`,`date`,`object_id`,`content`,`created_at`";
    const std::string named = "(" + placeholders(6) + ")";
    const std::string unnamed = "(" + placeholders(5) + ")";
    const std::string assigned = "(" + placeholders(5) + ",NULL)";
    // Keys 8, 0, 9 show the difference best. Copied, the three rows look alike and 0 is bound;
    // made here, the middle row ends in NULL and its key is missing from the values.
    const Case cases[] = {
        {"copied, key 0", KeyMode::AsGiven, {0}, named, {0}},
        {"copied, every key 0", KeyMode::AsGiven, {0, 0}, named + "," + named, {0, 0}},
        {"copied, keys 8, 0, 9",
         KeyMode::AsGiven,
         {8, 0, 9},
         named + "," + named + "," + named,
         {8, 0, 9}},
        {"copied, key 57", KeyMode::AsGiven, {57}, named, {57}},
        {"made, key 0", KeyMode::ZeroAssigned, {0}, unnamed, {std::nullopt}},
        {"made, keys 8, 0, 9",
         KeyMode::ZeroAssigned,
         {8, 0, 9},
         named + "," + assigned + "," + named,
         {8, std::nullopt, 9}},
        {"made, key 57", KeyMode::ZeroAssigned, {57}, named, {57}},
    };
    const DateTime now = at(1700000000);
    for (const Case& c : cases) {
        std::vector<SystemLog> logs(c.keys.size());
        Values want;
        for (size_t i = 0; i < logs.size(); ++i) {
            logs[i].Id = c.keys[i];
            logs[i].Type = 1;
            logs[i].Date = "d";
            logs[i].ObjectID = 2;
            logs[i].Content = "c";
            // The expected values of one row in column order, with `now` last because CreatedAt
            // was left zero. The loop variable is a copy, since elements of an initializer list
            // are const and cannot be moved from.
            for (Value v :
                 {Value(uint64_t{1}), Value("d"), Value(int64_t{2}), Value("c"), Value(now)})
                want.push_back(std::move(v));
            if (c.sent[i]) want.emplace_back(*c.sent[i]);
        }
        // One sent key is enough for `id` to be in the column list: true for 8, none, 9, and false
        // for a lone record whose zero key is left out.
        const bool keyNamed =
            std::any_of(c.sent.begin(), c.sent.end(), [](const auto& k) { return k.has_value(); });
        Statement st = insertStatement<SystemLog>(std::span(logs), c.mode, now, false);
        EXPECT_EQ(st.sql, "INSERT INTO `system_logs` (" + cols + (keyNamed ? ",`id`" : "") +
                              ") VALUES " + c.rows)
            << c.name;
        EXPECT_EQ(st.values, want) << c.name;
        // The builder can write to these records, as it does for defaults and times, so the keys
        // are checked separately.
        for (size_t i = 0; i < logs.size(); ++i)
            EXPECT_EQ(logs[i].Id, c.keys[i]) << c.name << ": forming the text changed a key";
    }
}

// For a record with a key of its own, the mode changes nothing: every type's insert text and
// values are those it had before copies named a zero key.
TEST(StatementText, ANonZeroKeyIsSentAlikeInBothModes) {
    // Takes a blank record just to learn the type. Each mode gets its own copy because building
    // fills in defaults and times, and a shared record would reach the second call already filled.
    auto same = [](auto blank) {
        using R = decltype(blank);
        R a = blank, b = blank;
        a.Id = b.Id = 57;
        const DateTime now = at(1700000000);
        for (bool returning : {false, true}) {
            Statement given =
                insertStatement<R>(std::span<R>(&a, 1), KeyMode::AsGiven, now, returning);
            Statement made =
                insertStatement<R>(std::span<R>(&b, 1), KeyMode::ZeroAssigned, now, returning);
            EXPECT_EQ(given.sql, made.sql) << R::TableName();
            EXPECT_EQ(given.values, made.values) << R::TableName();
            // Two texts that both left out the key would also be equal, so this makes sure `id` is
            // named, and named last.
            EXPECT_TRUE(given.sql.find(",`id`) VALUES ") != std::string::npos) << given.sql;
        }
    };
    // The types are listed by hand: a new record type is not covered until it is added here.
    same(User{});
    same(AuthMethod{});
    same(Device{});
    same(UserSubscribe{});
    same(Order{});
    same(IAPTransaction{});
    same(SystemLog{});
    same(Subscribe{});
    same(Payment{});
    same(System{});
    same(UserFamily{});
    same(UserFamilyMember{});
}

TEST(StatementText, Updates) {
    struct Case {
        const char* name;
        Statement got;
        std::string sql;
        Values values;
    };
    const DateTime now = at(1700000000, 5);
    // Values are bound in the order of their marks: the new value, the update time if one is
    // added, then the condition's values. Types with an updated_at column get it set to `now`,
    // unless that is the column being changed; then the given time at(5) is used and the column is
    // not assigned twice. The deletion filter applies here too, so deleted login methods are left
    // alone.
    const Case cases[] = {
        {"device owner",
         updateStatement<Device>("user_id", int64_t{77}, now, "id = ?", {int64_t{3}}),
         "UPDATE `user_device` SET `user_id`=?,`updated_at`=? WHERE id = ?",
         {int64_t{77}, now, int64_t{3}}},
        {"login method owner",
         updateStatement<AuthMethod>("user_id", int64_t{77}, now, "id = ?", {int64_t{4}}),
         "UPDATE `user_auth_methods` SET `user_id`=?,`updated_at`=? WHERE id = ? AND "
         "`user_auth_methods`.`deleted_at` IS NULL",
         {int64_t{77}, now, int64_t{4}}},
        {"the update time itself",
         updateStatement<Device>("updated_at", at(5), now, "id = ?", {int64_t{3}}),
         "UPDATE `user_device` SET `updated_at`=? WHERE id = ?",
         {at(5), int64_t{3}}},
        {"type without update time",
         updateStatement<SystemLog>("content", "x", now, "id IN ?", {Value::idList({1, 2})}),
         "UPDATE `system_logs` SET `content`=? WHERE id IN (?,?)",
         {"x", int64_t{1}, int64_t{2}}},
        {"reserved column",
         updateStatement<System>("key", "k", now, "id = ?", {int64_t{1}}),
         "UPDATE `system` SET `key`=?,`updated_at`=? WHERE id = ?",
         {"k", now, int64_t{1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.sql, c.sql) << c.name;
        EXPECT_EQ(c.got.values, c.values) << c.name;
    }
    // The mark depends on the column, not on the value: the same text is secret as a password and
    // not as a salt.
    EXPECT_TRUE(
        updateStatement<User>("password", "h", now, "id = ?", {int64_t{1}}).values[0].isSecret());
    EXPECT_FALSE(
        updateStatement<User>("salt", "h", now, "id = ?", {int64_t{1}}).values[0].isSecret());
}

TEST(ExpandPlaceholders, Cases) {
    struct Case {
        const char* condition;
        Values values;
        std::string sql;
        Values flat;
    };
    // The parentheses come from the expansion, so a condition writes IN ? without its own. In the
    // mixed case, three values become four: "x", then "y" and "z" from the list, then NULL. A
    // single NULL keeps its mark and is bound, while an empty list turns into the word NULL and
    // binds nothing. A mark without a value stays in the text as it is.
    const Case cases[] = {
        {"id = ?", {int64_t{1}}, "id = ?", {int64_t{1}}},
        {"id IN ?",
         {Value::idList({1, 2, 3})},
         "id IN (?,?,?)",
         {int64_t{1}, int64_t{2}, int64_t{3}}},
        {"id IN ?", {Value::idList({})}, "id IN (NULL)", {}},
        {"a = ? AND b IN ? AND c = ?",
         {"x", Value::list({"y", "z"}), Value()},
         "a = ? AND b IN (?,?) AND c = ?",
         {"x", "y", "z", Value()}},
        {"no placeholders", {}, "no placeholders", {}},
        {"more ? than values", {}, "more ? than values", {}},
    };
    for (const Case& c : cases) {
        Statement st = expandPlaceholders(c.condition, c.values);
        EXPECT_EQ(st.sql, c.sql) << c.condition;
        EXPECT_EQ(st.values, c.flat) << c.condition;
    }
}

}  // namespace
}  // namespace mig
