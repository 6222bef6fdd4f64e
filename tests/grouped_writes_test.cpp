// The target steps with groups of statements per round trip against the same steps one
// statement at a time: the same target (keys and key counters included), and on a failure the
// same message and the same statement in the log.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "model/records.h"
#include "stages/device_split_plan.h"
#include "stages/device_split_write.h"
#include "stages/family_groups.h"
#include "stages/select_paid_users.h"
#include "stages/source_snapshot.h"
#include "stages/target_copy.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

TEST(GroupLength, RunsOfTwoToTheKMinusOneUpTo1023) {
    const std::pair<size_t, size_t> cases[] = {
        {0, 0},   {1, 1},      {2, 1},      {3, 3},       {4, 3},       {6, 3},
        {7, 7},   {100, 63},   {1022, 511}, {1023, 1023}, {1024, 1023}, {50000, 1023},
    };
    for (auto [remaining, want] : cases) EXPECT_EQ(groupLengthFor(remaining), want) << remaining;
}

struct Plan {
    std::vector<int64_t> paid;
    std::vector<splitInfo> splits;
};
using Hook = std::function<void(TempDatabase& dst, const Plan& plan)>;

struct Outcome {
    std::string failure;  // the error of step 8 or 9; empty when both succeeded
    std::string tables;   // all twelve target tables
    std::string counters;  // the next key of the three tables whose keys the target assigns
    size_t statementsSent = 0;  // by steps 8 and 9
    std::vector<std::string> logged;  // the statements of its error entries
    int errorEntries = 0;
};

// The statements of the log's error entries; a slow entry, which a busy machine may add
// anywhere, is left out.
std::vector<std::string> errorStatements(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(withoutSlowEntries(log));
    std::string line;
    while (std::getline(in, line)) {
        const size_t rows = line.find("] [rows:");
        if (line.empty() || line[0] != '[' || rows == std::string::npos) continue;
        const size_t end = line.find("] ", rows + 2);
        if (end != std::string::npos) out.push_back(line.substr(end + 2));
    }
    return out;
}

std::string keyCounters(TempDatabase& db) {
    std::string out;
    for (const char* t : {"user", "user_family", "user_family_member"})
        out += fmt::format(
            "{} {}\n", t,
            db.scalar(fmt::format("SELECT AUTO_INCREMENT FROM information_schema.TABLES "
                                  "WHERE TABLE_SCHEMA = '{}' AND TABLE_NAME = '{}'",
                                  db.name(), t))
                .value_or("?"));
    return out;
}

// Steps 3 to 9 in this process, the target's handle writing in groups or not; `beforeGroups`
// runs after step 7 and `beforeSplits` after step 8.
Outcome runSteps(TempDatabase& src, TempDatabase& dst, bool grouped, const Hook& beforeGroups,
                 const Hook& beforeSplits, Plan* planOut = nullptr) {
    Outcome o;
    StageHandle srcH(src.dsn());
    StageHandle::Options opts;
    opts.bulkExecution = grouped;
    StageHandle dstH(dst.dsn(), opts);
    EXPECT_TRUE(srcH && dstH) << srcH.openError() << dstH.openError();
    if (!srcH || !dstH) return o;
    ConsoleCapture out;
    Plan plan;
    auto paid = selectPaidUsers(srcH.db(), out.console());
    EXPECT_TRUE(paid.ok());
    if (!paid.ok()) return o;
    plan.paid = *paid;
    auto snap = readSourceSnapshot(srcH.db(), plan.paid, out.console());
    EXPECT_TRUE(snap.ok());
    if (!snap.ok()) return o;
    plan.splits = planDeviceSplits(snap->devices, snap->auths);
    EXPECT_TRUE(cleanTarget(dstH.db(), true, out.console()).ok());
    EXPECT_TRUE(replaceCatalogue(dstH.db(), snap->subPlans, snap->payments, snap->systems,
                                 out.console())
                    .ok());
    EXPECT_TRUE(copyPaidUserRows(dstH.db(), *snap, out.console()).ok());
    if (beforeGroups) beforeGroups(dst, plan);

    const size_t mark = dstH.mark();
    auto groups = createFamilyGroups(dstH.db(), plan.paid, out.console());
    if (!groups.ok()) {
        o.failure = groups.error().message;
    } else {
        if (beforeSplits) beforeSplits(dst, plan);
        auto split = writeDeviceSplits(dstH.db(), plan.splits, groups->now, out.console());
        if (!split.ok()) o.failure = split.error().message;
    }
    o.statementsSent = dstH.wireSince(mark).size();
    o.logged = errorStatements(dstH.logText());
    o.errorEntries = countErrorEntries(dstH.logText());
    o.tables = dumpTables(dst, allTables());
    o.counters = keyCounters(dst);
    if (planOut) *planOut = plan;
    return o;
}

