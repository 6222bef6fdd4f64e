/*
 * Counts the bytes of a statement and derives the limits they are held against. Each limit builds
 * on the one before: packetLimit, groupBudget, groupBytes; the DbHandle overloads pass in the
 * limits kept by the handle.
 */
#include "db/packet_size.h"

#include <fmt/format.h>

#include <algorithm>

namespace mig {

namespace {

constexpr uint64_t assumedLimit = 16u << 20;

}  // namespace

size_t valuesBytes(const Values& params) {
    size_t bytes = 0;
    for (const Value& v : params) {
        // A value that holds no string adds only the flat nine bytes: a number and "abc" make 9 +
        // 12 = 21.
        const std::string* s = v.get<std::string>();
        bytes += valueBytes(s ? s->size() : 0);
    }
    return bytes;
}

size_t statementBytes(std::string_view sql, const Values& params) {
    return sql.size() + valuesBytes(params);
}

uint64_t packetLimit(const ServerLimits& limits) {
    const uint64_t server = limits.maxAllowedPacket;
    return std::min(server == 0 ? assumedLimit : server, clientCommandBytes);
}

uint64_t packetLimit(const DbHandle& h) { return packetLimit(h.serverLimits()); }

uint64_t groupBudget(const ServerLimits& limits) {
    const uint64_t limit = packetLimit(limits);
    // The division rounds down; a limit of 16 MiB leaves 14 MiB.
    return limit - limit / 8;
}

uint64_t groupBudget(const DbHandle& h) { return groupBudget(h.serverLimits()); }

uint64_t groupBytes(const ServerLimits& limits) {
    // At a 16 MiB limit the cap of 4 MiB decides; at 4 MiB the budget does, with 3.5 MiB.
    return std::min(groupBudget(limits), groupBytesCap);
}

uint64_t groupBytes(const DbHandle& h) { return groupBytes(h.serverLimits()); }

Status fitsPacket(const DbHandle& h, std::string_view sql, const Values& params) {
    const size_t bytes = statementBytes(sql, params);
    if (bytes <= packetLimit(h)) return {};
    Error e =
        makeError(fmt::format("packet for query is too large: {} bytes exceed the server's "
                              "max_allowed_packet of {} bytes",
                              bytes, packetLimit(h)));
    e.code = packetTooLargeCode;
    return e;
}

}  // namespace mig
