// Transactions against the real server: commit and rollback, savepoints for nested scopes,
// bodies that throw, a COMMIT that fails, and the transaction of a single write.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection_pool.h"
#include "db/db.h"
#include "db/lost_commit.h"
#include "tests/support/db_helpers.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig {
namespace {

using test::Recorder;
using test::TempDatabase;
using Texts = std::vector<std::string>;

const std::string kInsert = "INSERT INTO user (id) VALUES (?)";

Status insertUser(DbRef db, int64_t id) { return runStatement(db, kInsert, {id}).status(); }

// The ids in `user`, one per line, as the table holds them now (committed rows only).
std::string userIds(TempDatabase& tdb) { return tdb.dumpTable("user", "id", "id"); }

std::string idLines(std::initializer_list<int> ids) {
    std::string out = "id\n";
    for (int id : ids) out += std::to_string(id) + "\n";
    return out;
}

TEST(Transaction, ACommittedBodyIsVisibleOnlyAfterCommit) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    size_t mark = rec.wire().size();
    std::string seenDuringBody;
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        if (Status s = insertUser(tx, 1); !s.ok()) return s;
        if (Status s = insertUser(tx, 2); !s.ok()) return s;
        seenDuringBody = userIds(tdb);
        return {};
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(seenDuringBody, idLines({}));
    EXPECT_EQ(userIds(tdb), idLines({1, 2}));
    EXPECT_EQ(rec.wireSince(mark), (Texts{"START TRANSACTION", kInsert, kInsert, "COMMIT"}));
    EXPECT_EQ(rec.logText(), "");
    EXPECT_EQ(h->pool().idleCount(), 1u);
}

TEST(Transaction, AFailingBodyIsRolledBackAndItsErrorReturned) {
    TempDatabase tdb;
    tdb.exec("INSERT INTO user (id) VALUES (5)");
    struct Case {
        const char* name;
        TransactionBody body;
        std::string error;
        bool logged;  // the failure is a statement's, so the log shows it
    };
    const Case cases[] = {
        {"the body's own error",
         [](DbTransaction& tx) -> Status {
             if (Status s = insertUser(tx, 1); !s.ok()) return s;
             return makeError("boom");
         },
         "boom", false},
        {"a statement of the body fails",
         [](DbTransaction& tx) -> Status {
             if (Status s = insertUser(tx, 1); !s.ok()) return s;
             return insertUser(tx, 5);
         },
         "Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'", true},
    };
    for (const Case& c : cases) {
        Recorder rec;
        auto h = test::openRecorded(tdb.dsn(), rec);
        ASSERT_TRUE(h) << c.name;
        size_t mark = rec.wire().size();
        Status st = runInTransaction(*h, c.body);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().message, c.error) << c.name;
        Texts sent = rec.wireSince(mark);
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent.front(), "START TRANSACTION") << c.name;
        EXPECT_EQ(sent.back(), "ROLLBACK") << c.name;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "COMMIT"), 0) << c.name;
        EXPECT_EQ(userIds(tdb), idLines({5})) << c.name;
        std::string log = rec.logText();
        EXPECT_EQ(log.find("ROLLBACK"), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(!log.empty(), c.logged) << c.name << ": " << log;
    }
}

