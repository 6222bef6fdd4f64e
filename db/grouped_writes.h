#pragma once
// One statement text executed for many parameter sets in one round trip (MariaDB's bulk
// execution), and the writing of a list in runs of such groups with the outcome of writing it
// one row at a time: the same rows, the same keys, and on failure the same message and the
// same log line.

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "db/operation_log.h"
#include "db/row_handler.h"
#include "db/value.h"

namespace mig {

// True when one-row writes in this transaction may go in groups: the setting allows it, the
// server takes bulk execution (it has it, and no binary log in STATEMENT format refuses it),
// and inserts read their keys back by RETURNING.
bool bulkAvailable(const DbTransaction& tx);
// The part of bulkAvailable that the handle decides alone (all but the server's capability,
// which every MariaDB that has RETURNING offers).
bool bulkWanted(const DbHandle& h);

// The largest group length to take next from `remaining` one-row inserts with keys that the
// server assigns. A group is one statement whose row count the server does not know ahead;
// InnoDB then reserves keys in runs of 1, 2, 4, ... and drops what the statement leaves
// unused, so only lengths of 2^k - 1 use exactly what they reserve and leave the keys of the
// one-at-a-time path. At most `longest` (itself 2^k - 1).
inline constexpr size_t longestGroup = 1023;
size_t groupLengthFor(size_t remaining, size_t longest = longestGroup);

// The bytes that item `i` of a list takes on the wire, as valuesBytes counts its parameter sets.
using ItemBytes = std::function<size_t(size_t i)>;

// The length of the group at item `first` of a list of `count`: the longest of 1, 3, 7, ...
// (groupLengthFor, at most `longest`) whose items come to at most `bytes` together, by
// `itemBytes` (none: every item counts as nothing). One item is a group whatever it takes.
size_t groupLengthAt(size_t first, size_t count, size_t longest, uint64_t bytes,
                     const ItemBytes& itemBytes);

// What bounds the groups of a list that writeInGroups writes: at most `longest` items, and
// items of at most groupBytes of the target together, by `bytes` (none for items too small
// to count, such as rows that the tool makes itself of a few numbers).
struct ItemSizes {
    size_t longest = longestGroup;
    ItemBytes bytes;
};

// The length of the run that writeInGroups writes at item `first` of a list of `count`, in a
// transaction that takes groups (bulkAvailable); the one place that length is chosen, also
// for a group that is made ahead of its turn.
size_t runLengthAt(const DbTransaction& tx, size_t first, size_t count, const ItemSizes& items);

// The statement of a group that failed, with its first parameter set, not yet logged
// (Error::unlogged): writeInGroups logs it when the group's error stands and drops it when the
// run is written again one row at a time; runInTransaction logs what is left unsettled.
struct UnloggedStatement {
    DbHandle* handle;
    std::string sql;
    Values firstSet;
    Error error;  // without `unlogged`
    std::source_location where;
    OperationClock::duration elapsed{};
    // The error is one that the row's values cause (isRowCaused), or the group was refused
    // before anything went out: the run may be written again one row at a time.
    bool rowCaused = false;
};

// `error` carrying `sql` with `firstSet` unlogged; `rowCaused` as UnloggedStatement's. Secrets
// bound in `firstSet` are blotted out of the error's text.
Error unloggedFailure(DbTransaction& tx, std::string_view sql, const Values& firstSet, Error error,
                      bool rowCaused, const std::source_location& where,
                      OperationClock::duration elapsed = {});

// Logs the statement of a failed group carried by `e`, and clears it.
void logUnsettledGroup(Error& e);

// One group's parameter sets, bound for the wire ahead of sending, so that the binding can be
// done while the server works on the group before (runWriteGroup's `meanwhile`).
struct ParamArrays;
struct BoundGroup {
    std::vector<Values> sets;
    std::shared_ptr<ParamArrays> arrays;  // points into `sets`: move the group, never copy it
    Status bound;                         // the first value the server could not take
};
BoundGroup bindGroup(const DbTransaction& tx, std::vector<Values> sets);

// `sql` executed once for every parameter set of the group, in order; rows it returns
// (RETURNING) go to `rows` in that order. A group larger than the server's packet allows goes
// as several statements of 2^k - 1 sets each (keys stay those of one row at a time); a single
// set too large is refused unsent. A failure carries its statement unlogged (UnloggedStatement);
// a slow group is logged with its first set and how many sets it had. `meanwhile`, when given,
// runs once while the server works on the group.
Result<WriteOutcome> runWriteGroup(DbTransaction& tx, std::string_view sql, BoundGroup& group,
                                   const RowHandler* rows,
                                   const std::function<void()>& meanwhile = {},
                                   std::source_location where = std::source_location::current());
Result<WriteOutcome> runWriteGroup(DbTransaction& tx, std::string_view sql,
                                   std::vector<Values> sets, const RowHandler* rows = nullptr,
                                   std::source_location where = std::source_location::current());

// True for the errors that the values of one row cause (a duplicate key, a foreign key, a
// value that does not fit, a refused row, a row too large for one packet, a lookup that found
// nothing): a group failing with one is written again one row at a time, where the row that
// causes it fails alone with its own statement. Any other error (a lock wait, a deadlock, an
// interruption, a lost connection, a read-only or full server) is no row's doing and ends the
// step as it is.
bool isRowCaused(const Error& e);

// Writes items 0 .. count-1 of a list in order by `run`, one function for any run of items
// [first, first+len): at length 1 it sends the one-row statements, longer it sends groups.
// Where the transaction allows groups (bulkAvailable) runs are as long as runLengthAt says,
// each inside a savepoint; a run that fails with an error a row causes (its
// UnloggedStatement says so) is rolled back to it and written again one item at a time, so that the
// error returned is the one the one-at-a-time path gives. Any other error, a rollback that fails
// (the server ended the transaction) or a lost connection sends nothing again: the group's own
// error is returned and its statement logged. Elsewhere every run is one item. `written` hears the
// number of items done after every run.
using RunWriter = std::function<Status(DbTransaction& tx, size_t first, size_t len)>;
Status writeInGroups(DbTransaction& tx, size_t count, const RunWriter& run,
                     const std::function<void(size_t done)>& written, const ItemSizes& items = {},
                     std::source_location where = std::source_location::current());

}  // namespace mig
