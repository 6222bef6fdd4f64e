// The record operations against the real server: what goes on the wire for batches and
// single writes, key read-back both ways, the soft-delete filter, select first, conversion
// errors and secrets in the statement log.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/session_setup.h"
#include "model/records.h"
#include "tests/support/db_helpers.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using test::Recorder;
using test::TempDatabase;

// The clock every handle from open() reads. The fraction is 890 million nanoseconds, so times
// written by the operations appear in the dumps as 05:06:07.890. It is built in the local zone to
// agree with loc=Local in the DSN.
const DateTime kNow =
    DateTime::fromCivil(cctz::civil_second(2025, 3, 4, 5, 6, 7), 890'000'000, localZone());

// Returns null after recording a failure, so each caller has to check the handle before using it.
// ASSERT macros need a void function, hence ADD_FAILURE and an explicit return here.
std::unique_ptr<DbHandle> open(
    const TempDatabase& tdb, const Recorder& rec, bool forceLastInsertId = false,
    std::string_view params = "charset=utf8mb4&parseTime=True&loc=Local") {
    DbSettings s = rec.settings();
    s.clock = [] { return kNow; };
    s.forceLastInsertId = forceLastInsertId;
    auto h = openDb(tdb.dsn(params), s);
    if (!h.ok()) {
        ADD_FAILURE() << "openDb: " << h.error().message;
        return nullptr;
    }
    return std::move(h.value());
}

// The keys are left at zero, and the remarks u0, u1 and so on tie each stored row back to its
// position in the list.
std::vector<User> blankUsers(size_t n) {
    std::vector<User> users(n);
    for (size_t i = 0; i < n; ++i) users[i].Remark = "u" + std::to_string(i);
    return users;
}

// "INSERT INTO `user` ... VALUES (...),(...)" -> 2; anything else -> 0.
size_t insertedGroups(const std::string& sql) {
    // The closing backtick and the parenthesis belong to the prefix: without them an insert into
    // `user_family` could be taken for one into `user`.
    if (!sql.starts_with("INSERT INTO `user` (")) return 0;
    size_t n = 1;
    // Counts the separators between row groups, so n starts at 1 for the group that has none
    // before it. Values travel as placeholders or NULL, so no stored text can add a false
    // separator.
    for (size_t p = sql.find("),("); p != std::string::npos; p = sql.find("),(", p + 1)) ++n;
    return n;
}

// The wire with every INSERT shortened to its number of row groups.
std::vector<std::string> summarise(const std::vector<std::string>& wire) {
    std::vector<std::string> out;
    for (const auto& sql : wire) {
        // Zero groups means the statement is not an insert into `user`, and it falls through to
        // the other branches.
        if (size_t g = insertedGroups(sql))
            out.push_back("INSERT x" + std::to_string(g));
        else if (sql.starts_with("SAVEPOINT sp") || sql.starts_with("ROLLBACK TO SAVEPOINT sp"))
            out.push_back(sql.substr(0, sql.find(" sp") + 3));
        else
            out.push_back(sql);
    }
    return out;
}

