#pragma once
// Helpers for tests that drive the db layer against the test server: a recorder of what goes
// on the wire and of what the statement log prints, rows read through a handle, the server's
// own counters of prepared statements, and killing a connection from another session.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace mig::test {

// A FILE* that writes into memory, for capturing the statement log.
class MemoryFile {
  public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::FILE* file() const { return file_; }
    // Everything written so far.
    std::string text() const;
    // What was written since the last call of `take` (or since the start).
    std::string take();

  private:
    std::FILE* file_ = nullptr;
    char* buf_ = nullptr;
    size_t size_ = 0;
    size_t taken_ = 0;
};

// The slow threshold of the statement logs that tests read: none is slow, since a loaded
// machine makes any statement slow now and then, and a slow entry would then come into a log
// that a test expects as it is. A test of slow entries asks for the tool's own threshold.
inline constexpr std::chrono::nanoseconds neverSlow = std::chrono::nanoseconds::max();

// Statement settings for a handle under test: every statement text sent is recorded in
// order, and the statement log writes into memory.
class Recorder {
  public:
    explicit Recorder(std::chrono::nanoseconds slowThreshold = neverSlow);
    DbSettings settings() const;

    // Every statement text that went on the wire, in order.
    const std::vector<std::string>& wire() const { return *wire_; }
    void clearWire() { wire_->clear(); }
    // Statement texts sent since position `from` of wire().
    std::vector<std::string> wireSince(size_t from) const;

    StatementLog& log() { return *log_; }
    std::string logText() const { return logOut_->text(); }
    std::string takeLog() { return logOut_->take(); }

  private:
    std::shared_ptr<std::vector<std::string>> wire_;
    std::shared_ptr<MemoryFile> logOut_;
    std::shared_ptr<StatementLog> log_;
};

// openDb with the recorder's settings; a failed opening is a test failure and gives nullptr.
std::unique_ptr<DbHandle> openRecorded(const std::string& dsn, const Recorder& rec,
                                       std::source_location loc = std::source_location::current());

using ValueRows = std::vector<std::vector<Value>>;

// Every row of a query issued through the db layer (binary protocol with parameters, text
// protocol without).
Result<ValueRows> fetchRows(DbRef db, std::string_view sql, const Values& params = {});

// The server's counters of prepared-statement commands for the session of the connection
// the handle (or transaction) uses. Read with a plain query, which counts in none of them.
struct PreparedCounters {
    int64_t prepare = 0;
    int64_t execute = 0;
    int64_t close = 0;
    bool operator==(const PreparedCounters&) const = default;
};
PreparedCounters preparedCounters(DbRef db,
                                  std::source_location loc = std::source_location::current());

// CONNECTION_ID() of the connection the handle (or transaction) uses; -1 after a failure.
int64_t connectionIdOf(DbRef db, std::source_location loc = std::source_location::current());

// Kills connection `id` from a session of its own and waits until the server has closed it.
void killConnection(int64_t id, std::source_location loc = std::source_location::current());

// A TCP port on 127.0.0.1 on which nothing listens (bound once by us, then released).
unsigned closedLocalPort();

// `text` with every character that means something in an ECMAScript regex escaped.
std::string regexEscape(std::string_view text);

// Upper-case hex digits of the bytes, as the server's HEX() writes them.
std::string hexOf(std::string_view bytes);

}  // namespace mig::test
