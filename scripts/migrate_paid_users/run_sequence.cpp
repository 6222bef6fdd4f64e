#include "scripts/migrate_paid_users/run_sequence.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "checks/branch_ties.h"
#include "checks/leftover_branches.h"
#include "checks/removal_forecast.h"
#include "checks/target_checks.h"
#include "checks/target_guards.h"
#include "checks/transaction_limits.h"
#include "checks/verify_schema.h"
#include "db/connection_pool.h"
#include "db/db.h"
#include "db/session_setup.h"
#include "db/transaction_group.h"
#include "scripts/migrate_paid_users/fatal.h"
#include "scripts/migrate_paid_users/process.h"
#include "stages/console.h"
#include "stages/device_split_plan.h"
#include "stages/device_split_write.h"
#include "stages/family_groups.h"
#include "stages/select_paid_users.h"
#include "stages/source_snapshot.h"
#include "stages/target_copy.h"
#include "stages/verify_readback.h"

namespace mig {

namespace {

template <typename T>
T orFatal(Result<T> r) {
    if (!r.ok()) fatal(r.error().message);
    return std::move(r.value());
}

void orFatal(Status s) {
    if (!s.ok()) fatal(s.error().message);
}

// A DSN with a user but no password part takes the password from `variable`, so that it need
// not stand on the command line, where every local user can read it in the process list.
Result<std::unique_ptr<DbHandle>> openWithPassword(const std::string& text, const char* variable,
                                                   const DbSettings& settings, bool target) {
    auto dsn = parseDsn(text);
    if (!dsn.ok()) return dsn.error();
    if (target)
        if (Status st = checkTargetDsn(*dsn); !st.ok()) return st.error();
    bool unset = false;
    if (!dsn->user.empty() && !dsn->hasPassword) {
        if (const char* pw = std::getenv(variable)) {
            dsn->password = pw;
            dsn->hasPassword = true;
        } else {
            unset = true;
        }
    }
    auto db = openDb(std::move(*dsn), settings);
    // Access denied with no password sent: say why none was, after the server's own text.
    if (!db.ok() && unset && db.error().hasCode(1045)) {
        Error e = db.error();
        e.message += fmt::format("；环境变量 {} 未设置，所以连接时没有发送密码", variable);
        return e;
    }
    return db;
}

// The two handles live until the process ends and are never closed, however it ends. They
// are kept in a list that is never destroyed, so that they stay reachable rather than leaked.
DbHandle& keepOpen(std::unique_ptr<DbHandle> handle) {
    static auto* kept = new std::vector<std::unique_ptr<DbHandle>>();
    kept->push_back(std::move(handle));
    return *kept->back();
}

// Connections a handle holds beside a group's: a read group's lock, a lost commit's look.
constexpr size_t kOtherConnections = 2;

// The most connections a step opens on `db` at once.
size_t stepWidth(DbHandle& db, int parallel) {
    const size_t wanted = static_cast<size_t>(parallel > 0 ? parallel : defaultParallel);
    return orFatal(connectionBudget(db, wanted, kOtherConnections));
}

bool colorsWanted() {
    const char* noColor = std::getenv("NO_COLOR");
    return !(noColor && *noColor);
}

}  // namespace

void printSummary(const SourceSnapshot& s, int64_t familyCount, int64_t splitCount,
                  bool readBackFailed, Console& console) {
    auto users = static_cast<int64_t>(s.users.size());
    console.print(readBackFailed ? "\n=== 迁移完成，但回读核对未通过 ===\n"
                                 : "\n=== 迁移完成 ===\n");
    console.printf("  用户:     {} (原始) + {} (拆分) = {}\n", users, splitCount,
                   users + splitCount);
    console.printf("  家庭组:   {}\n", familyCount);
    console.printf("  家庭成员: {} (家主) + {} (拆分) = {}\n", familyCount, splitCount,
                   familyCount + splitCount);
    console.printf("  订单:     {}\n", s.orders.size());
    console.printf("  订阅:     {}\n", s.subscribes.size());
}

int runMigration(const Options& options) {
    Console console;
    const FatalLineConsole endsItsLine(console);
    DbSettings settings;
    StatementLogSettings logSettings;
    logSettings.colors = colorsWanted();
    settings.log = std::make_shared<StatementLog>(logSettings);
    settings.log->setAroundWrite(
        [&console](const std::function<void()>& write) { console.otherLines(write); });
    settings.sessionSetup = pinnedSession();
    // A step begins: an interruption names it, and the statement log sums up the slow
    // statements of the step before that it did not print one by one.
    auto beginStep = [&log = *settings.log](int step) {
        log.endStep();
        noteRunStep(step);
    };

    console.print("=== 付费用户数据迁移 ===\n\n");

    beginStep(1);
    console.print("[1/9] 连接源数据库... ");
    DbSettings srcSettings = settings;
    srcSettings.sessionSetup = pinnedSourceSession();
    auto src = openWithPassword(options.srcDSN, "MIGRATE_SRC_PASSWORD", srcSettings, false);
    if (!src.ok()) fatal(wrapError(src.error(), "源库连接失败: {}").message);
    console.print("OK\n");
    DbHandle& srcDB = keepOpen(std::move(*src));

    beginStep(2);
    console.print("[2/9] 连接目标数据库... ");
    auto dst = openWithPassword(options.dstDSN, "MIGRATE_DST_PASSWORD", settings, true);
    if (!dst.ok()) fatal(wrapError(dst.error(), "目标库连接失败: {}").message);
    console.print("OK\n");
    DbHandle& dstDB = keepOpen(std::move(*dst));
    beginStep(runChecks);
    orFatal(checkSourceIsNotTarget(srcDB, dstDB));
    orFatal(takeRunLock(dstDB));
    const size_t srcWidth = stepWidth(srcDB, options.parallel);
    GroupRun copyRun;
    copyRun.width = stepWidth(dstDB, options.parallel);
    // Once step 7 or 9 has committed, or left branches prepared, an interruption says so.
    copyRun.committed = [] { noteRunStep(8); };
    copyRun.undecided = [] { noteRunStep(step7Undecided); };
    GroupRun splitRun{copyRun.width, [] { noteRunStep(10); }, [] { noteRunStep(step9Undecided); }};

    // Whatever can stop the run is found before step 5 empties or step 6 replaces anything,
    // on every run; only -verify prints its own lines. A dry run shows its statistics first.
    StopFindings findings;
    if (options.verify)
        findings.shown = orFatal(verifyTargetSchema(srcDB, dstDB, options.clean, console));
    else
        findings.add(orFatal(checkSchemaFit(srcDB, dstDB, false, options.clean)).findings);
    const LeftoverBranches leftover = orFatal(checkLeftoverBranches(dstDB));
    for (const std::string& line : leftover.warnings) console.print(line + "\n");
    findings.add(leftover.findings);
    // Branches that a trigger ties together would wait on each other until the lock wait ran
    // out; on one connection they cannot.
    const bool tied = !orFatal(tyingTriggers(dstDB)).empty();
    if (!leftover.visible || tied) copyRun.width = splitRun.width = 1;
    // The findings go on lines of their own before the fatal line, which sums them up.
    if (findings.any() && !options.dryRun) fatal(findings.stopMessage(false), findings.details());
    auto dryRunEnd = [&findings, &log = *settings.log] {
        log.endStep();
        if (findings.any()) fatal(findings.stopMessage(true), findings.details());
        return 0;
    };

    // Steps 3 and 4 read one consistent view of the source, even one still being written.
    auto read = orFatal(readSource(srcDB, srcWidth, console, beginStep));
    // Nothing reads the source again: its readers need not count against its connections
    // (or the user's, where source and target are one server) while the target is written.
    srcDB.pool().closeIdle();
    const std::vector<int64_t>& paidIDs = read.paidIDs;
    SourceSnapshot& snapshot = read.snapshot;
    if (paidIDs.empty()) return dryRunEnd();

    std::vector<splitInfo> splits = planDeviceSplits(snapshot.devices, snapshot.auths);
    printSplitCount(splits, console);
    findings.add(orFatal(checkPlannedRun(dstDB, {snapshot, paidIDs, splits, options.clean})),
                 paidIDs.size());
    findings.add(orFatal(checkTransactionLimits(dstDB, snapshot, paidIDs, splits)));
    if (options.dryRun) {
        console.print("[DRY-RUN] 仅分析，不写入目标库\n");
        // What the real run deletes, which a run without -clean does too (step 6). Where the
        // count fails and the checks found something, the findings are what to show.
        auto removals = forecastRemovals(dstDB, snapshot, options.clean);
        if (removals.ok())
            console.print(removalForecastLine(*removals) + "\n");
        else if (!findings.any())
            fatal(removals.error().message);
        return dryRunEnd();
    }
    if (findings.any()) fatal(findings.stopMessage(false), findings.details());

    beginStep(5);
    orFatal(cleanTarget(dstDB, options.clean, console));
    beginStep(6);
    orFatal(
        replaceCatalogue(dstDB, snapshot.subPlans, snapshot.payments, snapshot.systems, console));
    beginStep(7);
    orFatal(copyPaidUserRows(dstDB, snapshot, console, copyRun));
    // -verify keeps what steps 8 and 9 write, to read it back.
    FamilyWrites familyWrites;
    SplitWrites splitWrites;
    beginStep(8);
    auto [familyCount, now] = orFatal(
        createFamilyGroups(dstDB, paidIDs, console, options.verify ? &familyWrites : nullptr));
    beginStep(9);
    int64_t splitCount = orFatal(writeDeviceSplits(
        dstDB, splits, now, console, options.verify ? &splitWrites : nullptr, splitRun));
    int64_t mismatches =
        options.verify
            ? orFatal(readBackWrittenRows(dstDB, snapshot, familyWrites, splitWrites, console))
                  .mismatches
            : 0;

    beginStep(10);
    printSummary(snapshot, familyCount, splitCount, mismatches > 0, console);
    if (mismatches > 0) fatal(readBackStopMessage(mismatches));
    return 0;
}

}  // namespace mig