// With a batch size of 100, the three counts give no batch, exactly one full batch, and a full
// batch plus a remainder of one. Each is run inside a caller's transaction and directly on a
// handle.
TEST(InsertInBatches, ZeroHundredAndHundredOneRecords) {
    struct Case {
        size_t records;
        bool inTransaction;
        std::vector<std::string> wire;
    };
    // Inside a transaction a savepoint appears only when there is more than one batch, since a
    // single statement already fails as a whole. On a handle the operation brings its own
    // transaction, and an empty list sends nothing at all, not even START TRANSACTION.
    const Case cases[] = {
        {0, true, {}},
        {100, true, {"INSERT x100"}},
        {101, true, {"SAVEPOINT sp", "INSERT x100", "INSERT x1"}},
        {0, false, {}},
        {100, false, {"START TRANSACTION", "INSERT x100", "COMMIT"}},
        {101, false, {"START TRANSACTION", "INSERT x100", "INSERT x1", "COMMIT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) +
                     (c.inTransaction ? " in a transaction" : " on a handle"));
        // A new database for each case keeps rows and key counters of the previous case out of the
        // dump below.
        TempDatabase tdb;
        Recorder rec;
        auto h = open(tdb, rec);
        ASSERT_TRUE(h);
        std::vector<User> users = blankUsers(c.records);
        std::vector<std::string> wire;
        if (c.inTransaction) {
            Status st = runInTransaction(*h, [&](DbTransaction& tx) {
                // Taken inside the callback, after the transaction has started, and read again
                // before it commits, so the slice holds only what insertInBatches itself sent.
                size_t from = rec.wire().size();
                Status s = insertInBatches(tx, users, KeyMode::ZeroAssigned, 100);
                wire = rec.wireSince(from);
                return s;
            });
            ASSERT_TRUE(st.ok()) << st.error().message;
        } else {
            size_t from = rec.wire().size();
            ASSERT_TRUE(insertInBatches(*h, users, KeyMode::ZeroAssigned, 100).ok());
            wire = rec.wireSince(from);
        }
        EXPECT_EQ(summarise(wire), c.wire);
        // Keys read back in list order match the rows the server holds.
        std::string expected = "id|remark\n";
        // The expected dump is built from the keys in the records, so a key read back into the
        // wrong record pairs it with another row's remark and fails.
        for (const User& u : users) expected += std::to_string(u.Id) + "|" + u.Remark.str() + "\n";
        EXPECT_EQ(tdb.dumpTable("user", "id", "id,remark"), expected);
        // Nothing failed; a slow entry only tells of a busy machine.
        const std::string log = rec.logText();
        EXPECT_TRUE(log.empty() || log.find("SLOW SQL") != std::string::npos) << log;
    }
}

// A failure in the second batch must also undo the first one, while the caller's transaction stays
// usable and can still commit.
TEST(InsertInBatches, AFailingLaterBatchRollsBackToTheSavepoint) {
    TempDatabase tdb;
    tdb.exec("INSERT INTO `user` (id, remark) VALUES (5, 'already there')");
    Recorder rec;
    auto h = open(tdb, rec);
    ASSERT_TRUE(h);
    std::vector<User> users = blankUsers(101);
    // The first batch takes keys 1000 to 1099 and succeeds. Only the last record, alone in the
    // second batch, is then given the key that is already in the table.
    for (size_t i = 0; i < users.size(); ++i) users[i].Id = 1000 + static_cast<int64_t>(i);
    users.back().Id = 5;  // the second batch collides
    Status inner;
    std::vector<std::string> wire;
    Status outer = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        size_t from = rec.wire().size();
        inner = insertInBatches(tx, users, KeyMode::AsGiven, 100);
        wire = rec.wireSince(from);
        // Read in the same transaction, which sees its own uncommitted rows. Finding only key 5
        // shows that the 100 rows were gone before the commit.
        auto ids = queryIdList(tx, "SELECT id FROM `user` ORDER BY id");
        EXPECT_TRUE(ids.ok());
        if (ids.ok()) {
            EXPECT_EQ(*ids, std::vector<int64_t>{5});
        }
        // Reports success although the inner insert failed, so the outer transaction commits.
        // Returning the inner error would roll everything back and hide whether the savepoint did
        // its work.
        return {};
    });
    ASSERT_TRUE(outer.ok()) << outer.error().message;
    ASSERT_FALSE(inner.ok());
    // 1062 is the server's duplicate key error.
    EXPECT_TRUE(inner.error().hasCode(1062)) << inner.error().message;
    EXPECT_EQ(summarise(wire), (std::vector<std::string>{"SAVEPOINT sp", "INSERT x100", "INSERT x1",
                                                         "ROLLBACK TO SAVEPOINT sp"}));
    EXPECT_EQ(tdb.scalar("SELECT COUNT(*) FROM `user`"), "1");
}

