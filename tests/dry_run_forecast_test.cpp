// The dry run's line of what the real run would delete: step 6 replaces each catalogue table
// that the source has rows for on every run, and -clean empties nine tables first. Each case
// checks the exact line, then makes the real run with the same options and counts the rows of
// the target's own that it took away, table by table: the line must have named exactly those.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "checks/removal_forecast.h"
#include "tests/support/e2e_console.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

// Each row of every table, whole, as one text.
std::map<std::string, std::set<std::string>> rowsByTable(TempDatabase& db) {
    std::map<std::string, std::set<std::string>> out;
    for (const std::string& t : allTables())
        for (const Row& row : db.queryRows(fmt::format("SELECT * FROM `{}`", t))) {
            std::string text;
            for (const auto& v : row) (text += v.value_or("\\N")) += '\x1f';
            out[t].insert(text);
        }
    return out;
}

// How many rows of `before` are no longer in `after`, per table that lost any: "order 1".
std::string lostRows(const std::map<std::string, std::set<std::string>>& before,
                     const std::map<std::string, std::set<std::string>>& after) {
    std::string out;
    for (const std::string& t : allTables()) {
        int lost = 0;
        if (auto b = before.find(t); b != before.end())
            for (const std::string& row : b->second)
                if (!after.contains(t) || !after.at(t).contains(row)) ++lost;
        if (lost > 0) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", t, lost);
    }
    return out;
}

TEST(DryRunForecast, NamesTheRowsTheRealRunDeletesPerTable) {
    struct Case {
        const char* name;
        bool targetRows;                    // the fixture's target rows, else none
        std::vector<std::string> srcSetup;  // on the fixture's source
        std::vector<std::string> flags;     // besides -dry-run
        std::string line;                   // the second [DRY-RUN] line
        std::string lost;                   // what the real run takes away
    };
    const std::string head = "[DRY-RUN] 实际运行将删除或替换目标库的行: ";
    const Case cases[] = {
        {"without -clean: the catalogue only",
         true,
         {},
         {},
         head + "第 6 步替换 subscribe 2 行, payment 1 行, system 2 行",
         "subscribe 2, payment 1, system 2"},
        {"with -clean: nine tables emptied first",
         true,
         {},
         {"-clean"},
         head +
             "第 5 步清空 user 2 行, user_auth_methods 1 行, user_device 1 行, order 1 行, "
             "user_subscribe 1 行, apple_iap_transactions 1 行, system_logs 1 行, user_family 1 "
             "行, user_family_member 1 行; 第 6 步替换 subscribe 2 行, payment 1 行, system 2 行",
         "user 2, user_auth_methods 1, user_device 1, user_subscribe 1, order 1, "
         "apple_iap_transactions 1, system_logs 1, subscribe 2, payment 1, system 2, "
         "user_family 1, user_family_member 1"},
        {"a target without rows: every table with 0",
         false,
         {},
         {"-clean"},
         head +
             "第 5 步清空 user 0 行, user_auth_methods 0 行, user_device 0 行, order 0 行, "
             "user_subscribe 0 行, apple_iap_transactions 0 行, system_logs 0 行, user_family 0 "
             "行, user_family_member 0 行; 第 6 步替换 subscribe 0 行, payment 0 行, system 0 行",
         ""},
        {"a source without payment methods leaves the target's alone",
         true,
         {"DELETE FROM payment"},
         {},
         head + "第 6 步替换 subscribe 2 行, system 2 行",
         "subscribe 2, system 2"},
        {"a source without any catalogue rows",
         true,
         {"DELETE FROM subscribe", "DELETE FROM payment", "DELETE FROM `system`"},
         {},
         "[DRY-RUN] 实际运行不会删除或替换目标库的任何行",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase src, dst;
        ASSERT_NO_FATAL_FAILURE(loadE2eSource(src));
        for (const std::string& sql : c.srcSetup) src.exec(sql);
        if (c.targetRows) {
            ASSERT_NO_FATAL_FAILURE(loadE2eTarget(dst));
        }
        const auto before = rowsByTable(dst);

        std::vector<std::string> dry = c.flags;
        dry.push_back("-dry-run");
        const MigrationRun forecast = runMigration(src, dst, dry);
        ASSERT_EQ(forecast.result.exitCode, 0) << forecast.result.out << forecast.result.err;
        const std::string out = withoutLogEntries(forecast.result.out);
        EXPECT_TRUE(out.ends_with(e2eDryRunLine + c.line + "\n")) << out;
        EXPECT_EQ(rowsByTable(dst), before);

        const MigrationRun real = runMigration(src, dst, c.flags);
        ASSERT_EQ(real.result.exitCode, 0) << real.result.out << real.result.err;
        EXPECT_EQ(lostRows(before, rowsByTable(dst)), c.lost);
        // The real run's console says nothing of it.
        EXPECT_EQ(real.result.out.find("[DRY-RUN]"), std::string::npos);
    }
}

TEST(DryRunForecast, TheLineGroupsTheTablesByStep) {
    const std::string head = "[DRY-RUN] 实际运行将删除或替换目标库的行: ";
    const struct {
        std::vector<TableRemoval> removals;
        std::string line;
    } cases[] = {
        {{}, "[DRY-RUN] 实际运行不会删除或替换目标库的任何行"},
        {{{"subscribe", 12, false}}, head + "第 6 步替换 subscribe 12 行"},
        {{{"user", 1000, true}, {"order", 0, true}}, head + "第 5 步清空 user 1000 行, order 0 行"},
        {{{"user", 1000, true}, {"subscribe", 12, false}, {"system", 40, false}},
         head + "第 5 步清空 user 1000 行; 第 6 步替换 subscribe 12 行, system 40 行"},
    };
    for (const auto& c : cases) EXPECT_EQ(removalForecastLine(c.removals), c.line);
}

}  // namespace
}  // namespace mig::test
