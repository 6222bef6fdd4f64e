#pragma once
// What the fault, bad-input and secrets tests share: generated sources of realistic size, a
// run of the binary in the background while the test acts on the server, the target tables
// as each step must leave them, database users of a test's own, and a listener that hangs
// up at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"

namespace mig::test {

// A file of the repository by its path from the top, such as "scripts/lib/generate.sql".
std::string repoFile(std::string_view path);
// The top of the repository.
std::string repoRoot();

// Fills `db`, whose twelve tables are empty, with `users` users of the generator's varied
// shape (scripts/lib/generate.sql).
void loadSampleSource(TempDatabase& db, int users,
                      std::source_location loc = std::source_location::current());

// The paying users of a source as the tool selects them, as a derived table: "(SELECT ...)".
extern const std::string paidUsersTable;

// How far a run got in the target: the steps that were done when it stopped.
enum class Reached {
    Catalogue,  // steps 5 and 6
    Copy,       // ... and 7
    Groups,     // ... and 8
};

// Checks every table of `dst` against what the source says it must hold once `reached` was
// done and nothing of the next step stayed. `dst` was empty (or emptied by -clean) before
// the run, so the target's keys of step 8 count from 1 in paid-id order.
void expectTargetReached(TempDatabase& src, TempDatabase& dst, Reached reached,
                         const MigrationRun& run,
                         std::source_location loc = std::source_location::current());

// The rows of `table` (a member or catalogue table) that a copy writes, rendered as
// targetRows renders the target: a NULL becomes the zero of its field unless the field is
// optional, a zero automatic time becomes "<run>". `idsOf` selects the rows' ids on the
// source (a query or a list); empty for the whole table.
std::string copiedRows(TempDatabase& src, std::string_view table, std::string_view idsOf,
                       std::source_location loc = std::source_location::current());

// The ids of the source rows that step 7 copies into `table` (one of the seven member
// tables), as a query on the source.
std::string copiedIdsQuery(std::string_view table);

// Compares two renderings of rows; on a difference, names the first differing line of each
// and both line counts instead of printing megabytes.
::testing::AssertionResult sameRows(std::string_view actual, std::string_view expected);

// Whether `text` carries an error by which the client saw its connection go: lost during a
// statement, gone away, or killed by the server.
bool mentionsLostConnection(std::string_view text);

// Whether the console text in `out` shows step `step` begun and no later step nor the
// closing summary. (The statement log's entries may hold texts with line breaks, which
// withoutLogEntries cannot tell from console lines.)
bool stoppedInStep(std::string_view out, int step);

// Whether `err` is exactly one fatal line whose message matches `messageRegex` (ECMAScript,
// matched against the whole message).
bool isFatalLineMatching(std::string_view err, const std::string& messageRegex);

// migrate_paid_users running on a thread of its own over two test databases (which must
// outlive it), so that the test can watch and disturb the server meanwhile. Going away, it
// waits for the run to end.
class BackgroundMigration {
  public:
    BackgroundMigration(const TempDatabase& src, const TempDatabase& dst,
                        std::vector<std::string> flags);
    // The same with the two DSNs (a target through a relay, say).
    BackgroundMigration(std::string srcDsn, std::string dstDsn, std::vector<std::string> flags);
    // Any binary invocation; the window of the MigrationRun is left empty.
    BackgroundMigration(std::vector<std::string> args, EnvVars env);
    ~BackgroundMigration();
    BackgroundMigration(const BackgroundMigration&) = delete;
    BackgroundMigration& operator=(const BackgroundMigration&) = delete;

    bool finished() const;
    // Waits for the end of the run.
    const MigrationRun& result();
    // Sends `sig` to the binary once it has started (waiting up to a minute for that); false
    // when it never started or has already ended.
    bool signal(int sig);
    // The binary's process id once it has started, 0 before; kept after it ended.
    int processId();

  private:
    // The binary's process id while it can be signalled (see PidWatch).
    struct Process {
        std::mutex mu;
        std::condition_variable changed;
        int pid = 0;
        int startedPid = 0;
    };
    PidWatch watch();

    std::shared_ptr<Process> process_ = std::make_shared<Process>();
    std::future<MigrationRun> future_;
    std::optional<MigrationRun> result_;
};

// Runs a query and gives its error text, or "" and the rows in `out`.
using RowsQuery = std::function<std::string(const std::string& sql, Rows& out)>;

// Runs `sql` (whose first column is a connection id) until it gives a row, the run ends, or
// `limit` passes; the id found, or nullopt (with the reason in `why`). One poll takes a
// fraction of a millisecond, so a statement of the binary that runs for a few milliseconds
// is seen.
std::optional<int64_t> waitForSession(const RowsQuery& query, const std::string& sql,
                                      const BackgroundMigration& run, std::string& why,
                                      std::chrono::seconds limit = std::chrono::seconds(120));
std::optional<int64_t> waitForSession(RawConnection& watcher, const std::string& sql,
                                      const BackgroundMigration& run, std::string& why,
                                      std::chrono::seconds limit = std::chrono::seconds(120));

// A query over information_schema.PROCESSLIST for the connection of the binary on database
// `db`, other than `exceptId`, whose running statement matches the LIKE pattern `infoLike`,
// at a moment when the SQL condition `progress` holds (empty: always). The progress of a
// transaction shows in counts of its rows by a watcher that reads uncommitted rows (see
// watchUncommitted).
std::string sessionQuery(std::string_view db, int64_t exceptId, std::string_view infoLike,
                         std::string_view progress = {});

// Makes `watcher` read rows that other transactions have not committed yet.
void watchUncommitted(RawConnection& watcher);

// CONNECTION_ID() of the test's own connection to `db`.
int64_t ownConnectionId(TempDatabase& db);

// A server user of the test's own with a password of its choosing and every privilege on one
// database; dropped again when the object goes away.
class DatabaseUser {
  public:
    DatabaseUser(std::string_view database, std::string password);
    ~DatabaseUser();
    DatabaseUser(const DatabaseUser&) = delete;
    DatabaseUser& operator=(const DatabaseUser&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    // "NAME:PASSWORD@tcp(host:port)/DATABASE?params".
    std::string dsn(std::string_view params = "charset=utf8mb4&parseTime=True&loc=Local") const;

  private:
    std::string name_;
    std::string password_;
    std::string database_;
};

// A listener on 127.0.0.1 that closes every connection at once.
struct HangUpListener : LoopbackListener {
    HangUpListener() : LoopbackListener(Behaviour::HangUp) {}
    size_t accepted() const { return acceptedCount(); }
};

}  // namespace mig::test
