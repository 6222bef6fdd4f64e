// Every record type through the real server: inserted and read back it equals itself, with
// optional values absent and present, automatic times zero and set, defaults applied, and
// texts that need escaping; rows holding NULL read by each kind's NULL rule.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/records.h"
#include "tests/support/db_helpers.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using test::Recorder;
using test::TempDatabase;

// Builds filled and blank records in code, sends them to a live database and compares what comes
// back. A table pairs case names with functions; the first test runs each entry in a new temporary
// database, once for each of two ways of learning a new row's key. roundTrip does the insert, the
// read by key and the comparison, using the texts made by render. Two later tests start from rows
// of NULLs written in plain SQL, first reading them, then copying them under new keys. The
// handle's clock is pinned to kNow, so filled-in times can be predicted.
DateTime localAt(int y, int mo, int d, int h, int mi, int s, uint32_t millis = 0) {
    return DateTime::fromCivil(cctz::civil_second(y, mo, d, h, mi, s), millis * 1'000'000,
                               localZone());
}

// The statement time of every insert in these tests.
const DateTime kNow = localAt(2025, 3, 4, 5, 6, 7, 890);

// Quotes, backslashes, a 4-byte emoji and a question mark, which is no placeholder here.
const std::string kTricky = "it's \"quoted\" \\ back\\\\slash 😀 ? done";

// Writes one "field=value" line per entry of R::Columns(), so two records compare as plain strings
// and a mismatch names its field. Times are described in the same local zone that localAt builds
// them in. A member without an entry in Columns() does not take part in the comparison.
template <RecordType R>
std::string render(const R& r) {
    std::string out;
    for (const auto& c : R::Columns())
        out += std::string(c.fieldName) + "=" + describeValue(fieldValue(c, r), localZone()) + "\n";
    return out;
}

// Returns null after recording a failure. ADD_FAILURE does not stop the test, so callers must
// check the pointer before they use it.
std::unique_ptr<DbHandle> openWithFixedClock(const TempDatabase& tdb, const Recorder& rec,
                                             bool forceLastInsertId) {
    DbSettings s = rec.settings();
    // Fixes the statement time, which roundTrip compares with kNow and the copying test expects as
    // the text 2025-03-04 05:06:07.890.
    s.clock = [] { return kNow; };
    s.forceLastInsertId = forceLastInsertId;
    auto h = openDb(tdb.dsn(), s);
    if (!h.ok()) {
        ADD_FAILURE() << "openDb: " << h.error().message;
        return nullptr;
    }
    return std::move(h.value());
}

// Inserts `record`, reads it back by key and compares field by field. Returns the record as
// the insert left it (key, defaults and automatic times filled in).
template <RecordType R>
R roundTrip(DbHandle& h, const R& record) {
    // The insert writes the key, defaults and automatic times into the record it is given. Working
    // on a copy keeps `record` as the state before the insert, which the checks below need.
    R inserted = record;
    if (Status st = insertOne(h, inserted, KeyMode::ZeroAssigned); !st.ok()) {
        ADD_FAILURE() << "insert: " << st.error().message;
        return inserted;
    }
    // A key set by the caller must survive. A zero key must have been replaced by the one the
    // database assigned, since the select below looks the row up by it.
    if (record.Id != 0)
        EXPECT_EQ(inserted.Id, record.Id);
    else
        EXPECT_GT(inserted.Id, 0);
    for (const auto& c : R::Columns()) {
        if (c.autoTime == AutoTime::None) continue;
        // Relies on automatic time columns being plain DateTime members, not optional ones. A time
        // that was set is kept and a zero one becomes kNow: fullOrder keeps its CreatedAt of
        // 2024-02-29 12:00, while its UpdatedAt turns into kNow.
        auto member = std::get<DateTime R::*>(c.field);
        const DateTime& before = record.*member;
        EXPECT_EQ(inserted.*member, before.isZero() ? kNow : before) << c.fieldName;
    }
    auto rows = selectWhere<R>(h, "id = ?", {inserted.Id});
    if (!rows.ok()) {
        ADD_FAILURE() << "select: " << rows.error().message;
        return inserted;
    }
    // Also guards the front() call below, which is undefined on an empty result.
    if (rows->size() != 1) {
        ADD_FAILURE() << rows->size() << " rows read back";
        return inserted;
    }
    // Compares with `inserted`, not `record`, because defaults may have replaced zeros on the way
    // in. A wrong default would therefore match itself here, which is why the family cases check
    // the expected numbers on the returned record.
    EXPECT_EQ(render(rows->front()), render(inserted));
    return inserted;
}

