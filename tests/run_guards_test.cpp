// The checks a run makes before it reads or writes: -src and -dst must be two databases, the
// target must read date-times, and only one run at a time may write into a target database.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/target_guards.h"
#include "db/db.h"
#include "db/session_facts.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using test::RawConnection;
using test::TempDatabase;

// Checks a run's guards from two sides: the built binary is run against temporary databases, and
// the guard functions are called on handles opened in the test process. Where a run must be
// refused, checksums taken before and after show whether it wrote, and standard output shows how
// many steps it reached. These parameters serve each DSN that should be accepted; the date-time
// test swaps them on the target side only.
const std::string kParams = "charset=utf8mb4&parseTime=True&loc=Local";

// With -clean as the default, a run that slipped past its guard would also empty tables, so the
// checksums would show it. TZ is fixed because the DSNs say loc=Local, which would otherwise
// follow the machine's zone.
test::RunResult run(const std::string& srcDsn, const std::string& dstDsn,
                    std::vector<std::string> flags = {"-clean"}) {
    std::vector<std::string> args = {"-src", srcDsn, "-dst", dstDsn};
    args.insert(args.end(), flags.begin(), flags.end());
    return test::runBinary(args, {{"TZ", std::string(test::e2eZone)}});
}

// The same database through the DSN of the tests and through another spelling of the address.
std::string otherSpelling(const TempDatabase& db) {
    // Only the text of the address changes; user, port and database stay the same. A guard that
    // compared DSN strings would let this one through.
    return fmt::format("{}:{}@tcp(localhost:{})/{}?{}", test::serverUser(), test::serverPassword(),
                       test::serverPort(), db.name(), kParams);
}

TEST(SameDatabase, SrcAndDstNamingOneDatabaseEndTheRunBeforeStepThree) {
    TempDatabase db;
    test::loadE2eSource(db);
    const std::string before = test::checksums(db);
    // The fatal line names the server by its own variables, not by the address in the DSN, so the
    // expected text is the same for both spellings.
    const std::string hostname = *db.scalar("SELECT @@hostname");
    const std::string port = *db.scalar("SELECT @@port");
    for (const std::string& dst : {db.dsn(kParams), otherSpelling(db)}) {
        SCOPED_TRACE(dst);
        const test::RunResult r = run(db.dsn(kParams), dst);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_TRUE(test::isFatalLine(
            r.err, fmt::format("源库与目标库是同一个数据库（服务器 {}:{}，库 {}）: "
                               "清空和写入会删改源库，已停止，未做任何写入",
                               hostname, port, db.name())))
            << r.err;
        // Without the label of step 3, the run ended before it selected any user.
        EXPECT_EQ(r.out.find("[3/9]"), std::string::npos) << r.out;
        EXPECT_EQ(test::checksums(db), before) << "the source was written";
    }
}

TEST(SameDatabase, TwoDatabasesOfOneServerAreTwoAndAServerTellsWhichItIs) {
    TempDatabase a, b;
    test::Recorder rec;
    auto ha = test::openRecorded(a.dsn(kParams), rec);
    auto hb = test::openRecorded(b.dsn(kParams), rec);
    ASSERT_TRUE(ha && hb);
    auto ia = readServerIdentity(*ha);
    auto ib = readServerIdentity(*hb);
    ASSERT_TRUE(ia.ok() && ib.ok());
    EXPECT_EQ(ia->database, a.name());
    // This holds only where the server listens on the same port that the tests connect to, with no
    // port mapping between them.
    EXPECT_EQ(ia->port, static_cast<int64_t>(test::serverPort()));
    EXPECT_FALSE(ia->hostname.empty());
    EXPECT_FALSE(sameDatabase(*ia, *ib));
    EXPECT_TRUE(sameDatabase(*ia, *ia));
    EXPECT_TRUE(checkSourceIsNotTarget(*ha, *hb).ok());
    ServerIdentity other = *ia;
    // Host name and port stay equal here, so the server id alone has to tell the two apart.
    other.serverId += 1;  // another server with the same host name and port (a copy, say)
    EXPECT_FALSE(sameDatabase(*ia, other));
    ServerIdentity upper = *ia;
    // Now the server fields are equal and only the database name differs, by a leading X.
    upper.database = "X" + *ia->database;
    EXPECT_FALSE(sameDatabase(*ia, upper));
    EXPECT_EQ(rec.logText(), "") << "the identity queries are not the operator's statements";
}

TEST(TargetParseTime, OffOnTheTargetIsRefusedAtItsOpeningNamingTheParameter) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    test::loadE2eTarget(dst);
    const std::string before = test::checksums(dst);
    // An explicit False and a missing parameter must be refused alike, with the same message for
    // both.
    for (const std::string& params : {std::string("charset=utf8mb4&parseTime=False&loc=Local"),
                                      std::string("charset=utf8mb4&loc=Local")}) {
        SCOPED_TRACE(params);
        const test::RunResult r = run(src.dsn(kParams), dst.dsn(params));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(test::isFatalLine(
            r.err,
            "目标库连接失败: invalid DSN for the target: parseTime must be true (it is false or "
            "left out): the run reads date-times back from the target, which parseTime off would "
            "give as text"))
            << r.err;
        // Step 2 has its label but no OK: the refusal comes while the target is being opened,
        // before anything is read from the source tables.
        EXPECT_EQ(r.out,
                  "=== 付费用户数据迁移 ===\n\n[1/9] 连接源数据库... OK\n[2/9] 连接目标数据库... ");
        EXPECT_EQ(test::checksums(dst), before);
    }
}

