#include "stages/verify_readback.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace mig {

namespace {

using Owners = std::unordered_map<int64_t, int64_t>;

struct Tally {
    ReadBackResult r;
    int64_t total = 0;
    int64_t done = 0;
    Console& console;
    const Zone& zone;

    void mismatch(std::string_view table, int64_t id, std::string_view column, std::string sent,
                  std::string stored) {
        ++r.mismatches;
        if (r.shown.size() < shownMismatches)
            r.shown.push_back(
                {std::string(table), id, std::string(column), std::move(sent), std::move(stored)});
    }
    void rowDone() { console.progress(++done, total, "行"); }
};

// Whether the field holds the same in both records, compared as the field's own type: no
// value is formed unless it is to be shown.
template <RecordType R>
bool sameField(const ColumnSpec<R>& c, const R& a, const R& b) {
    return std::visit([&](auto m) { return a.*m == b.*m; }, c.field);
}

template <RecordType R>
bool isZeroTime(const ColumnSpec<R>& c, const R& r) {
    return std::visit(
        [&](auto m) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.*m)>, DateTime>)
                return (r.*m).isZero();
            else
                return false;
        },
        c.field);
}

// A range of ids read in one statement: a primary-key range is read in order, where a list
// of ids costs the server one lookup each (three times the time per row). A slice holds at
// most sliceRows sent rows and spans at most rangeSpan ids, so that rows the run did not
// write (a target's own, between the copied ids) stay a bounded part of what is read.
inline constexpr size_t sliceRows = 65535;
inline constexpr int64_t rangeSpan = 4 * static_cast<int64_t>(sliceRows);

template <typename R>
size_t sliceEnd(const std::vector<const R*>& sent, size_t first) {
    size_t end = first + 1;
    while (end < sent.size() && end - first < sliceRows &&
           sent[end]->Id - sent[first]->Id < rangeSpan)
        ++end;
    return end;
}

// One table: the sent records (any order) read back by id, slice by slice, field by field.
// `owners` gives moved rows their new owner; their updated_at is not compared. With
// `zeroTimesFilled` off, a zero automatic time was filled by the insert, unseen: not compared.
template <RecordType R>
Status compareTable(DbHandle& db, std::vector<const R*> sent, const Owners& owners,
                    bool zeroTimesFilled, Tally& t) {
    auto byId = [](const R* a, const R* b) { return a->Id < b->Id; };
    if (!std::is_sorted(sent.begin(), sent.end(), byId)) std::sort(sent.begin(), sent.end(), byId);
    const std::string_view table = R::TableName();
    std::vector<const R*> back;
    for (size_t first = 0, end = 0; first < sent.size(); first = end) {
        end = sliceEnd(sent, first);
        const size_t n = end - first;
        auto stored = selectWhere<R>(db, "id BETWEEN ? AND ?",
                                     {Value(sent[first]->Id), Value(sent[end - 1]->Id)});
        if (!stored.ok()) return stored.error();
        // Both sides in id order, walked together; the server returns them so as a rule.
        back.clear();
        for (const R& r : *stored) back.push_back(&r);
        if (!std::is_sorted(back.begin(), back.end(), byId))
            std::sort(back.begin(), back.end(), byId);

        size_t j = 0;
        for (size_t i = first; i < first + n; ++i) {
            const R* expected = sent[i];
            // A moved row is compared with its new owner; only those few are copied.
            std::optional<R> movedCopy;
            if constexpr (requires { expected->UserId; }) {
                if (!owners.empty())
                    if (auto o = owners.find(expected->Id); o != owners.end()) {
                        movedCopy = *expected;
                        movedCopy->UserId = o->second;
                        expected = &*movedCopy;
                    }
            }
            ++t.r.rows;
            while (j < back.size() && back[j]->Id < expected->Id) ++j;
            if (j == back.size() || back[j]->Id != expected->Id) {
                t.mismatch(table, expected->Id, "id", std::to_string(expected->Id), "没有这一行");
                t.rowDone();
                continue;
            }
            const R& got = *back[j];
            for (const ColumnSpec<R>& c : R::Columns()) {
                if (movedCopy && c.autoTime == AutoTime::OnInsertAndUpdate) continue;
                if (!zeroTimesFilled && c.autoTime != AutoTime::None && isZeroTime(c, *expected))
                    continue;
                ++t.r.fields;
                if (sameField(c, *expected, got)) continue;
                // A secret column is compared like any other, never shown.
                t.mismatch(table, expected->Id, c.columnName,
                           c.secret ? "***" : describeValue(fieldValue(c, *expected), t.zone),
                           c.secret ? "***" : describeValue(fieldValue(c, got), t.zone));
            }
            t.rowDone();
        }
    }
    return {};
}

