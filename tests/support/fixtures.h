#pragma once
// Small builders shared by the tests of the migration steps: records for the pure split-plan
// tests, a console whose text can be read back, a handle on a test database that records what
// goes on the wire and runs on a fixed clock, and short forms of statements for comparing
// statement sequences.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "model/records.h"
#include "stages/console.h"

namespace mig::test {

// A device of `userId`; the other fields carry values derived from the id, so that a copy
// can be told from another device's.
Device deviceRecord(int64_t id, int64_t userId, std::string identifier);

// A login method; `authType` goes in unchanged ("device", "email", "Device ", ...).
AuthMethod authRecord(int64_t id, int64_t userId, std::string authType, std::string identifier);

// The time a fixed clock reads: 2024-05-06 07:08:09.123 UTC, whole milliseconds.
DateTime fixedClockTime();
// A second fixed time, one day later, for telling a step's `now` from the statement time.
DateTime otherFixedTime();
// `t` as the test server shows a DATETIME(3) column read in the machine's zone.
std::string serverTimeText(const DateTime& t);

// A Console over a memory buffer.
class ConsoleCapture {
  public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    Console& console() { return *console_; }
    std::string text() const;

  private:
    std::FILE* file_ = nullptr;
    char* buf_ = nullptr;
    size_t size_ = 0;
    std::unique_ptr<Console> console_;
};

// A DbHandle on a test database whose statement texts are recorded in order, whose statement
// log writes (without colours) into memory, and whose clock is fixed.
class StageHandle {
  public:
    struct Options {
        DateTime clock = fixedClockTime();
        // Each reading of the clock after the first is this much later than the one before.
        int64_t clockStepMillis = 0;
        // Log every statement as slow, so that the log shows each one with its values.
        bool logEveryStatement = false;
        bool forceLastInsertId = false;
        // Off: steps 8 and 9 send one statement per row, the sequence these tests spell out;
        // the grouped path has tests of its own.
        bool bulkExecution = false;
        // Sent on each new connection after the charset (DbSettings::sessionSetup).
        std::function<std::string(std::string_view)> sessionSetup;
        // Off for work on several connections at once: the texts are recorded in one list.
        bool recordWire = true;
    };
    explicit StageHandle(const std::string& dsn);
    StageHandle(const std::string& dsn, Options options);
    ~StageHandle();
    StageHandle(const StageHandle&) = delete;
    StageHandle& operator=(const StageHandle&) = delete;

    // False when the opening failed (the error is in openError()).
    explicit operator bool() const { return handle_ != nullptr; }
    const std::string& openError() const { return openError_; }
    DbHandle& db() { return *handle_; }

    // Position in the recorded texts, for wireSince.
    size_t mark() const { return wire_->size(); }
    std::vector<std::string> wireSince(size_t from) const;
    std::string logText() const;
    // The statements of logText() in the order logged, rendered with their values.
    std::vector<std::string> loggedStatements() const;

  private:
    std::shared_ptr<std::vector<std::string>> wire_;
    std::FILE* logFile_ = nullptr;
    char* logBuf_ = nullptr;
    size_t logSize_ = 0;
    std::unique_ptr<DbHandle> handle_;
    std::string openError_;
};

// A small source database for the snapshot and copy steps, as statements for
// TempDatabase::execScript over the schema's tables. Every column that a record type holds
// without an "absent" state carries a value, so that a copied row can equal its source row.
//   user 1: paid, live; user 2: paid, marked deleted; user 3: not paid; user 4: paid, live,
//   with zero (NULL or all-zero) created and updated times in its rows.
//   user_auth_methods 10 (1, email), 11 (1, device "dev-1b"), 12 (1, device, deleted),
//     13 (2, device "dev-2"), 14 (3, device), 15 (4, "Device")
//   user_device 20 (1, "dev-1a"), 21 (1, "dev-1b"), 22 (2), 23 (3), 24 (4, zero times)
//   order 30 (1, status 3), 31 (1, status 1), 32 (2, status 5), 33 (3, status 2),
//     34 (4, status 3, zero times)
//   user_subscribe 40 (1), 41 (2), 42 (3); apple_iap_transactions 50 (2), 51 (3)
//   system_logs 60 (object 1, type 1), 61 (object 2, type 7), 62 (object 3, content naming
//     user 1), 63 (object 4, type 4, zero created time)
//   subscribe 70, 71 (71 with zero times); payment 80; system: none.
// The paid users of this source are 1, 2 and 4.
std::string sourceFixtureScript();
inline const std::vector<int64_t> sourceFixturePaidIDs = {1, 2, 4};

// A statement text in a short form: "INSERT `table` xN" for an insert of N rows,
// "SAVEPOINT" and "ROLLBACK TO SAVEPOINT" without the savepoint's name, "SELECT `table`" and
// "UPDATE `table`" for selects and updates; everything else unchanged.
std::string statementShape(std::string_view sql);
std::vector<std::string> statementShapes(const std::vector<std::string>& texts);

}  // namespace mig::test