// Runs the same inserts with keys read through RETURNING and through the last insert id. Both ways
// have to leave the same keys in the records and the same rows in the table.
TEST(KeyReadBack, ReturningAndLastInsertId) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "last insert id" : "RETURNING");
        TempDatabase tdb;
        // An explicit key of 10 moves the table's counter, so the next key the server assigns is
        // 11.
        tdb.exec("INSERT INTO `user` (id) VALUES (10)");
        Recorder rec;
        auto h = open(tdb, rec, force);
        ASSERT_TRUE(h);
        // Zero keys get the server's keys in order; a record with its own key keeps it.
        std::vector<User> users = blankUsers(3);
        // Key 5 lies below the counter and does not move it, so the zero-key records on either
        // side get 11 and 12. A read-back that simply counted up through the list would give the
        // last record 13.
        users[1].Id = 5;
        size_t from = rec.wire().size();
        ASSERT_TRUE(insertInBatches(*h, users, KeyMode::ZeroAssigned, 100).ok());
        EXPECT_EQ(users[0].Id, 11);
        EXPECT_EQ(users[1].Id, 5);
        EXPECT_EQ(users[2].Id, 12);
        EXPECT_EQ(tdb.dumpTable("user", "id", "id,remark"),
                  "id|remark\n5|u1\n10|NULL\n11|u0\n12|u2\n");
        auto wire = rec.wireSince(from);
        // START TRANSACTION, the insert and COMMIT, which makes the insert wire[1].
        ASSERT_EQ(wire.size(), 3u);
        EXPECT_EQ(wire[1].ends_with(" RETURNING `id`"), !force) << wire[1];
        // In a batch where some records have keys, the statement must name the key column, and a
        // record with a zero key sends a literal NULL there to ask for the server's next key.
        EXPECT_NE(wire[1].find(",NULL)"), std::string::npos) << wire[1];

        // One record: a non-zero key is named last and kept; a zero key gets the next key.
        User u57;
        // Unlike 5 above, 57 is beyond the counter and moves it, which is why the next assigned
        // key is 58.
        u57.Id = 57;
        ASSERT_TRUE(insertOne(*h, u57, KeyMode::ZeroAssigned).ok());
        EXPECT_EQ(u57.Id, 57);
        User fresh;
        ASSERT_TRUE(insertOne(*h, fresh, KeyMode::ZeroAssigned).ok());
        EXPECT_EQ(fresh.Id, 58);
        UserFamily family;
        family.OwnerUserId = 57;
        ASSERT_TRUE(insertOne(*h, family, KeyMode::ZeroAssigned).ok());
        EXPECT_EQ(family.Id, 1);
        UserFamilyMember member;
        member.FamilyId = family.Id;
        member.UserId = 57;
        ASSERT_TRUE(insertOne(*h, member, KeyMode::ZeroAssigned).ok());
        EXPECT_EQ(member.Id, 1);
        EXPECT_EQ(rec.logText(), "");
    }
}

