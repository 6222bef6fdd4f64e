#pragma once
// Before step 5: whether each transaction that the run will send fits the target's limits on
// one transaction. A target with a binary log, or a cluster node (whose write sets are built the
// same way), keeps a transaction's events in a cache of at most max_binlog_cache_size bytes; a
// cluster refuses a write set above wsrep_max_ws_size bytes or wsrep_max_ws_rows rows. A
// transaction past one fails in the middle of the run (error 1197, or the cluster's refusal),
// after step 5 has emptied the target; found here, the run stops before anything is changed.
// Reads: the target's variables and, where a limit applies, the row count and size of the
// catalogue tables that step 6 replaces. Writes: nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "stages/device_split_plan.h"
#include "stages/source_snapshot.h"

namespace mig {

// What the target says of its limits (SHOW VARIABLES).
struct TargetLimits {
    bool binlog = false;               // log_bin
    std::string binlogFormat = "ROW";  // binlog_format: ROW, STATEMENT or MIXED
    bool annotateRows = true;          // binlog_annotate_row_events; where unknown, assumed on
    uint64_t maxBinlogCacheSize = 0;   // max_binlog_cache_size
    bool cluster = false;              // wsrep_on
    uint64_t maxWsSize = 0;            // wsrep_max_ws_size
    uint64_t maxWsRows = 0;            // wsrep_max_ws_rows; 0 is no limit
};

// The rows and bytes that a catalogue table of the target holds now: step 6 deletes them in its
// transaction, and a row-based log carries each deleted row.
struct TableNow {
    uint64_t rows = 0;
    uint64_t bytes = 0;  // the table's data as the server counts it (whole pages for InnoDB)
};
struct CatalogueNow {
    TableNow subscribe, payment, system;
};

// One transaction of the run, estimated from the rows it writes, on the safe side (see
// README: what the target needs). `name` is how the findings name it ("第 7 步",
// "第 6 步 subscribe 表").
struct TransactionEstimate {
    std::string name;
    uint64_t rows = 0;             // rows inserted, updated or deleted
    uint64_t rowEvents = 0;        // as row events: images, table maps, headers
    uint64_t statementTexts = 0;   // the statements' texts as sent, as a row-based log notes them
    uint64_t statementEvents = 0;  // as statements with their values written in
    uint64_t keys = 0;             // a cluster's certification keys of the rows
    bool grouped = false;          // its one-row writes go in groups (WriteShape::groups)
};

// How the writes go, as far as the estimate needs to know.
struct WriteShape {
    std::string database;   // the target's, named in the log's events
    bool groups = false;    // one-row writes go in groups (bulkWanted)
    bool returning = true;  // inserts carry RETURNING
};

// SHOW VARIABLES of the limits; a server without one of them (MySQL has no cluster variables)
// leaves its default here.
Result<TargetLimits> readTargetLimits(DbHandle& dst);
// The catalogue tables that step 6 will replace (those whose source list is not empty), as the
// target holds them now: COUNT(*) and information_schema's data_length.
Result<CatalogueNow> readCatalogueNow(DbHandle& dst, const SourceSnapshot& snapshot);

// The transactions of steps 6 (one per non-empty catalogue list), 7, 8 and 9, in order.
std::vector<TransactionEstimate> estimateTransactions(const SourceSnapshot& snapshot,
                                                      size_t paidCount,
                                                      const std::vector<splitInfo>& splits,
                                                      const CatalogueNow& now,
                                                      const WriteShape& shape);

// The bytes of `t` in the binary log's cache, and in a cluster's write set.
uint64_t binlogBytes(const TransactionEstimate& t, const TargetLimits& limits);
uint64_t writeSetBytes(const TransactionEstimate& t, const TargetLimits& limits);

// One line per limit that some transaction would pass, each indented by two blanks, naming
// every such transaction with its size ("max_binlog_cache_size = N: 第 7 步的事务估计要 X
// 字节、第 9 步的事务估计要 Y 字节的二进制日志缓存"); empty when all fit.
std::vector<std::string> limitFindings(const TargetLimits& limits,
                                       const std::vector<TransactionEstimate>& transactions);

// Reads the limits (and, where one applies, the catalogue's size) and gives limitFindings of
// the run's transactions.
Result<std::vector<std::string>> checkTransactionLimits(DbHandle& dstDB,
                                                        const SourceSnapshot& snapshot,
                                                        const std::vector<int64_t>& paidIDs,
                                                        const std::vector<splitInfo>& splits);

}  // namespace mig
