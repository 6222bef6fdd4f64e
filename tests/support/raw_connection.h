#pragma once
// A plain client connection to the test server, straight over Connector/C, so that tests can
// set up and inspect databases without going through the code they test.

#include <mysql.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace mig::test {

// One result row; a NULL column is nullopt. Every value comes as the text protocol's text.
using Row = std::vector<std::optional<std::string>>;

struct Rows {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

class RawConnection {
  public:
    // Connects to the test server (MIG_TEST_SERVER), selecting `database` unless it is empty.
    // Text travels as utf8mb4. A missing or unreachable server aborts the test program with
    // a message on stderr: a database test must never pass without its server.
    explicit RawConnection(std::string_view database = {});
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Runs one statement; on error records a fatal test failure naming the statement and the
    // caller's line (wrap in ASSERT_NO_FATAL_FAILURE to stop the test there).
    void exec(std::string_view sql, std::source_location loc = std::source_location::current());
    // Runs one statement; returns the server's error ("Error 1062 (23000): ...") or "".
    std::string tryExec(std::string_view sql);
    // Runs statements separated by ";" at a line end (the layout of schema/*.sql); chunks
    // that hold only blanks and "--" comments are skipped. Fails the test on the first error.
    void execScript(std::string_view script,
                    std::source_location loc = std::source_location::current());

    // A query's rows (and column names); fails the test on error and returns nothing then.
    Rows query(std::string_view sql, std::source_location loc = std::source_location::current());
    // A query's rows without failing the test: returns the error text, or "" and fills `out`.
    std::string tryQuery(std::string_view sql, Rows& out);
    std::vector<Row> queryRows(std::string_view sql,
                               std::source_location loc = std::source_location::current());
    // First column of the first row; fails the test when the query fails or returns no row.
    std::optional<std::string> scalar(std::string_view sql,
                                      std::source_location loc = std::source_location::current());

    // Makes `database` the default database of this connection; fails the test on error.
    void selectDatabase(std::string_view database,
                        std::source_location loc = std::source_location::current());

    MYSQL* handle() { return conn_; }

  private:
    std::string lastError() const;
    MYSQL* conn_ = nullptr;
};

// Renders rows as text for whole-table comparisons: the column names joined by "|", then one
// line per row in the order given, values joined by "|", NULL written as NULL. In values,
// "\" "|" line breaks and tabs are escaped as \\ \| \n \t so that every row stays one line.
// Every line ends with "\n".
std::string renderRows(const Rows& rows);

// Splits a script at ";" followed by a line break; drops chunks that are only comments/blanks.
std::vector<std::string> splitStatements(std::string_view script);

}  // namespace mig::test
