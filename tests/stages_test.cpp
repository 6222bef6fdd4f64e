// The migration steps 4 to 9 called one by one against the real server: what each reads and
// writes, the statements it sends, its console text, and what a failure leaves behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/id_list_text.h"
#include "db/session_setup.h"
#include "db/xa_ids.h"
#include "stages/device_split_plan.h"
#include "stages/device_split_write.h"
#include "stages/family_groups.h"
#include "stages/select_paid_users.h"
#include "stages/source_snapshot.h"
#include "stages/target_copy.h"
#include "stages/truncate_check.h"
#include "tests/support/db_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig {
namespace {

using test::ConsoleCapture;
using test::StageHandle;
using test::TempDatabase;
using Texts = std::vector<std::string>;

// Keeps the list's order and any duplicates, so the comparisons below check the order in which
// rows were read as well as which rows they are. An empty list gives an empty vector.
template <typename R>
std::vector<int64_t> idsOf(const std::vector<R>& records) {
    std::vector<int64_t> out;
    for (const R& r : records) out.push_back(r.Id);
    return out;
}

// A source database holding the shared fixture.
void loadSourceFixture(TempDatabase& src) {
    // A failed ASSERT returns only from the function it stands in. That is why each caller wraps
    // this helper in ASSERT_NO_FATAL_FAILURE again; without that a test would go on with a
    // half-loaded source.
    ASSERT_NO_FATAL_FAILURE(src.execScript(test::sourceFixtureScript()));
}

// Where the query gives no value the result is -1, which no COUNT(*) can be, so such a query fails
// the comparison instead of passing as 0. Text that does not start with a number makes std::stoll
// throw.
int64_t scalarInt(TempDatabase& db, std::string_view sql) {
    auto v = db.scalar(sql);
    return v ? std::stoll(*v) : -1;
}

// ---- Step 4: the source snapshot ----

TEST(Snapshot, ReadsThePaidUsersRowsAndTheCatalogueWhole) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
    StageHandle h(src.dsn());
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    // Taken after the connection is open, so wireSince(mark) holds only what the step itself sends
    // and not the statements of the opening.
    size_t mark = h.mark();
    auto snap = readSourceSnapshot(h.db(), test::sourceFixturePaidIDs, out.console());
    ASSERT_TRUE(snap.ok()) << snap.error().message;

    // Soft-deleted user 2 and login method 12 are not read; user 2's other rows are, and so
    // are orders of every status and log entries of every type by object id only.
    EXPECT_EQ(idsOf(snap->users), (std::vector<int64_t>{1, 4}));
    // Login method 12 is left out for its own deleted_at, not for its owner's: the condition on
    // deleted_at stands only in the reads of `user` and `user_auth_methods`, and each looks at its
    // own table.
    EXPECT_EQ(idsOf(snap->auths), (std::vector<int64_t>{10, 11, 13, 15}));
    EXPECT_EQ(idsOf(snap->devices), (std::vector<int64_t>{20, 21, 22, 24}));
    EXPECT_EQ(idsOf(snap->orders), (std::vector<int64_t>{30, 31, 32, 34}));
    EXPECT_EQ(idsOf(snap->subscribes), (std::vector<int64_t>{40, 41}));
    EXPECT_EQ(idsOf(snap->iaps), (std::vector<int64_t>{50}));
    EXPECT_EQ(idsOf(snap->sysLogs), (std::vector<int64_t>{60, 61, 63}));
    EXPECT_EQ(idsOf(snap->subPlans), (std::vector<int64_t>{70, 71}));
    EXPECT_EQ(idsOf(snap->payments), (std::vector<int64_t>{80}));
    EXPECT_TRUE(snap->systems.empty());

    // The ids are written into the texts: no placeholders, no bound values.
    const std::string list = "(1,2,4)";
    // Seven reads by id come first and three whole tables last. Other tests rely on this split:
    // they expect ten texts, of which the first seven carry an id list.
    EXPECT_EQ(
        h.wireSince(mark),
        (Texts{"SELECT * FROM `user` WHERE id IN " + list + " AND `user`.`deleted_at` IS NULL",
               "SELECT * FROM `user_auth_methods` WHERE user_id IN " + list +
                   " AND `user_auth_methods`.`deleted_at` IS NULL",
               "SELECT * FROM `user_device` WHERE user_id IN " + list,
               "SELECT * FROM `order` WHERE user_id IN " + list,
               "SELECT * FROM `user_subscribe` WHERE user_id IN " + list,
               "SELECT * FROM `apple_iap_transactions` WHERE user_id IN " + list,
               "SELECT * FROM `system_logs` WHERE object_id IN " + list,
               "SELECT * FROM `subscribe`", "SELECT * FROM `payment`", "SELECT * FROM `system`"}));
    // The figures are the sizes of the lists read, not the number of paid ids: three ids went in,
    // yet `user` shows 2 because user 2 is marked deleted. An empty table is still reported, with
    // 0.
    EXPECT_EQ(out.text(),
              "[4/9] 读取源库数据... OK\n"
              "\n"
              "  数据统计:\n"
              "    user:                 2\n"
              "    user_auth_methods:    4\n"
              "    user_device:          4\n"
              "    order:                4\n"
              "    user_subscribe:       2\n"
              "    apple_iap:            1\n"
              "    system_logs:          3\n"
              "    subscribe(全量):      2\n"
              "    payment(全量):        1\n"
              "    system(全量):         0\n");
    EXPECT_EQ(h.logText(), "");
}

// A list of one id must keep the IN form with its parentheses. User 2 is the telling choice: his
// own row is marked deleted, so the step has to carry on with an empty user list and still read
// his device 22 and log entry 61.
TEST(Snapshot, OnePaidUserReadsWithTheOneIdInTheText) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
    StageHandle h(src.dsn());
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    size_t mark = h.mark();
    auto snap = readSourceSnapshot(h.db(), {2}, out.console());
    ASSERT_TRUE(snap.ok()) << snap.error().message;
    EXPECT_TRUE(snap->users.empty());  // marked deleted
    EXPECT_EQ(idsOf(snap->devices), (std::vector<int64_t>{22}));
    EXPECT_EQ(idsOf(snap->sysLogs), (std::vector<int64_t>{61}));
    Texts wire = h.wireSince(mark);
    ASSERT_EQ(wire.size(), 10u);
    // Only the first seven texts are read by id; the last three fetch whole tables and have no
    // list to look for.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_NE(wire[i].find(" IN (2)"), std::string::npos) << wire[i];
        EXPECT_EQ(std::count(wire[i].begin(), wire[i].end(), '?'), 0) << wire[i];
    }
}

// Reads 1 to 7 of `wire` (the texts of one step 4), each with its ids, which must be decimal
// integers and nothing else.
struct IdRead {
    // Ends with the opening parenthesis, as in "SELECT * FROM `order` WHERE user_id IN (". It is
    // the same for every slice of one table's read, so it can serve as the key that brings the
    // slices together.
    std::string head;  // the text before the list
    std::vector<int64_t> ids;
    // Starts with the closing parenthesis, and so also holds the deleted_at condition where the
    // read has one.
    std::string tail;  // the text after it
};
// Cuts each text at " IN (" and at the first closing parenthesis after it, then parses what lies
// between. The reads come back in the order they were sent. A mismatch is recorded as a test
// failure but does not stop the parsing, so the caller still gets the other reads.
std::vector<IdRead> idReadsOf(const std::vector<std::string>& wire) {
    static const std::regex head(R"(SELECT \* FROM `[a-z_]+` WHERE [a-z_]+ IN \()");
    std::vector<IdRead> reads;
    for (const std::string& sql : wire) {
        const size_t open = sql.find(" IN (");
        // The reads of whole tables have no list and are skipped, which is why ten texts give
        // seven entries.
        if (open == std::string::npos) continue;
        const size_t close = sql.find(')', open);
        IdRead r{sql.substr(0, open + 5), {}, sql.substr(close)};
        EXPECT_TRUE(std::regex_match(r.head, head)) << r.head;
        // " IN (" is five characters long, so the list starts at open + 5 and runs up to close.
        // The check further down starts one character earlier and ends one later, to take in both
        // parentheses as idListText writes them.
        const std::string list = sql.substr(open + 5, close - open - 5);
        // For "1,2" the passes start at 0 and 2, and the next start, 4, lies beyond the size 3 and
        // ends the loop. The bound is <= so that a trailing comma or an empty list still gets a
        // pass: its empty piece makes std::stoll throw instead of going unnoticed.
        for (size_t at = 0; at <= list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            r.ids.push_back(std::stoll(list.substr(at, comma - at)));
            at = comma + 1;
        }
        // Written back in the plain decimal form, the list is the text that was sent: nothing
        // but integers and commas stands between the parentheses.
        EXPECT_EQ(sql.substr(open + 4, close - open - 3), idListText(r.ids)) << r.head;
        reads.push_back(std::move(r));
    }
    return reads;
}