// On the session the tool pins (NO_AUTO_VALUE_ON_ZERO): copied rows keep their keys, 0
// included, on every insert path (one row, a batch, groups of batches, a group of single
// inserts); the tool's own rows still get the target's keys (left out or NULL, read back by
// RETURNING or the last insert id).
TEST(KeyModes, CopiesKeepKeyZeroAndTheToolsOwnRowsGetTheTargetsKeys) {
    // The mode matters for copies because without it MySQL and MariaDB treat an inserted 0 in an
    // auto-increment column as a request for a new key.
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "last insert id" : "RETURNING");
        TempDatabase tdb;
        tdb.exec("INSERT INTO `user` (id, remark) VALUES (10, 'there')");
        Recorder rec;
        DbSettings s = rec.settings();
        s.clock = [] { return kNow; };
        s.forceLastInsertId = force;
        // Part of the settings, so it has to be assigned before openDb.
        s.sessionSetup = pinnedSession();
        auto opened = openDb(tdb.dsn(), s);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        DbHandle& h = **opened;
        const size_t from = rec.wire().size();

        // Copies. One row with key 0, on the handle.
        User zero;
        zero.Remark = "zero";
        ASSERT_TRUE(insertOne(h, zero, KeyMode::AsGiven).ok());
        // With AsGiven a zero is a real key, not a blank to be filled from what the server
        // returns.
        EXPECT_EQ(zero.Id, 0);
        // A batch of two (one statement), and 301 rows (three full batches, which go as one
        // group where the server takes groups, then one more), both with key 0 among others.
        std::vector<Order> orders(2);
        // The second order keeps its default key 0, so the batch mixes a zero key with a non-zero
        // one.
        orders[0].Id = 5;
        orders[0].OrderNo = "five";
        orders[1].OrderNo = "zero";
        std::vector<SystemLog> logs(301);
        for (size_t i = 0; i < logs.size(); ++i) {
            // Key and content carry the same number, which lets one count query below check every
            // row's key.
            logs[i].Id = static_cast<int64_t>(i);
            logs[i].Content = "log " + std::to_string(i);
        }
        // A group of single inserts with key 0 in the middle, as a catalogue is written.
        std::vector<Payment> payments(3);
        // The keys become 3, 0 and 4 for p0, p1 and p2. Sorted by key the dump therefore starts
        // with p1.
        for (size_t i = 0; i < payments.size(); ++i) payments[i].Name = "p" + std::to_string(i);
        payments[0].Id = 3;
        payments[2].Id = 4;
        // The first error is returned at once, which ends the callback and makes the whole
        // transaction fail.
        Status st = runInTransaction(h, [&](DbTransaction& tx) -> Status {
            if (Status e = insertInBatches(tx, orders, KeyMode::AsGiven, 100); !e.ok()) return e;
            if (Status e = insertInBatches(tx, logs, KeyMode::AsGiven, 100); !e.ok()) return e;
            return insertEach(tx, std::span<Payment>(payments), KeyMode::AsGiven);
        });
        ASSERT_TRUE(st.ok()) << st.error().message;
        EXPECT_EQ(orders[1].Id, 0);
        EXPECT_EQ(logs[0].Id, 0);
        EXPECT_EQ(payments[1].Id, 0);
        EXPECT_EQ(tdb.dumpTable("order", "id", "id,order_no"), "id|order_no\n0|zero\n5|five\n");
        // SUBSTRING counts from 1, so position 5 is the first character after "log ". A row counts
        // only if its key equals that number; 301 means that no key was shifted, the 0 included.
        EXPECT_EQ(tdb.scalar("SELECT COUNT(*) FROM `system_logs` WHERE id = CAST(SUBSTRING("
                             "content, 5) AS SIGNED)"),
                  "301");
        EXPECT_EQ(tdb.dumpTable("payment", "id", "id,name"), "id|name\n0|p1\n3|p0\n4|p2\n");

        // The tool's own rows: zero keys among named ones (NULL), a single row without a
        // key, and groups of single inserts (RETURNING's rows per parameter set).
        std::vector<User> users = blankUsers(3);
        // The same mix as in KeyReadBack, now under the pinned mode: the two zero keys must go out
        // as NULL, since a literal 0 would be stored as 0 and collide with the copied row.
        users[1].Id = 5;
        ASSERT_TRUE(insertInBatches(h, users, KeyMode::ZeroAssigned, 100).ok());
        EXPECT_EQ(users[0].Id, 11);
        EXPECT_EQ(users[1].Id, 5);
        EXPECT_EQ(users[2].Id, 12);
        // InnoDB reserved a key for each row of that batch, 13 among them, as it does for DEFAULT
        // on a session without the mode.
        User fresh;
        ASSERT_TRUE(insertOne(h, fresh, KeyMode::ZeroAssigned).ok());
        EXPECT_EQ(fresh.Id, 14);
        std::vector<UserFamily> families(3);
        std::vector<UserFamilyMember> members(3);
        st = runInTransaction(h, [&](DbTransaction& tx) -> Status {
            // The owners are 11, 5 and 12, deliberately not in ascending order, so the dumps would
            // show families attached to the wrong users.
            for (size_t i = 0; i < families.size(); ++i) families[i].OwnerUserId = users[i].Id;
            if (Status e = insertEach(tx, std::span<UserFamily>(families), KeyMode::ZeroAssigned);
                !e.ok())
                return e;
            // The family keys read back by the first group feed the second, so the first
            // insertEach must have filled them in before this loop runs.
            for (size_t i = 0; i < members.size(); ++i) {
                members[i].FamilyId = families[i].Id;
                members[i].UserId = users[i].Id;
            }
            return insertEach(tx, std::span<UserFamilyMember>(members), KeyMode::ZeroAssigned);
        });
        ASSERT_TRUE(st.ok()) << st.error().message;
        // The row with key 14 shows an empty remark, not NULL: a default record writes an empty
        // string.
        EXPECT_EQ(tdb.dumpTable("user", "id", "id,remark"),
                  "id|remark\n0|zero\n5|u1\n10|there\n11|u0\n12|u2\n14|\n");
        EXPECT_EQ(tdb.dumpTable("user_family", "id", "id,owner_user_id"),
                  "id|owner_user_id\n1|11\n2|5\n3|12\n");
        EXPECT_EQ(tdb.dumpTable("user_family_member", "id", "id,family_id,user_id"),
                  "id|family_id|user_id\n1|1|11\n2|2|5\n3|3|12\n");
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(families[i].Id, static_cast<int64_t>(i + 1));
            EXPECT_EQ(members[i].Id, static_cast<int64_t>(i + 1));
        }

        // What went out: every copy names `id`; the system logs' 301 rows went as a group and
        // one statement where the server takes groups, as four statements elsewhere.
        size_t logInserts = 0, assigned = 0;
        for (const std::string& sql : rec.wireSince(from)) {
            if (sql.starts_with("INSERT INTO `system_logs`")) ++logInserts;
            // Counts statements that ask for a key by NULL. Only the batch of users does; single
            // rows with a zero key leave the column out.
            if (sql.find(",NULL)") != std::string::npos) ++assigned;
            for (const char* copied :
                 {"INSERT INTO `order`", "INSERT INTO `payment`", "INSERT INTO `system_logs`"})
                if (sql.starts_with(copied)) {
                    // Copies must name the key column, here last in the list. If it were left out,
                    // the server would choose the key.
                    EXPECT_NE(sql.find(",`id`) VALUES "), std::string::npos) << sql;
                }
        }
        // 301 rows in batches of 100 make three full statements and one of a single row. Grouped,
        // the three full ones appear on the wire once, giving 2 instead of 4.
        EXPECT_EQ(logInserts, force ? 4u : 2u);
        EXPECT_EQ(assigned, 1u);
        EXPECT_EQ(rec.logText(), "");
    }
}

