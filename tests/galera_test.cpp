// Migrations into a three-node Galera cluster on loopback (scripts/lib/galera.sh): a whole run
// into node 1 arrives unchanged on the other nodes, its step 7 one plain transaction on one
// connection (a node takes no XA), and a step 7 larger than the cluster's write-set limit is
// found before step 5 and ends the run with one fatal line, every node as it was.
//
// The source lives on the ordinary test server; every test starts a cluster of its own and
// stops it at the end. Without galera-4 the tests fail, saying so.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_fixture.h"
#include "tests/support/generator.h"
#include "tests/support/raw_connection.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

constexpr int sampleUsers = 3000;
const std::string dsnParams = "charset=utf8mb4&parseTime=True&loc=Local";

std::filesystem::path libDir() {
    return std::filesystem::path(MIG_SCHEMA_DIR).parent_path() / "scripts" / "lib";
}

std::string readLib(const char* name) {
    std::ifstream in(libDir() / name);
    EXPECT_TRUE(in) << "cannot read " << (libDir() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A client connection to one node, as the cluster's migrate user.
class NodeConnection {
  public:
    NodeConnection(unsigned port, const std::string& password) : conn_(mysql_init(nullptr)) {
        unsigned timeout = 10;
        mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (mysql_real_connect(conn_, "127.0.0.1", "migrate", password.c_str(), nullptr, port,
                               nullptr, 0) == nullptr)
            error_ = lastError();
    }
    ~NodeConnection() { mysql_close(conn_); }
    NodeConnection(const NodeConnection&) = delete;
    NodeConnection& operator=(const NodeConnection&) = delete;

    // Why connecting failed, or "".
    const std::string& connectError() const { return error_; }

    // Runs one statement; "" or the server's error.
    std::string tryExec(const std::string& sql) {
        if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return lastError();
        if (MYSQL_RES* res = mysql_store_result(conn_))
            mysql_free_result(res);
        else if (mysql_field_count(conn_) != 0)
            return lastError();
        return {};
    }
    void exec(const std::string& sql) {
        std::string err = tryExec(sql);
        if (!err.empty()) ADD_FAILURE() << err << "\n  statement: " << sql;
    }
    Rows query(const std::string& sql) {
        Rows out;
        if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << lastError() << "\n  query: " << sql;
            return out;
        }
        MYSQL_RES* res = mysql_store_result(conn_);
        if (res == nullptr) {
            ADD_FAILURE() << "no result set: " << lastError() << "\n  query: " << sql;
            return out;
        }
        unsigned n = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long* lengths = mysql_fetch_lengths(res);
            Row r;
            for (unsigned i = 0; i < n; ++i)
                r.push_back(row[i] == nullptr ? std::nullopt
                                              : std::optional(std::string(row[i], lengths[i])));
            out.rows.push_back(std::move(r));
        }
        mysql_free_result(res);
        return out;
    }
    long count(const std::string& sql) {
        Rows r = query(sql);
        if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return -1;
        return std::stol(*r.rows[0][0]);
    }

  private:
    std::string lastError() const {
        return fmt::format("Error {} ({}): {}", mysql_errno(conn_), mysql_sqlstate(conn_),
                           mysql_error(conn_));
    }
    MYSQL* conn_;
    std::string error_;
};

// The cluster of scripts/lib/galera.sh, started by bash and stopped when this goes away.
class Cluster {
  public:
    static constexpr int nodes = 3;

    // Starts it; "" on success, else what went wrong, the nodes' logs included.
    std::string start() {
        const std::string lib = (libDir() / "galera.sh").string();
        RunResult r = runProgram("/bin/bash",
                                 {"-c",
                                  "source \"$1\" && mig_galera_start >&2 && "
                                  "cat \"$MIG_GALERA_DIR/cluster.env\"",
                                  "galera", lib},
                                 {}, std::chrono::seconds(240));
        std::map<std::string, std::string> env;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        dir_ = env["MIG_GALERA_DIR"];
        if (r.exitCode != 0 || dir_.empty())
            return fmt::format("scripts/lib/galera.sh could not start the cluster (exit {}{}):\n{}",
                               r.exitCode, r.timedOut ? ", timed out" : "", r.err);
        password_ = env["MIG_GALERA_PASSWORD"];
        for (int n = 1; n <= nodes; ++n)
            ports_.push_back(std::stoul(env[fmt::format("MIG_GALERA_PORT{}", n)]));
        return {};
    }

