#pragma once
// The throwaway test server that scripts/test starts, and fresh databases on it.
//
// The server is named by the environment variable MIG_TEST_SERVER, in exactly this form:
//     migrate:PASSWORD@tcp(127.0.0.1:PORT)/
// A test that needs the server and does not find it, or cannot reach it, aborts with a
// message on stderr; it never passes or skips silently.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/raw_connection.h"
#include "tests/support/run_binary.h"

namespace mig::test {

struct ServerInfo {
    std::string user;
    std::string password;
    std::string host;
    unsigned port = 0;
};

// Parses the MIG_TEST_SERVER form; nullopt when the text does not have it.
std::optional<ServerInfo> parseServerVariable(std::string_view text);

// The parsed MIG_TEST_SERVER; aborts the program with a clear message when it is missing or
// malformed.
const ServerInfo& testServer();
// Makes testServer(), and all that builds on it, refer to `server` (nullptr: back to
// MIG_TEST_SERVER). PrivateServer uses it for its lifetime.
void useServer(const ServerInfo* server);
const std::string& serverUser();
const std::string& serverPassword();
const std::string& serverHost();
unsigned serverPort();
// "user:password@tcp(host:port)/", the DSN of the server without a database.
std::string serverDsnBase();

// A database of its own for one test: created with a unique name (process id, a counter and a
// random part, so parallel test processes never collide), the twelve tables of
// schema/tables.sql loaded unless asked otherwise, and dropped when the object goes away.
class TempDatabase {
  public:
    enum class Schema { Load, Empty };
    explicit TempDatabase(Schema schema = Schema::Load);
    ~TempDatabase();
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    const std::string& name() const { return name_; }
    // "user:password@tcp(host:port)/NAME?params"; no "?" when params is empty.
    std::string dsn(std::string_view params = "charset=utf8mb4&parseTime=True&loc=Local") const;

    // As RawConnection's, on a connection that has this database selected.
    void exec(std::string_view sql, std::source_location loc = std::source_location::current());
    std::string tryExec(std::string_view sql);
    void execScript(std::string_view script,
                    std::source_location loc = std::source_location::current());
    std::vector<Row> queryRows(std::string_view sql,
                               std::source_location loc = std::source_location::current());
    std::optional<std::string> scalar(std::string_view sql,
                                      std::source_location loc = std::source_location::current());

    // Every row of `table` (back-quoted here) ordered by `orderBy`, rendered by renderRows:
    // a header of the column names, then one line per row. `columns` narrows the columns,
    // e.g. "id,user_id" to leave out times that a run sets to its own clock.
    std::string dumpTable(std::string_view table, std::string_view orderBy = "id",
                          std::string_view columns = "*",
                          std::source_location loc = std::source_location::current());
    // Any query's result in the same rendering.
    std::string dumpQuery(std::string_view sql,
                          std::source_location loc = std::source_location::current());

    RawConnection& connection() { return conn_; }

  private:
    std::string name_;
    RawConnection conn_;
};

// The text of schema/tables.sql.
std::string schemaScript();

}  // namespace mig::test