template <typename R>
std::vector<const R*> pointers(std::span<const R> records) {
    std::vector<const R*> out;
    out.reserve(records.size());
    for (const R& r : records) out.push_back(&r);
    return out;
}

template <typename R>
std::vector<const R*> pointers(const std::vector<R>& records) {
    return pointers(std::span<const R>(records));
}

Owners ownersOf(const std::vector<MovedRow>& moves) {
    Owners owners;
    for (const MovedRow& m : moves) owners[m.id] = m.newUserId;  // the last move holds
    return owners;
}

}  // namespace

std::string readBackStopMessage(int64_t mismatches) {
    return fmt::format("回读核对未通过: 目标库有 {} 处与写入的不一致（见上），写入的数据已保留",
                       mismatches);
}

Result<ReadBackResult> readBackWrittenRows(DbHandle& dstDB, const SourceSnapshot& s,
                                           const FamilyWrites& families, const SplitWrites& splits,
                                           Console& console) {
    console.print("[校验] 回读核对... ");
    Tally t{{}, 0, 0, console, dstDB.dsn().loc};
    t.total = static_cast<int64_t>(
        s.users.size() + s.auths.size() + s.devices.size() + s.orders.size() + s.subscribes.size() +
        s.iaps.size() + s.sysLogs.size() + s.subPlans.size() + s.payments.size() +
        s.systems.size() + families.families.size() + families.owners.size() + splits.users.size() +
        splits.members.size());
    const Owners none;
    const Owners deviceOwners = ownersOf(splits.devices);
    const Owners authOwners = ownersOf(splits.auths);

    std::vector<const User*> users = pointers(s.users);
    for (const User& u : splits.users) users.push_back(&u);
    Status st = compareTable(dstDB, std::move(users), none, true, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.auths), authOwners, true, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.devices), deviceOwners, true, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.subscribes), none, true, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.orders), none, true, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.iaps), none, true, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.sysLogs), none, true, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.subPlans), none, false, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.payments), none, false, t);
    if (st.ok()) st = compareTable(dstDB, pointers(s.systems), none, false, t);
    if (st.ok()) st = compareTable(dstDB, pointers(families.families), none, true, t);
    std::vector<const UserFamilyMember*> members = pointers(families.owners);
    for (const UserFamilyMember& m : splits.members) members.push_back(&m);
    if (st.ok()) st = compareTable(dstDB, std::move(members), none, true, t);
    if (!st.ok()) return wrapError(st.error(), "回读核对失败: {}");

    const ReadBackResult& r = t.r;
    if (r.mismatches == 0) {
        console.printf("已核对 {} 行、{} 个字段，与写入的一致\n", r.rows, r.fields);
        return r;
    }
    console.printf("{} 处不一致\n", r.mismatches);
    for (const Mismatch& m : r.shown)
        console.printf("  {} id={} {}: 写入 {}，读回 {}\n", m.table, m.id, m.column, m.sent,
                       m.stored);
    if (r.mismatches > static_cast<int64_t>(r.shown.size()))
        console.printf("  另有 {} 处未列出\n", r.mismatches - static_cast<int64_t>(r.shown.size()));
    return r;
}

}  // namespace mig
