// Groups of connections against the real server: reads spread over several connections that all
// see one state of the database while a writer commits beside them, the one connection that reads
// alone for a user who may lock nothing, and XA branches on several connections that are
// committed or rolled back as one. A relay in front of the server shows what each connection
// sent, so that "several connections" is what went on the wire, not a guess from timing.

#include "db/transaction_group.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/xa_ids.h"
#include "tests/support/db_helpers.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig {
namespace {

using test::RawConnection;
using test::sendersOf;
using test::TempDatabase;
using test::WireRelay;
using Sent = std::vector<std::vector<std::string>>;

const std::string dsnParams = "charset=utf8mb4&parseTime=True&loc=Local";
// A bound on every wait of these tests for another thread: it is never reached when the code is
// right, and keeps a wrong one from hanging the suite.
constexpr auto waitLimit = std::chrono::seconds(60);

// A handle whose statement log goes to memory. Pieces run on several threads, so nothing records
// the wire here: the relay does.
std::unique_ptr<DbHandle> openGroupHandle(const std::string& dsn, const test::Recorder& rec) {
    DbSettings s = rec.settings();
    s.wireObserver = nullptr;
    auto h = openDb(dsn, s);
    if (!h.ok()) {
        ADD_FAILURE() << "openDb failed: " << h.error().message;
        return nullptr;
    }
    return std::move(h.value());
}

// Lets the first `n` callers go on only once all of them have come: with `n` the group's width,
// each of its connections then runs one of the first `n` pieces, for a connection that ran a
// piece takes no other before that piece ends.
class Rendezvous {
  public:
    explicit Rendezvous(size_t n) : n_(n) {}
    Status arrive() {
        std::unique_lock<std::mutex> lock(mu_);
        ++arrived_;
        met_.notify_all();
        if (!met_.wait_for(lock, waitLimit, [this] { return arrived_ >= n_; }))
            return makeError(fmt::format("only {} of {} pieces ran side by side", arrived_, n_));
        return {};
    }