// The logged statements with the keys that the target assigned in the step written "<key>":
// the server does not hand out again the keys of a group that was rolled back, so the row that
// fails after a replay can carry higher ones.
std::vector<std::string> withoutAssignedKeys(std::vector<std::string> logged) {
    static const std::regex memberFamily(
        R"(^(INSERT INTO `user_family_member` .* VALUES \()\d+,)");
    static const std::regex newOwner(
        R"(^(UPDATE `user_(device|auth_methods)` SET `user_id`=)\d+)");
    for (std::string& s : logged) {
        s = std::regex_replace(s, memberFamily, "$1<key>,");
        s = std::regex_replace(s, newOwner, "$1<key>");
    }
    return logged;
}

// Big enough for groups of every length from 1023 down in both steps.
constexpr int sampleUsers = 4000;

TEST(GroupedWrites, TheTargetEqualsTheOneRowAtATimeTargetKeysIncluded) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, sampleUsers));
    // Counters that do not start at 1, as in a target that had rows before.
    const Hook counters = [](TempDatabase& dst, const Plan&) {
        dst.exec("ALTER TABLE `user` AUTO_INCREMENT = 100000");
        dst.exec("ALTER TABLE user_family AUTO_INCREMENT = 700");
        dst.exec("ALTER TABLE user_family_member AUTO_INCREMENT = 9000");
    };
    TempDatabase one, grouped;
    Plan plan;
    Outcome a = runSteps(src, one, false, counters, {}, &plan);
    Outcome b = runSteps(src, grouped, true, counters, {});
    ASSERT_EQ(a.failure, "");
    ASSERT_EQ(b.failure, "");
    ASSERT_GT(plan.paid.size(), 1023u + 511u);
    ASSERT_GT(plan.splits.size(), 1023u + 511u);
    EXPECT_TRUE(a.tables == b.tables) << "the grouped target differs";
    EXPECT_EQ(a.counters, b.counters);
    EXPECT_EQ(grouped.scalar("SELECT MIN(id) FROM user_family").value_or(""), "700");
    // The groups really went as groups; what is left is step 9's group lookup per split.
    EXPECT_LT(b.statementsSent * 5, a.statementsSent)
        << b.statementsSent << " vs " << a.statementsSent;
}

TEST(GroupedWrites, AFailingGroupIsWrittenAgainRowByRowAndFailsAtTheSameRow) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(loadSampleSource(src, sampleUsers));
    // Each refusal falls on a row inside a long group (past the first 1023 for step 8), and
    // depends only on values taken from the source, not on keys this run assigns.
    auto refuse = [](std::string_view table, std::string_view when) {
        return fmt::format(
            "CREATE TRIGGER refuse_it BEFORE {} FOR EACH ROW BEGIN IF {} THEN SIGNAL "
            "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF; END",
            table, when);
    };
    struct Case {
        const char* name;
        Hook beforeGroups, beforeSplits;
        std::function<std::string(const Plan&)> message;
    };
    const Case cases[] = {
        {"a group refused",
         [&](TempDatabase& dst, const Plan& p) {
             dst.exec(refuse("INSERT ON user_family",
                             fmt::format("NEW.owner_user_id = {}", p.paid[1100])));
         },
         {},
         [](const Plan& p) {
             return fmt::format(
                 "家庭组创建失败: 创建家庭组(uid={})失败: Error 1644 (45000): refused by the test",
                 p.paid[1100]);
         }},
        {"an owner membership refused",
         [&](TempDatabase& dst, const Plan& p) {
             dst.exec(refuse("INSERT ON user_family_member",
                             fmt::format("NEW.user_id = {}", p.paid[1300])));
         },
         {},
         [](const Plan& p) {
             return fmt::format("家庭组创建失败: 创建家主成员(uid={})失败: Error 1644 (45000): "
                                "refused by the test",
                                p.paid[1300]);
         }},
        {"a device move refused", {},
         [&](TempDatabase& dst, const Plan& p) {
             dst.exec(refuse("UPDATE ON user_device",
                             fmt::format("NEW.id = {}", p.splits[700].Device.Id)));
         },
         [](const Plan&) {
             return std::string(
                 "设备拆分失败: 转移设备失败: Error 1644 (45000): refused by the test");
         }},
        {"an owner's group gone", {},
         [&](TempDatabase& dst, const Plan& p) {
             dst.exec(fmt::format("DELETE FROM user_family WHERE owner_user_id = {}",
                                  p.splits[900].OwnerUID));
         },
         [](const Plan& p) {
             // The owner's first split in the plan is the one that misses.
             return fmt::format("设备拆分失败: 查找家庭组失败(owner={}): record not found",
                                p.splits[900].OwnerUID);
         }},
    };
    for (const Case& c : cases) {
        TempDatabase one, grouped;
        Plan plan;
        Outcome a = runSteps(src, one, false, c.beforeGroups, c.beforeSplits, &plan);
        Outcome b = runSteps(src, grouped, true, c.beforeGroups, c.beforeSplits);
        EXPECT_EQ(a.failure, c.message(plan)) << c.name;
        EXPECT_EQ(b.failure, a.failure) << c.name;
        // The log shows the failing statement once, with the values of that row.
        EXPECT_EQ(a.errorEntries, 1) << c.name;
        EXPECT_EQ(b.errorEntries, 1) << c.name;
        EXPECT_EQ(withoutAssignedKeys(b.logged), withoutAssignedKeys(a.logged)) << c.name;
        EXPECT_TRUE(a.tables == b.tables) << c.name << ": the targets differ";
    }
}

