#pragma once
// How large a statement may be on the target's wire: below the server's own max_allowed_packet
// (read when the handle opened), never assumed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/db_settings.h"
#include "db/handle.h"
#include "db/value.h"

namespace mig {

// The client's error number for a packet larger than max_allowed_packet; our own refusals of a
// statement or a group too large for the server carry it too (nothing is sent for them).
inline constexpr unsigned packetTooLargeCode = 2020;

// The client refuses commands larger than this before sending them, whatever the server takes.
inline constexpr uint64_t clientCommandBytes = 64u << 20;

// The bytes of one statement with its values, as the wire counts them, rounded up: the text,
// and per value nine bytes of type and length besides a text's own bytes (valueBytes).
size_t statementBytes(std::string_view sql, const Values& params);
size_t valuesBytes(const Values& params);
constexpr size_t valueBytes(size_t textBytes = 0) { return 9 + textBytes; }

// The largest statement the server takes: its max_allowed_packet, at most the client's own
// 64 MiB (and 16 MiB, MariaDB's default, when the server's value could not be read).
uint64_t packetLimit(const ServerLimits& limits);
uint64_t packetLimit(const DbHandle& h);
// What a group of parameter sets may take: the packet limit less an eighth, for the bytes of
// the protocol that the count above leaves out.
uint64_t groupBudget(const ServerLimits& limits);
uint64_t groupBudget(const DbHandle& h);

// The most that one group takes, whatever the server's packet allows. A writing connection
// holds the group it sends, the client's request made of it until that is out, and the next
// group, formed while the server writes this one: two to three times this. At 4 MiB a
// connection writing rows of 30 KB texts held about 13 MB, as one writing ordinary rows does
// (63 batches of 100 rows of a few hundred bytes, some 2 MiB on the wire, take that as
// values); with groups of 14 MiB (MariaDB's default packet of 16 MiB) it held 30 MB, in the
// same time. The server takes some 15 ms to write 4 MiB of such rows, well above a round trip.
inline constexpr uint64_t groupBytesCap = 4u << 20;
// What one group may take: groupBudget, at most groupBytesCap.
uint64_t groupBytes(const ServerLimits& limits);
uint64_t groupBytes(const DbHandle& h);

// Refuses unsent a statement larger than packetLimit, saying so with the limit.
Status fitsPacket(const DbHandle& h, std::string_view sql, const Values& params);

}  // namespace mig