TEST(Transaction, NestedScopesUseDistinctSavepointsAndRollBackOnlyToTheirOwn) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    size_t mark = rec.wire().size();
    std::string a, b, c;  // savepoint names as the scopes know them
    std::string bError, cError;
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        EXPECT_EQ(tx.savepoint(), "");
        if (Status s = insertUser(tx, 1); !s.ok()) return s;
        Status sa = runInTransaction(tx, [&](DbTransaction& inA) -> Status {
            a = inA.savepoint();
            if (Status s = insertUser(inA, 2); !s.ok()) return s;
            Status sb = runInTransaction(inA, [&](DbTransaction& inB) -> Status {
                b = inB.savepoint();
                if (Status s = insertUser(inB, 3); !s.ok()) return s;
                return makeError("inner failure");
            });
            if (!sb.ok()) bError = sb.error().message;
            // The enclosing scope goes on after its nested scope failed.
            return insertUser(inA, 4);
        });
        if (!sa.ok()) return sa;
        Status sc = runInTransaction(tx, [&](DbTransaction& inC) -> Status {
            c = inC.savepoint();
            if (Status s = insertUser(inC, 5); !s.ok()) return s;
            return makeError("second failure");
        });
        if (!sc.ok()) cError = sc.error().message;
        return insertUser(tx, 6);
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(bError, "inner failure");
    EXPECT_EQ(cError, "second failure");
    EXPECT_EQ(userIds(tdb), idLines({1, 2, 4, 6}));

    const std::regex name("sp[0-9]{1,20}");
    for (const std::string* n : {&a, &b, &c})
        EXPECT_TRUE(std::regex_match(*n, name)) << "savepoint name " << *n;
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
    // A scope that succeeds sends nothing when it ends; no savepoint is released.
    EXPECT_EQ(rec.wireSince(mark),
              (Texts{"START TRANSACTION", kInsert, "SAVEPOINT " + a, kInsert, "SAVEPOINT " + b,
                     kInsert, "ROLLBACK TO SAVEPOINT " + b, kInsert, "SAVEPOINT " + c, kInsert,
                     "ROLLBACK TO SAVEPOINT " + c, kInsert, "COMMIT"}));
    // Savepoint statements are logged like any statement: these succeeded quickly.
    EXPECT_EQ(rec.logText(), "");
}

TEST(Transaction, ABodyThatThrowsIsRolledBackAndTheExceptionPropagates) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);

    size_t mark = rec.wire().size();
    EXPECT_THROW((void)runInTransaction(*h,
                                        [&](DbTransaction& tx) -> Status {
                                            if (Status s = insertUser(tx, 1); !s.ok()) return s;
                                            throw std::runtime_error("out of the blue");
                                        }),
                 std::runtime_error);
    EXPECT_EQ(rec.wireSince(mark), (Texts{"START TRANSACTION", kInsert, "ROLLBACK"}));
    EXPECT_EQ(userIds(tdb), idLines({}));
    EXPECT_EQ(h->pool().idleCount(), 1u) << "the connection was not given back";

    // A nested scope that throws is rolled back to its savepoint before the exception leaves
    // it; the enclosing body may catch it and commit the rest.
    mark = rec.wire().size();
    std::string sp;
    bool caught = false;
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        if (Status s = insertUser(tx, 2); !s.ok()) return s;
        try {
            (void)runInTransaction(tx, [&](DbTransaction& inner) -> Status {
                sp = inner.savepoint();
                if (Status s = insertUser(inner, 3); !s.ok()) return s;
                throw std::runtime_error("nested");
            });
        } catch (const std::runtime_error&) {
            caught = true;
        }
        return insertUser(tx, 4);
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_TRUE(caught);
    EXPECT_EQ(rec.wireSince(mark), (Texts{"START TRANSACTION", kInsert, "SAVEPOINT " + sp, kInsert,
                                          "ROLLBACK TO SAVEPOINT " + sp, kInsert, "COMMIT"}));
    EXPECT_EQ(userIds(tdb), idLines({2, 4}));
}

TEST(Transaction, AFailingCommitIsReturnedAndNoRollbackFollowsIt) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    size_t mark = rec.wire().size();
    int64_t victim = -1;
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        if (Status s = insertUser(tx, 1); !s.ok()) return s;
        victim = test::connectionIdOf(tx);
        // Another session ends the transaction's connection after its statements ran.
        test::killConnection(victim);
        return {};
    });
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message, "");
    EXPECT_EQ(rec.wireSince(mark),
              (Texts{"START TRANSACTION", kInsert, "SELECT CONNECTION_ID()", "COMMIT"}));
    EXPECT_EQ(userIds(tdb), idLines({}));
    // A failing COMMIT is the caller's to report, not the log's.
    EXPECT_EQ(rec.logText(), "");
    // The handle goes on with a new connection.
    int64_t next = test::connectionIdOf(*h);
    EXPECT_GT(next, 0);
    EXPECT_NE(next, victim);
}

