#pragma once
// What a handle's server says about itself, and a named lock that a handle holds for its whole
// life: the guards a run sets up before it writes anything.

#include <cstdint>
#include <optional>
#include <string>

#include "db/handle.h"

namespace mig {

// Which server and which database a handle reaches, as the server itself reports them (a
// proxy in between changes none of it).
struct ServerIdentity {
    std::string hostname;                 // @@hostname
    int64_t port = 0;                     // @@port
    int64_t serverId = 0;                 // @@server_id
    std::string serverUuid;               // @@server_uuid where the server has one (MySQL)
    std::optional<std::string> database;  // DATABASE(); none when no database is selected
    bool namesIgnoreCase = false;         // @@lower_case_table_names is not 0
};

// Read on the handle's connection, unlogged.
Result<ServerIdentity> readServerIdentity(DbHandle& h);

// Whether two identities name one database of one server.
bool sameDatabase(const ServerIdentity& a, const ServerIdentity& b);

// GET_LOCK(name, 0) on the handle's connection, and on every connection the handle's pool opens
// after it (one that replaces a lost connection), before that connection is handed out: the
// lock belongs to a session, and the handle works over one connection, so the lock is held for
// the handle's whole life without a connection of its own. Taken: nullopt. Held by another
// session: the holder's connection id (0 when it let go in the meantime). A connection opened
// later on which the lock cannot be taken fails to open, with an error that says so, unless
// the lock is held by the handle's own session that took it (busy while a second connection
// opens).
Result<std::optional<int64_t>> holdNamedLock(DbHandle& h, const std::string& name);

}  // namespace mig
