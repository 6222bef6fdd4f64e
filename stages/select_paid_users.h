#pragma once
// Step 3. Reads: `order` and apple_iap_transactions joined to `user` on the source.
// Writes: nothing; gives the paying users' ids, ascending.

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "stages/console.h"

namespace mig {

inline constexpr int64_t orderStatusCompleted = 3;

// Sent byte for byte: the server joins, de-duplicates and orders; only ids come back.
inline constexpr std::string_view paidUserQuery =
    "\n\t\tSELECT DISTINCT t.uid FROM (\n"
    "\t\t\tSELECT user_id AS uid FROM `order` WHERE status = ? AND user_id > 0\n"
    "\t\t\tUNION\n"
    "\t\t\tSELECT user_id AS uid FROM apple_iap_transactions WHERE user_id > 0\n"
    "\t\t) t\n"
    "\t\tINNER JOIN user u ON u.id = t.uid\n"
    "\t\tORDER BY t.uid\n"
    "\t";

// Prints the step line and the count. The error is the step's whole fatal message.
Result<std::vector<int64_t>> selectPaidUsers(DbRef srcDB, Console& console);

}  // namespace mig
