/*
 * Supports tests that disturb a migration while it runs and then check what the target holds. A
 * run goes on in a second thread, which passes the binary's process id through a record guarded by
 * a mutex, so a test can wait for a moment seen from another session and send a signal. Afterwards
 * the expected rows are computed from the source by SQL, with the paid users as the common base,
 * and compared as text with the target's. Smaller helpers recognise how a run ended and provide a
 * database account of a test's own.
 */
#include "tests/support/fault_helpers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "model/records.h"
#include "tests/support/generator.h"
#include "tests/support/run_binary.h"

namespace mig::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reports the failure at the caller's line instead of in this helper, and lets the test go on, so
// that one check can report several tables.
void failAt(const std::source_location& loc, const std::string& message) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << message;
}

// A NULL read into a field that cannot be absent arrives in the target as that field's zero;
// optional fields keep NULL, and sourceRowsAsCopied already turns zero automatic times into
// "<run>".
template <RecordType R>
ColumnOverrides zerosForNulls() {
    // The result goes to sourceRowsAsCopied as overrides. A Flag column named enable, for example,
    // yields the expression IFNULL(`enable`, 0).
    ColumnOverrides out;
    for (const ColumnSpec<R>& c : R::Columns()) {
        if (c.key) continue;
        switch (c.kind) {
            case ValueKind::Int64:
            case ValueKind::Uint8:
            case ValueKind::Uint64:
            case ValueKind::Flag:
                out.push_back({c.columnName, fmt::format("IFNULL(`{}`, 0)", c.columnName)});
                break;
            case ValueKind::Text:
                out.push_back({c.columnName, fmt::format("IFNULL(`{}`, '')", c.columnName)});
                break;
            // Other kinds get no override, since one on a date-time would displace the "<run>"
            // rule of sourceRowsAsCopied.
            default:
                break;
        }
    }
    return out;
}

// Picks the record type for a table name known only at run time. The family tables have no entry
// because their rows are not copied from the source; an unknown name records a failure and yields
// no overrides.
ColumnOverrides zerosForNulls(std::string_view table) {
    if (table == User::TableName()) return zerosForNulls<User>();
    if (table == AuthMethod::TableName()) return zerosForNulls<AuthMethod>();
    if (table == Device::TableName()) return zerosForNulls<Device>();
    if (table == Order::TableName()) return zerosForNulls<Order>();
    if (table == UserSubscribe::TableName()) return zerosForNulls<UserSubscribe>();
    if (table == IAPTransaction::TableName()) return zerosForNulls<IAPTransaction>();
    if (table == SystemLog::TableName()) return zerosForNulls<SystemLog>();
    if (table == Subscribe::TableName()) return zerosForNulls<Subscribe>();
    if (table == Payment::TableName()) return zerosForNulls<Payment>();
    if (table == System::TableName()) return zerosForNulls<System>();
    ADD_FAILURE() << "no copied record type for table " << table;
    return {};
}

// These tables are copied only for paid users. Those that are neither here nor in isFamilyTable
// are expected whole.
bool isMemberTable(std::string_view t) {
    return t == "user" || t == "user_auth_methods" || t == "user_device" || t == "order" ||
           t == "user_subscribe" || t == "apple_iap_transactions" || t == "system_logs";
}

bool isFamilyTable(std::string_view t) { return t == "user_family" || t == "user_family_member"; }

// Step 8's rows as the source's paid ids say they must be: one group and one owner
// membership per paid id, keys from 1 in paid-id order, times the run's `now`.
std::string familyRowsAfterGroups(TempDatabase& src, std::string_view table,
                                  std::source_location loc) {
    // Numbers the paid ids in ascending order: 1, 2, 3 and 5 get the keys 1, 2, 3 and 4, so user 5
    // owns group 4. The select lists below must follow the column order of the target tables,
    // because the rows are compared as text.
    const std::string numbered = fmt::format(
        "(SELECT ROW_NUMBER() OVER (ORDER BY p.uid) AS n, p.uid FROM {} p) q", paidUsersTable);
    if (table == "user_family")
        return src.dumpQuery(fmt::format("SELECT n AS id, uid AS owner_user_id, 3 AS max_members, "
                                         "1 AS status, '<run>' AS created_at, '<run>' AS "
                                         "updated_at, NULL AS deleted_at FROM {} ORDER BY n",
                                         numbered),
                             loc);
    return src.dumpQuery(
        fmt::format("SELECT n AS id, n AS family_id, uid AS user_id, 1 AS role, 1 AS status, "
                    "'migration' AS join_source, '<run>' AS joined_at, NULL AS left_at, '<run>' "
                    "AS created_at, '<run>' AS updated_at, NULL AS deleted_at FROM {} ORDER BY n",
                    numbered),
        loc);
}