// Any number of paid users is read by one statement per table with the ids in its text; a
// server whose packet cannot hold that text gets several, and the lists are still exactly
// those of the one statement.
TEST(Snapshot, ManyPaidUsersInOneStatementOrInPacketSizedSlices) {
    // More than 65535, the largest number of placeholders a prepared statement can have on this
    // server, so these ids could not be bound one by one in a single statement.
    constexpr int64_t n = 70000;
    TempDatabase src;
    src.exec(fmt::format("INSERT INTO `user` (id, algo) SELECT seq, 'bcrypt' FROM seq_1_to_{}", n));
    // Device ids fall as user ids rise, so the order of a read is not that of the user ids.
    src.exec(fmt::format(
        "INSERT INTO user_device (id, user_id, identifier) SELECT {} - seq, seq, CONCAT('d', seq) "
        "FROM seq_1_to_{}",
        2 * n + 1, n));
    // Entry 1 belongs to the last paid id and entry 2 to the id just after it, so a list that is
    // cut short by one or runs one too far changes the result.
    src.exec("INSERT INTO system_logs (id, type, object_id) VALUES (1, 1, 70000), (2, 1, 70001)");
    // The ids 5, 6, 7 belong to users 69999, 3 and 70000. Slices go by ascending user id, so
    // simply joining their results would give 6, 5, 7; the sliced read has to bring the rows back
    // into the order 5, 6, 7 that the single statement gives.
    src.exec(
        "INSERT INTO user_auth_methods (id, user_id, auth_type, auth_identifier) VALUES "
        "(5, 69999, 'email', 'a'), (6, 3, 'email', 'b'), (7, 70000, 'device', 'c')");
    std::vector<int64_t> paidIDs;
    for (int64_t i = 1; i <= n; ++i) paidIDs.push_back(i);

    StageHandle h(src.dsn());
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    size_t mark = h.mark();
    auto whole = readSourceSnapshot(h.db(), paidIDs, out.console());
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    const std::vector<std::string> wholeWire = h.wireSince(mark);
    ASSERT_EQ(wholeWire.size(), 10u);
    std::vector<IdRead> reads = idReadsOf(wholeWire);
    ASSERT_EQ(reads.size(), 7u);
    // Each of the seven lists must be the whole of 1 to 70000 in order, so no table is read for
    // fewer users than another.
    for (const IdRead& r : reads) EXPECT_EQ(r.ids, paidIDs) << r.head;

    ASSERT_EQ(whole->users.size(), static_cast<size_t>(n));
    ASSERT_EQ(whole->devices.size(), static_cast<size_t>(n));
    EXPECT_EQ(idsOf(whole->sysLogs), (std::vector<int64_t>{1}));
    EXPECT_EQ(idsOf(whole->auths), (std::vector<int64_t>{5, 6, 7}));
    EXPECT_NE(out.text().find("    user:                 70000\n"), std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("    user_device:          70000\n"), std::string::npos);

    // Statements of at most 64 KiB: each read goes in slices of ascending ids that together
    // are the whole list, once each, every text within the limit.
    constexpr size_t limit = 64 << 10;
    ConsoleCapture slicedOut;
    mark = h.mark();
    auto sliced = readSourceSnapshot(h.db(), paidIDs, slicedOut.console(), limit);
    ASSERT_TRUE(sliced.ok()) << sliced.error().message;
    const std::vector<std::string> slicedWire = h.wireSince(mark);
    // The ids 1 to 70000 with their commas take 408893 characters, more than six times 65536, so
    // each of the seven tables needs at least seven slices. With the three whole-table reads that
    // makes 52 texts or more, above the bound of 45 tested here.
    EXPECT_GT(slicedWire.size(), 10u + 7u * 5u);
    for (const std::string& sql : slicedWire) EXPECT_LE(sql.size(), limit) << sql.substr(0, 60);
    // The slices of one table are appended in the order they were sent. The joined list equals
    // paidIDs only if no id is left out, repeated or sent out of order at a slice border.
    std::map<std::string, std::vector<int64_t>> idsByHead;
    for (const IdRead& r : idReadsOf(slicedWire)) {
        auto& ids = idsByHead[r.head];
        ids.insert(ids.end(), r.ids.begin(), r.ids.end());
    }
    ASSERT_EQ(idsByHead.size(), 7u);
    for (const auto& [head, ids] : idsByHead) EXPECT_EQ(ids, paidIDs) << head;

    // The same records in the same order as one statement reads them, list by list.
    EXPECT_EQ(idsOf(sliced->users), idsOf(whole->users));
    EXPECT_EQ(idsOf(sliced->auths), idsOf(whole->auths));
    EXPECT_EQ(idsOf(sliced->devices), idsOf(whole->devices));
    EXPECT_EQ(idsOf(sliced->orders), idsOf(whole->orders));
    EXPECT_EQ(idsOf(sliced->subscribes), idsOf(whole->subscribes));
    EXPECT_EQ(idsOf(sliced->iaps), idsOf(whole->iaps));
    EXPECT_EQ(idsOf(sliced->sysLogs), idsOf(whole->sysLogs));
    ASSERT_EQ(sliced->devices.size(), whole->devices.size());
    // Matching ids alone would not show a record whose other fields came from a different row, so
    // the owner and the identifier are compared too. Devices are the sharpest case: their ids run
    // against the user ids, from 140000 for user 1 down to 70001 for user 70000.
    for (size_t i = 0; i < whole->devices.size(); ++i) {
        ASSERT_EQ(sliced->devices[i].UserId, whole->devices[i].UserId) << i;
        ASSERT_EQ(sliced->devices[i].Identifier, whole->devices[i].Identifier) << i;
    }
    EXPECT_EQ(slicedOut.text(), out.text());

    // A limit that not even one id fits in ends the step with an error, before anything is
    // read.
    ConsoleCapture tinyOut;
    mark = h.mark();
    // The read of `user` for id 1 alone already takes 68 characters, so 40 cannot hold even the
    // smallest slice. The empty wire below shows that this is found out before the first statement
    // goes, not after some tables have been read.
    auto tiny = readSourceSnapshot(h.db(), paidIDs, tinyOut.console(), 40);
    ASSERT_FALSE(tiny.ok());
    EXPECT_TRUE(tiny.error().message.starts_with("读取源库数据失败: ")) << tiny.error().message;
    EXPECT_TRUE(h.wireSince(mark).empty());
}

// The statement log shows a long list of ids written into a text by its first and last ten
// values and their number, not a million ids.
TEST(Snapshot, ASlowReadIsLoggedWithItsIdListCutShort) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
    StageHandle::Options options;
    // Needed to see successful reads at all: with the default options the log stays empty after
    // them, as the first test of this step expects.
    options.logEveryStatement = true;
    StageHandle h(src.dsn(), options);
    ASSERT_TRUE(h) << h.openError();
    std::vector<int64_t> paidIDs;
    for (int64_t i = 1; i <= 1000; ++i) paidIDs.push_back(i);
    ConsoleCapture out;
    auto snap = readSourceSnapshot(h.db(), paidIDs, out.console());
    ASSERT_TRUE(snap.ok()) << snap.error().message;
    const std::string log = h.logText();
    EXPECT_NE(log.find("SELECT * FROM `user_device` WHERE user_id IN "
                       "(1,2,3,4,5,6,7,8,9,10,...,991,992,993,994,995,996,997,998,999,1000 "
                       "/* 1000 values */)\n"),
              std::string::npos)
        << log;
    // 500 lies in the middle of the list, far from both ends that are shown, so it must be gone
    // from all seven logged reads.
    EXPECT_EQ(log.find(",500,"), std::string::npos);
}

// The first case is refused by the server, the other two fail while a value that the server did
// deliver is turned into a record field. All three must end the step with the same prefix, and the
// value errors must name the table and the column.
TEST(Snapshot, AFailedReadEndsTheStep) {
    struct Case {
        const char* name;
        std::vector<std::string> breakSource;
        std::string errorPrefix;  // "{db}" stands for the database's name
    };
    // The text of the value errors is compared only up to the word "value", so the cases do not
    // depend on how the offending value itself is printed.
    const Case cases[] = {
        {"a missing table",
         {"DROP TABLE system_logs"},
         "读取源库数据失败: Error 1146 (42S02): Table '{db}.system_logs' doesn't exist"},
        {"a negative value in an unsigned field",
         {"UPDATE payment SET fee_mode = -1"},
         "读取源库数据失败: cannot read `payment`.`fee_mode` value "},
        {"text in a number column",
         {"ALTER TABLE user_subscribe MODIFY traffic varchar(20)",
          "UPDATE user_subscribe SET traffic = 'lots' WHERE id = 41"},
         "读取源库数据失败: cannot read `user_subscribe`.`traffic` value "},
    };
    // Each case gets a fresh database, because its statements damage tables that the next case
    // needs intact.
    for (const Case& c : cases) {
        TempDatabase src;
        ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
        for (const std::string& sql : c.breakSource) src.exec(sql);
        StageHandle h(src.dsn());
        ASSERT_TRUE(h) << c.name << ": " << h.openError();
        ConsoleCapture out;
        auto snap = readSourceSnapshot(h.db(), test::sourceFixturePaidIDs, out.console());
        ASSERT_FALSE(snap.ok()) << c.name;
        std::string want = c.errorPrefix;
        if (size_t p = want.find("{db}"); p != std::string::npos) want.replace(p, 4, src.name());
        EXPECT_TRUE(snap.error().message.starts_with(want))
            << c.name << "\n  got:  " << snap.error().message << "\n  want: " << want << "...";
        // No "OK", no statistics: the step line stands alone.
        EXPECT_EQ(out.text(), "[4/9] 读取源库数据... ") << c.name;
        // The statement log's error line for the failed read says what went wrong.
        const std::string inner = want.substr(want.find(": ") + 2);
        // The search leaves out the step's own prefix: for the dropped table it looks for the text
        // from "Error 1146" on.
        EXPECT_NE(h.logText().find(inner), std::string::npos) << c.name << ": " << h.logText();
    }
}

