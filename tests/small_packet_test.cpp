// A target whose max_allowed_packet is 1 MiB, as older configurations still have it, on a
// server of its own (a global setting, kept from the tests sharing the ordinary server): the
// groups of step 7 stay below the limit, a batch of long texts larger than it goes as several
// statements, and a single row larger than it stops the run with the table, the row's id and
// the limit. The source stays on the ordinary test server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/private_server.h"
#include "tests/support/test_server.h"

namespace mig::test {
namespace {

TEST(SmallPacket, GroupsAndBatchesStayBelowTheTargetsLimitAndARowAboveItIsNamed) {
    struct Case {
        const char* name;
        int sampleUsers;  // 0: the small end-to-end source
        int logEntries;   // entries of paid user 1 with long contents
        int entryBytes;
        const char* fatal;  // a regex; empty: the run completes
    };
    const Case cases[] = {
        {"7000 entries of 300 bytes: groups of batches would be 2 MB", 0, 7000, 300, ""},
        {"a batch of 100 entries of 30 KB", 0, 100, 30000, ""},
        {"one entry of 1.5 MB", 0, 1, 1500000,
         "写入失败: 写入 system_logs 失败: the row with id 5000 of table system_logs is too large "
         "to send: packet for query is too large: \\d+ bytes exceed the server's "
         "max_allowed_packet of 1048576 bytes"},
    };
    std::vector<std::unique_ptr<TempDatabase>> sources;
    std::vector<std::string> sourceDsns;
    for (const Case& c : cases) {
        auto& src = sources.emplace_back(std::make_unique<TempDatabase>());
        if (c.sampleUsers > 0)
            ASSERT_NO_FATAL_FAILURE(loadSampleSource(*src, c.sampleUsers));
        else
            ASSERT_NO_FATAL_FAILURE(loadE2eSource(*src));
        if (c.logEntries > 0) {
            src->exec("ALTER TABLE `system_logs` MODIFY content LONGTEXT");
            src->exec(fmt::format(
                "INSERT INTO `system_logs` (id, type, date, object_id, content, created_at) "
                "SELECT 4999 + seq, 5, '2024-01-01', 1, CONCAT(REPEAT('x', {}), seq), "
                "'2024-01-01 00:00:00' FROM seq_1_to_{}",
                c.entryBytes, c.logEntries));
        }
        sourceDsns.push_back(src->dsn());
    }

    PrivateServer server("--max-allowed-packet=1M");
    ASSERT_EQ(server.startError(), "");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TempDatabase& src = *sources[i];
        TempDatabase dst;
        dst.exec("ALTER TABLE `system_logs` MODIFY content LONGTEXT");
        ASSERT_EQ(dst.scalar("SELECT @@max_allowed_packet"), "1048576");
        MigrationRun run = runMigration(sourceDsns[i], dst.dsn(), {"-clean"});
        const std::string outline =
            fmt::format("stdout: {} bytes, stderr: {}", run.result.out.size(), run.result.err);
        if (*c.fatal == '\0') {
            ASSERT_EQ(run.result.exitCode, 0) << outline;
            // Tables that steps 8 and 9 leave as step 7 wrote them.
            for (const char* table : {"order", "user_subscribe", "system_logs"})
                EXPECT_TRUE(sameRows(targetRows(dst, table, run),
                                     copiedRows(src, table, copiedIdsQuery(table))))
                    << table;
            continue;
        }
        EXPECT_EQ(run.result.exitCode, 1) << outline;
        EXPECT_TRUE(isFatalLineMatching(run.result.err, c.fatal)) << outline;
        EXPECT_TRUE(stoppedInStep(run.result.out, 7)) << outline;
        EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM system_logs"), "0");
        EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM user"), "0");
    }
}

}  // namespace
}  // namespace mig::test