TEST(SoftDelete, DeletedRowsAreNeitherReadNorUpdated) {
    TempDatabase tdb;
    // Each table gets one live row and one deleted row, and the conditions below ask for both
    // keys, so only the added filter can tell them apart.
    tdb.exec("INSERT INTO `user` (id, deleted_at) VALUES (1, NULL), (2, '2024-01-01 00:00:00')");
    tdb.exec(
        "INSERT INTO `user_auth_methods` (id, user_id, updated_at, deleted_at) VALUES "
        "(1, 7, '2020-01-01 00:00:00', NULL), (2, 7, '2020-01-01 00:00:00', '2024-01-01 "
        "00:00:00')");
    Recorder rec;
    auto h = open(tdb, rec);
    ASSERT_TRUE(h);
    auto some = selectWhere<User>(*h, "id IN ?", {Value::idList({1, 2})});
    ASSERT_TRUE(some.ok()) << some.error().message;
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ(some->front().Id, 1);
    auto all = selectAll<User>(*h);
    ASSERT_TRUE(all.ok()) << all.error().message;
    ASSERT_EQ(all->size(), 1u);

    // Row 1 changes its user and takes the clock's time as updated_at; row 2 must keep both old
    // values.
    ASSERT_TRUE(
        updateColumn<AuthMethod>(*h, "user_id", int64_t{99}, "id IN ?", {Value::idList({1, 2})})
            .ok());
    EXPECT_EQ(tdb.dumpTable("user_auth_methods", "id", "id,user_id,updated_at"),
              "id|user_id|updated_at\n1|99|2025-03-04 05:06:07.890\n2|7|2020-01-01 00:00:00.000\n");

    // An insert writes the deletion time it is given; such a row is then not read.
    User gone;
    gone.Id = 3;
    // Setting the deletion time makes the record deleted from the moment it is inserted.
    gone.DeletedAt.at = kNow;
    ASSERT_TRUE(insertOne(*h, gone, KeyMode::AsGiven).ok());
    EXPECT_EQ(tdb.scalar("SELECT deleted_at FROM `user` WHERE id = 3"), "2025-03-04 05:06:07.890");
    auto three = selectWhere<User>(*h, "id = ?", {int64_t{3}});
    ASSERT_TRUE(three.ok());
    EXPECT_TRUE(three->empty());
    EXPECT_EQ(rec.logText(), "");
}