TEST(GroupedWrites, BatchesGoInGroupsUnlessTheGroupWouldBeTooLargeAPacket) {
    struct Case {
        const char* name;
        size_t rows;
        size_t textBytes;
        // After START TRANSACTION: the list's savepoint, the group's, and what follows.
        std::vector<std::string> wire;
    };
    const Case cases[] = {
        {"short rows: the three batches in one group",
         350,
         50,
         {"SAVEPOINT", "SAVEPOINT", "INSERT `system_logs` x100", "INSERT `system_logs` x50",
          "COMMIT"}},
        {"6 MB of rows: refused unsent, then one batch at a time",
         350,
         20000,
         {"SAVEPOINT", "SAVEPOINT", "ROLLBACK TO SAVEPOINT", "INSERT `system_logs` x100",
          "INSERT `system_logs` x100", "INSERT `system_logs` x100", "INSERT `system_logs` x50",
          "COMMIT"}},
        // The group of the three batches after the first 63 is made while the server writes
        // those: made from the wrong records, it would fail and be written again batch by batch.
        {"66 batches: a group of 63, then one of 3 made meanwhile",
         6650,
         10,
         {"SAVEPOINT", "SAVEPOINT", "INSERT `system_logs` x100", "SAVEPOINT",
          "INSERT `system_logs` x100", "INSERT `system_logs` x50", "COMMIT"}},
    };
    for (const Case& c : cases) {
        TempDatabase db;
        StageHandle::Options opts;
        opts.bulkExecution = true;
        StageHandle h(db.dsn(), opts);
        ASSERT_TRUE(h) << h.openError();
        std::vector<SystemLog> logs(c.rows);
        for (size_t i = 0; i < logs.size(); ++i) {
            logs[i].Id = static_cast<int64_t>(i + 1);
            logs[i].ObjectID = static_cast<int64_t>(i % 7);
            logs[i].Content = std::string(c.textBytes, static_cast<char>('a' + i % 26));
        }
        const size_t mark = h.mark();
        Status st = runInTransaction(h.db(), [&](DbTransaction& tx) {
            return insertInBatches(tx, std::span<SystemLog>(logs), 100, BatchProgress());
        });
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        std::vector<std::string> wire = statementShapes(h.wireSince(mark));
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(std::vector<std::string>(wire.begin() + 1, wire.end()), c.wire) << c.name;
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM system_logs WHERE LENGTH(content) = " +
                            std::to_string(c.textBytes)),
                  std::to_string(c.rows))
            << c.name;
        EXPECT_EQ(db.scalar("SELECT SUM(id * object_id) FROM system_logs"),
                  std::to_string([&] {
                      int64_t sum = 0;
                      for (const SystemLog& l : logs) sum += l.Id * l.ObjectID;
                      return sum;
                  }()))
            << c.name;
    }
}

