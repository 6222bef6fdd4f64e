#pragma once
// The session that every connection to either server starts with, whatever the server's
// globals (or an init_connect) say. A session's meaning must come from the tool alone: a
// global sql_select_limit would cut the source's reads short without an error, a global
// completion_type of RELEASE would end the connection at the first COMMIT, a global sql_mode
// could change what is read (PAD_CHAR_TO_FULL_LENGTH) or written (EMPTY_STRING_IS_NULL, long
// texts cut short), and time limits on statements or joins would fail steps after the target
// was emptied. Each setting is written as its real default value, never as DEFAULT, which in
// a session means the global.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace mig {

// How long a statement waits for a metadata lock (a TRUNCATE behind an idle transaction that
// has read the table) before it fails with the server's lock-wait error.
inline constexpr std::chrono::seconds sessionLockWait{60};

// One SET statement for a server of this version text (MariaDB and MySQL name their
// statement time limit and isolation variable differently):
// - sql_mode: strict for all tables, zero dates allowed, no empty-string-to-NULL, and a zero
//   id kept as zero (a copied row names its id, whatever it is), set whole so that no flag of
//   the global mode remains;
// - no row limit on results, no join-size limit, no statement time limit;
// - COMMIT ends only the transaction (completion_type NO_CHAIN), autocommit on between the
//   tool's explicit transactions, REPEATABLE READ (a STATEMENT binary log takes InnoDB
//   writes only so), foreign-key, unique and CHECK constraints enforced as the target
//   declares them, sql_auto_is_null off, safe updates off;
// - the lock wait bounded by `lockWait` (whole seconds, at least 1).
std::string sessionSetupStatement(std::string_view serverVersion,
                                  std::chrono::seconds lockWait = sessionLockWait);

// DbSettings::sessionSetup for both handles: sessionSetupStatement with this lock wait.
std::function<std::string(std::string_view)> pinnedSession(
    std::chrono::seconds lockWait = sessionLockWait);

// In-memory temporary tables of up to this many bytes for the source's sessions: step 3's
// UNION of a million paying users' ids outgrew the usual 16 MiB and went to disk, seven times
// slower. Memory is taken as rows come, only while a statement needs it.
inline constexpr long long sourceTempTableBytes = 256LL << 20;

// pinnedSession for the source: tmp_table_size and max_heap_table_size of
// sourceTempTableBytes besides.
std::function<std::string(std::string_view)> pinnedSourceSession(
    std::chrono::seconds lockWait = sessionLockWait);

}  // namespace mig