// A newline at the end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
// three. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Keeps failure messages readable: a row of 1000 bytes shows its first 400 and then "... (1000
// bytes)".
std::string shorten(std::string_view s) {
    if (s.size() <= 400) return std::string(s);
    return std::string(s.substr(0, 400)) + fmt::format("... ({} bytes)", s.size());
}

}  // namespace

// Relies on MIG_SCHEMA_DIR being a direct child of the root and having no slash at its end, since
// the parent of "/a/schema/" is "/a/schema", not "/a".
std::string repoRoot() { return std::filesystem::path(MIG_SCHEMA_DIR).parent_path().string(); }

// An unreadable file records a failure and gives an empty text. The path should be relative,
// because joining an absolute one would discard the root.
std::string repoFile(std::string_view path) {
    std::filesystem::path full = std::filesystem::path(repoRoot()) / path;
    std::ifstream in(full);
    EXPECT_TRUE(in) << "cannot read " << full;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void loadSampleSource(TempDatabase& db, int users, std::source_location loc) {
    generateSource(db, users, GeneratedShape::Varied, loc);
}

// A derived table without an alias, so each use must add one, such as the `p` in the queries here.
// UNION merges users who both ordered and bought through a transaction, and the join drops ids
// without a user row. Soft-deleted users remain in it.
const std::string paidUsersTable =
    "(SELECT DISTINCT t.uid FROM (SELECT user_id AS uid FROM `order` WHERE status = 3 AND "
    "user_id > 0 UNION SELECT user_id FROM apple_iap_transactions WHERE user_id > 0) t "
    "JOIN `user` u ON u.id = t.uid)";

// For the end-to-end source, `user` gives 1, 2 and 5, because user 3 is paid but soft-deleted.
// `order` gives 101, 102, 103 and 105: order 102 has status 1 but belongs to a paid user, and
// child rows of user 3 are still selected. Logs are tied to a user through object_id. The last
// line needs a user_id column, so the catalogue tables do not fit here.
std::string copiedIdsQuery(std::string_view table) {
    const std::string paid = fmt::format("(SELECT uid FROM {} p)", paidUsersTable);
    if (table == "user") return "SELECT id FROM `user` WHERE deleted_at IS NULL AND id IN " + paid;
    if (table == "user_auth_methods")
        return "SELECT id FROM `user_auth_methods` WHERE deleted_at IS NULL AND user_id IN " + paid;
    if (table == "system_logs") return "SELECT id FROM `system_logs` WHERE object_id IN " + paid;
    return fmt::format("SELECT id FROM `{}` WHERE user_id IN {}", table, paid);
}

std::string copiedRows(TempDatabase& src, std::string_view table, std::string_view idsOf,
                       std::source_location loc) {
    return sourceRowsAsCopied(src, table, idsOf, zerosForNulls(table), loc);
}

::testing::AssertionResult sameRows(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::vector<std::string_view> a = lines(actual), e = lines(expected);
    // Finds the first line that differs, reported counting from 1. When one text is the beginning
    // of the other, the shorter side shows "<no more lines>".
    size_t i = 0;
    while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
    return ::testing::AssertionFailure()
           << "the rows differ first at line " << i + 1 << " (of " << a.size() << " found, "
           << e.size()
           << " expected)\n  found:    " << (i < a.size() ? shorten(a[i]) : "<no more lines>")
           << "\n  expected: " << (i < e.size() ? shorten(e[i]) : "<no more lines>");
}

// Derives for each table what the target must hold at the given stage: catalogue tables at every
// stage, member tables at any stage but Catalogue, family tables only at Groups. The target must
// have had no rows of its own before the run, and `run` must carry its time window.
void expectTargetReached(TempDatabase& src, TempDatabase& dst, Reached reached,
                         const MigrationRun& run, std::source_location loc) {
    for (const std::string& t : allTables()) {
        std::string expected;
        if (isFamilyTable(t)) {
            if (reached == Reached::Groups) expected = familyRowsAfterGroups(src, t, loc);
        } else if (isMemberTable(t)) {
            if (reached != Reached::Catalogue)
                expected = copiedRows(src, t, copiedIdsQuery(t), loc);
        } else {
            expected = copiedRows(src, t, "", loc);
        }
        // No expected rows means either that the stage was not reached or that the source has
        // nothing to copy. In both cases the table must be empty, and a count that cannot be read
        // is a failure too.
        if (expected.empty()) {
            std::optional<std::string> n = dst.scalar(fmt::format("SELECT COUNT(*) FROM `{}`", t));
            if (n != "0")
                failAt(loc, fmt::format("target table {} holds {} rows; it must be empty", t,
                                        n.value_or("?")));
            continue;
        }
        ::testing::AssertionResult same = sameRows(targetRows(dst, t, run, loc), expected);
        if (!same) failAt(loc, fmt::format("target table {}: {}", t, same.message()));
    }
}

// Accepts several wordings, since the message depends on the client library and on the moment at
// which the connection broke.
bool mentionsLostConnection(std::string_view text) {
    static const std::regex lost(
        "Lost connection to (MySQL )?server|[Ss]erver has gone away|Connection was killed|"
        "client error 20(06|13|55)\\)");
    return std::regex_search(std::string(text), lost);
}

// The step's heading must have been printed and no later one. For step 9 the loop has nothing to
// check, so only the missing completion text tells a stop from a finished run.
bool stoppedInStep(std::string_view out, int step) {
    if (out.find(fmt::format("[{}/9] ", step)) == std::string_view::npos) return false;
    for (int later = step + 1; later <= 9; ++later)
        if (out.find(fmt::format("[{}/9] ", later)) != std::string_view::npos) return false;
    return out.find("=== 迁移完成 ===") == std::string_view::npos;
}

bool isFatalLineMatching(std::string_view err, const std::string& messageRegex) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    if (err.size() < 21 || err.back() != '\n') return false;
    if (err.find('\n') != err.size() - 1) return false;
    std::string head(err.substr(0, 20));
    if (!std::regex_search(head, stamp)) return false;
    // The 21 bytes taken off are the stamp of 20 and the final newline: a line of 25 bytes leaves
    // a message of 4. The expression must match the whole message, not just a part of it.
    std::string message(err.substr(20, err.size() - 21));
    return std::regex_match(message, std::regex(messageRegex));
}