// A group is sent while the next is being made (the client's non-blocking calls): the read
// time-out still bounds the wait for its answer, as for a statement sent the plain way.
TEST(GroupedWrites, AGroupAnsweredTooLateEndsWithTheReadTimeOut) {
    TempDatabase db;
    StageHandle::Options opts;
    opts.bulkExecution = true;
    StageHandle h(db.dsn("charset=utf8mb4&parseTime=True&loc=Local&readTimeout=1s"), opts);
    ASSERT_TRUE(h) << h.openError();
    std::vector<SystemLog> logs(6650);
    for (size_t i = 0; i < logs.size(); ++i) {
        logs[i].Id = static_cast<int64_t>(i + 1);
        logs[i].Content = "x";
    }
    // Another session holds the first row's key: the first group waits for its lock.
    RawConnection other(db.name());
    other.exec("START TRANSACTION");
    other.exec("INSERT INTO system_logs (id, content) VALUES (1, 'held')");
    // The lock is held until the other session ends, so only the read time-out can end the
    // wait: the lost connection is the time-out reached.
    Status st = runInTransaction(h.db(), [&](DbTransaction& tx) {
        return insertInBatches(tx, std::span<SystemLog>(logs), 100, BatchProgress());
    });
    other.exec("ROLLBACK");
    ASSERT_FALSE(st.ok()) << "the group outlived the read time-out";
    EXPECT_NE(st.error().message.find("Lost connection"), std::string::npos) << st.error().message;
}

// Reads in one round trip: each set's rows reach its own handler, a failing statement stops
// the rest and leaves the connection usable with one statement per query again, and no value
// but an integer is written into a text.
TEST(QueryGroups, EachSetsRowsInOrderAndAFailureStopsTheRest) {
    TempDatabase db;
    db.exec("INSERT INTO user (id) VALUES (1), (2), (3), (4)");
    StageHandle::Options opts;
    opts.bulkExecution = true;
    StageHandle h(db.dsn(), opts);
    ASSERT_TRUE(h) << h.openError();
    struct Case {
        const char* name;
        std::string sql;
        std::vector<Values> sets;
        std::vector<std::vector<int64_t>> want;  // rows per set that reached its handler
        std::string error;                       // part of the error, empty: success
        size_t sent;                             // round trips of the group
    };
    const std::string subquery =
        "SELECT id FROM user WHERE id = (SELECT id FROM user WHERE id >= ?)";
    const Case cases[] = {
        {"rows, none and more rows",
         "SELECT id FROM user WHERE id >= ? AND id < ? ORDER BY id",
         {{Value(2), Value(4)}, {Value(9), Value(10)}, {Value(uint64_t{1}), Value(2)}},
         {{2, 3}, {}, {1}},
         "",
         1},
        {"a quoted question mark is no placeholder",
         "SELECT id FROM user WHERE id = ? AND '?' <> 'a\\'?' AND `id` > 0",
         {{Value(3)}},
         {{3}},
         "",
         1},
        {"the second statement fails: the third is not run",
         subquery,
         {{Value(4)}, {Value(1)}, {Value(4)}},
         {{4}, {}, {}},
         "Error 1242 (21000)",
         1},
        {"a text value is refused unsent", subquery, {{Value(4)}, {Value("4")}}, {{}, {}},
         "only integers", 0},
        {"a set short of a value is refused unsent",
         "SELECT id FROM user WHERE id >= ? AND id < ?",
         {{Value(1), Value(2)}, {Value(1)}},
         {{}, {}},
         "number of arguments",
         0},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<int64_t>> got(c.sets.size());
        size_t current = 0;
        RowHandler rows;
        rows.row = [&](std::span<const Value> row) -> Status {
            got[current].push_back(*row[0].get<int64_t>());
            return {};
        };
        const size_t mark = h.mark();
        Status groupStatus;
        Status st = runInTransaction(h.db(), [&](DbTransaction& tx) -> Status {
            groupStatus = runQueryGroup(tx, c.sql, c.sets, [&](size_t i) {
                current = i;
                return &rows;
            });
            settleGroupFailure(tx, false);
            // The connection goes on, with one statement per query.
            if (Status e = runQuery(tx, "SELECT 1; SELECT 2", {}, RowHandler()); e.ok())
                return makeError("two statements in one query were taken");
            return runStatement(tx, "UPDATE user SET id = id WHERE id = 1").status();
        });
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        const std::string message = groupStatus.ok() ? "" : groupStatus.error().message;
        if (c.error.empty()) EXPECT_EQ(message, "") << c.name;
        else EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(got, c.want) << c.name;
        const auto wire = h.wireSince(mark);
        EXPECT_EQ(std::count(wire.begin(), wire.end(), c.sql), static_cast<long>(c.sent))
            << c.name;
    }
}

}  // namespace
}  // namespace mig::test
