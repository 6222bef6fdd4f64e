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
// and per value nine bytes of type and length besides a text's own bytes.
size_t statementBytes(std::string_view sql, const Values& params);
size_t valuesBytes(const Values& params);

// The largest statement the server takes: its max_allowed_packet, at most the client's own
// 64 MiB (and 16 MiB, MariaDB's default, when the server's value could not be read).
uint64_t packetLimit(const ServerLimits& limits);
uint64_t packetLimit(const DbHandle& h);
// What a group of parameter sets may take: the packet limit less an eighth, for the bytes of
// the protocol that the count above leaves out.
uint64_t groupBudget(const DbHandle& h);

// Refuses unsent a statement larger than packetLimit, saying so with the limit.
Status fitsPacket(const DbHandle& h, std::string_view sql, const Values& params);

}  // namespace mig
