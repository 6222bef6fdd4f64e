/*
 * Sorts the server's prepared XA transactions into the tool's own for this database and those of
 * other applications. The tool's branches are gathered by gtrid, and which branch numbers remain
 * decides whether the finding advises commit or rollback. The others are merged into one warning.
 * Nothing is ended here: the statements are only put into the text.
 */
#include "checks/leftover_branches.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "db/xa_ids.h"

namespace mig {

namespace {

// "<branch>/<branches> ..." of a branch qualifier.
std::optional<std::pair<size_t, size_t>> branchOf(const std::string& bqual) {
    // "2/3 ..." gives {2, 3}; "0/3", "4/3" and "2" give nothing. Whatever follows the second
    // number is not looked at.
    size_t index = 0;
    size_t count = 0;
    const char* end = bqual.data() + bqual.size();
    auto a = std::from_chars(bqual.data(), end, index);
    // The end must be tested before *a.ptr is read, as a qualifier may stop right after its first
    // number.
    if (a.ec != std::errc() || a.ptr == end || *a.ptr != '/') return std::nullopt;
    auto b = std::from_chars(a.ptr + 1, end, count);
    if (b.ec != std::errc() || index == 0 || index > count) return std::nullopt;
    return std::pair{index, count};
}

struct Transaction {
    std::map<size_t, XaId> branches;  // by index
    size_t count = 0;
};

std::string finding(const std::string& gtrid, const Transaction& t) {
    const bool first = t.branches.contains(1);
    const bool last = t.branches.contains(t.count);
    const bool all = t.branches.size() == t.count;
    // Commit when every branch prepared, or the commits had begun (the last ones are left).
    std::optional<bool> commit;
    // Of three branches, {3} or {2, 3} means commit and {1} or {1, 2} rollback, while {2} or {1,
    // 3} leaves it undecided. With all present, first and last are both true, so the next line
    // cannot overturn the commit.
    if (all || (last && !first)) commit = true;
    if (first && !last) commit = false;
    std::string statements;
    std::string indexes;
    for (const auto& [index, id] : t.branches) {
        indexes += fmt::format("{}{}", indexes.empty() ? "" : ", ", index);
        // Undecided branches are printed with COMMIT merely as a sample of the syntax; the
        // sentence around them offers both ways.
        statements += fmt::format("{}\"XA {} {}\"", statements.empty() ? "" : ", ",
                                  commit.value_or(true) ? "COMMIT" : "ROLLBACK", id.sql());
    }
    std::string what;
    if (!commit)
        what = fmt::format(
            "无法判断应提交还是回滚；查看已写入的行后，逐个执行 XA COMMIT 或 XA ROLLBACK（如 {}）",
            statements);
    else if (*commit)
        what = fmt::format("它已决定提交（{}），请逐个执行 {} 完成提交",
                           all ? "全部分支都已准备" : "提交已开始，前面的分支已提交", statements);
    else
        what =
            fmt::format("它在准备阶段中断，其余分支已由服务器回滚，请逐个执行 {} 回滚", statements);
    return fmt::format(
        "  上次中断的运行留下了两阶段事务 {:?}: {} 个分支中的第 {} 个仍是已准备状态并持有锁; {}",
        gtrid, t.count, indexes, what);
}

// How many of the others' transactions the warning names; it counts the rest.
constexpr size_t othersNamed = 3;

std::string othersWarning(std::vector<std::string> ids) {
    // Sorted before the cut, so that the same set of transactions names the same ids whatever
    // order the server lists them in.
    std::sort(ids.begin(), ids.end());
    std::string names;
    for (size_t i = 0; i < ids.size() && i < othersNamed; ++i)
        names += fmt::format("{}{:?}", i == 0 ? "" : ", ", ids[i]);
    // Five ids give three names and a remainder of 2.
    if (ids.size() > othersNamed) names += fmt::format(" 及另外 {} 个", ids.size() - othersNamed);
    return fmt::format(
        "  注意: 服务器上有其他应用已准备的 XA 事务 {}（XA RECOVER 所列）；若它们持有要迁移的"
        "表上的锁，第 5 步会在清空任何表之前停止，第 7 步遇到这些锁会等待",
        names);
}

}  // namespace

Result<LeftoverBranches> checkLeftoverBranches(DbHandle& dstDB) {
    auto found = preparedTransactions(dstDB);
    // 1227: a privilege is missing; no branch of this user's can be left then, for none was
    // ever begun by a run that could not look.
    if (!found.ok() && found.error().code == 1227) return LeftoverBranches{{}, false, {}};
    if (!found.ok())
        return wrapError(found.error(), "无法查看目标库上未完成的两阶段事务 (XA RECOVER): {}");
    std::map<std::string, Transaction> byGtrid;
    std::vector<std::string> others;
    for (PreparedXa& xa : *found) {
        // A tool branch of another database passes neither test and is left out of findings and
        // warnings alike.
        if (!isToolBranch(xa)) others.push_back(xa.data());
        if (!isToolBranchOf(xa, dstDB.dsn().dbName)) continue;
        auto b = branchOf(xa.id.bqual);
        if (!b) continue;
        Transaction& t = byGtrid[xa.id.gtrid];
        t.count = b->second;
        // The id is moved out last, since its bqual and gtrid are read above.
        t.branches.emplace(b->first, std::move(xa.id));
    }
    LeftoverBranches out;
    for (const auto& [gtrid, t] : byGtrid) out.findings.push_back(finding(gtrid, t));
    if (!others.empty()) out.warnings.push_back(othersWarning(std::move(others)));
    return out;
}

}  // namespace mig
