#pragma once
// A COMMIT whose answer never came: the link broke after the COMMIT went out, and the server
// may have committed before it noticed, or not. The outcome is settled by looking, on a new
// connection, once the old session is gone from the server (asked to end when it lingers, so
// that it can neither commit later nor keep its locks): a row that only the transaction wrote
// is there exactly when it was committed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "db/handle.h"

namespace mig {

// What tells whether a transaction was committed, kept up to date by its body.
struct CommitWitness {
    // The table of the row, as a statement names it; empty when the transaction wrote nothing
    // (either outcome leaves the database as it was).
    std::string table;
    // The key of a row that only the transaction wrote, the one written last (zero is a key
    // like any); none when no row tells (the transaction wrote keys the table may have held
    // before it).
    std::optional<int64_t> id;
};

// How long the old session may take to end on the server, and how long a server that takes no
// new connection (restarting, say) is waited for.
inline constexpr std::chrono::seconds lostCommitWait{60};

// `commitError` (the COMMIT's lost connection) with the outcome appended: committed whole,
// rolled back, or unknown with how to find out. `oldSession` is the server's id of the lost
// connection. Its statements go through the statement log like any. `committed` is set when
// the transaction is found committed whole. `since` as for endLostBranch.
Error settleLostCommit(DbHandle& h, const Error& commitError, uint64_t oldSession,
                       const CommitWitness& witness,
                       std::chrono::steady_clock::time_point since = {}, bool* committed = nullptr);

// A branch of an XA transaction whose XA PREPARE or XA COMMIT lost its connection. A prepared
// branch outlives its session, so once the old session has ended on the server (asked to end
// when it lingers), a new connection ends the branch as `commit` says: XA COMMIT, or XA
// ROLLBACK. Succeeds when the branch is then ended that way: ended by the new connection, or
// unknown to the server, which for a commit means the lost XA COMMIT went through, and for a
// rollback that the branch never prepared and the server rolled it back with its session.
// Otherwise `lost` with what was found and the statement that ends the branch by hand;
// `reached` then tells whether the server took a new connection at all. `since`: when the old
// session was already there; a server up for less time was restarted, and its sessions are
// new ones whatever their ids.
struct LostBranch {
    uint64_t oldSession = 0;
    std::string xid;
    std::chrono::steady_clock::time_point since;
};
Status endLostBranch(DbHandle& h, const Error& lost, const LostBranch& branch, bool commit,
                     bool* reached = nullptr);

}  // namespace mig
