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
#include <thread>
#include <vector>

#include "db/packet_size.h"
#include "db/session_setup.h"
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
        {0, 0}, {1, 1},    {2, 1},      {3, 3},       {4, 3},       {6, 3},
        {7, 7}, {100, 63}, {1022, 511}, {1023, 1023}, {1024, 1023}, {50000, 1023},
    };
    for (auto [remaining, want] : cases) EXPECT_EQ(groupLengthFor(remaining), want) << remaining;
}

// The length chosen where the items' bytes are known: the longest run of 2^k - 1 within the
// bytes, a run of one whatever its item takes.
TEST(GroupLength, TheLongestRunOfTwoToTheKMinusOneWithinTheBytes) {
    struct Case {
        const char* name;
        size_t first, count, longest;
        uint64_t bytes;
        std::vector<size_t> sizes;  // of every item; empty: sizes unknown
        size_t want;
    };
    auto same = [](size_t n, size_t each) { return std::vector<size_t>(n, each); };
    auto withWide = [](size_t n, size_t each, size_t at, size_t wide) {
        std::vector<size_t> v(n, each);
        v[at] = wide;
        return v;
    };
    const Case cases[] = {
        {"sizes unknown: by count alone", 0, 100, 63, 10, {}, 63},
        {"small items: the 63 of the count", 0, 100, 63, 1000, same(100, 10), 63},
        {"items of a third of the bytes: 3", 0, 100, 63, 1000, same(100, 300), 3},
        {"seven items of exactly the bytes: 7", 0, 100, 63, 700, same(100, 100), 7},
        {"one byte more: 3", 0, 100, 63, 699, same(100, 100), 3},
        {"an item above the bytes alone: 1", 0, 100, 63, 1000, same(100, 5000), 1},
        {"a wide item ends the run before it", 0, 100, 63, 1000, withWide(100, 10, 20, 5000), 15},
        {"the wide item itself", 20, 100, 63, 1000, withWide(100, 10, 20, 5000), 1},
        {"after it, the 63 of the count again", 21, 100, 63, 1000, withWide(100, 10, 20, 5000), 63},
        {"the end of the list nears: by count", 90, 100, 63, 1000, same(100, 10), 7},
        {"at the end: none", 100, 100, 63, 1000, same(100, 10), 0},
        {"groups not taken: 1", 0, 100, 1, 1000, same(100, 10), 1},
    };
    for (const Case& c : cases) {
        ItemBytes bytes;
        if (!c.sizes.empty()) bytes = [&](size_t i) { return c.sizes.at(i); };
        EXPECT_EQ(groupLengthAt(c.first, c.count, c.longest, c.bytes, bytes), c.want) << c.name;
    }
}

// A group takes a packet's budget, at most the cap, whatever the server's packet is.
TEST(GroupLength, AGroupsBytesAreThePacketsBudgetAtMostTheCap) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {1u << 20, (1u << 20) - (1u << 17)},  // 1 MiB, less an eighth
        {4u << 20, (4u << 20) - (1u << 19)}, {16u << 20, groupBytesCap},
        {uint64_t{1} << 30, groupBytesCap},  {0, groupBytesCap},  // not read: 16 MiB assumed
    };
    for (auto [packet, want] : cases) {
        ServerLimits limits;
        limits.maxAllowedPacket = packet;
        EXPECT_EQ(groupBytes(limits), want) << packet;
    }
    EXPECT_EQ(groupBytesCap, 4u << 20);
}

// A record's texts, one per column, of lengths on either side of what a text keeps in place.
template <RecordType R>
R recordOfTexts(size_t seed) {
    R r;
    r.Id = static_cast<int64_t>(seed);
    size_t column = 0;
    for (const auto& c : R::Columns()) {
        if (auto* text = std::get_if<Text R::*>(&c.field)) {
            static constexpr size_t lengths[] = {0, 1, 15, 16, 300, 30000};
            r.** text = std::string(lengths[(seed + column) % std::size(lengths)], 'x');
        }
        ++column;
    }
    return r;
}

