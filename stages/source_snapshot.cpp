#include "stages/source_snapshot.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>

#include "db/id_list_text.h"
#include "db/packet_size.h"
#include "db/transaction_group.h"
#include "model/record_lists.h"
#include "model/record_ops.h"
#include "model/table_name.h"
#include "stages/select_paid_users.h"

namespace mig {

namespace {

// Counts the rows read so far for the live progress, by reads that may run side by side.
struct ReadProgress {
    Console& console;
    std::atomic<int64_t> rows{0};
    void add(size_t n) {
        const int64_t now = rows.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
        console.progress(now, 0, "行");
    }
};

// One select of the rows whose `column` holds one of `ids`, with the ids written into its
// text; several, over ascending runs of ids, only where one text would not fit in
// `statementBytes`. Results are appended in run order.
template <typename R>
Status readByIds(DbRef db, std::string_view column, std::span<const int64_t> ids,
                 size_t statementBytes, std::vector<R>& out, ReadProgress& progress,
                 std::source_location where = std::source_location::current()) {
    const std::string prefix = std::string(column) + " IN ";
    const size_t fixed = selectWhereStatement<R>(prefix + "()", {}).sql.size() - 2;
    if (fixed >= statementBytes)
        return makeError(fmt::format("a read of `{}` does not fit in a statement of {} bytes",
                                     R::TableName(), statementBytes));
    auto slices = sliceIdsByText(ids, statementBytes - fixed);
    if (!slices.ok()) return slices.error();
    ChunkedRows<R> rows;
    for (std::span<const int64_t> slice : *slices) {
        const size_t before = rows.size();
        Status st = selectWhereInto<R>(
            db, prefix + idListText(slice), {}, [&]() -> R& { return rows.next(); }, where);
        if (!st.ok()) return st;
        progress.add(rows.size() - before);
    }
    rows.moveInto(out);
    // One read without an order comes back in key order whenever the server scans the
    // primary key, and so does each slice; merging the slices by key gives that same list.
    if (slices->size() > 1) stableSortByKey(out);
    return {};
}

template <typename R>
Status readAll(DbRef db, std::vector<R>& out, ReadProgress& progress,
               std::source_location where = std::source_location::current()) {
    auto rows = selectAll<R>(db, where);
    if (!rows.ok()) return rows.error();
    progress.add(rows->size());
    out = std::move(*rows);
    out.shrink_to_fit();
    return {};
}

// One read of step 4 on whatever connection of the view runs it.
using SnapshotRead = std::function<Status(DbRef)>;

// The ten reads, each filling one list of `s`, in the order of the statistics. They share
// nothing but the progress, so they may run side by side; `paidIDs` is read when they run.
std::vector<SnapshotRead> snapshotReads(const std::vector<int64_t>& paidIDs, size_t bytes,
                                        SourceSnapshot& s, ReadProgress& p) {
    auto byIds = [&paidIDs, bytes, &p]<typename R>(std::string_view column, std::vector<R>& out) {
        return SnapshotRead([&paidIDs, bytes, &p, column, &out](DbRef db) {
            return readByIds(db, column, std::span<const int64_t>(paidIDs), bytes, out, p);
        });
    };
    auto whole = [&p]<typename R>(std::vector<R>& out) {
        return SnapshotRead([&p, &out](DbRef db) { return readAll(db, out, p); });
    };
    return {byIds("id", s.users),
            byIds("user_id", s.auths),
            byIds("user_id", s.devices),
            byIds("user_id", s.orders),
            byIds("user_id", s.subscribes),
            byIds("user_id", s.iaps),
            byIds("object_id", s.sysLogs),
            whole(s.subPlans),
            whole(s.payments),
            whole(s.systems)};
}

// The tables steps 3 and 4 read, as statements name them.
std::vector<std::string> tablesRead() {
    return {statementTableName<User>(),          statementTableName<AuthMethod>(),
            statementTableName<Device>(),        statementTableName<Order>(),
            statementTableName<UserSubscribe>(), statementTableName<IAPTransaction>(),
            statementTableName<SystemLog>(),     statementTableName<Subscribe>(),
            statementTableName<Payment>(),       statementTableName<System>()};
}

}  // namespace

size_t statementBytesFor(const ServerLimits& limits) {
    const uint64_t bytes = packetLimit(limits);
    return static_cast<size_t>(bytes > statementHeadroom ? bytes - statementHeadroom : 0);
}

Result<SourceSnapshot> readSourceSnapshot(DbRef srcDB, const std::vector<int64_t>& paidIDs,
                                          Console& console) {
    return readSourceSnapshot(srcDB, paidIDs, console,
                              statementBytesFor(srcDB.handle().serverLimits()));
}

Result<SourceSnapshot> readSourceSnapshot(DbRef srcDB, const std::vector<int64_t>& paidIDs,
                                          Console& console, size_t statementBytes) {
    console.print("[4/9] 读取源库数据... ");
    SourceSnapshot s;
    ReadProgress p{console};
    // A shortened snapshot would migrate part of the users and still report success.
    for (const SnapshotRead& read : snapshotReads(paidIDs, statementBytes, s, p))
        if (Status st = read(srcDB); !st.ok()) return wrapError(st.error(), "读取源库数据失败: {}");
    console.print("OK\n\n");
    printSnapshotStatistics(s, console);
    return s;
}

Result<SourceRead> readSource(DbHandle& srcDB, size_t width, Console& console,
                              const std::function<void(int)>& onStep) {
    SourceRead r;
    ReadProgress p{console};
    bool selected = false;
    auto selectThenBegin = [&](DbTransaction& tx) -> Status {
        onStep(3);
        auto ids = selectPaidUsers(tx, console);
        if (!ids.ok()) return ids.error();
        r.paidIDs = std::move(*ids);
        selected = true;
        onStep(4);
        if (!r.paidIDs.empty()) console.print("[4/9] 读取源库数据... ");
        return {};
    };
    std::vector<WorkItem> reads;
    for (SnapshotRead& read :
         snapshotReads(r.paidIDs, statementBytesFor(srcDB.serverLimits()), r.snapshot, p))
        reads.emplace_back([&r, read = std::move(read)](DbTransaction& tx) {
            return r.paidIDs.empty() ? Status() : read(tx);
        });
    ReadGroup group;
    group.run.width = width;
    group.tables = tablesRead();
    auto read = runReadGroup(srcDB, group, selectThenBegin, reads);
    if (!read.ok()) {
        // Step 3's failure is its whole message; after it, the failure is step 4's.
        if (!selected) return read.error();
        return wrapError(read.error(), "读取源库数据失败: {}");
    }
    r.connections = *read;
    if (r.paidIDs.empty()) return r;
    console.print("OK\n\n");
    printSnapshotStatistics(r.snapshot, console);
    return r;
}

void printSnapshotStatistics(const SourceSnapshot& s, Console& console) {
    console.print("  数据统计:\n");
    console.printf("    user:                 {}\n", s.users.size());
    console.printf("    user_auth_methods:    {}\n", s.auths.size());
    console.printf("    user_device:          {}\n", s.devices.size());
    console.printf("    order:                {}\n", s.orders.size());
    console.printf("    user_subscribe:       {}\n", s.subscribes.size());
    console.printf("    apple_iap:            {}\n", s.iaps.size());
    console.printf("    system_logs:          {}\n", s.sysLogs.size());
    console.printf("    subscribe(全量):      {}\n", s.subPlans.size());
    console.printf("    payment(全量):        {}\n", s.payments.size());
    console.printf("    system(全量):         {}\n", s.systems.size());
}

}  // namespace mig