// ---- Steps 3 and 4 in one view of the source ----

// What another session writes while steps 3 and 4 read is not seen: not a user who starts
// paying after the view began (before step 3's query), not a device or a log entry added
// between step 3 and step 4, nor one added between two reads of step 4.
TEST(SourceView, StepsThreeAndFourSeeOneSnapshot) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
    test::Recorder rec;
    DbSettings settings = rec.settings();
    std::vector<std::string> wire;
    std::vector<std::string> writtenBefore;
    bool observing = false;
    // The observer is called with each statement before it is sent, so a write made here is
    // committed by the time the server gets that statement. This places the other session's writes
    // at exact points without threads or waiting. The writes go through src and not through the
    // observed handle, which is busy.
    settings.wireObserver = [&](std::string_view sql) {
        wire.emplace_back(sql);
        // The same two steps also run before and after the view, and there the observer must not
        // write: a second insert of user 90 would fail on its primary key.
        if (!observing) return;
        auto writeBefore = [&](std::string_view start, std::vector<std::string> writes) {
            if (!sql.starts_with(start)) return;
            for (const std::string& w : writes) src.exec(w);
            writtenBefore.emplace_back(start);
        };
        // User 90 has an order of status 3, which is enough to count as paid; the read after the
        // view confirms it. He is written when the transaction has begun but nothing has been read
        // in it yet.
        writeBefore(paidUserQuery,
                    {"INSERT INTO `user` (id) VALUES (90)",
                     "INSERT INTO `order` (id, user_id, status) VALUES (91, 90, 3)"});
        // One device is added and one removed before the first read of step 4, so both a phantom
        // row and a vanished row would show in the device list.
        writeBefore("SELECT * FROM `user` ",
                    {"INSERT INTO user_device (id, user_id, identifier) VALUES (92, 1, 'late')",
                     "DELETE FROM user_device WHERE id = 20"});
        // The read of `system_logs` comes later in the same step, so entry 93 exists by then and
        // only the view keeps it out.
        writeBefore("SELECT * FROM `user_subscribe` ",
                    {"INSERT INTO system_logs (id, type, object_id) VALUES (93, 1, 1)"});
    };
    auto opened = openDb(src.dsn(), settings);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    DbHandle& h = **opened;

    // What the source holds before anything is written.
    ConsoleCapture out;
    auto paidBefore = selectPaidUsers(h, out.console());
    ASSERT_TRUE(paidBefore.ok()) << paidBefore.error().message;
    auto before = readSourceSnapshot(h, *paidBefore, out.console());
    ASSERT_TRUE(before.ok()) << before.error().message;

    std::vector<int64_t> paidIDs;
    SourceSnapshot snap;
    observing = true;
    wire.clear();
    // Both steps get the same transaction object, since a read on another connection would not
    // share the view. An error returned from the callback comes back as the status, so neither
    // step's failure is lost.
    Status st = runInReadSnapshot(h, [&](DbTransaction& tx) -> Status {
        auto ids = selectPaidUsers(tx, out.console());
        if (!ids.ok()) return ids.error();
        paidIDs = *ids;
        auto read = readSourceSnapshot(tx, paidIDs, out.console());
        if (!read.ok()) return read.error();
        snap = std::move(*read);
        return {};
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    observing = false;
    // A text is recorded only after its writes are done. Should a statement's wording change, its
    // writes would never happen and the comparisons below would pass without proving anything;
    // this count catches that.
    EXPECT_EQ(writtenBefore.size(), 3u);

    EXPECT_EQ(paidIDs, *paidBefore);
    EXPECT_EQ(idsOf(snap.users), idsOf(before->users));
    EXPECT_EQ(idsOf(snap.devices), idsOf(before->devices));
    EXPECT_EQ(idsOf(snap.sysLogs), idsOf(before->sysLogs));
    // Two statements open the view, one finds the paid users, ten read the tables and one commits:
    // 2 + 1 + 10 + 1 = 14. Anything more would be a statement outside the plan, anything less a
    // skipped read.
    ASSERT_EQ(wire.size(), 14u);
    // WITH CONSISTENT SNAPSHOT has an effect only at REPEATABLE READ, so the level is set for this
    // transaction first, whatever the session's own level is.
    EXPECT_EQ(wire[0], "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    // The snapshot is fixed by this statement. A plain START TRANSACTION would fix it only at the
    // first read, and user 90, written just before that read, would be seen.
    EXPECT_EQ(wire[1], "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    EXPECT_EQ(wire[2], paidUserQuery);
    EXPECT_EQ(wire[13], "COMMIT");

    // Outside the view the other session's writes are there.
    std::vector<int64_t> paidAfter = *paidBefore;
    paidAfter.push_back(90);
    auto later = selectPaidUsers(h, out.console());
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(*later, paidAfter);
    // Device 20 was deleted and 92 added by the other session, so user 1 is left with 21 and 92.
    // This proves that the writes really reached the server while the view did not show them.
    auto devices = selectWhere<Device>(h, "user_id = ?", {Value(int64_t{1})});
    ASSERT_TRUE(devices.ok());
    EXPECT_EQ(idsOf(*devices), (std::vector<int64_t>{21, 92}));
}

// The view reads only: a write inside it is refused by the server.
TEST(SourceView, RefusesWrites) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
    StageHandle h(src.dsn());
    ASSERT_TRUE(h) << h.openError();
    Status st = runInReadSnapshot(h.db(), [&](DbTransaction& tx) -> Status {
        return runStatement(tx, "DELETE FROM user_device").status();
    });
    ASSERT_FALSE(st.ok());
    // 1792 is the server's error for a write in a READ ONLY transaction. The DELETE has no WHERE,
    // so had it gone through, none of the five devices would be left.
    EXPECT_NE(st.error().message.find("Error 1792 (25006)"), std::string::npos)
        << st.error().message;
    EXPECT_EQ(scalarInt(src, "SELECT COUNT(*) FROM user_device"), 5);
}

// ---- Step 5: cleaning the target ----

constexpr const char* kTwelveTables[] = {
    "user",        "user_auth_methods", "user_device",
    "order",       "user_subscribe",    "apple_iap_transactions",
    "system_logs", "user_family",       "user_family_member",
    "subscribe",   "payment",           "system"};

// One row in each of the twelve tables.
void fillEveryTable(TempDatabase& db) {
    // Only the id is given, so every other column has to be nullable or have a default. The counts
    // in the tests of step 5 build on exactly one row per table.
    for (const char* t : kTwelveTables) db.exec(fmt::format("INSERT INTO `{}` (id) VALUES (1)", t));
}

// Tells which server session the handle is using. @@FOREIGN_KEY_CHECKS and @@autocommit belong to
// a session, so reading them proves something about step 5 only when the id is the same as before
// the step. Gives -1 when the query fails or does not return one row.
int64_t connectionId(DbHandle& db) {
    auto id = queryIdList(db, "SELECT CONNECTION_ID()");
    return id.ok() && id->size() == 1 ? id->front() : -1;
}

// A failed read gives -1, which is neither on nor off, so it cannot pass for either setting.
int64_t foreignKeyChecks(DbHandle& db) {
    auto v = queryIdList(db, "SELECT @@FOREIGN_KEY_CHECKS");
    return v.ok() && v->size() == 1 ? v->front() : -1;
}

// Like foreignKeyChecks, -1 stands for a failed read. Step 5 turns autocommit off around its
// locking; left off, later writes on this connection would stay uncommitted.
int64_t autocommit(DbHandle& db) {
    auto v = queryIdList(db, "SELECT @@autocommit");
    return v.ok() && v->size() == 1 ? v->front() : -1;
}

// Without the flag the step does not even ask about tables or grants, so a run without -clean
// needs no right to truncate. All twelve rows must survive, not just those of the nine user
// tables.
TEST(CleanTarget, WithoutCleanNothingIsSent) {
    TempDatabase dst;
    fillEveryTable(dst);
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    size_t mark = h.mark();
    Status st = cleanTarget(h.db(), false, out.console());
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(h.wireSince(mark), Texts{});
    EXPECT_EQ(out.text(), "[5/9] 跳过清空（未指定 -clean）\n");
    for (const char* t : kTwelveTables)
        EXPECT_EQ(scalarInt(dst, fmt::format("SELECT COUNT(*) FROM `{}`", t)), 1) << t;
}

// All nine stand in one statement because a second LOCK TABLES would release the tables locked by
// the first. `order` is a reserved word and needs its quotes. The text is compared character for
// character with what is sent, so a change of table or order has to be made in both places.
const std::string kLockNine =
    "LOCK TABLES user WRITE, user_auth_methods WRITE, user_device WRITE, `order` WRITE, "
    "user_subscribe WRITE, apple_iap_transactions WRITE, system_logs WRITE, user_family WRITE, "
    "user_family_member WRITE";
// Before it, so that InnoDB's own table locks wait for others' row locks too.
const std::string kLockingOn = "SET autocommit = 0, innodb_table_locks = 1";

TEST(CleanTarget, EmptiesTheNineUserTablesWithForeignKeyChecksOff) {
    TempDatabase dst;
    fillEveryTable(dst);
    // A referenced table can only be truncated while the checks are off on the connection
    // that truncates it.
    dst.exec(
        "ALTER TABLE user_device ADD CONSTRAINT fk_device_user FOREIGN KEY (user_id) "
        "REFERENCES `user` (id)");
    // Makes the device row point at the user row, so the foreign key is really in use when `user`,
    // the first of the nine, is truncated.
    dst.exec("UPDATE user_device SET user_id = 1");
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    int64_t conn = connectionId(h.db());
    ConsoleCapture out;
    size_t mark = h.mark();
    Status st = cleanTarget(h.db(), true, out.console());
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(out.text(), "[5/9] 清空目标库... OK\n");
    // The order carries the safety of the step: the checks go off before the locks are taken, and
    // all nine locks are held before the first TRUNCATE. UNLOCK TABLES comes only after the ninth,
    // so no other session can write to an emptied table in between, and the checks come back last.
    EXPECT_EQ(
        h.wireSince(mark),
        (Texts{std::string(truncateCheckTablesQuery), "SHOW GRANTS", "SET FOREIGN_KEY_CHECKS = 0",
               kLockingOn, kLockNine, "SET autocommit = 1", "TRUNCATE TABLE user",
               "TRUNCATE TABLE user_auth_methods", "TRUNCATE TABLE user_device",
               "TRUNCATE TABLE `order`", "TRUNCATE TABLE user_subscribe",
               "TRUNCATE TABLE apple_iap_transactions", "TRUNCATE TABLE system_logs",
               "TRUNCATE TABLE user_family", "TRUNCATE TABLE user_family_member", "UNLOCK TABLES",
               "SET FOREIGN_KEY_CHECKS = 1"}));
    // The first nine names are the user tables that step 5 empties. The last three, at index 9 to
    // 11, hold the catalogue and must keep their row, since replacing it is the work of step 6.
    // The order of kTwelveTables matters for this.
    for (size_t i = 0; i < 12; ++i) {
        const char* t = kTwelveTables[i];
        EXPECT_EQ(scalarInt(dst, fmt::format("SELECT COUNT(*) FROM `{}`", t)), i < 9 ? 0 : 1) << t;
    }
    EXPECT_EQ(connectionId(h.db()), conn);
    EXPECT_EQ(foreignKeyChecks(h.db()), 1);
    EXPECT_EQ(autocommit(h.db()), 1);
    EXPECT_EQ(h.logText(), "");
}

// Another session holds one of the nine, the sixth in step 5's order: an idle transaction that
// has read it (its metadata lock) or an explicit table lock. Locking the nine waits no longer
// than the session's bound (a second here, a minute in the tool) and fails with the server's
// lock-wait error before anything is emptied; the checks are back on, on that connection.
TEST(CleanTarget, ALockHeldByAnotherSessionStopsTheStepBeforeAnythingIsEmptied) {
    const struct {
        const char* what;
        std::vector<std::string> hold;  // what the other session sends, then leaves open
    } cases[] = {
        {"an idle transaction that read the table",
         {"START TRANSACTION", "SELECT id FROM apple_iap_transactions"}},
        {"a table lock", {"LOCK TABLES apple_iap_transactions WRITE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase dst;
        fillEveryTable(dst);
        // An optional, so that the connection can be closed at a chosen moment inside the loop
        // body instead of at its end.
        std::optional<test::RawConnection> holder(std::in_place, dst.name());
        for (const std::string& sql : c.hold) holder->exec(sql);
        StageHandle::Options options;
        // One second in place of the usual bound keeps each case short; the holder does not let go
        // before the step returns, so the wait always runs to its end.
        options.sessionSetup = pinnedSession(std::chrono::seconds(1));
        StageHandle h(dst.dsn(), options);
        ASSERT_TRUE(h) << h.openError();
        int64_t conn = connectionId(h.db());
        ConsoleCapture out;
        size_t mark = h.mark();
        Status st = cleanTarget(h.db(), true, out.console());
        // Closing the connection ends its transaction or table lock. It has to happen before the
        // rows are counted below: a WRITE lock still held would make the SELECT on
        // `apple_iap_transactions` wait.
        holder.reset();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message,
                  "清空目标库失败: could not lock the nine tables before emptying them: Error 1205 "
                  "(HY000): Lock wait timeout exceeded; try restarting transaction; nothing was "
                  "emptied");
        EXPECT_EQ(out.text(), "[5/9] 清空目标库... ");
        // No TRUNCATE and no UNLOCK TABLES: the lock statement failed as a whole, so there is
        // nothing to release. Autocommit and the checks are still put back, in the reverse order
        // of their switching off.
        EXPECT_EQ(h.wireSince(mark), (Texts{std::string(truncateCheckTablesQuery), "SHOW GRANTS",
                                            "SET FOREIGN_KEY_CHECKS = 0", kLockingOn, kLockNine,
                                            "SET autocommit = 1", "SET FOREIGN_KEY_CHECKS = 1"}));
        // Back on, on the very connection that tried.
        EXPECT_EQ(connectionId(h.db()), conn);
        EXPECT_EQ(foreignKeyChecks(h.db()), 1);
        EXPECT_EQ(autocommit(h.db()), 1);
        EXPECT_NE(h.logText().find(kLockNine), std::string::npos) << h.logText();
        for (const char* t : kTwelveTables)
            EXPECT_EQ(scalarInt(dst, fmt::format("SELECT COUNT(*) FROM `{}`", t)), 1) << t;
    }
}

// A server that refuses explicit table locks as such (here the test relay answering LOCK TABLES
// with the refusal of a server without them): the nine are emptied one by one as before,
// and a warning line says that they were not locked first.
TEST(CleanTarget, WhereTheServerRefusesTableLocksTheTablesAreEmptiedOneByOne) {
    TempDatabase dst;
    fillEveryTable(dst);
    test::WireRelay relay;
    relay.arm({test::WireRelay::Action::Refuse, "LOCK TABLES", "", 1235,
               "This version of the server doesn't yet support 'LOCK TABLES'", false});
    StageHandle h(relay.dsn(dst));
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    size_t mark = h.mark();
    Status st = cleanTarget(h.db(), true, out.console());
    ASSERT_TRUE(st.ok()) << st.error().message;
    // Shows that the relay did give its refusal. Without this, a server that simply granted the
    // lock would be reported only through the differing texts below.
    ASSERT_TRUE(relay.fired());
    EXPECT_EQ(out.text(),
              "[5/9] 清空目标库... OK\n"
              "  警告: 目标库不接受 LOCK TABLES（见上），九张表未先一起锁定，是逐张清空的\n");
    // The difference from a locked run is at the end: no UNLOCK TABLES, as no lock was taken. The
    // refusal is no reason to stop, unlike the lock-wait timeout of the test before, because
    // waiting longer or trying again would not change it.
    EXPECT_EQ(h.wireSince(mark),
              (Texts{std::string(truncateCheckTablesQuery), "SHOW GRANTS",
                     "SET FOREIGN_KEY_CHECKS = 0", kLockingOn, kLockNine, "SET autocommit = 1",
                     "TRUNCATE TABLE user", "TRUNCATE TABLE user_auth_methods",
                     "TRUNCATE TABLE user_device", "TRUNCATE TABLE `order`",
                     "TRUNCATE TABLE user_subscribe", "TRUNCATE TABLE apple_iap_transactions",
                     "TRUNCATE TABLE system_logs", "TRUNCATE TABLE user_family",
                     "TRUNCATE TABLE user_family_member", "SET FOREIGN_KEY_CHECKS = 1"}));
    EXPECT_NE(h.logText().find("Error 1235 (HY000): This version of the server doesn't yet "
                               "support 'LOCK TABLES'"),
              std::string::npos)
        << h.logText();
    EXPECT_EQ(autocommit(h.db()), 1);
    for (size_t i = 0; i < 12; ++i) {
        const char* t = kTwelveTables[i];
        EXPECT_EQ(scalarInt(dst, fmt::format("SELECT COUNT(*) FROM `{}`", t)), i < 9 ? 0 : 1) << t;
    }
}

// ---- Step 6: the catalogue ----

Subscribe plan(int64_t id, std::string name) {
    // Price and both times are derived from the id, so values that end up in the wrong row are
    // noticed: plan 2 costs 200 and was created at 1650000002.
    Subscribe s;
    s.Id = id;
    s.Name = std::move(name);
    s.UnitPrice = id * 100;
    s.CreatedAt = DateTime::fromUnix(1650000000 + id);
    s.UpdatedAt = DateTime::fromUnix(1650000100 + id);
    return s;
}

// Records are inserted one per statement and in list order, after a single DELETE in the same
// transaction. An empty list is taken as nothing to replace: for `payment` and `system` not even a
// DELETE is sent, so their old rows stay.
TEST(ReplaceCatalogue, ThreeRecordsOneDeleteAndInsertsInListOrderEmptyListsUntouched) {
    TempDatabase dst;
    dst.exec("INSERT INTO subscribe (id, name) VALUES (9, 'old plan')");
    dst.exec("INSERT INTO payment (id, name) VALUES (5, 'old payment')");
    dst.exec("INSERT INTO `system` (id, `key`) VALUES (6, 'old setting')");
    StageHandle::Options opts;
    opts.logEveryStatement = true;
    StageHandle h(dst.dsn(), opts);
    ASSERT_TRUE(h) << h.openError();
    std::vector<Subscribe> plans = {plan(3, "c"), plan(1, "a"), plan(2, "b")};
    plans[2].CreatedAt = DateTime();  // filled in the row, not in the list
    ConsoleCapture out;
    size_t mark = h.mark();
    Status st = replaceCatalogue(h.db(), plans, {}, {}, out.console());
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(out.text(), "[6/9] 写入全量配置表... OK\n");
    EXPECT_EQ(test::statementShapes(h.wireSince(mark)),
              (Texts{"START TRANSACTION", "DELETE FROM subscribe", "INSERT `subscribe` x1",
                     "INSERT `subscribe` x1", "INSERT `subscribe` x1", "COMMIT"}));
    // Each insert carries the record's own id, in list order.
    std::vector<int64_t> insertedIds;
    for (const std::string& s : h.loggedStatements()) {
        if (!s.starts_with("INSERT INTO `subscribe`")) continue;
        // Confirms that the id is the last column of the insert. The parsing below depends on it.
        EXPECT_NE(s.find(",`id`) VALUES ("), std::string::npos) << s;
        // With the id last, the text behind the last comma is, for plan 3, "3)" with perhaps a
        // space before it. std::stoll skips the space and stops at the parenthesis, so it gives 3.
        size_t comma = s.rfind(',');
        insertedIds.push_back(std::stoll(s.substr(comma + 1)));
    }
    EXPECT_EQ(insertedIds, (std::vector<int64_t>{3, 1, 2}));
    EXPECT_EQ(dst.dumpTable("subscribe", "id", "id,name,unit_price"),
              "id|name|unit_price\n1|a|100\n2|b|200\n3|c|300\n");
    EXPECT_EQ(dst.dumpTable("payment", "id", "id,name"), "id|name\n5|old payment\n");
    EXPECT_EQ(dst.dumpTable("system", "id", "id,`key`"), "id|key\n6|old setting\n");
    EXPECT_TRUE(plans[2].CreatedAt.isZero());
    // Plan 2 went in with a zero creation time, and its row must carry the handle's fixed clock.
    // The line above checks that the caller's record was left zero, so the filling happens on a
    // copy or only in the values sent.
    EXPECT_EQ(dst.scalar("SELECT created_at FROM subscribe WHERE id = 2"),
              test::serverTimeText(test::fixedClockTime()));
}

TEST(ReplaceCatalogue, TheTargetEqualsTheSourceColumnByColumn) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
    // The shared fixture has no rows in `system`, and an empty list would leave that table
    // untouched. This row makes the comparison cover all three tables.
    src.exec(
        "INSERT INTO `system` VALUES (90,'site','name','Example','string','site name',"
        "'2021-01-01 00:00:00.000','2021-01-02 00:00:00.000')");
    // Id 70 is also an id of the source's catalogue, so the insert succeeds only if the old rows
    // are deleted first. Row 91 below has no counterpart in the source and must simply be gone
    // afterwards.
    dst.exec("INSERT INTO subscribe (id, name) VALUES (70, 'clashes with a source id')");
    dst.exec("INSERT INTO `system` (id, `key`) VALUES (91, 'old')");
    StageHandle hs(src.dsn()), hd(dst.dsn());
    ASSERT_TRUE(hs && hd);
    ConsoleCapture ignored, out;
    auto snap = readSourceSnapshot(hs.db(), test::sourceFixturePaidIDs, ignored.console());
    ASSERT_TRUE(snap.ok()) << snap.error().message;
    Status st =
        replaceCatalogue(hd.db(), snap->subPlans, snap->payments, snap->systems, out.console());
    ASSERT_TRUE(st.ok()) << st.error().message;
    // Zero times are filled on insert with the statement time.
    src.exec(
        fmt::format("UPDATE subscribe SET created_at = '{0}', updated_at = '{0}' "
                    "WHERE created_at IS NULL",
                    test::serverTimeText(test::fixedClockTime())));
    // Whole rows are compared, so a column that is left out of the insert or changed on the way
    // shows up here.
    for (const char* t : {"subscribe", "payment", "system"})
        EXPECT_EQ(dst.dumpTable(t), src.dumpTable(t)) << t;
}

// Each table is replaced in a transaction of its own. A failure brings back the old rows of the
// table it happened in, while tables finished before it keep their new rows.
TEST(ReplaceCatalogue, ARefusedInsertFailsAndLeavesThatTablesOldRows) {
    struct Case {
        const char* name;
        std::string breakTarget;
        std::vector<Subscribe> plans;
        std::vector<Payment> payments;
        std::string error;           // the message starts with this
        std::string subscribeAfter;  // id,name
        std::string paymentAfter;    // id,name
    };
    Payment pay;
    pay.Id = 12;
    pay.Name = "new";
    // In the first case the third insert repeats id 1, so `subscribe` goes back to row 9 and
    // `payment` is never reached. In the second, `subscribe` is already committed with plan 1 when
    // the insert into `payment` fails, so only `payment` returns to its old row 5.
    const Case cases[] = {
        {"a duplicate id inside the list",
         "",
         {plan(1, "a"), plan(2, "b"), plan(1, "again")},
         {pay},
         "写入全量配置表失败: Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'",
         "id|name\n9|old plan\n",
         "id|name\n5|old payment\n"},
        {"a target table missing a column",
         "ALTER TABLE payment DROP COLUMN token",
         {plan(1, "a")},
         {pay},
         "写入全量配置表失败: Error 1054 (42S22): Unknown column 'token' in ",
         "id|name\n1|a\n",
         "id|name\n5|old payment\n"},
    };
    for (const Case& c : cases) {
        TempDatabase dst;
        dst.exec("INSERT INTO subscribe (id, name) VALUES (9, 'old plan')");
        dst.exec("INSERT INTO payment (id, name) VALUES (5, 'old payment')");
        if (!c.breakTarget.empty()) dst.exec(c.breakTarget);
        StageHandle h(dst.dsn());
        ASSERT_TRUE(h) << c.name << ": " << h.openError();
        ConsoleCapture out;
        Status st = replaceCatalogue(h.db(), c.plans, c.payments, {}, out.console());
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_TRUE(st.error().message.starts_with(c.error))
            << c.name << "\n  got:  " << st.error().message << "\n  want: " << c.error;
        // The line must stop without "OK" in both cases, even though the second one had replaced a
        // table by then.
        EXPECT_EQ(out.text(), "[6/9] 写入全量配置表... ") << c.name;
        EXPECT_EQ(dst.dumpTable("subscribe", "id", "id,name"), c.subscribeAfter) << c.name;
        EXPECT_EQ(dst.dumpTable("payment", "id", "id,name"), c.paymentAfter) << c.name;
    }
}

// ---- Step 7: copying the paid users' rows ----

constexpr const char* kMemberTables[] = {
    "user",           "user_auth_methods",      "user_device", "order",
    "user_subscribe", "apple_iap_transactions", "system_logs"};

// The source itself serves as the expected result: after the copy its empty automatic times are
// set to the fixed clock, which is what the insert is to write for them, and then the rows of both
// databases are compared in full.
TEST(CopyPaidUserRows, CopiedRowsEqualTheirSourceRows) {
    TempDatabase src, dst;
    ASSERT_NO_FATAL_FAILURE(loadSourceFixture(src));
    StageHandle hs(src.dsn()), hd(dst.dsn());
    ASSERT_TRUE(hs && hd);
    ConsoleCapture ignored, out;
    auto snap = readSourceSnapshot(hs.db(), test::sourceFixturePaidIDs, ignored.console());
    ASSERT_TRUE(snap.ok()) << snap.error().message;
    Status st = copyPaidUserRows(hd.db(), *snap, out.console());
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(out.text(), "[7/9] 写入付费用户数据... OK\n");

    // What the target must hold: the source rows read, with zero automatic times filled in
    // with the statement time.
    const std::string now = test::serverTimeText(test::fixedClockTime());
    // This runs after the snapshot was read and copied, so it cannot influence what was written.
    // It also patches rows that were not copied, which does no harm as the queries below leave
    // them out.
    for (const char* t : kMemberTables) {
        for (const char* col : {"created_at", "updated_at"}) {
            if (std::string_view(t) == "system_logs" && std::string_view(col) == "updated_at")
                continue;
            src.exec(
                fmt::format("UPDATE `{0}` SET {1} = '{2}' WHERE {1} IS NULL OR "
                            "{1} = '0000-00-00 00:00:00'",
                            t, col, now));
        }
    }
    // The first two tables are listed by id, because choosing by user would bring in the
    // soft-deleted user 2 and login method 12. The other tables are chosen by owner, so the rows
    // of the deleted user 2 are expected in the target.
    const std::pair<const char*, const char*> copied[] = {
        {"user", "id IN (1, 4)"},
        {"user_auth_methods", "id IN (10, 11, 13, 15)"},
        {"user_device", "user_id IN (1, 2, 4)"},
        {"order", "user_id IN (1, 2, 4)"},
        {"user_subscribe", "user_id IN (1, 2, 4)"},
        {"apple_iap_transactions", "user_id IN (1, 2, 4)"},
        {"system_logs", "object_id IN (1, 2, 4)"},
    };
    for (const auto& [table, which] : copied)
        EXPECT_EQ(
            dst.dumpTable(table),
            src.dumpQuery(fmt::format("SELECT * FROM `{}` WHERE {} ORDER BY id", table, which)))
            << table;
}

// The ids run without a gap: usersNumbered(1, 101) gives 1 to 101. The other fields stay at their
// defaults, which is enough where only the number of rows and their ids matter.
std::vector<User> usersNumbered(int64_t from, size_t n) {
    std::vector<User> out(n);
    for (size_t i = 0; i < n; ++i) out[i].Id = from + static_cast<int64_t>(i);
    return out;
}

// A list is sent in slices of 100 rows. 101 users need two statements and get a savepoint in
// front; exactly 100 login methods fit in one and get none. Lists with no records send nothing, so
// no statement for devices or log entries appears between the others.
TEST(CopyPaidUserRows, BatchesOfAHundredAndASavepointForLongerLists) {
    TempDatabase dst;
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    SourceSnapshot s;
    s.users = usersNumbered(1, 101);
    for (int64_t i = 1; i <= 100; ++i) s.auths.push_back(test::authRecord(i, i, "email", "e"));
    s.orders.resize(1);
    s.orders[0].Id = 7;
    ConsoleCapture out;
    size_t mark = h.mark();
    Status st = copyPaidUserRows(h.db(), s, out.console());
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(test::statementShapes(h.wireSince(mark)),
              (Texts{"START TRANSACTION", "SET FOREIGN_KEY_CHECKS = 0", "SAVEPOINT",
                     "INSERT `user` x100", "INSERT `user` x1", "INSERT `user_auth_methods` x100",
                     "INSERT `order` x1", "SET FOREIGN_KEY_CHECKS = 1", "COMMIT"}));
    EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM `user`"), 101);
    EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM user_auth_methods"), 100);
}

// Both cases fail after rows have already been inserted in the same transaction: in the first
// after three whole lists, in the second after the first 100 users. The whole step has to be
// undone, not only the list that failed.
TEST(CopyPaidUserRows, AFailureLeavesNoneOfTheStepsRows) {
    struct Case {
        const char* name;
        std::string occupy;  // a target row that clashes with a copied id
        size_t users;
        std::string error;
        Texts tail;  // the last statements sent: the rollback, then the checks put back
    };
    const Case cases[] = {
        {"the fourth list, orders",
         "INSERT INTO `order` (id, order_no) VALUES (31, 'already here')",
         3,
         "写入失败: 写入 order 失败: Error 1062 (23000): Duplicate entry '31' for key 'PRIMARY'",
         {"INSERT `order` x2", "ROLLBACK", "SET FOREIGN_KEY_CHECKS = 1"}},
        {"the second slice of the first list",
         "INSERT INTO `order` (id, order_no) VALUES (999, 'unrelated')",
         150,
         "写入失败: 写入 user 失败: Error 1062 (23000): Duplicate entry '150' for key 'PRIMARY'",
         {"INSERT `user` x100", "INSERT `user` x50", "ROLLBACK TO SAVEPOINT", "ROLLBACK",
          "SET FOREIGN_KEY_CHECKS = 1"}},
    };
    for (const Case& c : cases) {
        TempDatabase dst;
        dst.exec(c.occupy);
        // The users are numbered 1 to 150, so the clash comes with the last row of the second
        // slice, 101 to 150, when the first slice is already in the transaction.
        if (c.users > 100) dst.exec("INSERT INTO `user` (id, remark) VALUES (150, 'already')");
        StageHandle h(dst.dsn());
        ASSERT_TRUE(h) << c.name << ": " << h.openError();
        SourceSnapshot s;
        s.users = usersNumbered(1, c.users);
        s.auths = {test::authRecord(10, 1, "device", "a")};
        s.devices = {test::deviceRecord(20, 1, "a"), test::deviceRecord(21, 1, "b")};
        s.orders.resize(2);
        s.orders[0].Id = 30;
        s.orders[1].Id = 31;
        // Subscriptions are copied after the orders. The expected tail has ROLLBACK directly
        // behind the failed insert, so this record must never be sent.
        s.subscribes.resize(1);
        s.subscribes[0].Id = 40;
        ConsoleCapture out;
        size_t mark = h.mark();
        Status st = copyPaidUserRows(h.db(), s, out.console());
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().message, c.error) << c.name;
        EXPECT_EQ(out.text(), "[7/9] 写入付费用户数据... ") << c.name;
        Texts wire = test::statementShapes(h.wireSince(mark));
        ASSERT_GE(wire.size(), c.tail.size()) << c.name;
        // Compares only the end of the sequence. The list of 150 users shows both levels of
        // undoing, first back to the savepoint and then the whole transaction; lists of up to 100
        // rows have no savepoint and go straight to ROLLBACK.
        EXPECT_EQ(Texts(wire.end() - static_cast<std::ptrdiff_t>(c.tail.size()), wire.end()),
                  c.tail)
            << c.name;
        // Not in the transaction: only after the rollback, so the connection goes back to the
        // pool with the checks on.
        EXPECT_EQ(std::count(wire.begin(), wire.end(), "SET FOREIGN_KEY_CHECKS = 1"), 1) << c.name;
        EXPECT_EQ(std::count(wire.begin(), wire.end(), "COMMIT"), 0) << c.name;
        EXPECT_EQ(foreignKeyChecks(h.db()), 1) << c.name;
        // What remains is the row put in beforehand: user 150 in the second case and none in the
        // first. Likewise the one order counted below is 31 or 999, placed there before the step.
        EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM `user`"), c.users > 100 ? 1 : 0) << c.name;
        EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM user_auth_methods"), 0) << c.name;
        EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM user_device"), 0) << c.name;
        EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM `order`"), 1) << c.name;
        EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM user_subscribe"), 0) << c.name;
    }
}

// ---- Step 8: family groups ----

const char* keyReadBack(bool forceLastInsertId) {
    // Only labels the failure messages, so that a mismatch tells which way of getting the
    // generated keys was in use.
    return forceLastInsertId ? "keys by last insert id" : "keys by RETURNING";
}

// Runs once for each way of reading back a generated key, and the result must be the same. The key
// matters because a membership can be written only when the id of its group is known.
TEST(FamilyGroups, OneGroupAndOwnerMembershipPerPaidId) {
    for (bool lastInsertId : {false, true}) {
        const char* mode = keyReadBack(lastInsertId);
        TempDatabase dst;
        // Paid user 9 has no user row in the target; he still gets a group.
        dst.exec("INSERT INTO `user` (id) VALUES (2), (5)");
        // The two counters start far apart, at 100 and 500, so a membership that took its own id,
        // or the user's, in place of the group's would be visible in the tables.
        dst.exec("ALTER TABLE user_family AUTO_INCREMENT = 100");
        dst.exec("ALTER TABLE user_family_member AUTO_INCREMENT = 500");
        StageHandle::Options opts;
        opts.forceLastInsertId = lastInsertId;
        // A clock that moves on at every reading: every row must still carry the one `now`.
        opts.clockStepMillis = 1500;
        StageHandle h(dst.dsn(), opts);
        ASSERT_TRUE(h) << mode << ": " << h.openError();
        ConsoleCapture out;
        size_t mark = h.mark();
        auto r = createFamilyGroups(h.db(), {2, 5, 9}, out.console());
        ASSERT_TRUE(r.ok()) << mode << ": " << r.error().message;
        EXPECT_EQ(r->familyCount, 3) << mode;
        EXPECT_FALSE(r->now.isZero()) << mode;
        EXPECT_EQ(out.text(), "[8/9] 创建家庭组... 3 个家庭组\n") << mode;
        // Group and membership alternate, one pair per paid id, because each membership needs the
        // key its group has just received. All pairs share one transaction.
        EXPECT_EQ(
            test::statementShapes(h.wireSince(mark)),
            (Texts{"START TRANSACTION", "INSERT `user_family` x1", "INSERT `user_family_member` x1",
                   "INSERT `user_family` x1", "INSERT `user_family_member` x1",
                   "INSERT `user_family` x1", "INSERT `user_family_member` x1", "COMMIT"}))
            << mode;
        // The expected time comes from the result, as the moving clock makes it unknown
        // beforehand. Step 9 takes such a time as an argument, so what is returned has to be what
        // the rows carry.
        const std::string t = test::serverTimeText(r->now);
        EXPECT_EQ(dst.dumpTable("user_family"),
                  fmt::format("id|owner_user_id|max_members|status|created_at|updated_at|"
                              "deleted_at\n"
                              "100|2|3|1|{0}|{0}|NULL\n"
                              "101|5|3|1|{0}|{0}|NULL\n"
                              "102|9|3|1|{0}|{0}|NULL\n",
                              t))
            << mode;
        EXPECT_EQ(dst.dumpTable("user_family_member"),
                  fmt::format("id|family_id|user_id|role|status|join_source|joined_at|left_at|"
                              "created_at|updated_at|deleted_at\n"
                              "500|100|2|1|1|migration|{0}|NULL|{0}|{0}|NULL\n"
                              "501|101|5|1|1|migration|{0}|NULL|{0}|{0}|NULL\n"
                              "502|102|9|1|1|migration|{0}|NULL|{0}|{0}|NULL\n",
                              t))
            << mode;
    }
}

// User 9 is the last of the three, so the groups for 2 and 5 are already written when the unique
// index refuses his row. The message has to name the user and say whether the group or the
// membership failed.
TEST(FamilyGroups, AFailureAtTheLastPaidIdLeavesNoGroup) {
    struct Case {
        const char* name;
        std::string occupy;
        std::string error;
    };
    const Case cases[] = {
        {"the owner membership",
         "INSERT INTO user_family_member (id, family_id, user_id) VALUES (1, 77, 9)",
         "家庭组创建失败: 创建家主成员(uid=9)失败: Error 1062 (23000): Duplicate entry '9' for "
         "key 'idx_user_family_member_user_id'"},
        {"the group", "INSERT INTO user_family (id, owner_user_id) VALUES (77, 9)",
         "家庭组创建失败: 创建家庭组(uid=9)失败: Error 1062 (23000): Duplicate entry '9' for key "
         "'idx_user_family_owner_user_id'"},
    };
    for (const Case& c : cases) {
        TempDatabase dst;
        dst.exec(c.occupy);
        StageHandle h(dst.dsn());
        ASSERT_TRUE(h) << c.name << ": " << h.openError();
        ConsoleCapture out;
        size_t mark = h.mark();
        auto r = createFamilyGroups(h.db(), {2, 5, 9}, out.console());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(out.text(), "[8/9] 创建家庭组... ") << c.name;
        Texts wire = h.wireSince(mark);
        ASSERT_FALSE(wire.empty()) << c.name;
        EXPECT_EQ(wire.back(), "ROLLBACK") << c.name;
        // Only the row put there beforehand remains.
        EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM user_family") +
                      scalarInt(dst, "SELECT COUNT(*) FROM user_family_member"),
                  1)
            << c.name;
        // The total of one above could also be met by a wrong row, so this makes sure that it is
        // not a group left over from user 2 or 5.
        EXPECT_EQ(scalarInt(dst, "SELECT COUNT(*) FROM user_family WHERE owner_user_id IN (2, 5)"),
                  0)
            << c.name;
    }
}

