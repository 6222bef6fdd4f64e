#pragma once
// Work spread over several connections of one handle at once, and still one unit: the one place
// that owns those connections, their transactions and the threads that run work on them. The
// caller hands it pieces of work and the most connections it may use. With one connection the
// pieces run in order on the calling thread, in one plain transaction: every transaction of the
// tool that is not a savepoint begins and ends here (runInTransaction and runInReadSnapshot are
// groups of one).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/lost_commit.h"

namespace mig {

// One piece of a group's work, run in the group's transaction on whichever of its connections
// is free. The pieces are handed out in their order; with several connections they run side by
// side, so a piece must not depend on another having run.
using WorkItem = std::function<Status(DbTransaction&)>;

// What a caller asks of a group.
struct GroupRun {
    // At most this many connections (0 counts as 1); fewer where the server gives fewer.
    size_t width = 1;
    // A write group runs this once everything is committed, while SIGINT and SIGTERM still wait:
    // they are held from the first prepare to the last commit, so that an interruption leaves
    // no branch prepared, and the caller can note the new state before one is let through.
    std::function<void()> committed;
    // Runs instead, while they still wait, when a write group ends with branches that may
    // still be prepared (the server went away between the two phases, say): its error names
    // them and the statements that end them.
    std::function<void()> undecided;
};

struct WriteGroup {
    GroupRun run;
    // Names an XA transaction in its ids, beside the tool and the database.
    std::string name;
    // The connection of a session to run on; then there is one connection.
    Connection* held = nullptr;
    // Runs first in every connection's transaction, before any piece (a session setting that
    // the pieces need), and last, after its last piece (putting it back).
    TransactionBody onEachBegin;
    TransactionBody onEachEnd;
    // Runs once on the first connection before any piece begins: what the pieces build on
    // (rows whose server-given keys they use), which must keep its own order.
    TransactionBody first;
    // Settles a plain transaction's COMMIT that loses its connection.
    const CommitWitness* witness = nullptr;
    // How much work each piece is, where known: several connections take the heaviest first.
    std::vector<size_t> weights;
};

// Sets `group` to write with foreign-key checks off on each of its connections, for rows that
// name rows another connection of the group writes, which a check would wait for. Whether the
// switch took is not looked at; the scope puts the checks back on every exit, so a pooled
// connection never keeps them off.
void withoutForeignKeyChecks(WriteGroup& group);

// The pieces in one transaction. On one connection (width 1, only one could be opened, or the
// server takes no XA: a cluster node, or one that refuses XA START) that is START TRANSACTION,
// the pieces in order, COMMIT; ROLLBACK after the first failure. On several, each connection
// holds one branch of an XA transaction: XA START, its pieces, XA END and XA PREPARE; only once
// every branch has prepared, XA COMMIT of each. A failure before that rolls every branch back
// and is the result; no piece is begun after it.
Status runWriteGroup(DbHandle& db, const WriteGroup& group, const std::vector<WorkItem>& items);

struct ReadGroup {
    GroupRun run;
    // Every table the work reads, as statements name them: locked for reading while the
    // connections open their views, so that no writer commits between the first and the last.
    std::vector<std::string> tables;
};

// `first` alone, then the pieces, on connections that each hold a read-only transaction with a
// consistent snapshot at isolation level REPEATABLE READ, all of them of the same state of the
// database: the views are opened while another connection holds LOCK TABLES ... READ on the
// tables (or FLUSH TABLES WITH READ LOCK where the tables cannot be locked). Where neither is
// allowed, one connection reads everything, in one such transaction. Gives the number of
// connections that read; the first failure otherwise.
Result<size_t> runReadGroup(DbHandle& db, const ReadGroup& group, const TransactionBody& first,
                            const std::vector<WorkItem>& items);

// The most connections a group should open on the handle's server: `wanted`, less where the
// server's max_connections, or the user's max_user_connections, leave less room beside `others`
// that the run holds there already; at least 1.
Result<size_t> connectionBudget(DbHandle& db, size_t wanted, size_t others);

}  // namespace mig