// The half second in created_at would be lost or changed if the update rewrote that column, so
// .500 in the final dump shows it was left alone.
TEST(UpdateColumn, SetsTheStatementTimeKeepsCreatedAtAndMatchingNothingSucceeds) {
    TempDatabase tdb;
    tdb.exec(
        "INSERT INTO `user_device` (id, user_id, created_at, updated_at) VALUES "
        "(1, 7, '2020-01-01 10:00:00.5', '2020-01-02 10:00:00')");
    Recorder rec;
    auto h = open(tdb, rec);
    ASSERT_TRUE(h);
    size_t from = rec.wire().size();
    ASSERT_TRUE(updateColumn<Device>(*h, "user_id", int64_t{8}, "id = ?", {int64_t{1}}).ok());
    // The update time is bound as a parameter from the handle's clock, not taken from a server
    // function. That is why the dump can expect an exact value.
    EXPECT_EQ(rec.wireSince(from),
              (std::vector<std::string>{
                  "START TRANSACTION",
                  "UPDATE `user_device` SET `user_id`=?,`updated_at`=? WHERE id = ?", "COMMIT"}));
    // No row has key 999. The call still succeeds, and the dump below shows user 8, not 9.
    ASSERT_TRUE(updateColumn<Device>(*h, "user_id", int64_t{9}, "id = ?", {int64_t{999}}).ok());
    EXPECT_EQ(
        tdb.dumpTable("user_device", "id", "id,user_id,created_at,updated_at"),
        "id|user_id|created_at|updated_at\n1|8|2020-01-01 10:00:00.500|2025-03-04 05:06:07.890\n");
    EXPECT_EQ(rec.logText(), "");
}

TEST(Operations, WritesOnAHandleRunInTheirOwnTransactionSelectsDoNot) {
    TempDatabase tdb;
    Recorder rec;
    auto h = open(tdb, rec);
    ASSERT_TRUE(h);
    size_t from = rec.wire().size();
    System s;
    s.Key = "k";
    ASSERT_TRUE(insertOne(*h, s, KeyMode::ZeroAssigned).ok());
    // An empty list is written as IN (NULL), which is valid SQL and matches no row, whereas IN ()
    // would be a syntax error.
    auto got = selectWhere<System>(*h, "id IN ?", {Value::idList({})});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(got->empty());
    // Inside a caller's transaction insertOne adds no START TRANSACTION of its own, so the wire
    // shows a single pair around the insert.
    ASSERT_TRUE(runInTransaction(*h, [&](DbTransaction& tx) {
                    System t;
                    t.Id = 9;
                    return insertOne(tx, t, KeyMode::AsGiven);
                }).ok());
    const std::string insert =
        "INSERT INTO `system` (`category`,`key`,`value`,`type`,`desc`,`created_at`,`updated_at`) "
        "VALUES (?,?,?,?,?,?,?)";
    // The two inserts differ in their key: zero leaves `id` out of the column list, while 9 puts
    // it last. Between them the select stands without a transaction.
    EXPECT_EQ(rec.wireSince(from),
              (std::vector<std::string>{
                  "START TRANSACTION", insert + " RETURNING `id`", "COMMIT",
                  "SELECT * FROM `system` WHERE id IN (NULL)", "START TRANSACTION",
                  "INSERT INTO `system` (`category`,`key`,`value`,`type`,`desc`,`created_at`,"
                  "`updated_at`,`id`) VALUES (?,?,?,?,?,?,?,?) RETURNING `id`",
                  "COMMIT"}));
}

