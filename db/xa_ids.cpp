/*
 * Builds the two-part ids that XA branches are started under, and reads ids back from XA RECOVER
 * to pick out the tool's own. Both directions share the prefix, the format number and cutTo, so a
 * branch is recognised from its id alone. The run tag is written but not compared, which lets a
 * later run find what an earlier one left prepared.
 */
#include "db/xa_ids.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "db/db.h"

namespace mig {

namespace {

constexpr size_t xidPartMax = 64;

std::string cutTo(std::string s, size_t max) {
    if (s.size() <= max) return s;
    // s[keep] is the first byte dropped; while it continues a UTF-8 character, the cut moves back
    // to that character's start. With max 64 and a three-byte character at bytes 63 to 65, 63
    // bytes stay.
    size_t keep = max;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    s.resize(keep);
    return s;
}

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Hex keeps quotes in a name from ending the SQL literal: "1/2 a" becomes 312F322061.
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

// This process's run, the same for every transaction it begins.
const std::string& runTag() {
    static const std::string tag = fmt::format(
        "{:%Y%m%dT%H%M%S}Z-{}",
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), getpid());
    return tag;
}

std::string bqualPrefix(size_t index, size_t count) { return fmt::format("{}/{} ", index, count); }

}  // namespace

std::string XaId::sql() const {
    return fmt::format("X'{}',X'{}',{}", hex(gtrid), hex(bqual), xaFormatId);
}

XaId toolXaId(std::string_view name, std::string_view database, size_t index, size_t count) {
    return {cutTo(fmt::format("{}{} {}", xaToolPrefix, name, runTag()), xidPartMax),
            cutTo(bqualPrefix(index, count) + std::string(database), xidPartMax)};
}

Result<std::vector<PreparedXa>> preparedTransactions(DbHandle& db) {
    std::vector<PreparedXa> found;
    RowHandler rows;
    rows.row = [&](std::span<const Value> row) -> Status {
        if (row.size() < 4) return {};
        const auto* data = row[3].get<std::string>();
        const int64_t g = integerOf(row[1]);
        const int64_t b = integerOf(row[2]);
        // The two lengths are the only mark of where gtrid ends and bqual begins, so a row whose
        // lengths don't fit its data is skipped.
        if (!data || g < 0 || b < 0 || static_cast<size_t>(g + b) > data->size()) return {};
        found.push_back({integerOf(row[0]),
                         {data->substr(0, static_cast<size_t>(g)),
                          data->substr(static_cast<size_t>(g), static_cast<size_t>(b))}});
        return {};
    };
    if (Status st = runQuery(db, "XA RECOVER", {}, rows); !st.ok()) return st.error();
    return found;
}

bool isToolBranch(const PreparedXa& xa) {
    return xa.formatId == xaFormatId && xa.id.gtrid.starts_with(xaToolPrefix);
}

bool isToolBranchOf(const PreparedXa& xa, std::string_view database) {
    if (!isToolBranch(xa)) return false;
    // "<branch>/<branches> " and then the database, cut as toolXaId cuts it.
    const std::string& bqual = xa.id.bqual;
    // The prefix holds no space before its last character, so the first space ends it even when
    // the database name has spaces.
    const size_t space = bqual.find(' ');
    return space != std::string::npos &&
           bqual == cutTo(bqual.substr(0, space + 1) + std::string(database), xidPartMax);
}

Result<std::vector<XaId>> preparedToolBranches(DbHandle& db, std::string_view database) {
    auto all = preparedTransactions(db);
    if (!all.ok()) return all.error();
    std::vector<XaId> found;
    for (PreparedXa& xa : *all)
        if (isToolBranchOf(xa, database)) found.push_back(std::move(xa.id));
    return found;
}

}  // namespace mig