// A statement inside a savepoint that runs past the DSN's read time-out: the error says that it
// was a time-out and which one, and nothing is sent on the lost connection afterwards (neither
// the savepoint's rollback nor the transaction's), so nothing is added to the error.
TEST(Transaction, AStatementThatTimesOutInASavepointSaysSoAndNothingIsSentAfterIt) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn("readTimeout=1s"), rec);
    ASSERT_TRUE(h);
    size_t mark = rec.wire().size();
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        return runInTransaction(tx, [&](DbTransaction& sp) -> Status {
            return runStatement(sp, "SELECT SLEEP(5)").status();
        });
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              fmt::format("query tcp {}:{}: timed out: nothing came through within readTimeout=1s "
                          "(Lost connection to server during query, client error 2013)",
                          test::serverHost(), test::serverPort()));
    Texts wire = rec.wireSince(mark);
    ASSERT_EQ(wire.size(), 3u) << ::testing::PrintToString(wire);
    EXPECT_EQ(wire[0], "START TRANSACTION");
    EXPECT_TRUE(wire[1].starts_with("SAVEPOINT sp")) << wire[1];
    EXPECT_EQ(wire[2], "SELECT SLEEP(5)");
}

// A COMMIT whose answer is lost on the way back (the server committed) or whose command is lost
// on the way there (the server rolled back when the link went): the transaction's witness row
// is looked for on a new connection once the old session is gone, and the error says what was
// found. Without a witness the COMMIT's error stands alone, as before.
TEST(Transaction, ACommitLostWithItsConnectionIsSettledByItsWitnessRow) {
    using Action = test::WireRelay::Action;
    const std::string lost =
        "query tcp 127.0.0.1:{}: Lost connection to server during query "
        "(client error 2013)";
    const struct {
        const char* what;
        Action action;
        std::optional<CommitWitness> witness;
        bool writes;           // the body inserts users 1 and 2
        std::string outcome;   // after the COMMIT's error; {} stands for the old session
        bool lookedForTheRow;  // the last statement sent looks for the witness
    } cases[] = {
        {"answer lost", Action::DropAnswer, CommitWitness{"user", 2}, true,
         "; the answer to COMMIT was lost, and a new connection finds the transaction's last row "
         "(user id 2) after connection {} ended: the transaction was committed whole",
         true},
        {"COMMIT lost", Action::DropCommand, CommitWitness{"user", 2}, true,
         "; the answer to COMMIT was lost, and a new connection does not find the transaction's "
         "last row (user id 2) after connection {} ended: the transaction was rolled back, "
         "nothing of it was kept",
         true},
        {"no row tells", Action::DropAnswer, CommitWitness{"user", std::nullopt}, true,
         "; the answer to COMMIT was lost, and whether the transaction was committed is unknown "
         "(connection {} has ended): no row tells, since it wrote keys that user may have held "
         "before; user holds either what it wrote or what it held before",
         false},
        {"nothing written", Action::DropAnswer, CommitWitness{}, false,
         "; the answer to COMMIT was lost, and the transaction had written nothing, so the "
         "database is as it was either way (connection {} has ended)",
         false},
        {"no witness", Action::DropAnswer, std::nullopt, true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDatabase tdb;
        test::WireRelay relay;
        relay.arm({c.action, "COMMIT", "", 0, "", false});
        Recorder rec;
        auto h = test::openRecorded(relay.dsn(tdb, ""), rec);
        ASSERT_TRUE(h);
        int64_t session = -1;
        auto body = [&](DbTransaction& tx) -> Status {
            session = test::connectionIdOf(tx);
            if (!c.writes) return {};
            if (Status s = insertUser(tx, 1); !s.ok()) return s;
            return insertUser(tx, 2);
        };
        size_t mark = rec.wire().size();
        Status st = c.witness ? runInTransaction(*h, body, *c.witness) : runInTransaction(*h, body);
        ASSERT_TRUE(relay.fired());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, fmt::format(fmt::runtime(lost), relay.port()) +
                                          fmt::format(fmt::runtime(c.outcome), session));
        EXPECT_TRUE(st.error().hasCode(2013));
        Texts wire = rec.wireSince(mark);
        auto commit = std::find(wire.begin(), wire.end(), "COMMIT");
        ASSERT_NE(commit, wire.end());
        EXPECT_EQ(std::find(commit, wire.end(), "ROLLBACK"), wire.end());
        if (c.lookedForTheRow)
            EXPECT_EQ(wire.back(), "SELECT COUNT(*) FROM user WHERE id = ?");
        else if (c.witness)
            EXPECT_EQ(wire.back(),
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?");
        else
            EXPECT_EQ(wire.back(), "COMMIT");
        EXPECT_EQ(userIds(tdb),
                  c.writes && c.action == Action::DropAnswer ? idLines({1, 2}) : idLines({}));
    }
}

TEST(Transaction, AFailingSavepointStatementSkipsTheNestedBody) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    bool ran = false;
    std::string savepointError;
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        test::killConnection(test::connectionIdOf(tx));
        Status s = runInTransaction(tx, [&](DbTransaction&) -> Status {
            ran = true;
            return {};
        });
        if (!s.ok()) savepointError = s.error().message;
        return s;
    });
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(ran);
    EXPECT_NE(savepointError, "");
    EXPECT_EQ(st.error().message, savepointError);
    // The SAVEPOINT statement failed and is logged like any failed statement.
    std::string log = rec.logText();
    EXPECT_NE(log.find(savepointError + "\n"), std::string::npos) << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex("\\[rows:[-0-9]+\\]\x1b\\[0m SAVEPOINT sp[0-9]+\n")))
        << log;
}