// What bounds a group before it is formed is what the wire counts once it is.
TEST(GroupLength, ARecordsBytesAreThoseOfTheValuesItsInsertSends) {
    auto check = [&]<RecordType R>(const R*) {
        for (size_t seed = 0; seed < 6; ++seed) {
            R r = recordOfTexts<R>(seed);
            const size_t estimate = insertBytes(r);
            std::vector<R> one{r};
            const Statement st =
                insertStatement<R>(std::span<R>(one), KeyMode::AsGiven, DateTime(), true);
            EXPECT_EQ(estimate, valuesBytes(st.values)) << R::TableName() << " " << seed;
        }
    };
    check(static_cast<const User*>(nullptr));
    check(static_cast<const AuthMethod*>(nullptr));
    check(static_cast<const Device*>(nullptr));
    check(static_cast<const UserSubscribe*>(nullptr));
    check(static_cast<const Order*>(nullptr));
    check(static_cast<const IAPTransaction*>(nullptr));
    check(static_cast<const SystemLog*>(nullptr));
    check(static_cast<const Subscribe*>(nullptr));
    check(static_cast<const Payment*>(nullptr));
    check(static_cast<const System*>(nullptr));
    check(static_cast<const UserFamily*>(nullptr));
    check(static_cast<const UserFamilyMember*>(nullptr));
}

struct Plan {
    std::vector<int64_t> paid;
    std::vector<splitInfo> splits;
};
using Hook = std::function<void(TempDatabase& dst, const Plan& plan)>;

struct Outcome {
    std::string failure;        // the error of step 8 or 9; empty when both succeeded
    std::string tables;         // all twelve target tables
    std::string counters;       // the next key of the three tables whose keys the target assigns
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
    // The target's own session, so that the keys compared are those the tool's runs get.
    opts.sessionSetup = pinnedSession();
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
    EXPECT_TRUE(
        replaceCatalogue(dstH.db(), snap->subPlans, snap->payments, snap->systems, out.console())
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
    static const std::regex memberFamily(R"(^(INSERT INTO `user_family_member` .* VALUES \()\d+,)");
    static const std::regex newOwner(R"(^(UPDATE `user_(device|auth_methods)` SET `user_id`=)\d+)");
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
             return fmt::format(
                 "家庭组创建失败: 创建家主成员(uid={})失败: Error 1644 (45000): "
                 "refused by the test",
                 p.paid[1300]);
         }},
        {"a device move refused",
         {},
         [&](TempDatabase& dst, const Plan& p) {
             dst.exec(refuse("UPDATE ON user_device",
                             fmt::format("NEW.id = {}", p.splits[700].Device.Id)));
         },
         [](const Plan&) {
             return std::string(
                 "设备拆分失败: 转移设备失败: Error 1644 (45000): refused by the test");
         }},
        {"an owner's group gone",
         {},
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

TEST(GroupedWrites, FullBatchesGoInGroupsThenTheRest) {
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
        {"3 MB of rows, below the group bound: one group too",
         350,
         10000,
         {"SAVEPOINT", "SAVEPOINT", "INSERT `system_logs` x100", "INSERT `system_logs` x50",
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
            return insertInBatches(tx, std::span<SystemLog>(logs), KeyMode::AsGiven, 100,
                                   BatchProgress());
        });
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        std::vector<std::string> wire = statementShapes(h.wireSince(mark));
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(std::vector<std::string>(wire.begin() + 1, wire.end()), c.wire) << c.name;
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM system_logs WHERE LENGTH(content) = " +
                            std::to_string(c.textBytes)),
                  std::to_string(c.rows))
            << c.name;
        EXPECT_EQ(db.scalar("SELECT SUM(id * object_id) FROM system_logs"), std::to_string([&] {
                      int64_t sum = 0;
                      for (const SystemLog& l : logs) sum += l.Id * l.ObjectID;
                      return sum;
                  }()))
            << c.name;
    }
}

// The rows that each statement of `table` wrote, in the order sent: the log of every statement
// shows each group once, with the rows its RETURNING gave back.
std::vector<size_t> rowsPerStatement(const std::string& log, std::string_view table) {
    std::vector<size_t> out;
    std::istringstream in(log);
    std::string line;
    const std::string insert = fmt::format("INSERT INTO `{}`", table);
    while (std::getline(in, line)) {
        const size_t rows = line.find("] [rows:");
        if (line.empty() || line[0] != '[' || rows == std::string::npos) continue;
        const size_t end = line.find("] ", rows + 2);
        if (end == std::string::npos || line.compare(end + 2, insert.size(), insert) != 0) continue;
        out.push_back(std::stoul(line.substr(rows + 8, end - rows - 8)));
    }
    return out;
}