// The flags alternate between true and false in column order, so reading a neighbouring flag's
// column shows up. LastLoginTime is the last millisecond of 2024: rounding it up to whole seconds
// would move it into the next year.
User fullUser() {
    User u;
    u.Id = 101;
    u.Password = "$2a$10$" + kTricky;
    u.Algo = "bcrypt";
    u.Salt = "salt";
    u.Avatar = "https://example.com/a.png";
    u.Balance = -5;
    u.ReferCode = "REF1";
    u.RefererId = 7;
    u.Commission = 3;
    u.ReferralPercentage = 10;
    u.OnlyFirstPurchase = true;
    u.GiftAmount = 2;
    u.Enable = false;
    u.IsAdmin = true;
    u.EnableBalanceNotify = false;
    u.EnableLoginNotify = true;
    u.EnableSubscribeNotify = false;
    u.EnableTradeNotify = true;
    u.LastLoginTime = localAt(2024, 12, 31, 23, 59, 59, 999);
    u.MemberStatus = 1;
    u.Remark = kTricky;
    u.CreatedAt = localAt(2023, 1, 2, 3, 4, 5, 6);
    u.UpdatedAt = localAt(2023, 2, 3, 4, 5, 6);
    return u;
}

// Quantity is above 4294967295, so a 32-bit step on the way would change it. The money fields
// differ from one another, which exposes a value read from the wrong column, and CreatedAt falls
// on a leap day.
Order fullOrder() {
    Order o;
    o.Id = 55;
    o.ParentId = 1;
    o.UserId = 101;
    o.SubscriptionUserId = 102;
    o.OrderNo = "NO-" + kTricky;
    o.Type = 2;
    o.Quantity = 9000000000;
    o.Price = 999;
    o.Amount = 998;
    o.GiftAmount = 1;
    o.Discount = 2;
    o.Coupon = "C";
    o.CouponDiscount = 3;
    o.Commission = 4;
    o.PaymentId = 5;
    o.Method = "stripe";
    o.FeeAmount = 6;
    o.TradeNo = "T";
    o.Status = 3;
    o.SubscribeId = 8;
    o.SubscribeToken = "sub-" + kTricky;
    o.AppAccountToken = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    o.IsNew = true;
    o.CreatedAt = localAt(2024, 2, 29, 12, 0, 0);
    return o;  // UpdatedAt zero: filled with the statement time
}

// Traffic is the largest signed 32-bit number and Inventory is negative, to cover the range and
// the sign. CreatedAt and UpdatedAt are one millisecond apart, 11 against 12, so swapped columns
// or lost milliseconds are noticed.
Subscribe fullSubscribe() {
    Subscribe s;
    s.Id = 3;
    s.Name = "年付 " + kTricky;
    s.Language = "zh";
    s.Description = kTricky;
    s.UnitPrice = 100;
    s.UnitTime = "Year";
    s.Discount = "[{\"months\":12,\"discount\":90}]";
    s.Replacement = 1;
    s.Inventory = -1;
    s.Traffic = 2147483647;
    s.SpeedLimit = 3;
    s.DeviceLimit = 4;
    s.Quota = 5;
    s.NewUserOnly = false;
    s.Nodes = "1,2";
    s.NodeTags = "hk";
    s.Show = true;
    s.Sell = false;
    s.Sort = 6;
    s.DeductionRatio = 7;
    s.AllowDeduction = true;
    s.ResetCycle = 8;
    s.RenewalReset = false;
    s.ShowOriginalPrice = true;
    s.CreatedAt = localAt(2022, 6, 7, 8, 9, 10, 11);
    s.UpdatedAt = localAt(2022, 6, 7, 8, 9, 10, 12);
    return s;
}