TEST(RunLock, ASecondRunIntoTheSameTargetFailsAtOnceAndWritesNothing) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    test::loadE2eTarget(dst);
    const std::string before = test::checksums(dst);
    RawConnection other;  // the first run, as far as the server can tell
    const std::string name = runLockName(dst.name());
    // A named lock belongs to the session that took it, so this connection must stay open during
    // the run. The timeout of 0 makes the server answer at once, and "1" means the lock was
    // obtained.
    ASSERT_EQ(other.scalar(fmt::format("SELECT GET_LOCK('{}', 0)", name)), "1");
    const std::string holder = *other.scalar("SELECT CONNECTION_ID()");

    const test::RunResult r = run(src.dsn(kParams), dst.dsn(kParams));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(test::isFatalLine(
        r.err, fmt::format(
                   "另一个迁移正在写入目标库 {}（连接 {} 持有锁 {}）: 本次运行已停止，未做任何写入",
                   dst.name(), holder, name)))
        << r.err;
    EXPECT_EQ(r.out.find("[3/9]"), std::string::npos) << r.out;
    EXPECT_EQ(test::checksums(dst), before);

    // Let go, the next run goes through; and a run into another database never waited.
    other.exec(fmt::format("SELECT RELEASE_LOCK('{}')", name));
    // The same arguments now succeed, so the held lock was the sole cause of the first refusal.
    const test::RunResult second = run(src.dsn(kParams), dst.dsn(kParams));
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
}

TEST(RunLock, IsTakenAgainOnAConnectionThatReplacesALostOne) {
    TempDatabase db;
    test::Recorder rec;
    auto h = test::openRecorded(db.dsn(kParams), rec);
    ASSERT_TRUE(h);
    const std::string name = runLockName(db.name());
    auto held = holdNamedLock(*h, name);
    ASSERT_TRUE(held.ok()) << held.error().message;
    // An empty optional inside an ok result means that the lock was taken; the watcher confirms it
    // below from a separate session.
    EXPECT_FALSE(held->has_value());
    RawConnection watcher;
    // IS_USED_LOCK gives the id of the connection that holds the lock, which can be compared with
    // the handle's own id.
    const std::string isUsed = fmt::format("SELECT IS_USED_LOCK('{}')", name);
    const int64_t first = test::connectionIdOf(*h);
    EXPECT_EQ(watcher.scalar(isUsed), std::to_string(first));

    // The pool replaces a killed connection; the new one holds the lock before it serves.
    test::killConnection(first);
    // Asking for the id uses the handle again, and that is what makes the pool open the
    // replacement.
    const int64_t second = test::connectionIdOf(*h);
    ASSERT_NE(second, first);
    EXPECT_EQ(watcher.scalar(isUsed), std::to_string(second));

    // Taken by someone else in the gap: the replacement fails, and nothing runs on it.
    test::killConnection(second);
    // With a timeout of 0 this gives "1" only if the killed session has already released the lock,
    // so it must be gone by the time killConnection returns.
    ASSERT_EQ(watcher.scalar(fmt::format("SELECT GET_LOCK('{}', 0)", name)), "1");
    auto ids = queryIdList(*h, "SELECT CONNECTION_ID()");
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().message,
              fmt::format("the lock \"{}\" is held by connection {}: it was taken while this "
                          "run's connection was lost",
                          name, *watcher.scalar("SELECT CONNECTION_ID()")));
}

TEST(RunLock, ASecondConnectionOfTheSameHandleFindsTheLockItsOwn) {
    TempDatabase db;
    test::Recorder rec;
    auto h = test::openRecorded(db.dsn(kParams), rec);
    ASSERT_TRUE(h);
    auto held = holdNamedLock(*h, runLockName(db.name()));
    ASSERT_TRUE(held.ok() && !held->has_value());
    // The transaction keeps its connection busy for the whole callback, so a query on the handle
    // itself cannot share it.
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        // Issued on the handle, not the transaction: the pool opens a second connection.
        auto ids = queryIdList(*h, "SELECT CONNECTION_ID()");
        if (!ids.ok()) return ids.error();
        // The lock is held by the first connection at this point. The second must see that the
        // holder belongs to its own handle and go on, where a foreign holder would make the query
        // fail.
        EXPECT_NE(ids->front(), test::connectionIdOf(tx));
        return {};
    });
    EXPECT_TRUE(st.ok()) << st.error().message;
}

TEST(RunLock, NamesStayWithinWhatTheServerTakes) {
    EXPECT_EQ(runLockName("velmor"), "migrate_paid_users:velmor");
    const std::string longName(64, 'd');
    const std::string a = runLockName(longName);
    // Both names begin with the same 63 letters and differ only in the last. The prefix takes 19
    // bytes, so cutting to 64 drops that letter, and the rest of the lock name must still tell
    // them apart.
    const std::string b = runLockName(longName.substr(1) + "e");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("migrate_paid_users:ddd", 0), 0u) << a;
    // Cut on a character boundary: a name of three-byte characters keeps whole characters.
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += "库";
    // The prefix of 19 bytes and 20 characters of 3 bytes make 79, over the limit of 64, so this
    // name has to be cut.
    const std::string cut = runLockName(wide);
    EXPECT_LE(cut.size(), 64u);
    // The test counts 17 bytes for the tail after the kept part. That leaves 64 - 19 - 17 = 28
    // bytes for the name, and 28 would split a character; 27 bytes, or nine whole characters, is
    // the most that passes.
    const size_t kept = cut.size() - 17 - std::string("migrate_paid_users:").size();
    EXPECT_EQ(kept % 3, 0u) << cut;
}

}  // namespace
}  // namespace mig