// Each writing connection holds the group it sends and the next one: the groups of wide rows
// are shorter, each within groupBytes, and rows, keys and batches are those of narrow rows.
TEST(GroupedWrites, WideRowsGoInShorterGroupsEachWithinTheGroupBytes) {
    TempDatabase db;
    StageHandle::Options opts;
    opts.bulkExecution = true;
    opts.logEveryStatement = true;
    StageHandle h(db.dsn(), opts);
    ASSERT_TRUE(h) << h.openError();
    const uint64_t bound = groupBytes(h.db());
    ASSERT_EQ(bound, groupBytesCap) << "the test server's packet is larger than the cap";
    const size_t third = bound / 350;  // a batch of 100 such rows: a little under a third
    const size_t wide = bound / 100;   // a batch of 100 such rows: above the bound
    struct Case {
        const char* name;
        size_t rows;
        std::function<size_t(size_t row)> textBytes;
        std::vector<size_t> rowsSent;  // per statement, groups and the rest
    };
    const Case cases[] = {
        {"narrow rows: groups of 63 batches as by count",
         6650,
         [](size_t) { return size_t{10}; },
         {6300, 300, 50}},
        {"batches of a third of the bound: groups of 3, then two alone",
         2000,
         [&](size_t) { return third; },
         {300, 300, 300, 300, 300, 300, 100, 100}},
        {"one batch above the bound among narrow ones goes alone",
         6650,
         [&](size_t row) { return row / 100 == 30 ? wide : 10; },
         {1500, 1500, 100, 3100, 300, 100, 50}},
    };
    for (const Case& c : cases) {
        db.exec("DELETE FROM system_logs");
        db.exec("ALTER TABLE `system_logs` MODIFY content LONGTEXT");
        std::vector<SystemLog> logs(c.rows);
        for (size_t i = 0; i < logs.size(); ++i) {
            logs[i].Id = static_cast<int64_t>(i + 1);
            logs[i].ObjectID = static_cast<int64_t>(i % 7);
            logs[i].Content = std::string(c.textBytes(i), static_cast<char>('a' + i % 26));
        }
        const size_t logBefore = h.logText().size();
        Status st = runInTransaction(h.db(), [&](DbTransaction& tx) {
            return insertInBatches(tx, std::span<SystemLog>(logs), KeyMode::AsGiven, 100,
                                   BatchProgress());
        });
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        const std::vector<size_t> sent =
            rowsPerStatement(h.logText().substr(logBefore), "system_logs");
        EXPECT_EQ(sent, c.rowsSent) << c.name;
        // Each group (more than one batch) within the bound, by the bytes its values take.
        size_t from = 0;
        for (size_t n : sent) {
            uint64_t bytes = 0;
            for (size_t i = from; i < from + n && i < logs.size(); ++i)
                bytes += insertBytes(logs[i]);
            if (n > 100) {
                EXPECT_LE(bytes, bound) << c.name << ": the group at row " << from;
            }
            from += n;
        }
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM system_logs"), std::to_string(c.rows)) << c.name;
        EXPECT_EQ(db.scalar("SELECT SUM(LENGTH(content) * id + object_id) FROM system_logs"),
                  std::to_string([&] {
                      int64_t sum = 0;
                      for (const SystemLog& l : logs)
                          sum += static_cast<int64_t>(l.Content.size()) * l.Id + l.ObjectID;
                      return sum;
                  }()))
            << c.name;
    }
}

