#pragma once
// Writes of one statement text each (one-row inserts and updates, batch inserts) sent in
// groups of one round trip each, with the outcome of sending them one at a time: the same
// rows, the same keys, and on failure the same message and log line.

#include <cstddef>
#include <functional>

#include "db/db.h"

namespace mig {

// Writes items 0 .. count-1 of a list in order. Where the transaction allows groups
// (bulkAvailable), `group` writes a run of items [first, first+len) inside a savepoint; when it
// fails, the savepoint is rolled back and `one` writes the run's items one by one, so that the
// error returned is the one that the one-at-a-time path gives. When the rollback fails (the
// server ended the transaction) or the connection is lost, nothing is sent again: the group's
// own error is returned and its statement logged. Elsewhere every item goes through `one`.
// `written` hears the number of items done after every run. Runs are at most `longest` items
// (see groupLengthFor).
Status writeInGroups(DbTransaction& tx, size_t count,
                     const std::function<Status(DbTransaction&, size_t first, size_t len)>& group,
                     const std::function<Status(size_t index)>& one,
                     const std::function<void(size_t done)>& written,
                     size_t longest = longestGroup);

}  // namespace mig
