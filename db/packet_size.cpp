/*
 * Estimates a statement's size on the wire and compares it with the limit that server and client
 * share. Groups get a smaller budget than single statements.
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
        bytes += 9;
        if (const std::string* s = v.get<std::string>()) bytes += s->size();
    }
    return bytes;
}

size_t statementBytes(std::string_view sql, const Values& params) {
    return sql.size() + valuesBytes(params);
}

uint64_t packetLimit(const ServerLimits& limits) {
    const uint64_t server = limits.maxAllowedPacket;
    // A server value of 0 is replaced before the minimum is taken; otherwise the limit would be 0
    // and every statement refused.
    return std::min(server == 0 ? assumedLimit : server, clientCommandBytes);
}

uint64_t packetLimit(const DbHandle& h) { return packetLimit(h.serverLimits()); }

uint64_t groupBudget(const DbHandle& h) {
    const uint64_t limit = packetLimit(h);
    // A limit of 16777216 bytes leaves a budget of 14680064.
    return limit - limit / 8;
}

Status fitsPacket(const DbHandle& h, std::string_view sql, const Values& params) {
    const size_t bytes = statementBytes(sql, params);
    // A statement of exactly the limit still passes.
    if (bytes <= packetLimit(h)) return {};
    Error e =
        makeError(fmt::format("packet for query is too large: {} bytes exceed the server's "
                              "max_allowed_packet of {} bytes",
                              bytes, packetLimit(h)));
    e.code = packetTooLargeCode;
    return e;
}

}  // namespace mig