    ~Cluster() {
        if (dir_.empty()) return;
        const std::string lib = (libDir() / "galera.sh").string();
        RunResult r = runProgram(
            "/bin/bash", {"-c", "source \"$1\" && mig_galera_stop \"$2\"", "galera", lib, dir_});
        if (r.exitCode != 0)
            std::fprintf(stderr, "stopping the galera cluster in %s: %s\n", dir_.c_str(),
                         r.err.c_str());
    }

    // A session on node n (1 to 3). Reads on it wait until the node has applied everything
    // the cluster committed before them.
    std::unique_ptr<NodeConnection> connect(int n) {
        auto c = std::make_unique<NodeConnection>(ports_.at(n - 1), password_);
        EXPECT_EQ(c->connectError(), "") << "connecting to galera node " << n;
        if (c->connectError().empty()) c->exec("SET SESSION wsrep_sync_wait = 15");
        return c;
    }

    unsigned port(int n) const { return ports_.at(n - 1); }
    std::string dsn(int n, const std::string& db) const { return dsnAt(port(n), db); }
    // As dsn, for a relay on `port` in front of a node.
    std::string dsnAt(unsigned port, const std::string& db) const {
        return fmt::format("migrate:{}@tcp(127.0.0.1:{})/{}?{}", password_, port, db, dsnParams);
    }

  private:
    std::string dir_;
    std::string password_;
    std::vector<unsigned> ports_;
};

void createTarget(NodeConnection& node, const std::string& db) {
    node.exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", db));
    node.exec(fmt::format("USE `{}`", db));
    for (const std::string& stmt : splitStatements(schemaScript())) node.exec(stmt);
}

std::string dumpAll(NodeConnection& node, const std::string& db) {
    std::string out;
    for (const std::string& t : allTables())
        out += "== " + t + "\n" +
               renderRows(node.query(fmt::format("SELECT * FROM `{}`.`{}` ORDER BY id", db, t)));
    return out;
}

RunResult migrate(const TempDatabase& src, const std::string& dstDsn) {
    return runBinary({"-src", src.dsn(), "-dst", dstDsn, "-clean"}, {{"TZ", std::string(e2eZone)}});
}

class Galera : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(generateSource(src_, sampleUsers));
        std::string err = cluster_.start();
        if (!err.empty()) FAIL() << "the galera cluster is needed here and did not start: " << err;
    }

    TempDatabase src_;
    Cluster cluster_;
};

// The paying users as the tool defines them, as a derived table on the source.
const std::string paid =
    "(SELECT DISTINCT t.uid FROM (SELECT user_id AS uid FROM `order` WHERE status = 3 AND "
    "user_id > 0 UNION SELECT user_id FROM apple_iap_transactions WHERE user_id > 0) t "
    "JOIN `user` u ON u.id = t.uid)";

