/*
 * Runs the paying-user query and prints the count; an empty list is returned as success, so
 * callers must test for it themselves.
 */
#include "stages/select_paid_users.h"

namespace mig {

Result<std::vector<int64_t>> selectPaidUsers(DbRef srcDB, Console& console) {
    console.print("[3/9] 查询付费用户... ");
    auto paidIDs = queryIdList(srcDB, paidUserQuery, {Value(orderStatusCompleted)});
    if (!paidIDs.ok()) return wrapError(paidIDs.error(), "查询付费用户失败: {}");
    console.printf("{} 个付费用户\n", paidIDs->size());
    if (paidIDs->empty()) console.print("没有找到付费用户，退出\n");
    return paidIDs;
}

}  // namespace mig
