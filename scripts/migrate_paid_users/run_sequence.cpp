#include "scripts/migrate_paid_users/run_sequence.h"

#include <memory>

#include "db/db.h"
#include "scripts/migrate_paid_users/fatal.h"
#include "stages/console.h"
#include "stages/select_paid_users.h"

namespace mig {

namespace {

template <typename T>
T orFatal(Result<T> r) {
    if (!r.ok()) fatal(r.error().message);
    return std::move(r.value());
}

[[maybe_unused]] void orFatal(Status s) {
    if (!s.ok()) fatal(s.error().message);
}

}  // namespace

int runMigration(const Options& options) {
    Console console;
    DbSettings settings;
    settings.log = std::make_shared<StatementLog>();

    console.print("=== 付费用户数据迁移 ===\n\n");

    console.print("[1/9] 连接源数据库... ");
    auto src = openDb(options.srcDSN, settings);
    if (!src.ok()) fatal(wrapError(src.error(), "源库连接失败: {}").message);
    console.print("OK\n");
    // The handles live until the process ends; they are never closed.
    DbHandle& srcDB = *src->release();

    console.print("[2/9] 连接目标数据库... ");
    auto dst = openDb(options.dstDSN, settings);
    if (!dst.ok()) fatal(wrapError(dst.error(), "目标库连接失败: {}").message);
    console.print("OK\n");
    DbHandle& dstDB = *dst->release();
    (void)dstDB;

    std::vector<int64_t> paidIDs = orFatal(selectPaidUsers(srcDB, console));
    if (paidIDs.empty()) return 0;

    return 0;
}

}  // namespace mig