// The callback holds its own copy of the pointer to the process record and does not touch the
// object itself. A pid that is not positive clears `pid`, while `startedPid` keeps the last real
// one, so that "has started" and "is running" can be told apart.
PidWatch BackgroundMigration::watch() {
    return [process = process_](int pid) {
        const std::lock_guard<std::mutex> lock(process->mu);
        process->pid = pid;
        if (pid > 0) process->startedPid = pid;
        process->changed.notify_all();
    };
}

BackgroundMigration::BackgroundMigration(const TempDatabase& src, const TempDatabase& dst,
                                         std::vector<std::string> flags)
    : BackgroundMigration(src.dsn(), dst.dsn(), std::move(flags)) {}

BackgroundMigration::BackgroundMigration(std::string srcDsn, std::string dstDsn,
                                         std::vector<std::string> flags) {
    // The async policy starts the run at once. A deferred one would wait for get(), and finished()
    // would never see it ready.
    future_ = std::async(
        std::launch::async,
        [srcDsn = std::move(srcDsn), dstDsn = std::move(dstDsn), flags = std::move(flags),
         watch = watch()] { return runMigration(srcDsn, dstDsn, flags, watch); });
}

BackgroundMigration::BackgroundMigration(std::vector<std::string> args, EnvVars env) {
    future_ = std::async(std::launch::async,
                         [args = std::move(args), env = std::move(env), watch = watch()] {
                             // The time window stays empty on this path, so such a result does not
                             // suit targetRows or expectTargetReached.
                             MigrationRun run;
                             run.result = runBinary(args, env, std::chrono::seconds(120), watch);
                             return run;
                         });
}

BackgroundMigration::~BackgroundMigration() {
    // Once result() has taken the value, the future is no longer valid and there is nothing to
    // wait for.
    if (future_.valid()) future_.wait();
}

