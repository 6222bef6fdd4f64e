#pragma once
// What a handle is opened with, and what it learns of its server when it opens: the floor
// that connections, the pool and the handle all stand on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/datetime.h"

namespace mig {

class StatementLog;  // db/statement_log.h

struct DbSettings {
    std::shared_ptr<StatementLog> log;  // one log for both handles; required
    // The clock for automatic created/updated times: local clock, nearest millisecond.
    std::function<DateTime()> clock = [] { return clockNow().roundedToMillis(); };
    // Gives, for the server's version text, the statement sent on every new connection right
    // after the charset statement, not logged; its failure fails the connection. Unset (or an
    // empty text) sends nothing. Both of the run's handles: pinnedSession().
    std::function<std::string(std::string_view serverVersion)> sessionSetup;
    // Sees every statement text as it goes on the wire (plain, prepared, transaction control).
    std::function<void(std::string_view)> wireObserver;
    // Read inserted keys through the last insert id even where RETURNING is available.
    bool forceLastInsertId = false;
    // Keep prepared statements per connection and execute them again for the same text,
    // instead of prepare, execute, close each time: one round trip per statement, not three.
    bool reusePreparedStatements = true;
    // Send groups of one-row writes as one statement over many parameter sets (MariaDB's bulk
    // execution) where the server offers it and inserts read keys back by RETURNING; off, or
    // elsewhere, every row goes as a statement of its own.
    bool bulkExecution = true;
};

// Limits of the server, read once when a handle opens: statements and groups are sized below
// them instead of assuming a server's defaults.
struct ServerLimits {
    uint64_t maxAllowedPacket = 0;      // @@max_allowed_packet: one statement with its values
    uint64_t maxPreparedStmtCount = 0;  // @@max_prepared_stmt_count: server-wide
    // A binary log in STATEMENT format (@@log_bin, @@binlog_format): the server refuses bulk
    // execution then ("Only row based replication supported for bulk operations").
    bool statementBinlog = false;
};

}  // namespace mig