// The std::function hides the record type, so cases for different types fit in one table.
struct Case {
    const char* name;
    std::function<void(DbHandle&)> run;
};

std::vector<Case> roundTripCases() {
    return {
        {"user, every value set", [](DbHandle& h) { roundTrip(h, fullUser()); }},
        {"user, blank", [](DbHandle& h) { roundTrip(h, User{}); }},
        {"auth method",
         [](DbHandle& h) {
             AuthMethod a;
             a.Id = 4;
             a.UserId = 101;
             a.AuthType = "device";
             a.AuthIdentifier = kTricky;
             a.Verified = true;
             roundTrip(h, a);
             // The blank record goes into the same table after the filled one. Its zero key is
             // left to the database, which has to choose one other than 4.
             roundTrip(h, AuthMethod{});
         }},
        {"device",
         [](DbHandle& h) {
             Device d;
             d.Id = 9;
             d.Ip = "2001:db8::1";
             d.UserId = 101;
             d.UserAgent = kTricky;
             d.Identifier = "dev-1";
             d.ShortCode = "ab";
             d.Online = false;
             d.Enabled = true;
             d.CreatedAt = localAt(2021, 1, 1, 0, 0, 0);  // midnight goes out as the date alone
             // One millisecond past midnight needs the time of day and the fraction written out,
             // unlike the exact midnight above.
             d.UpdatedAt = localAt(2021, 1, 1, 0, 0, 0, 1);
             roundTrip(h, d);
             roundTrip(h, Device{});
         }},
        {"user subscribe",
         [](DbHandle& h) {
             UserSubscribe s;
             s.Id = 12;
             s.UserId = 101;
             s.OrderId = 55;
             s.SubscribeId = 3;
             // These times are plain integers, not DateTime members, so neither the clock nor the
             // time zone affects them.
             s.StartTime = 1700000000000;
             s.ExpireTime = 1800000000000;
             s.FinishedAt = 0;  // present zero, not NULL
             s.Traffic = 107374182400;
             s.Download = 1;
             s.Upload = 2;
             s.Token = "tok-" + kTricky;
             s.UUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
             s.Status = 127;
             s.Note = kTricky;
             roundTrip(h, s);
             UserSubscribe blank;
             roundTrip(h, blank);  // FinishedAt absent
         }},
        {"order", [](DbHandle& h) { roundTrip(h, fullOrder()); }},
        {"order, blank", [](DbHandle& h) { roundTrip(h, Order{}); }},
        {"in-app purchase",
         [](DbHandle& h) {
             IAPTransaction t;
             t.Id = 77;
             t.UserId = 101;
             t.OriginalTransactionId = "1000000123456789";
             t.TransactionId = "1000000987654321";
             t.ProductId = "com.example.year";
             t.PurchaseAt = localAt(2024, 5, 6, 7, 8, 9, 100);
             t.RevocationAt = localAt(2024, 6, 6, 7, 8, 9);
             t.JWSHash = kTricky;
             roundTrip(h, t);
             roundTrip(h, IAPTransaction{});
         }},
        {"system log",
         [](DbHandle& h) {
             SystemLog l;
             l.Id = 88;
             l.Type = 5;
             l.Date = "2024-01-02";
             l.ObjectID = 101;
             l.Content = kTricky;
             roundTrip(h, l);
             roundTrip(h, SystemLog{});
         }},
        {"subscribe (reserved column show)", [](DbHandle& h) { roundTrip(h, fullSubscribe()); }},
        {"subscribe, blank", [](DbHandle& h) { roundTrip(h, Subscribe{}); }},
        {"payment",
         [](DbHandle& h) {
             Payment p;
             p.Id = 2;
             p.Name = "Stripe";
             p.Platform = "stripe";
             p.Icon = "i";
             p.Domain = "pay.example.com";
             p.Config = "{\"secret\":\"" + kTricky + "\"}";
             p.Description = kTricky;
             p.FeeMode = 1;
             p.FeePercent = 3;
             p.FeeAmount = 30;
             p.Enable = true;
             p.Token = "tok";
             roundTrip(h, p);
             roundTrip(h, Payment{});
         }},
        {"system (reserved table, key, desc)",
         [](DbHandle& h) {
             System s;
             s.Id = 6;
             s.Category = "site";
             s.Key = "SiteName";
             s.Value = kTricky;
             s.Type = "string";
             s.Desc = "名称";
             roundTrip(h, s);
             roundTrip(h, System{});
         }},
        {"user family: zero max members and status take the defaults",
         [](DbHandle& h) {
             // MaxMembers and Status stay zero, so the insert must write 3 and 1 into the record.
             // The second family sets 5 and 2, which must be kept.
             UserFamily f;
             f.OwnerUserId = 101;
             UserFamily got = roundTrip(h, f);
             EXPECT_EQ(got.MaxMembers, 3);
             EXPECT_EQ(got.Status, 1);
             UserFamily g;
             g.OwnerUserId = 102;
             g.MaxMembers = 5;
             g.Status = 2;
             g.CreatedAt = localAt(2020, 1, 1, 1, 1, 1);
             got = roundTrip(h, g);
             EXPECT_EQ(got.MaxMembers, 5);
             EXPECT_EQ(got.Status, 2);
         }},
        {"user family member: zero role takes 2, owner keeps 1",
         [](DbHandle& h) {
             UserFamilyMember m;
             m.FamilyId = 1;
             m.UserId = 201;
             m.JoinSource = "migration_split";
             m.JoinedAt = localAt(2024, 3, 3, 3, 3, 3, 3);
             UserFamilyMember got = roundTrip(h, m);
             EXPECT_EQ(got.Role, familyRoleMember);
             EXPECT_EQ(got.Status, 1);
             // The owner's role is not zero, so the default of 2 must not replace it. LeftAt is
             // set here but absent in the member above, which covers both states of the optional
             // time.
             UserFamilyMember owner;
             owner.FamilyId = 1;
             owner.UserId = 101;
             owner.Role = static_cast<uint8_t>(familyRoleOwner);
             owner.Status = 2;
             owner.JoinSource = "migration";
             owner.LeftAt = localAt(2024, 4, 4, 4, 4, 4);
             got = roundTrip(h, owner);  // JoinedAt zero: written as the zero date-time
             EXPECT_EQ(got.Role, familyRoleOwner);
             EXPECT_TRUE(got.JoinedAt.isZero());
         }},
    };
}