bool BackgroundMigration::finished() const {
    // The stored result is checked first, because a future must not be asked again after get().
    return result_.has_value() ||
           future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

const MigrationRun& BackgroundMigration::result() {
    // get() works only once, so the value is stored and later calls return the same object. The
    // first call blocks until the run has ended.
    if (!result_) result_ = future_.get();
    return *result_;
}

// Waits up to a minute for the binary to start, then sends the signal only if it is still running.
// The check for a positive id matters because kill() takes 0 and negative ids as process groups.
// False means that it never started, has already ended or could not be signalled.
bool BackgroundMigration::signal(int sig) {
    std::unique_lock<std::mutex> lock(process_->mu);
    (void)process_->changed.wait_for(lock, std::chrono::minutes(1),
                                     [this] { return process_->startedPid > 0; });
    // Under the lock, the runner cannot reap it meanwhile: the id is still the binary's.
    return process_->pid > 0 && kill(process_->pid, sig) == 0;
}

// Does not wait for the start, and still gives the id after the binary has ended.
int BackgroundMigration::processId() {
    const std::lock_guard<std::mutex> lock(process_->mu);
    return process_->startedPid;
}

// Polls until `sql` returns a row whose first column is not NULL; that column must be an integer.
// `why` is set only when nothing is returned.
std::optional<int64_t> waitForSession(const RowsQuery& query, const std::string& sql,
                                      const BackgroundMigration& run, std::string& why,
                                      std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        Rows rows;
        if (std::string err = query(sql, rows); !err.empty()) {
            why = "the watching query failed: " + err;
            return std::nullopt;
        }
        if (!rows.rows.empty() && rows.rows[0][0]) return std::stoll(*rows.rows[0][0]);
        // Checked after the query, so a moment that the query has already seen counts even if the
        // run ends meanwhile.
        if (run.finished()) {
            why = "the run ended before the moment came";
            return std::nullopt;
        }
        if (Clock::now() > deadline) {
            why = fmt::format("the moment did not come within {} s", limit.count());
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

std::optional<int64_t> waitForSession(RawConnection& watcher, const std::string& sql,
                                      const BackgroundMigration& run, std::string& why,
                                      std::chrono::seconds limit) {
    return waitForSession([&](const std::string& q, Rows& out) { return watcher.tryQuery(q, out); },
                          sql, run, why, limit);
}

// `exceptId` should be the session that runs this query: its own statement text contains the
// pattern and could match itself. `progress` is a further SQL condition, put in parentheses so
// that an OR inside it cannot loosen the others.
std::string sessionQuery(std::string_view db, int64_t exceptId, std::string_view infoLike,
                         std::string_view progress) {
    return fmt::format(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '{}' AND ID <> {} AND INFO "
        "LIKE '{}' AND ({}) LIMIT 1",
        db, exceptId, infoLike, progress.empty() ? std::string_view("TRUE") : progress);
}

// Lets the watcher see rows that the run has written but not yet committed. The setting holds for
// the rest of the connection.
void watchUncommitted(RawConnection& watcher) {
    watcher.exec("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
}

int64_t ownConnectionId(TempDatabase& db) {
    return std::stoll(db.scalar("SELECT CONNECTION_ID()").value_or("-1"));
}

DatabaseUser::DatabaseUser(std::string_view database, std::string password)
    : password_(std::move(password)), database_(database) {
    // The process id keeps test programs running side by side apart, and the counter does so for
    // users within one program.
    static std::atomic<unsigned> counter{0};
    name_ = fmt::format("mig_u_{}_{}", static_cast<long>(getpid()), ++counter);
    RawConnection admin;
    // An account is a name together with a host, and the server may see a local client as either
    // of the two, so both are created with the same rights.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        admin.exec(fmt::format("CREATE USER '{}'@'{}' IDENTIFIED BY '{}'", name_, host, password_));
        admin.exec(
            fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO '{}'@'{}'", database_, name_, host));
    }
}

// Failures are ignored, so that cleaning up cannot fail a test whose server has gone away.
DatabaseUser::~DatabaseUser() {
    RawConnection admin;
    for (const char* host : {"127.0.0.1", "localhost"})
        (void)admin.tryExec(fmt::format("DROP USER IF EXISTS '{}'@'{}'", name_, host));
}

// `params` comes without the question mark: "a=1" ends the DSN with "?a=1", and an empty text adds
// nothing.
std::string DatabaseUser::dsn(std::string_view params) const {
    std::string out =
        fmt::format("{}:{}@tcp({}:{})/{}", name_, password_, serverHost(), serverPort(), database_);
    if (!params.empty()) out += fmt::format("?{}", params);
    return out;
}

}  // namespace mig::test