TEST(Transaction, AWriteOnTheHandleRunsInATransactionOfItsOwn) {
    TempDatabase tdb;
    tdb.exec("INSERT INTO user (id) VALUES (5)");
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    const std::string insertRemark = "INSERT INTO user (remark) VALUES (?)";

    size_t mark = rec.wire().size();
    auto w = runWrite(*h, insertRemark, {"new"});
    ASSERT_TRUE(w.ok()) << w.error().message;
    EXPECT_EQ(w->affectedRows, 1);
    EXPECT_EQ(w->lastInsertId, 6u);
    EXPECT_EQ(rec.wireSince(mark), (Texts{"START TRANSACTION", insertRemark, "COMMIT"}));
    EXPECT_EQ(userIds(tdb), idLines({5, 6}));

    mark = rec.wire().size();
    auto dup = runWrite(*h, kInsert, {5});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message, "Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'");
    EXPECT_EQ(dup.error().code, 1062u);
    EXPECT_EQ(rec.wireSince(mark), (Texts{"START TRANSACTION", kInsert, "ROLLBACK"}));
    // One error line for the write as a whole, showing the statement with its value.
    std::string log = rec.takeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\r'), 1) << log;
    EXPECT_NE(log.find("\x1b[0m INSERT INTO user (id) VALUES (5)\n"), std::string::npos) << log;

    // Raw statements and reads are never wrapped.
    mark = rec.wire().size();
    ASSERT_TRUE(runStatement(*h, "UPDATE user SET remark = ? WHERE id = ?", {"raw", 5}).ok());
    ASSERT_TRUE(test::fetchRows(*h, "SELECT id FROM user WHERE id = ?", {5}).ok());
    EXPECT_EQ(rec.wireSince(mark), (Texts{"UPDATE user SET remark = ? WHERE id = ?",
                                          "SELECT id FROM user WHERE id = ?"}));
}