TEST(SelectFirst, SmallestLiveKeyAndRecordNotFound) {
    TempDatabase tdb;
    // The unique index allows one family per owner, and this test needs three for owner 7. Only
    // this temporary database is altered.
    tdb.exec("ALTER TABLE `user_family` DROP INDEX idx_user_family_owner_user_id");
    // Rows go in out of key order, and the smallest key, 2, belongs to a deleted row, so the right
    // answer is 4. max_members repeats the key to show that the other fields come from the same
    // row.
    tdb.exec(
        "INSERT INTO `user_family` (id, owner_user_id, max_members, deleted_at) VALUES "
        "(9, 7, 9, NULL), (4, 7, 4, NULL), (2, 7, 2, '2024-01-01 00:00:00')");
    Recorder rec;
    auto h = open(tdb, rec);
    ASSERT_TRUE(h);
    UserFamily found;
    ASSERT_TRUE(selectFirst(*h, found, "owner_user_id = ?", {int64_t{7}}).ok());
    EXPECT_EQ(found.Id, 4);
    EXPECT_EQ(found.MaxMembers, 4);
    EXPECT_EQ(rec.logText(), "");

    UserFamily missing;
    // The log is expected to name the line of the selectFirst call, so that call must stay
    // directly below this one.
    const unsigned line = __LINE__ + 1;
    Status st = selectFirst(*h, missing, "owner_user_id = ?", {int64_t{8}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "record not found");
    EXPECT_TRUE(isRecordNotFound(st.error()));
    // A search that finds nothing leaves the record's key at zero.
    EXPECT_EQ(missing.Id, 0);
    const std::string log = rec.logText();
    EXPECT_NE(log.find("model_operations_test.cpp:" + std::to_string(line) + " "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\x1b[35;1mrecord not found\n"), std::string::npos) << log;
    // The log shows the statement with its value filled in, 8 in place of the placeholder,
    // together with the soft-delete filter, the key order and the limit that selectFirst adds.
    EXPECT_NE(log.find("[rows:0]\x1b[0m SELECT * FROM `user_family` WHERE owner_user_id = 8 AND "
                       "`user_family`.`deleted_at` IS NULL ORDER BY `user_family`.`id` LIMIT 1"),
              std::string::npos)
        << log;
}

// The declared unique indexes refuse a second group for one owner and a second membership
// for one user; the server's error comes back unchanged, on either key read-back path.
TEST(UniqueIndexes, SecondGroupOrMembershipIsRefusedWithTheServersError) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "last insert id" : "RETURNING");
        TempDatabase tdb;
        Recorder rec;
        auto h = open(tdb, rec, force);
        ASSERT_TRUE(h);
        UserFamily first, second;
        // Both records start with key 0, so the only value that can collide is the owner.
        first.OwnerUserId = second.OwnerUserId = 7;
        ASSERT_TRUE(insertOne(*h, first, KeyMode::ZeroAssigned).ok());
        Status st = insertOne(*h, second, KeyMode::ZeroAssigned);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().hasCode(1062)) << st.error().message;
        // A refused insert must not leave a key in the record, or a caller could take it for a
        // stored one.
        EXPECT_EQ(second.Id, 0);
        UserFamilyMember a, b;
        a.UserId = b.UserId = 7;
        ASSERT_TRUE(insertOne(*h, a, KeyMode::ZeroAssigned).ok());
        st = insertOne(*h, b, KeyMode::ZeroAssigned);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().hasCode(1062)) << st.error().message;
        EXPECT_EQ(tdb.scalar("SELECT COUNT(*) FROM `user_family_member`"), "1");
    }
}

TEST(ConversionError, NamesTableColumnAndValue) {
    TempDatabase tdb;
    // -1 fits the table's column but not the record's field, which takes 0 to 255. The first row
    // is readable, yet selectAll fails as a whole instead of returning part of the table.
    tdb.exec("INSERT INTO `user_family` (id, owner_user_id, status) VALUES (1, 7, 1), (2, 8, -1)");
    tdb.exec("INSERT INTO `user_device` (id, created_at) VALUES (1, '2024-01-02 03:04:05')");
    Recorder rec;
    auto h = open(tdb, rec);
    ASSERT_TRUE(h);
    auto rows = selectAll<UserFamily>(*h);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message,
              "cannot read `user_family`.`status` value -1: out of range 0 to 255");
    EXPECT_NE(rec.takeLog().find("cannot read `user_family`.`status` value -1"), std::string::npos);

    UserFamily f;
    // Owner 8 is the row with the bad status, so selectFirst reaches the same conversion and must
    // give the same message.
    Status st = selectFirst(*h, f, "owner_user_id = ?", {int64_t{8}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "cannot read `user_family`.`status` value -1: out of range 0 to 255");

    // Without parseTime the server's date-times arrive as text, which no date-time field takes.
    Recorder rec2;
    // The parameters leave out parseTime, which open() otherwise turns on by default.
    auto textTimes = open(tdb, rec2, false, "charset=utf8mb4");
    ASSERT_TRUE(textTimes);
    auto devices = selectAll<Device>(*textTimes);
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(
        devices.error().message,
        "cannot read `user_device`.`created_at` value \"2024-01-02 03:04:05.000\": a date-time "
        "that arrived as text (the DSN needs parseTime=True)");
}