TEST_F(Galera, AWholeMigrationIntoNodeOneArrivesUnchangedOnTheOtherNodes) {
    const std::string db = "galera_target";
    auto node1 = cluster_.connect(1);
    ASSERT_NO_FATAL_FAILURE(createTarget(*node1, db));
    // Rows of the target's own, which -clean must remove on every node.
    for (const std::string& stmt : splitStatements(readLib("sample_target.sql"))) node1->exec(stmt);

    // Through a relay that records what each connection sent.
    WireRelay relay("127.0.0.1", cluster_.port(1));
    RunResult run = migrate(src_, cluster_.dsnAt(relay.port(), db));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // Step 7 went on one connection, in one transaction of the node's own kind.
    size_t copiers = 0;
    for (const std::vector<std::string>& texts : relay.sentTexts()) {
        bool copied = false;
        for (const std::string& t : texts) {
            // XA RECOVER, of the check for branches a killed run left, is the only XA.
            EXPECT_TRUE(!t.starts_with("XA ") || t == "XA RECOVER")
                << t << "\n"
                << ::testing::PrintToString(texts);
            copied = copied || t.starts_with("INSERT INTO `system_logs`");
        }
        copiers += copied;
    }
    EXPECT_EQ(copiers, 1u);

    const std::string onNode1 = dumpAll(*node1, db);
    for (int n = 2; n <= Cluster::nodes; ++n) {
        auto node = cluster_.connect(n);
        EXPECT_TRUE(dumpAll(*node, db) == onNode1)
            << "node " << n << " holds another target than node 1";
    }

    auto count = [&](const std::string& sql) {
        std::optional<std::string> v = src_.scalar(sql);
        return v ? std::stol(*v) : -1;
    };
    const long paidUsers = count("SELECT COUNT(*) FROM " + paid + " x");
    const long splits = count(
        "SELECT COUNT(*) - COUNT(DISTINCT user_id) FROM user_device WHERE user_id IN " + paid);
    ASSERT_GT(splits, 0);
    const struct {
        const char* table;
        std::string sourceCount;
    } expected[] = {
        {"user",
         fmt::format("SELECT COUNT(*) + {} FROM `user` WHERE deleted_at IS NULL AND id IN {}",
                     splits, paid)},
        {"user_auth_methods",
         "SELECT COUNT(*) FROM user_auth_methods WHERE deleted_at IS NULL AND user_id IN " + paid},
        {"user_device", "SELECT COUNT(*) FROM user_device WHERE user_id IN " + paid},
        {"order", "SELECT COUNT(*) FROM `order` WHERE user_id IN " + paid},
        {"user_subscribe", "SELECT COUNT(*) FROM user_subscribe WHERE user_id IN " + paid},
        {"apple_iap_transactions",
         "SELECT COUNT(*) FROM apple_iap_transactions WHERE user_id IN " + paid},
        {"system_logs", "SELECT COUNT(*) FROM system_logs WHERE object_id IN " + paid},
        {"subscribe", "SELECT COUNT(*) FROM subscribe"},
        {"payment", "SELECT COUNT(*) FROM payment"},
        {"system", "SELECT COUNT(*) FROM `system`"},
        {"user_family", fmt::format("SELECT {}", paidUsers)},
        {"user_family_member", fmt::format("SELECT {} + {}", paidUsers, splits)},
    };
    auto node3 = cluster_.connect(3);
    for (const auto& e : expected) {
        EXPECT_EQ(node3->count(fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", db, e.table)),
                  count(e.sourceCount))
            << "rows of " << e.table << " on node 3";
    }
    EXPECT_EQ(node3->count(fmt::format("SELECT COUNT(*) FROM `{}`.`user` WHERE remark = "
                                       "'target-only'",
                                       db)),
              0)
        << "rows of the target's own are left on node 3";
}

// The cluster's write-set limits as node 1 applies them; each case restores the default
// afterwards. Step 7 (and others) would pass them: the run finds it before step 5 and stops
// with a line naming the limit and the steps that pass it, then the fatal line, and every node
// keeps the target as it was.
TEST_F(Galera, AStepOverTheWriteSetLimitsIsFoundBeforeAnythingIsEmptied) {
    const struct {
        const char* variable;
        const char* limit;
        const char* byDefault;
        const char* finding;  // a regular expression for the limit's line, up to step 7's size
    } cases[] = {
        {"wsrep_max_ws_rows", "1000", "0",
         "wsrep_max_ws_rows = 1000: (.+、)?第 7 步的写集有 \\d+ 行"},
        {"wsrep_max_ws_size", "1048576", "2147483647",
         "wsrep_max_ws_size = 1048576: (.+、)?第 7 步的写集估计有 \\d+ 字节"},
    };
    auto node1 = cluster_.connect(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", c.variable, c.limit));
        const std::string db = fmt::format("galera_{}", c.variable);
        ASSERT_NO_FATAL_FAILURE(createTarget(*node1, db));
        for (const std::string& stmt : splitStatements(readLib("sample_target.sql")))
            node1->exec(stmt);
        const std::string before = dumpAll(*node1, db);
        node1->exec(fmt::format("SET GLOBAL {} = {}", c.variable, c.limit));
        RunResult run = migrate(src_, cluster_.dsn(1, db));
        node1->exec(fmt::format("SET GLOBAL {} = {}", c.variable, c.byDefault));

        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        // The finding's line among the others before the fatal line that counts them.
        EXPECT_TRUE(std::regex_match(
            run.err,
            std::regex(
                std::string("(  .+\n)*  ") + c.finding +
                "(、.+)?\n(  .+\n)*"
                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                "写入前检查未通过，未清空、未写入任何数据: 目标库有 [0-9]+ 处问题（见上）\n")))
            << "standard error: " << run.err;
        EXPECT_EQ(run.out.find("[5/9]"), std::string::npos) << run.out;
        for (int n = 1; n <= Cluster::nodes; ++n) {
            auto node = cluster_.connect(n);
            EXPECT_TRUE(dumpAll(*node, db) == before) << "node " << n << " changed";
        }
    }
}

}  // namespace
}  // namespace mig::test