TEST(RoundTrip, EveryRecordTypeBothKeyReadBackPaths) {
    for (bool forceLastInsertId : {false, true}) {
        for (const Case& c : roundTripCases()) {
            SCOPED_TRACE(std::string(c.name) +
                         (forceLastInsertId ? " (last insert id)" : " (RETURNING)"));
            // A new database for each case keeps keys and rows apart. The handle is declared last
            // and so destroyed first, while the database and the recorder still exist.
            TempDatabase tdb;
            Recorder rec;
            auto h = openWithFixedClock(tdb, rec, forceLastInsertId);
            ASSERT_TRUE(h);
            // Confirms that the intended path is in use. The first pass therefore needs a server
            // that supports INSERT ... RETURNING; otherwise the test stops here.
            ASSERT_EQ(h->insertReturning(), !forceLastInsertId);
            c.run(*h);
            EXPECT_EQ(rec.logText(), "");
        }
    }
}

// A row of NULLs but for its key reads as the blank record: zero numbers, empty texts, false
// for the plain flags, the zero date-time, and absent optional values.
TEST(RoundTrip, RowsOfNullsReadByEachKindsRule) {
    TempDatabase tdb;
    Recorder rec;
    auto h = openWithFixedClock(tdb, rec, false);
    ASSERT_TRUE(h);
    // Holds two ways to get a rendered text: `read` fetches the row from the server, `blank`
    // builds the expected record in memory. Both return strings, so the record type does not
    // appear in the table.
    struct NullCase {
        const char* table;
        std::function<Result<std::string>()> read;
        std::function<std::string()> blank;
    };
    // The pointer argument carries nothing but the type for R to be deduced from; it is null and
    // is not dereferenced. The stored reader refers to `h` by reference, so the cases must be used
    // while the handle lives.
    auto make = [&]<typename R>(R*) {
        return NullCase{R::TableName().data(),
                        [&]() -> Result<std::string> {
                            auto rows = selectWhere<R>(*h, "id = ?", {int64_t{1}});
                            if (!rows.ok()) return rows.error();
                            if (rows->size() != 1) return makeError("not one row");
                            return render(rows->front());
                        },
                        [] {
                            // Reading applies no insert defaults: a NULL max_members must come
                            // back as the blank record's 0, not as 3.
                            R r;
                            r.Id = 1;
                            return render(r);
                        }};
    };
    const std::vector<NullCase> cases = {
        make((User*)nullptr),          make((AuthMethod*)nullptr), make((Device*)nullptr),
        make((UserSubscribe*)nullptr), make((Order*)nullptr),      make((IAPTransaction*)nullptr),
        make((SystemLog*)nullptr),     make((Subscribe*)nullptr),  make((Payment*)nullptr),
        make((System*)nullptr),        make((UserFamily*)nullptr), make((UserFamilyMember*)nullptr),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // Names nothing but the key, so the other columns take what the table gives them. The
        // backticks are needed because `order` is a reserved word.
        tdb.exec(std::string("INSERT INTO `") + c.table + "` (id) VALUES (1)");
        auto got = c.read();
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, c.blank());
    }
}

