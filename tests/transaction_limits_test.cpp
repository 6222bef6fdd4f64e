// The check before step 5 that each transaction of the run fits the target's limits: the
// findings it gives for limits and estimates, the estimate against what a real binary log
// holds in each format, and a run that would pass max_binlog_cache_size, stopped with nothing
// changed.

#include "checks/transaction_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db/grouped_writes.h"
#include "stages/device_split_plan.h"
#include "stages/select_paid_users.h"
#include "stages/source_snapshot.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/generator.h"
#include "tests/support/private_server.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

TransactionEstimate estimate(std::string name, uint64_t rows, uint64_t rowEvents, uint64_t texts,
                             uint64_t statements, uint64_t keys, bool grouped = true) {
    TransactionEstimate t;
    t.name = std::move(name);
    t.rows = rows;
    t.rowEvents = rowEvents;
    t.statementTexts = texts;
    t.statementEvents = statements;
    t.keys = keys;
    t.grouped = grouped;
    return t;
}

TEST(TransactionLimits, EachFormatCountsItsOwnBytes) {
    const TransactionEstimate t = estimate("第 7 步", 10, 1000, 100, 3000, 50, true);
    const TransactionEstimate ungrouped = estimate("第 7 步", 10, 1000, 100, 3000, 50, false);
    const struct {
        const char* what;
        TargetLimits limits;
        const TransactionEstimate& t;
        uint64_t binlog;
        uint64_t writeSet;
    } cases[] = {
        {"ROW with the statements noted", {true, "ROW", true}, t, 1100, 1150},
        {"ROW without them", {true, "ROW", false}, t, 1000, 1050},
        {"STATEMENT", {true, "STATEMENT", true}, t, 3000, 1150},
        {"MIXED, groups logged as rows", {true, "MIXED", true}, t, 1100, 1150},
        {"MIXED, single statements", {true, "MIXED", true}, ungrouped, 3000, 1150},
        {"a cluster logs rows whatever the format",
         {false, "STATEMENT", true, 0, true},
         t,
         1100,
         1150},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(binlogBytes(c.t, c.limits), c.binlog) << c.what;
        EXPECT_EQ(writeSetBytes(c.t, c.limits), c.writeSet) << c.what;
    }
}

TEST(TransactionLimits, FindingsNameTheVariableItsValueAndTheSizeNeeded) {
    const std::vector<TransactionEstimate> run = {
        estimate("第 6 步 subscribe 表", 5, 20000, 500, 3000, 240),
        estimate("第 7 步", 100000, 18000000, 100000, 26000000, 4800000),
        estimate("第 8 步", 20000, 1300000, 6000, 8800000, 960000),
    };
    auto binlog = [](uint64_t cache) {
        TargetLimits l;
        l.binlog = true;
        l.maxBinlogCacheSize = cache;
        return l;
    };
    auto cluster = [](uint64_t size, uint64_t rows) {
        TargetLimits l;
        l.cluster = true;
        l.maxBinlogCacheSize = 18446744073709547520u;
        l.maxWsSize = size;
        l.maxWsRows = rows;
        return l;
    };
    TargetLimits noLog = binlog(4096);
    noLog.binlog = false;
    const struct {
        const char* what;
        TargetLimits limits;
        std::vector<std::string> findings;
    } cases[] = {
        {"no binary log, no cluster", noLog, {}},
        {"a cache that holds them all", binlog(18446744073709547520u), {}},
        {"a cache of 16 MiB",
         binlog(16777216),
         {"  max_binlog_cache_size = 16777216: 第 7 步的事务估计要 18100000 字节的二进制日志缓存"}},
        {"a cache of 16 KiB",
         binlog(16384),
         {"  max_binlog_cache_size = 16384: 第 6 步 subscribe 表的事务估计要 20500 字节、第 7 "
          "步的事务估计要 18100000 字节、第 8 步的事务估计要 1306000 字节的二进制日志缓存"}},
        {"a cluster's default limits", cluster(2147483647, 0), {}},
        {"a cluster with 1 MiB and 50000 rows",
         cluster(1048576, 50000),
         {"  wsrep_max_ws_size = 1048576: 第 7 步的写集估计有 22900000 字节、第 8 "
          "步的写集估计有 2266000 字节",
          "  wsrep_max_ws_rows = 50000: 第 7 步的写集有 100000 行"}},
    };
    for (const auto& c : cases) EXPECT_EQ(limitFindings(c.limits, run), c.findings) << c.what;
}

// The bytes of each transaction that a binary log of the private server holds, in order: the
// events from the one after the transaction's GTID to its XID (statements without XID, such
// as step 5's truncations, are no transactions of their own).
std::vector<uint64_t> loggedTransactions(RawConnection& admin) {
    std::vector<uint64_t> out;
    bool inTransaction = false;
    uint64_t bytes = 0;
    for (const Row& e : admin.queryRows("SHOW BINLOG EVENTS")) {
        const std::string type = e[2].value_or("");
        const uint64_t size = std::stoull(e[4].value_or("0")) - std::stoull(e[1].value_or("0"));
        if (type == "Gtid") {
            inTransaction = true;
            bytes = 0;
            continue;
        }
        if (!inTransaction) continue;
        bytes += size;
        if (type == "Xid") {
            out.push_back(bytes);
            inTransaction = false;
        }
    }
    return out;
}

