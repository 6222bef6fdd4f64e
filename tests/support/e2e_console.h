#pragma once
// What a run of the end-to-end fixture (loadE2eSource, loadE2eTarget) prints on standard
// output, in the pieces that the tests put together: a whole run reads
//   e2eConnected + e2eAnalysed + e2eCleaned + e2eWritten + e2eSummary
// and its variants swap or insert a piece (e2eNotCleaned without -clean, e2eDryRun after the
// analysis, -verify's lines after step 2 or step 9). A run that fails at a step ends with the
// steps before it (e2eStep3, e2eStep6 to e2eStep8) and the head of the failing step's line,
// which the test writes out. Each piece is byte for byte what the binary prints.

#include <string>

namespace mig::test {

// The title and steps 1 and 2.
inline const std::string e2eConnected =
    "=== 付费用户数据迁移 ===\n"
    "\n"
    "[1/9] 连接源数据库... OK\n"
    "[2/9] 连接目标数据库... OK\n";

// Steps 3 and 4 for the fixture's source: four paid users, the statistics of what the
// snapshot holds, the four devices that become users of their own.
inline const std::string e2eStep3 = "[3/9] 查询付费用户... 4 个付费用户\n";
inline const std::string e2eAnalysed = e2eStep3 +
                                       "[4/9] 读取源库数据... OK\n"
                                       "\n"
                                       "  数据统计:\n"
                                       "    user:                 3\n"
                                       "    user_auth_methods:    5\n"
                                       "    user_device:          8\n"
                                       "    order:                4\n"
                                       "    user_subscribe:       2\n"
                                       "    apple_iap:            1\n"
                                       "    system_logs:          3\n"
                                       "    subscribe(全量):      2\n"
                                       "    payment(全量):        2\n"
                                       "    system(全量):         3\n"
                                       "\n"
                                       "  多设备拆分:           4 个设备 → 独立用户\n"
                                       "\n";

// A dry run's lines after the analysis: it writes nothing, and what the real run would delete
// of the target. Over the fixture's target (loadE2eTarget) without -clean, step 6 replaces the
// three catalogue tables; with -clean step 5 empties nine tables first. Over a target that
// holds no rows each table reads 0.
inline const std::string e2eDryRunLine = "[DRY-RUN] 仅分析，不写入目标库\n";
inline const std::string e2eDryRun =
    e2eDryRunLine +
    "[DRY-RUN] 实际运行将删除或替换目标库的行: 第 6 步替换 subscribe 2 行, payment 1 行, "
    "system 2 行\n";
inline const std::string e2eDryRunClean =
    e2eDryRunLine +
    "[DRY-RUN] 实际运行将删除或替换目标库的行: 第 5 步清空 user 2 行, user_auth_methods 1 行, "
    "user_device 1 行, order 1 行, user_subscribe 1 行, apple_iap_transactions 1 行, "
    "system_logs 1 行, user_family 1 行, user_family_member 1 行; 第 6 步替换 subscribe 2 行, "
    "payment 1 行, system 2 行\n";
inline const std::string e2eDryRunEmptyTarget =
    e2eDryRunLine +
    "[DRY-RUN] 实际运行将删除或替换目标库的行: 第 6 步替换 subscribe 0 行, payment 0 行, "
    "system 0 行\n";

// Step 5 with -clean and without.
inline const std::string e2eCleaned = "[5/9] 清空目标库... OK\n";
inline const std::string e2eNotCleaned = "[5/9] 跳过清空（未指定 -clean）\n";

// Steps 6 to 9 done, one line each.
inline const std::string e2eStep6 = "[6/9] 写入全量配置表... OK\n";
inline const std::string e2eStep7 = "[7/9] 写入付费用户数据... OK\n";
inline const std::string e2eStep8 = "[8/9] 创建家庭组... 4 个家庭组\n";
inline const std::string e2eStep9 = "[9/9] 多设备拆分... 4 个设备\n";
inline const std::string e2eWritten = e2eStep6 + e2eStep7 + e2eStep8 + e2eStep9;

// The closing summary: three users copied and four split off, four groups with an owner each.
inline const std::string e2eSummary =
    "\n"
    "=== 迁移完成 ===\n"
    "  用户:     3 (原始) + 4 (拆分) = 7\n"
    "  家庭组:   4\n"
    "  家庭成员: 4 (家主) + 4 (拆分) = 8\n"
    "  订单:     4\n"
    "  订阅:     2\n";

// -verify's check of the target before step 3, when it finds nothing.
inline const std::string e2eTargetChecked = "[校验] 核对目标库... OK\n";
// -verify's read-back after step 9, when every row the run wrote reads back as written.
inline const std::string e2eReadBackAgrees =
    "[校验] 回读核对... 已核对 49 行、655 个字段，与写入的一致\n";

}  // namespace mig::test