// ---- Step 9: device splits ----

// A target as steps 7 and 8 leave it for owner 1 (devices 10, 11, 12, login methods 20 and
// 21) and owner 2 (device 30), with owner 1's group 7. New users count from 1000, new
// memberships from 300.
void loadSplitTarget(TempDatabase& dst, bool groupForOwner2 = true) {
    dst.exec("INSERT INTO `user` (id, algo) VALUES (1, 'bcrypt'), (2, 'bcrypt')");
    dst.exec(
        "INSERT INTO user_device (id, user_id, identifier, created_at, updated_at) VALUES "
        "(10, 1, 'a', '2023-01-01 00:00:00', '2023-01-01 00:00:00'), "
        "(11, 1, 'b', '2023-01-01 00:00:00', '2023-01-01 00:00:00'), "
        "(12, 1, 'c', '2023-01-01 00:00:00', '2023-01-01 00:00:00'), "
        "(30, 2, 'z', '2023-01-01 00:00:00', '2023-01-01 00:00:00')");
    // Method 21 has the identifier of device 12 but is of type email, so it has to stay with owner
    // 1 whatever happens to that device. The old update times let a test tell touched rows from
    // untouched ones.
    dst.exec(
        "INSERT INTO user_auth_methods (id, user_id, auth_type, auth_identifier, updated_at) "
        "VALUES (20, 1, 'device', 'b', '2023-01-01 00:00:00'), "
        "(21, 1, 'email', 'c', '2023-01-01 00:00:00')");
    dst.exec(
        "INSERT INTO user_family (id, owner_user_id, max_members, status) VALUES (7, 1, 3, 1)");
    // Leaving group 8 out gives a target in which the split of owner 2 cannot find a group to
    // join.
    if (groupForOwner2)
        dst.exec(
            "INSERT INTO user_family (id, owner_user_id, max_members, status) "
            "VALUES (8, 2, 3, 1)");
    dst.exec("INSERT INTO user_family_member (id, family_id, user_id, role) VALUES (1, 7, 1, 1)");
    // Fixed starting points make the generated ids predictable: the first new user is 1000 and the
    // first new membership 300.
    dst.exec("ALTER TABLE `user` AUTO_INCREMENT = 1000");
    dst.exec("ALTER TABLE user_family_member AUTO_INCREMENT = 300");
}