// Step 6's copies of the catalogue go in groups through the same bound.
TEST(GroupedWrites, WideCatalogueRowsGoInShorterGroupsEachWithinTheGroupBytes) {
    TempDatabase db;
    StageHandle::Options opts;
    opts.bulkExecution = true;
    opts.logEveryStatement = true;
    StageHandle h(db.dsn(), opts);
    ASSERT_TRUE(h) << h.openError();
    const uint64_t bound = groupBytes(h.db());
    std::vector<Subscribe> plans(1000);
    for (size_t i = 0; i < plans.size(); ++i) {
        plans[i].Id = static_cast<int64_t>(i + 1);
        plans[i].Description = std::string(bound / 300, static_cast<char>('a' + i % 26));
    }
    ConsoleCapture out;
    ASSERT_TRUE(replaceCatalogue(h.db(), plans, {}, {}, out.console()).ok()) << out.text();
    const std::vector<size_t> sent = rowsPerStatement(h.logText(), "subscribe");
    // 255 rows take 0.85 of the bound, 511 would take 1.7; the rest as the count gives it.
    EXPECT_EQ(sent, (std::vector<size_t>{255, 255, 255, 127, 63, 31, 7, 7}));
    size_t from = 0;
    for (size_t n : sent) {
        uint64_t bytes = 0;
        for (size_t i = from; i < from + n; ++i) bytes += insertBytes(plans[i]);
        EXPECT_LE(bytes, bound) << "the group at row " << from;
        from += n;
    }
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM subscribe WHERE LENGTH(description) = " +
                        std::to_string(bound / 300)),
              "1000");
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
        return insertInBatches(tx, std::span<SystemLog>(logs), KeyMode::AsGiven, 100,
                               BatchProgress());
    });
    other.exec("ROLLBACK");
    ASSERT_FALSE(st.ok()) << "the group outlived the read time-out";
    EXPECT_NE(st.error().message.find("timed out: nothing came through within readTimeout=1s ("),
              std::string::npos)
        << st.error().message;
}

// A group that fails for something none of its rows causes (another session's row lock: a lock
// wait time-out, or the query killed while it waits) is not written again row by row, even when
// the lock is gone by then: the step ends with that error, as with one statement per row.
TEST(GroupedWrites, AFailureNoRowCausesEndsTheStepAsOneRowAtATimeDoes) {
    struct Case {
        const char* name;
        bool kill;  // KILL QUERY the waiting statement, else let it time out
        std::string error;
    };
    const Case cases[] = {
        {"lock wait time-out", false,
         "设备拆分失败: 转移设备失败: Error 1205 (HY000): Lock wait timeout exceeded; try "
         "restarting transaction"},
        {"killed while waiting", true,
         "设备拆分失败: 转移设备失败: Error 1317 (70100): Query execution was interrupted"},
    };
    for (const Case& c : cases) {
        for (bool grouped : {true, false}) {
            const std::string name =
                fmt::format("{}, {}", c.name, grouped ? "grouped" : "one by one");
            TempDatabase dst;
            std::vector<splitInfo> splits;
            for (int64_t d = 0; d < 7; ++d) {
                Device dev = deviceRecord(100 + d, 1000, fmt::format("dev{}", d));
                dst.exec(
                    fmt::format("INSERT INTO user_device (id, user_id, identifier) VALUES "
                                "({}, 1000, 'dev{}')",
                                dev.Id, d));
                splits.push_back(splitInfo{1000, dev, nullptr});
            }
            StageHandle::Options opts;
            opts.bulkExecution = grouped;
            StageHandle h(dst.dsn(), opts);
            ASSERT_TRUE(h) << h.openError();
            ConsoleCapture out;
            auto groups = createFamilyGroups(h.db(), {1000}, out.console());
            ASSERT_TRUE(groups.ok()) << name;
            // On the pooled connection that the step's transaction takes next.
            ASSERT_TRUE(
                runStatement(h.db(), fmt::format("SET SESSION innodb_lock_wait_timeout = {}",
                                                 c.kill ? 30 : 1))
                    .ok());
            auto id = queryIdList(h.db(), "SELECT CONNECTION_ID()");
            ASSERT_TRUE(id.ok() && id->size() == 1);
            const int64_t tool = id->front();

            RawConnection holder(dst.name());
            holder.exec("START TRANSACTION");
            holder.exec("SELECT id FROM user_device WHERE id = 103 FOR UPDATE");
            // Lets go of the lock as soon as the tool's wait has ended, so that a row written
            // again would go through.
            std::thread release([&, tool] {
                RawConnection watch;
                // Waiting for the row's lock: an update that takes more than a moment.
                const std::string waiting = fmt::format(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} AND "
                    "STATE = 'Updating' AND TIME_MS > 200",
                    tool);
                bool seen = false;
                for (int i = 0; i < 6000; ++i) {
                    const bool now = watch.scalar(waiting).value_or("0") != "0";
                    if (now && !seen && c.kill) watch.exec(fmt::format("KILL QUERY {}", tool));
                    if (seen && !now) break;
                    seen = seen || now;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                holder.exec("ROLLBACK");
            });
            auto written = writeDeviceSplits(h.db(), splits, groups->now, out.console());
            release.join();
            ASSERT_FALSE(written.ok()) << name << ": the step went on";
            EXPECT_EQ(written.error().message, c.error) << name;
            EXPECT_EQ(countErrorEntries(h.logText()), 1) << name << "\n" << h.logText();
            EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM user_family_member").value_or(""), "1")
                << name;
        }
    }
}

