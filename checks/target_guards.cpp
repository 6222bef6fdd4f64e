/*
 * Guards the target before anything is written, failing closed: an identity that cannot be read
 * stops the run just as a real conflict does. Both checks start from the server identity of a
 * handle; an empty Status lets the run go on.
 */
#include "checks/target_guards.h"

#include <fmt/format.h>

#include "db/session_facts.h"

namespace mig {

namespace {

constexpr std::string_view kLockPrefix = "migrate_paid_users:";
constexpr size_t kLockNameMax = 64;

// Runs exclude each other only if separate processes build the same lock name, so the hash must be
// stable across builds; std::hash does not promise that.
uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string runLockName(std::string_view database) {
    std::string name = std::string(kLockPrefix) + std::string(database);
    if (name.size() <= kLockNameMax) return name;
    // Cut on a character boundary, then the hash keeps two long names apart.
    const std::string hash = fmt::format("#{:016x}", fnv1a(database));
    // The hash part takes 17 bytes, so 47 remain: the 19-byte prefix and up to 28 bytes of the
    // database name.
    size_t keep = kLockNameMax - hash.size();
    while (keep > kLockPrefix.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.substr(0, keep) + hash;
}

Status checkSourceIsNotTarget(DbHandle& src, DbHandle& dst) {
    auto a = readServerIdentity(src);
    if (!a.ok()) return wrapError(a.error(), "无法确认源库与目标库是否为同一个库: {}");
    auto b = readServerIdentity(dst);
    if (!b.ok()) return wrapError(b.error(), "无法确认源库与目标库是否为同一个库: {}");
    if (!sameDatabase(*a, *b)) return {};
    return makeError(
        fmt::format("源库与目标库是同一个数据库（服务器 {}:{}，库 {}）: "
                    "清空和写入会删改源库，已停止，未做任何写入",
                    a->hostname, a->port, *a->database));
}

Status takeRunLock(DbHandle& dst) {
    auto id = readServerIdentity(dst);
    if (!id.ok()) return wrapError(id.error(), "无法锁定目标库: {}");
    const std::string database = id->database.value_or(dst.dsn().dbName);
    const std::string name = runLockName(database);
    auto held = holdNamedLock(dst, name);
    if (!held.ok()) return wrapError(held.error(), "无法锁定目标库: {}");
    // An empty optional means no other connection holds the lock.
    if (!held->has_value()) return {};
    return makeError(fmt::format(
        "另一个迁移正在写入目标库 {}（连接 {} 持有锁 {}）: 本次运行已停止，未做任何写入", database,
        **held, name));
}

}  // namespace mig