// The login method is handed on as a pointer, and null means that the split has none. The caller
// has to keep the record alive until the splits are written, which is why the tests declare the
// auths vector before the splits. The device record's identifier "x" differs from the target's on
// purpose of no check: devices are found by id.
splitInfo split(int64_t owner, int64_t device, const AuthMethod* auth = nullptr) {
    return splitInfo{owner, test::deviceRecord(device, owner, "x"), auth};
}

TEST(DeviceSplits, NewUserMovedRowsAndMembership) {
    TempDatabase dst;
    loadSplitTarget(dst);
    StageHandle::Options opts;
    opts.clock = test::otherFixedTime();  // the statement time of the updates
    StageHandle h(dst.dsn(), opts);
    ASSERT_TRUE(h) << h.openError();
    const DateTime now = test::fixedClockTime();
    std::vector<AuthMethod> auths = {test::authRecord(20, 1, "device", "b")};
    std::vector<splitInfo> splits = {split(1, 11, &auths[0]), split(1, 12)};
    ConsoleCapture out;
    size_t mark = h.mark();
    auto r = writeDeviceSplits(h.db(), splits, now, out.console());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, 2);
    EXPECT_EQ(out.text(), "[9/9] 多设备拆分... 2 个设备\n");
    // Kind by kind, the new users first; the split without a login method sends no
    // login-method update. The moves and memberships name users of the same transaction, which
    // on several connections would be another branch's: no foreign-key checks meanwhile.
    EXPECT_EQ(test::statementShapes(h.wireSince(mark)),
              (Texts{"START TRANSACTION", "SET FOREIGN_KEY_CHECKS = 0", "INSERT `user` x1",
                     "INSERT `user` x1", "UPDATE `user_device`", "UPDATE `user_device`",
                     "UPDATE `user_auth_methods`", "SELECT `user_family`",
                     "INSERT `user_family_member` x1", "SELECT `user_family`",
                     "INSERT `user_family_member` x1", "SET FOREIGN_KEY_CHECKS = 1", "COMMIT"}));

    // Three kinds of time meet here and must not be mixed up. New users and memberships take their
    // creation or joining time from the device, and `now` for their updated_at; the moved devices
    // and login methods get the statement time. Each has its own value, so a swap would show.
    const std::string tNow = test::serverTimeText(now);
    const std::string tStmt = test::serverTimeText(test::otherFixedTime());
    const std::string c11 = test::serverTimeText(splits[0].Device.CreatedAt);
    const std::string c12 = test::serverTimeText(splits[1].Device.CreatedAt);
    EXPECT_EQ(dst.dumpTable("user", "id", "*"),
              fmt::format("id|password|algo|salt|avatar|balance|refer_code|referer_id|commission|"
                          "referral_percentage|only_first_purchase|gift_amount|enable|is_admin|"
                          "enable_balance_notify|enable_login_notify|enable_subscribe_notify|"
                          "enable_trade_notify|last_login_time|member_status|remark|created_at|"
                          "updated_at|deleted_at\n"
                          "1|NULL|bcrypt|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
                          "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n"
                          "2|NULL|bcrypt|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
                          "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n"
                          "1000||default|brisket||0||0|0|0|NULL|0|1|0|NULL|NULL|NULL|NULL|NULL|0||"
                          "{0}|{2}|NULL\n"
                          "1001||default|brisket||0||0|0|0|NULL|0|1|0|NULL|NULL|NULL|NULL|NULL|0||"
                          "{1}|{2}|NULL\n",
                          c11, c12, tNow));
    // Only user_id and updated_at of devices 11 and 12 change. Device 10 stays with owner 1, and
    // the identifiers remain those of the target rows, not the "x" of the records in the plan.
    EXPECT_EQ(dst.dumpTable("user_device", "id", "id,user_id,identifier,created_at,updated_at"),
              fmt::format("id|user_id|identifier|created_at|updated_at\n"
                          "10|1|a|2023-01-01 00:00:00.000|2023-01-01 00:00:00.000\n"
                          "11|1000|b|2023-01-01 00:00:00.000|{0}\n"
                          "12|1001|c|2023-01-01 00:00:00.000|{0}\n"
                          "30|2|z|2023-01-01 00:00:00.000|2023-01-01 00:00:00.000\n",
                          tStmt));
    EXPECT_EQ(
        dst.dumpTable("user_auth_methods", "id", "id,user_id,updated_at"),
        fmt::format("id|user_id|updated_at\n20|1000|{}\n21|1|2023-01-01 00:00:00.000\n", tStmt));
    EXPECT_EQ(dst.dumpTable("user_family_member"),
              fmt::format("id|family_id|user_id|role|status|join_source|joined_at|left_at|"
                          "created_at|updated_at|deleted_at\n"
                          "1|7|1|1|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n"
                          "300|7|1000|2|1|migration_split|{0}|NULL|{2}|{2}|NULL\n"
                          "301|7|1001|2|1|migration_split|{1}|NULL|{2}|{2}|NULL\n",
                          c11, c12, tNow));
}

