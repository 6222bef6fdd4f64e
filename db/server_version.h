#pragma once
// What a server's version text tells: whether it is MariaDB, and from which version on.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mig {

// True for a version text that contains "MariaDB".
bool isMariaDb(std::string_view version);

// True for a MariaDB version text that counts as `want` (major, minor, ...) or later, part by
// part as numbers: the first part that differs decides, and a version whose parts run out
// before that does not count ("10.5.8-MariaDB-log" and "11-MariaDB" are 10.5.0 or later,
// "10.5-MariaDB" is not).
bool isMariaDbAtLeast(std::string_view version, std::initializer_list<uint64_t> want);

// Whether a prepared XA branch outlives the session that prepared it, so that another session
// can commit it: MariaDB from 10.5.2, MySQL from 5.7.7. Before, the server rolls a prepared
// branch back when its connection closes, and a branch whose connection is lost between the
// two phases is gone without trace.
bool preparedBranchesOutliveSessions(std::string_view version);

// Which servers take INSERT ... RETURNING: MariaDB 10.5.0 and later ("10.11.6-MariaDB" counts,
// "10.4.30-MariaDB" and "10.5-MariaDB" do not).
bool isMariaDb105OrLater(const std::string& version);

}  // namespace mig
