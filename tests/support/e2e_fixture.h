#pragma once
// What the end-to-end tests of migrate_paid_users share: a small source database that holds
// every case a whole run must carry through, a target that already holds rows of its own, a
// run of the built binary that remembers when it ran, and renderings of tables in which the
// times a run sets from its own clock read "<run>".

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace mig::test {

// Paid users 1, 2, 3, 5 (3 soft-deleted); user 4 unpaid. Devices are stored in the order
// 13, 11, 12 (user 5), 7, 3, 9 (user 1), 4, 8, 10, and the server returns them so.
void loadE2eSource(TempDatabase& src);

// Rows of the target's own in all twelve tables, none with an id that the source copies.
void loadE2eTarget(TempDatabase& dst);

// A trigger on `table` of `db` that refuses every insert whose NEW row meets `condition`
// (e.g. "NEW.id = 5"), with the error refusedByTrigger: a row that the target refuses in the
// middle of a step, which no check before writing can foresee.
void refuseInserts(TempDatabase& db, std::string_view table, std::string_view condition);
inline constexpr std::string_view refusedByTrigger = "Error 1644 (45000): refused by the test";

// The twelve tables, in the order of the schema.
const std::vector<std::string>& allTables();

// The zone the binary runs in (TZ), so that local times are not UTC by accident.
inline constexpr std::string_view e2eZone = "Asia/Shanghai";

struct MigrationRun {
    RunResult result;
    std::string windowStart;  // local times in e2eZone, a second wider than the run
    std::string windowEnd;
};

// Runs the binary on the two databases with `flags` after -src and -dst.
MigrationRun runMigration(const TempDatabase& src, const TempDatabase& dst,
                          const std::vector<std::string>& flags);
// The same with the two DSNs (databases on two servers, say); `watch` as runProgram's.
MigrationRun runMigration(const std::string& srcDsn, const std::string& dstDsn,
                          const std::vector<std::string>& flags, const PidWatch& watch = {},
                          const EnvVars& extraEnv = {});

// Every row of `table` in id order, all columns; every date-time inside the window
// [windowStart, windowEnd] reads "<run>".
std::string targetRows(TempDatabase& db, std::string_view table, std::string_view windowStart,
                       std::string_view windowEnd,
                       std::source_location loc = std::source_location::current());
std::string targetRows(TempDatabase& db, std::string_view table, const MigrationRun& run,
                       std::source_location loc = std::source_location::current());

// A column of the source rendered through an SQL expression instead of as it stands.
using ColumnOverrides = std::vector<std::pair<std::string, std::string>>;

// The source rows of `table` whose id is in `ids` (all rows when empty), rendered as a copy
// into the target must read in targetRows: a zero or NULL created_at/updated_at reads "<run>",
// and each overridden column is the given expression.
std::string sourceRowsAsCopied(TempDatabase& src, std::string_view table, std::string_view ids,
                               const ColumnOverrides& overrides = {},
                               std::source_location loc = std::source_location::current());

// Every listed table rendered whole ("== name" before each), for before/after comparisons.
std::string dumpTables(TempDatabase& db, const std::vector<std::string>& tables,
                       std::source_location loc = std::source_location::current());

// CHECKSUM TABLE of all twelve tables, one line each.
std::string checksums(TempDatabase& db, std::source_location loc = std::source_location::current());

// Standard output without the statement log's slow entries, which a loaded machine may add
// anywhere; error entries stay.
std::string withoutSlowEntries(std::string_view out);
// Standard output without any of the statement log's entries: the console texts alone.
std::string withoutLogEntries(std::string_view out);

// The statement log's error entries in `out`.
int countErrorEntries(std::string_view out);

// Whether `err` is exactly one fatal line: "YYYY/MM/DD HH:MM:SS <message>\n".
bool isFatalLine(std::string_view err, std::string_view message);
// Whether `err` is the lines `details`, each ended, then exactly one fatal line of `message`:
// a stop whose findings stand before the fatal line that sums them up.
bool isFatalLineAfter(std::string_view err, const std::vector<std::string>& details,
                      std::string_view message);

}  // namespace mig::test