// With nothing to split the foreign-key checks are not touched either; the pair of transaction
// statements is all that is sent, and the count of 0 is a success.
TEST(DeviceSplits, AnEmptyPlanStillBeginsAndCommits) {
    TempDatabase dst;
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    size_t mark = h.mark();
    auto r = writeDeviceSplits(h.db(), {}, test::fixedClockTime(), out.console());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(h.wireSince(mark), (Texts{"START TRANSACTION", "COMMIT"}));
    EXPECT_EQ(out.text(), "[9/9] 多设备拆分... 0 个设备\n");
}

// Owner 1's split is complete in itself, and only owner 2 lacks a group. The new users and moved
// rows are written before the groups are looked up, so the failure comes late and has to undo the
// work done for both owners.
TEST(DeviceSplits, AMissingGroupLeavesNothingOfTheStep) {
    TempDatabase dst;
    loadSplitTarget(dst, /*groupForOwner2=*/false);
    const std::string before = dst.dumpTable("user") + dst.dumpTable("user_device") +
                               dst.dumpTable("user_auth_methods") +
                               dst.dumpTable("user_family_member");
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    std::vector<AuthMethod> auths = {test::authRecord(20, 1, "device", "b")};
    ConsoleCapture out;
    size_t mark = h.mark();
    auto r = writeDeviceSplits(h.db(), {split(1, 11, &auths[0]), split(2, 30)},
                               test::fixedClockTime(), out.console());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "设备拆分失败: 查找家庭组失败(owner=2): record not found");
    EXPECT_EQ(out.text(), "[9/9] 多设备拆分... ");
    Texts wire = h.wireSince(mark);
    ASSERT_GE(wire.size(), 2u);
    // The checks are switched back on after the rollback, so the connection does not keep them off
    // for whatever uses it next.
    EXPECT_EQ(Texts(wire.end() - 2, wire.end()), (Texts{"ROLLBACK", "SET FOREIGN_KEY_CHECKS = 1"}));
    EXPECT_NE(h.logText().find("record not found"), std::string::npos) << h.logText();
    EXPECT_EQ(dst.dumpTable("user") + dst.dumpTable("user_device") +
                  dst.dumpTable("user_auth_methods") + dst.dumpTable("user_family_member"),
              before);
}