// Copying a row read from NULLs: plain flags go back as 0, optional values as NULL, a zero
// automatic time as the statement time.
TEST(RoundTrip, NullsCopiedBackFollowTheirKinds) {
    TempDatabase tdb;
    Recorder rec;
    auto h = openWithFixedClock(tdb, rec, false);
    ASSERT_TRUE(h);
    tdb.exec("INSERT INTO `subscribe` (id, created_at) VALUES (1, '0000-00-00 00:00:00')");
    tdb.exec("INSERT INTO `order` (id, is_new) VALUES (1, NULL)");
    // Row 1 holds NULL and row 2 a real zero, so the copies can show that the two are still told
    // apart.
    tdb.exec("INSERT INTO `user_subscribe` (id, finished_at) VALUES (1, NULL), (2, 0)");

    auto subs = selectAll<Subscribe>(*h);
    ASSERT_TRUE(subs.ok()) << subs.error().message;
    ASSERT_EQ(subs->size(), 1u);
    EXPECT_TRUE((*subs)[0].CreatedAt.isZero());
    (*subs)[0].Id = 2;
    // The copy has key 2 because row 1 still exists. AsGiven sends the key as it stands in the
    // record.
    ASSERT_TRUE(insertOne(*h, (*subs)[0], KeyMode::AsGiven).ok());
    // `show` and `sell` are optional and stay NULL, while the plain flag show_original_price
    // becomes 0. Both times were zero after reading, so both take the statement time.
    EXPECT_EQ(tdb.dumpQuery("SELECT `show`, `sell`, show_original_price, created_at, updated_at "
                            "FROM `subscribe` WHERE id = 2"),
              "show|sell|show_original_price|created_at|updated_at\n"
              "NULL|NULL|0|2025-03-04 05:06:07.890|2025-03-04 05:06:07.890\n");

    auto orders = selectWhere<Order>(*h, "id IN ?", {Value::idList({1})});
    ASSERT_TRUE(orders.ok()) << orders.error().message;
    ASSERT_EQ(orders->size(), 1u);
    (*orders)[0].Id = 2;
    ASSERT_TRUE(insertOne(*h, (*orders)[0], KeyMode::AsGiven).ok());
    EXPECT_EQ(tdb.scalar("SELECT is_new FROM `order` WHERE id = 2"), "0");

    auto us = selectAll<UserSubscribe>(*h);
    ASSERT_TRUE(us.ok()) << us.error().message;
    ASSERT_EQ(us->size(), 2u);
    // Moves keys 1 and 2 to 11 and 12. The copies then avoid the originals, and the query below
    // can pick them out with id > 10.
    for (auto& s : *us) s.Id += 10;
    ASSERT_TRUE(insertInBatches(*h, *us, KeyMode::AsGiven, 100).ok());
    EXPECT_EQ(
        tdb.dumpQuery("SELECT id, finished_at FROM `user_subscribe` WHERE id > 10 ORDER BY id"),
        "id|finished_at\n11|NULL\n12|0\n");
}

}  // namespace
}  // namespace mig