  private:
    size_t n_;
    size_t arrived_ = 0;
    std::mutex mu_;
    std::condition_variable met_;
};

// A client of its own that inserts one row into `counted` after another, each committed on its
// own (autocommit), from before a group begins until after it ended.
class Writer {
  public:
    explicit Writer(const TempDatabase& db) : conn_(db.name()) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Writer() { stop(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The rows it has committed so far.
    int64_t committed() const { return committed_.load(); }
    // Waits until it has committed `n` rows in all; its failure otherwise.
    Status reach(int64_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (committed_.load() < n) {
            if (failed_.load()) return makeError("the writer failed");
            if (std::chrono::steady_clock::now() > deadline)
                return makeError(fmt::format("the writer committed only {} rows", committed()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }
    // Stops it; the error of its last insert, or "".
    std::string stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        return error_;
    }

  private:
    void loop() {
        while (!stopping_.load()) {
            error_ = conn_.tryExec("INSERT INTO counted () VALUES ()");
            if (!error_.empty()) {
                failed_.store(true);
                return;
            }
            committed_.fetch_add(1);
        }
    }

    RawConnection conn_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int64_t> committed_{0};
    std::string error_;  // the writer's thread's until it is joined
    std::thread thread_;
};

// What one read of `counted` saw.
struct State {
    int64_t count = -1;
    int64_t max = -1;
    bool operator==(const State&) const = default;
};
std::ostream& operator<<(std::ostream& os, const State& s) {
    return os << "{count " << s.count << ", max " << s.max << "}";
}

Status readState(DbTransaction& tx, State& out) {
    auto rows = test::fetchRows(tx, "SELECT COUNT(*), MAX(id) FROM counted");
    if (!rows.ok()) return rows.error();
    if (rows->size() != 1 || rows->front().size() != 2) return makeError("not one row of two");
    out = {integerOf(rows->front()[0]), integerOf(rows->front()[1])};
    return {};
}

const std::string viewBegin = "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";
const std::string tableLock = "LOCK TABLES `counted` READ";
const std::string serverLock = "FLUSH TABLES WITH READ LOCK";

// A writer commits row after row the whole time. The group's `first` reads, then waits until the
// writer has committed more rows; only then do the pieces read, the first of them one on each
// connection. Every read must see the state `first` saw: the views were all opened on one state
// (the table locked meanwhile) and none moves on with the writer.
TEST(TransactionGroup, AWriterCannotMakeTwoConnectionsSeeDifferentStates) {
    struct Case {
        const char* who;
        bool maySelectOnly;  // no LOCK TABLES, no RELOAD: nothing can be locked
        size_t connections;  // that read
    };
    const Case cases[] = {
        {"a user who may lock the table", false, 4},
        {"a user who may only read", true, 1},
    };
    constexpr size_t width = 4;
    constexpr size_t pieces = 12;
    constexpr int64_t committedMeanwhile = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        TempDatabase tdb(TempDatabase::Schema::Empty);
        tdb.exec("CREATE TABLE counted (id BIGINT AUTO_INCREMENT PRIMARY KEY)");
        std::string hundred = "INSERT INTO counted () VALUES ()";
        for (int i = 1; i < 100; ++i) hundred += ", ()";
        tdb.exec(hundred);

        std::optional<test::DatabaseUser> user;
        if (c.maySelectOnly) {
            user.emplace(tdb.name(), "Pw-select-only-8c1d");
            RawConnection admin;
            for (const char* host : {"127.0.0.1", "localhost"}) {
                const std::string who = fmt::format("'{}'@'{}'", user->name(), host);
                admin.exec(fmt::format("REVOKE ALL PRIVILEGES ON `{}`.* FROM {}", tdb.name(), who));
                admin.exec(fmt::format("GRANT SELECT ON `{}`.* TO {}", tdb.name(), who));
            }
        }
        WireRelay relay;
        const std::string dsn =
            user ? fmt::format("{}:{}@tcp(127.0.0.1:{})/{}?{}", user->name(), user->password(),
                               relay.port(), tdb.name(), dsnParams)
                 : relay.dsn(tdb, dsnParams);
        test::Recorder rec;
        auto h = openGroupHandle(dsn, rec);
        ASSERT_TRUE(h);

        Writer writer(tdb);
        ASSERT_TRUE(writer.reach(10).ok());
        State first;
        std::vector<State> seen(pieces);
        Rendezvous meet(c.connections);
        std::vector<WorkItem> items;
        for (size_t i = 0; i < pieces; ++i)
            items.emplace_back([&, i](DbTransaction& tx) -> Status {
                if (i < c.connections)
                    if (Status st = meet.arrive(); !st.ok()) return st;
                return readState(tx, seen[i]);
            });
        ReadGroup group;
        group.run.width = width;
        group.tables = {"`counted`"};
        auto read = runReadGroup(
            *h, group,
            [&](DbTransaction& tx) -> Status {
                if (Status st = readState(tx, first); !st.ok()) return st;
                return writer.reach(writer.committed() + committedMeanwhile);
            },
            items);
        const std::string writerError = writer.stop();
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(writerError, "");
        EXPECT_EQ(*read, c.connections);

        // The writer went on all along: what it committed after the views opened is unseen.
        const int64_t total = std::stoll(tdb.scalar("SELECT COUNT(*) FROM counted").value_or(""));
        EXPECT_GE(first.count, 100);
        EXPECT_GE(total, first.count + committedMeanwhile) << first;
        for (size_t i = 0; i < pieces; ++i) EXPECT_EQ(seen[i], first) << "piece " << i;
        EXPECT_EQ(rec.logText(), "");

        h.reset();
        const Sent sent = relay.sentTexts();
        const std::vector<size_t> views = sendersOf(sent, viewBegin);
        const std::vector<size_t> lockers = sendersOf(sent, tableLock);
        EXPECT_EQ(views.size(), c.connections) << ::testing::PrintToString(sent);
        // The lock was asked for on a connection of its own, which read nothing.
        ASSERT_EQ(lockers.size(), 1u) << ::testing::PrintToString(sent);
        EXPECT_EQ(std::count(views.begin(), views.end(), lockers.front()), 0);
        // The server's whole lock was asked for only where the table's was refused.
        EXPECT_EQ(sendersOf(sent, serverLock), c.maySelectOnly ? lockers : std::vector<size_t>{});
    }
}

// Sixteen pieces of five rows each over four XA branches. The first four pieces meet, so that
// every branch has written rows before anything can fail; in one case the last piece then fails.
// Either every row is there and no branch stays prepared, or none is and every branch was rolled
// back.
TEST(TransactionGroup, AFailureInOneBranchRollsBackAllOfThem) {
    struct Case {
        const char* what;
        bool lastFails;
    };
    const Case cases[] = {{"every piece succeeds", false}, {"the last piece fails", true}};
    constexpr size_t width = 4;
    constexpr int64_t pieces = 16;
    constexpr int64_t rowsPerPiece = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase tdb(TempDatabase::Schema::Empty);
        tdb.exec("CREATE TABLE piece_rows (id BIGINT PRIMARY KEY, piece BIGINT NOT NULL)");
        WireRelay relay;
        test::Recorder rec;
        auto h = openGroupHandle(relay.dsn(tdb, dsnParams), rec);
        ASSERT_TRUE(h);

        Rendezvous meet(width);
        std::vector<WorkItem> items;
        for (int64_t p = 0; p < pieces; ++p)
            items.emplace_back([&, p](DbTransaction& tx) -> Status {
                for (int64_t k = 0; k < rowsPerPiece; ++k)
                    if (auto r =
                            runStatement(tx, "INSERT INTO piece_rows (id, piece) VALUES (?, ?)",
                                         {p * rowsPerPiece + k, p});
                        !r.ok())
                        return r.error();
                if (p < static_cast<int64_t>(width))
                    if (Status st = meet.arrive(); !st.ok()) return st;
                if (c.lastFails && p == pieces - 1)
                    return runStatement(tx, "INSERT INTO piece_rows (id, piece) VALUES (?, NULL)",
                                        {int64_t{1000}})
                        .status();
                return {};
            });
        WriteGroup group;
        group.run.width = width;
        group.name = "group-test";
        const Status st = runWriteGroup(*h, group, items);
        if (c.lastFails) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message, "Error 1048 (23000): Column 'piece' cannot be null");
        } else {
            ASSERT_TRUE(st.ok()) << st.error().message;
        }
        auto prepared = preparedToolBranches(*h, tdb.name());
        ASSERT_TRUE(prepared.ok()) << prepared.error().message;
        for (const XaId& id : *prepared) {
            // One left would keep its locks on the shared server.
            ADD_FAILURE() << "left prepared: " << id.gtrid << " / " << id.bqual;
            (void)tdb.tryExec("XA ROLLBACK " + id.sql());
        }
        h.reset();

        std::string expected = "id|piece\n";
        if (!c.lastFails)
            for (int64_t id = 0; id < pieces * rowsPerPiece; ++id)
                expected += fmt::format("{}|{}\n", id, id / rowsPerPiece);
        RawConnection fresh(tdb.name());
        EXPECT_EQ(test::renderRows(fresh.query("SELECT * FROM piece_rows ORDER BY id")), expected);

        // Each branch on a connection of its own, begun and ended there under its own id.
        const Sent sent = relay.sentTexts();
        const std::vector<size_t> branches = sendersOf(sent, "XA START ");
        ASSERT_EQ(branches.size(), width) << ::testing::PrintToString(sent);
        std::set<std::string> ids;
        for (size_t b : branches) {
            std::vector<std::string> xa;
            for (const std::string& t : sent[b])
                if (t.starts_with("XA ") && t != "XA RECOVER") xa.push_back(t);
            ASSERT_FALSE(xa.empty());
            const std::string id = xa.front().substr(std::string_view("XA START ").size());
            ids.insert(id);
            const std::vector<std::string> ended =
                c.lastFails ? std::vector<std::string>{"XA END " + id, "XA ROLLBACK " + id}
                            : std::vector<std::string>{"XA END " + id, "XA PREPARE " + id,
                                                       "XA COMMIT " + id};
            std::vector<std::string> want{"XA START " + id};
            want.insert(want.end(), ended.begin(), ended.end());
            EXPECT_EQ(xa, want);
            // Its rows went in on its own connection.
            EXPECT_NE(std::find(sent[b].begin(), sent[b].end(),
                                "INSERT INTO piece_rows (id, piece) VALUES (?, ?)"),
                      sent[b].end());
        }
        EXPECT_EQ(ids.size(), width);
    }
}

// Two pieces fail on two connections, the second in the list first for the group: the group's
// error is the first piece's, the one a run on one connection would have met.
TEST(TransactionGroup, OfTwoFailuresThePieceFirstInTheListGivesTheError) {
    TempDatabase tdb(TempDatabase::Schema::Empty);
    test::Recorder rec;
    auto h = openGroupHandle(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    std::mutex mu;
    std::condition_variable changed;
    bool firstSent = false;
    std::vector<WorkItem> items;
    // Its statement fails before the second piece sends its own (a failure of the group's
    // would stop it unsent); it gives its error back only once the group has taken the
    // second's, which stops the group.
    items.emplace_back([&](DbTransaction& tx) -> Status {
        Status st = runStatement(tx, "SELECT * FROM missing_first").status();
        {
            const std::lock_guard<std::mutex> lock(mu);
            firstSent = true;
            changed.notify_all();
        }
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (!tx.stopped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!tx.stopped()) return makeError("the second piece never failed");
        return st;
    });
    items.emplace_back([&](DbTransaction& tx) -> Status {
        std::unique_lock<std::mutex> lock(mu);
        if (!changed.wait_for(lock, waitLimit, [&] { return firstSent; }))
            return makeError("the first piece never sent its statement");
        lock.unlock();
        return runStatement(tx, "SELECT * FROM missing_second").status();
    });
    WriteGroup group;
    group.run.width = 2;
    group.name = "group-test";
    const Status st = runWriteGroup(*h, group, items);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("missing_first"), std::string::npos) << st.error().message;
}

// One piece fails while another is in the middle of a long piece of its own: that one stops
// at its next statement, unsent, instead of writing its whole piece before the group can end,
// and the group's error is the failure's.
TEST(TransactionGroup, AFailureStopsTheOtherConnectionsAtTheirNextStatement) {
    TempDatabase tdb(TempDatabase::Schema::Empty);
    test::Recorder rec;
    auto h = openGroupHandle(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    constexpr int longPiece = 100000;
    std::mutex mu;
    std::condition_variable changed;
    bool longBegun = false;
    int sent = 0;
    Status longResult;
    std::vector<WorkItem> items;
    items.emplace_back([&](DbTransaction& tx) -> Status {
        for (int i = 0; i < longPiece; ++i) {
            Status st = runStatement(tx, "SELECT 1").status();
            const std::lock_guard<std::mutex> lock(mu);
            if (!st.ok()) return longResult = st;
            ++sent;
            longBegun = true;
            changed.notify_all();
        }
        return {};
    });
    items.emplace_back([&](DbTransaction& tx) -> Status {
        std::unique_lock<std::mutex> lock(mu);
        if (!changed.wait_for(lock, waitLimit, [&] { return longBegun; }))
            return makeError("the long piece never began");
        lock.unlock();
        return runStatement(tx, "SELECT * FROM missing_table").status();
    });
    WriteGroup group;
    group.run.width = 2;
    group.name = "group-test";
    const Status st = runWriteGroup(*h, group, items);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("missing_table"), std::string::npos) << st.error().message;
    ASSERT_FALSE(longResult.ok()) << "the long piece ran to its end: " << sent << " statements";
    EXPECT_TRUE(longResult.error().hasCode(stoppedByGroupCode)) << longResult.error().message;
    EXPECT_LT(sent, longPiece);
}

// However late the other connections' threads start, each branch runs one of the first pieces:
// a branch that wrote nothing would be rolled back by the server when its session ends, though
// prepared, and the XA COMMIT named for it after a killed run would fail.
TEST(TransactionGroup, EveryBranchRunsAPieceOfItsOwn) {
    TempDatabase tdb(TempDatabase::Schema::Empty);
    test::Recorder rec;
    auto h = openGroupHandle(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    constexpr size_t width = 4;
    std::mutex mu;
    std::set<std::string> sessions;
    std::vector<WorkItem> items;
    for (size_t i = 0; i < width; ++i)
        items.emplace_back([&](DbTransaction& tx) -> Status {
            auto id = test::fetchRows(tx, "SELECT CONNECTION_ID()");
            if (!id.ok()) return id.error();
            const std::lock_guard<std::mutex> lock(mu);
            sessions.insert(fmt::format("{}", integerOf(id->front().front())));
            return {};
        });
    WriteGroup group;
    group.run.width = width;
    group.name = "group-test";
    const Status st = runWriteGroup(*h, group, items);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(sessions.size(), width);
}

}  // namespace
}  // namespace mig