// Every statement is logged into memory while marked values pass through batch, single and update
// paths. The log must show none of them, and the server must hold each one byte for byte.
TEST(Secrets, NeverInTheLogButExactOnTheServer) {
    TempDatabase tdb;
    Recorder rec;  // for the wire only
    test::MemoryFile logFile;
    StatementLogSettings logSettings;
    logSettings.slowThreshold = std::chrono::nanoseconds(0);  // every statement is logged
    DbSettings s = rec.settings();
    // Replaces the recorder's log, so the statement log goes to the memory file while the recorder
    // still supplies the other settings.
    s.log = std::make_shared<StatementLog>(logSettings, logFile.file());
    auto opened = openDb(tdb.dsn(), s);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    DbHandle& h = **opened;

    // The quote, the backslash and the four-byte character would expose faulty escaping or a wrong
    // character set. The number tells the fields apart when a check fails.
    auto secret = [](int n) { return "s3cr3t-" + std::to_string(n) + "-it's \\ 😀"; };
    std::vector<User> users = blankUsers(2);
    users[0].Id = 1;
    users[0].Password = secret(1);
    users[1].Id = 2;
    users[1].Password = secret(1);
    ASSERT_TRUE(insertInBatches(h, users, KeyMode::AsGiven, 100).ok());
    std::vector<User> again = users;  // a failing batch logs an error line with every value
    // The same keys 1 and 2 are inserted again, so the server refuses the batch.
    ASSERT_FALSE(insertInBatches(h, again, KeyMode::AsGiven, 100).ok());
    UserSubscribe us;
    us.Token = secret(2);
    us.UUID = secret(3);
    ASSERT_TRUE(insertOne(h, us, KeyMode::ZeroAssigned).ok());
    Order o;
    o.SubscribeToken = secret(4);
    ASSERT_TRUE(insertOne(h, o, KeyMode::ZeroAssigned).ok());
    Payment p;
    p.Config = secret(5);
    p.Token = secret(6);
    ASSERT_TRUE(insertOne(h, p, KeyMode::ZeroAssigned).ok());
    System sys;
    sys.Value = secret(7);
    ASSERT_TRUE(insertOne(h, sys, KeyMode::ZeroAssigned).ok());
    // User 2 was stored with secret 1 and now gets 8, so the checks below expect 1 for the first
    // user and 8 for the second.
    ASSERT_TRUE(updateColumn<User>(h, "password", secret(8), "id = ?", {int64_t{2}}).ok());

    const std::string log = logFile.text();
    // Searches only for the plain start of the values, which no escaping alters. The two checks
    // after it show that masked values and the failed insert really were logged, so an empty log
    // cannot pass.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_NE(log.find("'***'"), std::string::npos) << log;
    EXPECT_NE(log.find("Duplicate entry"), std::string::npos) << log;

    struct OnServer {
        const char* query;
        int secret;
    };
    // Only `user` needs a condition, since each of the other tables received a single row.
    const OnServer checks[] = {
        {"SELECT HEX(password) FROM `user` WHERE id = 1", 1},
        {"SELECT HEX(password) FROM `user` WHERE id = 2", 8},
        {"SELECT HEX(token) FROM `user_subscribe`", 2},
        {"SELECT HEX(uuid) FROM `user_subscribe`", 3},
        {"SELECT HEX(subscribe_token) FROM `order`", 4},
        {"SELECT HEX(config) FROM `payment`", 5},
        {"SELECT HEX(token) FROM `payment`", 6},
        {"SELECT HEX(`value`) FROM `system`", 7},
    };
    // Comparing hexadecimal text checks the stored bytes themselves, free of any escaping or
    // character set conversion on the way back.
    for (const auto& c : checks)
        EXPECT_EQ(tdb.scalar(c.query), test::hexOf(secret(c.secret))) << c.query;
}

}  // namespace
}  // namespace mig