// On three connections, one XA branch each (the new users, then the moves and the memberships
// side by side), step 9 writes what it writes on one; a group missing in the memberships'
// branch leaves nothing of the other branches, with the same message.
TEST(DeviceSplits, ThreeBranchesWriteWhatOneWritesAndFailAsOne) {
    std::vector<AuthMethod> auths = {test::authRecord(20, 1, "device", "b")};
    const std::vector<splitInfo> splits = {split(1, 11, &auths[0]), split(1, 12), split(2, 30)};
    for (const bool groupForOwner2 : {true, false}) {
        SCOPED_TRACE(groupForOwner2 ? "every owner has a group" : "owner 2 has none");
        std::vector<std::string> dumps, errors;
        // Width 1 is the reference and width 3 the run under test, so index 0 and index 1 of both
        // vectors are compared at the end. Each width starts from a freshly loaded target, which
        // gives both the same starting ids.
        for (const size_t width : {1, 3}) {
            TempDatabase dst;
            loadSplitTarget(dst, groupForOwner2);
            StageHandle::Options opts;
            opts.recordWire = false;
            StageHandle h(dst.dsn(), opts);
            ASSERT_TRUE(h) << h.openError();
            ConsoleCapture out;
            GroupRun run;
            run.width = width;
            auto r = writeDeviceSplits(h.db(), splits, test::fixedClockTime(), out.console(),
                                       nullptr, run);
            errors.push_back(r.ok() ? "" : r.error().message);
            dumps.push_back(dst.dumpTable("user") + dst.dumpTable("user_device") +
                            dst.dumpTable("user_auth_methods") +
                            dst.dumpTable("user_family_member"));
            // A prepared XA branch outlives its connection and keeps its locks until someone
            // commits or rolls it back. None may be left behind, whether the step succeeded or
            // failed.
            auto prepared = preparedToolBranches(h.db(), dst.name());
            ASSERT_TRUE(prepared.ok()) << prepared.error().message;
            EXPECT_TRUE(prepared->empty());
        }
        EXPECT_EQ(errors[0],
                  groupForOwner2 ? "" : "设备拆分失败: 查找家庭组失败(owner=2): record not found");
        EXPECT_EQ(errors[1], errors[0]);
        EXPECT_EQ(dumps[1], dumps[0]);
    }
}