// What the check estimates for a run from `srcDsn` into `dst`, as it is now.
std::vector<TransactionEstimate> estimateFor(const std::string& srcDsn, TempDatabase& dst) {
    // The target's handle groups its writes where the server allows, as the binary's does.
    StageHandle::Options grouped;
    grouped.bulkExecution = true;
    StageHandle src(srcDsn), target(dst.dsn(), grouped);
    EXPECT_TRUE(src) << src.openError();
    EXPECT_TRUE(target) << target.openError();
    if (!src || !target) return {};
    ConsoleCapture out;
    auto paid = selectPaidUsers(src.db(), out.console());
    EXPECT_TRUE(paid.ok());
    auto snapshot = readSourceSnapshot(src.db(), *paid, out.console());
    EXPECT_TRUE(snapshot.ok());
    auto now = readCatalogueNow(target.db(), *snapshot);
    EXPECT_TRUE(now.ok());
    if (!paid.ok() || !snapshot.ok() || !now.ok()) return {};
    const auto splits = planDeviceSplits(snapshot->devices, snapshot->auths);
    const WriteShape shape{dst.name(), bulkWanted(target.db()), target.db().insertReturning()};
    return estimateTransactions(*snapshot, paid->size(), splits, *now, shape);
}

// Each step's transaction as MariaDB logs it, in each format, against the estimate: never
// below it, and for steps 7 to 9 at most half as much again (the README's figures).
TEST(TransactionLimits, TheEstimateIsAtOrAboveWhatTheBinaryLogHolds) {
    TempDatabase src;
    generateSource(src, 2000);
    const std::string srcDsn = src.dsn();
    PrivateServer server("--log-bin=mig-bin --server-id=7");
    ASSERT_EQ(server.startError(), "");
    RawConnection admin;
    for (const char* format : {"ROW", "STATEMENT", "MIXED"}) {
        SCOPED_TRACE(format);
        admin.exec(fmt::format("SET GLOBAL binlog_format = '{}'", format));
        TempDatabase dst;
        loadE2eTarget(dst);
        const std::vector<TransactionEstimate> estimated = estimateFor(srcDsn, dst);
        TargetLimits limits;
        limits.binlog = true;
        limits.binlogFormat = format;
        admin.exec("RESET MASTER");
        // One connection: step 7 is one transaction, as estimated; its XA branches are each
        // smaller.
        const MigrationRun run = runMigration(srcDsn, dst.dsn(), {"-clean", "-parallel", "1"});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        const std::vector<uint64_t> logged = loggedTransactions(admin);
        ASSERT_EQ(logged.size(), estimated.size());
        for (size_t i = 0; i < logged.size(); ++i) {
            const uint64_t bytes = binlogBytes(estimated[i], limits);
            EXPECT_GE(bytes, logged[i]) << estimated[i].name;
            if (estimated[i].name.starts_with("第 6 步")) continue;  // whole pages of old rows
            EXPECT_LE(static_cast<double>(bytes), 1.5 * static_cast<double>(logged[i]))
                << estimated[i].name << ": " << bytes << " estimated, " << logged[i] << " logged";
        }
    }
    admin.exec("SET GLOBAL binlog_format = DEFAULT");
}

// A binary log cache of 512 KiB holds steps 6 and 8 of this source but not steps 7 and 9: the run
// stops before step 5 with one fatal line naming the variable, its value and each size needed
// (a dry run after its statistics); the target keeps every row.
TEST(TransactionLimits, ATransactionOverTheBinlogCacheStopsTheRunBeforeStepFive) {
    TempDatabase src;
    generateSource(src, 2000);
    const std::string srcDsn = src.dsn();
    PrivateServer server("--log-bin=mig-bin --server-id=7 --max-binlog-cache-size=524288");
    ASSERT_EQ(server.startError(), "");
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "-clean");
        TempDatabase dst;
        loadE2eTarget(dst);
        const std::string before = dumpTables(dst, allTables());
        const MigrationRun run =
            runMigration(srcDsn, dst.dsn(),
                         dryRun ? std::vector<std::string>{"-clean", "-dry-run"}
                                : std::vector<std::string>{"-clean"});
        EXPECT_EQ(run.result.exitCode, 1);
        // One line for the variable, naming both transactions, then the fatal line.
        const std::string& err = run.result.err;
        const size_t cut = err.find('\n') + 1;
        EXPECT_TRUE(std::regex_match(
            err.substr(0, cut),
            std::regex("  max_binlog_cache_size = 524288: 第 7 步的事务估计要 \\d+ 字节、第 9 "
                       "步的事务估计要 \\d+ 字节的二进制日志缓存\n")))
            << err;
        EXPECT_TRUE(isFatalLine(err.substr(cut), std::string("写入前检查未通过") +
                                                     (dryRun ? "" : "，未清空、未写入任何数据") +
                                                     ": 目标库有 1 处问题（见上）"))
            << err;
        const std::string console = withoutLogEntries(run.result.out);
        EXPECT_NE(console.find("多设备拆分"), std::string::npos) << console;
        EXPECT_EQ(console.find("[5/9]"), std::string::npos) << console;
        EXPECT_EQ(console.find("[DRY-RUN]") != std::string::npos, dryRun) << console;
        EXPECT_EQ(countErrorEntries(run.result.out), 0) << run.result.out;
        EXPECT_EQ(dumpTables(dst, allTables()), before);
    }
}

}  // namespace
}  // namespace mig::test
