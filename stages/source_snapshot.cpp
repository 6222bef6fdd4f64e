#include "stages/source_snapshot.h"

#include <fmt/format.h>

#include <span>

#include "db/id_list_text.h"
#include "db/packet_size.h"
#include "model/record_lists.h"
#include "model/record_ops.h"

namespace mig {

namespace {

// Counts the rows read so far for the live progress.
struct ReadProgress {
    Console& console;
    int64_t rows = 0;
    void add(size_t n) {
        rows += static_cast<int64_t>(n);
        console.progress(rows, 0, "行");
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

Status readEverything(DbRef src, const std::vector<int64_t>& paidIDs, size_t bytes,
                      SourceSnapshot& s, Console& console) {
    std::span<const int64_t> ids(paidIDs);
    ReadProgress p{console};
    if (Status st = readByIds(src, "id", ids, bytes, s.users, p); !st.ok()) return st;
    if (Status st = readByIds(src, "user_id", ids, bytes, s.auths, p); !st.ok()) return st;
    if (Status st = readByIds(src, "user_id", ids, bytes, s.devices, p); !st.ok()) return st;
    if (Status st = readByIds(src, "user_id", ids, bytes, s.orders, p); !st.ok()) return st;
    if (Status st = readByIds(src, "user_id", ids, bytes, s.subscribes, p); !st.ok()) return st;
    if (Status st = readByIds(src, "user_id", ids, bytes, s.iaps, p); !st.ok()) return st;
    if (Status st = readByIds(src, "object_id", ids, bytes, s.sysLogs, p); !st.ok()) return st;
    if (Status st = readAll(src, s.subPlans, p); !st.ok()) return st;
    if (Status st = readAll(src, s.payments, p); !st.ok()) return st;
    return readAll(src, s.systems, p);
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
    // A shortened snapshot would migrate part of the users and still report success.
    if (Status st = readEverything(srcDB, paidIDs, statementBytes, s, console); !st.ok())
        return wrapError(st.error(), "读取源库数据失败: {}");
    console.print("OK\n\n");
    printSnapshotStatistics(s, console);
    return s;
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