// One connection held without a transaction is no transaction: a write on it runs in a
// transaction of its own there, a session setting made on it covers that write, and a body's
// transaction on it runs on that same connection.
TEST(Transaction, AWriteOnOneHeldConnectionRunsInATransactionOfItsOwnThere) {
    TempDatabase tdb;
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    const std::string insertRemark = "INSERT INTO user (remark) VALUES (@@autocommit)";
    size_t mark = rec.wire().size();
    Status st = runOnOneConnection(*h, [&](DbSession& s) -> Status {
        if (auto off = runStatement(s, "SET autocommit = 0"); !off.ok()) return off.error();
        if (auto w = runWrite(s, insertRemark, {}); !w.ok()) return w.error();
        Status inner = runInTransaction(
            s, [&](DbTransaction& tx) { return runWrite(tx, insertRemark, {}).status(); });
        (void)runStatement(s, "SET autocommit = 1");
        return inner;
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(rec.wireSince(mark),
              (Texts{"SET autocommit = 0", "START TRANSACTION", insertRemark, "COMMIT",
                     "START TRANSACTION", insertRemark, "COMMIT", "SET autocommit = 1"}));
    // Both written on the connection that had autocommit off, and both committed.
    EXPECT_EQ(tdb.scalar("SELECT GROUP_CONCAT(remark ORDER BY id) FROM user"), "0,0");
}

// The server refuses a RETURNING write only when the rows are fetched; its error must still
// be the server's, with number and SQLSTATE.
TEST(Transaction, AWriteThatReturnsRowsHandsThemOnAndFailsWithTheServersError) {
    TempDatabase tdb;
    tdb.exec("INSERT INTO user (id) VALUES (5)");
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    struct Case {
        const char* name;
        std::string sql;
        Values params;
        size_t ids;  // rows that RETURNING gives back; 0 when the write fails
        std::string error{};
    };
    const Case cases[] = {
        {"two rows", "INSERT INTO user (remark) VALUES (?), (?) RETURNING id", {"a", "b"}, 2},
        {"duplicate key",
         "INSERT INTO user (id) VALUES (?), (?) RETURNING id",
         {8, 5},
         0,
         "Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'"},
        {"duplicate key, one row",
         "INSERT INTO user (id) VALUES (?) RETURNING id",
         {5},
         0,
         "Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'"},
        {"duplicate key, plain",
         "INSERT INTO user (id) VALUES (5) RETURNING id",
         {},
         0,
         "Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'"},
    };
    for (const Case& c : cases) {
        for (bool inTransaction : {false, true}) {
            std::string how = std::string(c.name) + (inTransaction ? " (in a transaction)" : "");
            std::vector<int64_t> ids;
            RowHandler rows;
            rows.row = [&](std::span<const Value> row) -> Status {
                if (auto i = row[0].get<int64_t>()) ids.push_back(*i);
                return {};
            };
            Result<WriteOutcome> w = makeError("not run");
            if (inTransaction) {
                Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
                    w = runWrite(tx, c.sql, c.params, &rows);
                    return makeError("undo");
                });
                EXPECT_EQ(st.error().message, "undo") << how;
            } else {
                w = runWrite(*h, c.sql, c.params, &rows);
            }
            if (c.ids == 0) {
                ASSERT_FALSE(w.ok()) << how;
                EXPECT_EQ(w.error().message, c.error) << how;
                EXPECT_EQ(w.error().code, 1062u) << how;
            } else {
                ASSERT_TRUE(w.ok()) << how << ": " << w.error().message;
                ASSERT_EQ(ids.size(), c.ids) << how;
                // New keys, in the order of the rows.
                EXPECT_GT(ids[0], 5) << how;
                EXPECT_EQ(ids[1], ids[0] + 1) << how;
            }
            ASSERT_TRUE(runStatement(*h, "DELETE FROM user WHERE id <> 5").ok());
        }
    }
}

TEST(Transaction, AWriteInsideATransactionRunsAlone) {
    TempDatabase tdb;
    tdb.exec("INSERT INTO user (id) VALUES (5)");
    Recorder rec;
    auto h = test::openRecorded(tdb.dsn(), rec);
    ASSERT_TRUE(h);
    size_t mark = rec.wire().size();
    std::string failed;
    Status st = runInTransaction(*h, [&](DbTransaction& tx) -> Status {
        // A failed write is not rolled back on its own: the body decides.
        auto dup = runWrite(tx, kInsert, {5});
        if (!dup.ok()) failed = dup.error().message;
        auto ok = runWrite(tx, kInsert, {7});
        if (!ok.ok()) return ok.error();
        EXPECT_EQ(ok->affectedRows, 1);
        return {};
    });
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(failed, "Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'");
    EXPECT_EQ(rec.wireSince(mark), (Texts{"START TRANSACTION", kInsert, kInsert, "COMMIT"}));
    EXPECT_EQ(userIds(tdb), idLines({5, 7}));
}

}  // namespace
}  // namespace mig