// The group's limit of 3 is not enforced by the step: the owner and four new users make five
// members, and max_members is left as it was.
TEST(DeviceSplits, FiveDevicesGiveAGroupOfFiveBeyondItsLimit) {
    TempDatabase dst;
    loadSplitTarget(dst);
    dst.exec("INSERT INTO user_device (id, user_id, identifier) VALUES (13, 1, 'd'), (14, 1, 'e')");
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    std::vector<Device> devices;
    // The list is deliberately not sorted by id. Device 10 remains with the owner and the other
    // four are split in list order, so 14, 12, 11, 13 receive the users 1000 to 1003.
    for (int64_t id : {14, 10, 12, 11, 13}) devices.push_back(test::deviceRecord(id, 1, "x"));
    std::vector<splitInfo> splits = planDeviceSplits(devices, {});
    ConsoleCapture out;
    auto r = writeDeviceSplits(h.db(), splits, test::fixedClockTime(), out.console());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, 4);
    EXPECT_EQ(dst.dumpQuery("SELECT family_id, user_id, role FROM user_family_member "
                            "ORDER BY id"),
              "family_id|user_id|role\n7|1|1\n7|1000|2\n7|1001|2\n7|1002|2\n7|1003|2\n");
    // New users in plan order: devices 14, 12, 11, 13.
    EXPECT_EQ(dst.dumpTable("user_device", "id", "id,user_id"),
              "id|user_id\n10|1\n11|1002\n12|1001\n13|1003\n14|1000\n30|2\n");
    EXPECT_EQ(dst.scalar("SELECT max_members FROM user_family WHERE id = 7"), "3");
}

// The updates run in plan order. Login method 20 first goes to user 1000, made for device 11, and
// then to 1001, made for device 12, so the last split that names it wins. Method 21 belongs to
// neither and stays.
TEST(DeviceSplits, ALoginMethodSharedByTwoSplitsEndsWithTheLast) {
    TempDatabase dst;
    loadSplitTarget(dst);
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    std::vector<AuthMethod> auths = {test::authRecord(20, 1, "device", "b")};
    ConsoleCapture out;
    auto r = writeDeviceSplits(h.db(), {split(1, 11, &auths[0]), split(1, 12, &auths[0])},
                               test::fixedClockTime(), out.console());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(dst.dumpTable("user_auth_methods", "id", "id,user_id"),
              "id|user_id\n20|1001\n21|1\n");
}

// An update that touches no row does not stop the step. New users and memberships are still
// written for both splits, so the target can end with a new user who has no device.
TEST(DeviceSplits, AnUpdateThatMatchesNoRowIsNoError) {
    TempDatabase dst;
    loadSplitTarget(dst);
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    // Neither device 999 nor login method 998 is in the target; method 12 is marked deleted.
    dst.exec(
        "INSERT INTO user_auth_methods (id, user_id, auth_type, auth_identifier, "
        "deleted_at) VALUES (12, 1, 'device', 'x', '2024-01-01 00:00:00')");
    std::vector<AuthMethod> auths = {test::authRecord(998, 1, "device", "x"),
                                     test::authRecord(12, 1, "device", "x")};
    ConsoleCapture out;
    auto r = writeDeviceSplits(h.db(), {split(1, 999, &auths[0]), split(2, 998, &auths[1])},
                               test::fixedClockTime(), out.console());
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Counts the splits carried out, not the rows that the updates matched: here no device row was
    // moved at all.
    EXPECT_EQ(*r, 2);
    EXPECT_EQ(dst.dumpQuery("SELECT id FROM `user` WHERE id >= 1000 ORDER BY id"),
              "id\n1000\n1001\n");
    EXPECT_EQ(dst.dumpQuery("SELECT family_id, user_id FROM user_family_member WHERE id >= 300 "
                            "ORDER BY id"),
              "family_id|user_id\n7|1000\n8|1001\n");
    // Method 12 exists but is marked deleted, and the update passes over such rows, so it keeps
    // its old owner.
    EXPECT_EQ(dst.scalar("SELECT user_id FROM user_auth_methods WHERE id = 12"), "1");
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM user_device WHERE id = 999"), "0");
}

TEST(DeviceSplits, TheMemberJoinsTheOwnersLiveGroupWithTheLowestId) {
    TempDatabase dst;
    // This unique index normally allows an owner only one group. It has to go before the rows
    // below can give owner 1 several.
    dst.exec("ALTER TABLE user_family DROP INDEX idx_user_family_owner_user_id");
    // Each row rules out one wrong choice for owner 1: group 3 has the lowest id of his but is
    // deleted, 4 belongs to someone else, and 8 is live and inserted first but higher than 5. So 5
    // is the only right answer.
    dst.exec(
        "INSERT INTO user_family (id, owner_user_id, deleted_at) VALUES "
        "(8, 1, NULL), (3, 1, '2024-01-01 00:00:00'), (5, 1, NULL), (4, 2, NULL)");
    dst.exec("INSERT INTO user_device (id, user_id) VALUES (11, 1)");
    StageHandle h(dst.dsn());
    ASSERT_TRUE(h) << h.openError();
    ConsoleCapture out;
    auto r = writeDeviceSplits(h.db(), {split(1, 11)}, test::fixedClockTime(), out.console());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(dst.dumpQuery("SELECT family_id FROM user_family_member"), "family_id\n5\n");
}

}  // namespace
}  // namespace mig