// The owners' groups of a run in one select: each key gets the live group with the lowest id,
// as a select first of it alone; a key without one fails with "record not found" unlogged,
// carrying that select first for the log; a run of one is that select first itself.
TEST(GroupedLookups, EachKeyGetsWhatSelectFirstWouldFind) {
    TempDatabase db;
    // Several groups of one owner, as a target without the unique index can hold.
    db.exec("ALTER TABLE user_family DROP INDEX idx_user_family_owner_user_id");
    db.exec(
        "INSERT INTO user_family (id, owner_user_id, deleted_at) VALUES "
        "(5, 7, NOW()), (6, 7, NULL), (8, 7, NULL), (9, 3, NULL), (4, 11, NOW())");
    StageHandle::Options opts;
    opts.bulkExecution = true;
    StageHandle h(db.dsn(), opts);
    ASSERT_TRUE(h) << h.openError();
    const std::string inList =
        "SELECT * FROM `user_family` WHERE owner_user_id IN ({}) AND "
        "`user_family`.`deleted_at` IS NULL ORDER BY `user_family`.`id`";
    const std::string first =
        "SELECT * FROM `user_family` WHERE owner_user_id = ? AND `user_family`.`deleted_at` IS "
        "NULL ORDER BY `user_family`.`id` LIMIT ?";
    struct Case {
        const char* name;
        std::vector<int64_t> keys;
        std::vector<int64_t> want;  // the groups found, in key order
        std::string error;          // "" for success
        std::string wire;           // the one statement sent
        int logged;                 // error entries in the log
    };
    const Case cases[] = {
        {"keys repeated, a deleted group skipped",
         {7, 3, 7},
         {6, 9, 6},
         "",
         fmt::format(fmt::runtime(inList), "?,?"),
         0},
        {"a key without a live group",
         {3, 11, 7},
         {},
         "record not found",
         fmt::format(fmt::runtime(inList), "?,?,?"),
         0},
        {"a run of one is a select first", {7}, {6}, "", first, 0},
        {"a run of one that misses is logged", {11}, {}, "record not found", first, 1},
    };
    for (const Case& c : cases) {
        const size_t mark = h.mark();
        const size_t logBefore = h.logText().size();
        std::vector<UserFamily> found(c.keys.size());
        Status lookup;
        Status st = runInTransaction(h.db(), [&](DbTransaction& tx) -> Status {
            lookup = selectFirstEach(tx, &UserFamily::OwnerUserId, std::span<const int64_t>(c.keys),
                                     std::span<UserFamily>(found));
            return {};
        });
        ASSERT_TRUE(st.ok()) << c.name;
        EXPECT_EQ(lookup.ok() ? "" : lookup.error().message, c.error) << c.name;
        if (!lookup.ok() && c.keys.size() > 1) {
            ASSERT_TRUE(lookup.error().unlogged) << c.name;
            EXPECT_EQ(lookup.error().unlogged->sql, first) << c.name;
            EXPECT_EQ(lookup.error().unlogged->firstSet,
                      (Values{Value(int64_t{11}), Value(int64_t{1})}))
                << c.name;
            EXPECT_TRUE(lookup.error().unlogged->rowCaused) << c.name;
        }
        if (lookup.ok()) {
            std::vector<int64_t> ids;
            for (const UserFamily& f : found) ids.push_back(f.Id);
            EXPECT_EQ(ids, c.want) << c.name;
        }
        const std::vector<std::string> wire = h.wireSince(mark);
        EXPECT_EQ(std::count(wire.begin(), wire.end(), c.wire), 1) << c.name;
        EXPECT_EQ(countErrorEntries(h.logText().substr(logBefore)), c.logged) << c.name;
    }
}

}  // namespace
}  // namespace mig::test
