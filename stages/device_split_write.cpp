#include "stages/device_split_write.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <string_view>

#include "db/grouped_writes.h"
#include "db/lost_commit.h"
#include "db/transaction_group.h"
#include "model/table_name.h"

namespace mig {

User newUserFor(const splitInfo& s, const DateTime& now) {
    User u;
    u.Algo = "default";
    u.Salt = "brisket";
    u.Enable = true;
    u.IsAdmin = false;
    u.CreatedAt = s.Device.CreatedAt;
    u.UpdatedAt = now;
    return u;
}

UserFamilyMember memberFor(const splitInfo& s, int64_t userId, int64_t familyId,
                           const DateTime& now) {
    UserFamilyMember member;
    member.FamilyId = familyId;
    member.UserId = userId;
    member.Role = familyRoleMember;
    member.Status = 1;
    member.JoinSource = "migration_split";
    member.JoinedAt = s.Device.CreatedAt;
    member.CreatedAt = now;
    member.UpdatedAt = now;
    return member;
}

namespace {

// What each kind of statement has covered, in splits from the first: the kinds go side by side,
// so the progress counts the splits whose every row is written.
struct SplitProgress {
    enum Kind { Users, Devices, Auths, Members, Kinds };
    Console& console;
    size_t total;
    std::array<std::atomic<size_t>, Kinds> covered{};
    void set(Kind kind, size_t splits) {
        covered[kind].store(splits);
        size_t least = splits;
        for (const auto& c : covered) least = std::min(least, c.load());
        console.progress(static_cast<int64_t>(least), static_cast<int64_t>(total), "个设备");
    }
};

// The statements of step 9, kind by kind, each kind over the whole plan in plan order and in
// runs: the new users first (the others name their keys), then the device moves, the
// login-method moves, and the owners' groups with the memberships. At run length 1 these are a
// split's own statements; longer, one group (one lookup) per run. A login method shared by
// several splits still ends with the last of them. A failure is worded as the run's first
// split's would be: the run is written again split by split when a row caused it, and the
// words stand only when it is not.
class SplitStatements {
  public:
    SplitStatements(std::span<const splitInfo> splits, const DateTime& now, Console& console,
                    SplitWrites* written)
        : splits_(splits),
          now_(now),
          written_(written),
          userIds_(splits.size()),
          progress_{console, splits.size()} {
        for (size_t i = 0; i < splits.size(); ++i)
            if (splits[i].AuthMethod) authAt_.push_back(i);
        if (authAt_.empty()) progress_.covered[SplitProgress::Auths].store(splits.size());
    }

    Status users(DbTransaction& tx) {
        return inRuns(
            tx, splits_.size(), SplitProgress::Users,
            [this](DbTransaction& run, size_t first, size_t len) -> Status {
                std::vector<User> users;
                users.reserve(len);
                for (size_t i = first; i < first + len; ++i)
                    users.push_back(newUserFor(splits_[i], now_));
                if (Status e = insertEach(run, std::span<User>(users), KeyMode::ZeroAssigned);
                    !e.ok())
                    return wrapError(e.error(), "创建拆分用户失败(owner={}, device={}): {}",
                                     splits_[first].OwnerUID, splits_[first].Device.Id);
                for (size_t i = 0; i < len; ++i) userIds_[first + i] = users[i].Id;
                if (written_)
                    written_->users.insert(written_->users.end(), users.begin(), users.end());
                return {};
            });
    }

    Status deviceMoves(DbTransaction& tx) {
        return moves<Device>(
            tx, SplitProgress::Devices, splits_.size(), [](size_t i) { return i; },
            [this](size_t i) { return splits_[i].Device.Id; }, "转移设备",
            written_ ? &written_->devices : nullptr);
    }

    Status authMoves(DbTransaction& tx) {
        return moves<AuthMethod>(
            tx, SplitProgress::Auths, authAt_.size(), [this](size_t k) { return authAt_[k]; },
            [this](size_t k) { return splits_[authAt_[k]].AuthMethod->Id; }, "转移 auth_method",
            written_ ? &written_->auths : nullptr);
    }

    // Nothing in this step changes the groups, so one lookup serves a whole run.
    Status memberships(DbTransaction& tx) {
        return inRuns(tx, splits_.size(), SplitProgress::Members,
                      [this](DbTransaction& run, size_t first, size_t len) -> Status {
                          std::vector<int64_t> owners;
                          owners.reserve(len);
                          for (size_t i = first; i < first + len; ++i)
                              owners.push_back(splits_[i].OwnerUID);
                          std::vector<UserFamily> families(len);
                          if (Status e = selectFirstEach(run, &UserFamily::OwnerUserId,
                                                         std::span<const int64_t>(owners),
                                                         std::span<UserFamily>(families));
                              !e.ok())
                              return wrapError(e.error(), "查找家庭组失败(owner={}): {}",
                                               splits_[first].OwnerUID);
                          std::vector<UserFamilyMember> members;
                          members.reserve(len);
                          for (size_t i = 0; i < len; ++i)
                              members.push_back(memberFor(splits_[first + i], userIds_[first + i],
                                                          families[i].Id, now_));
                          if (Status e = insertEach(run, std::span<UserFamilyMember>(members),
                                                    KeyMode::ZeroAssigned);
                              !e.ok())
                              return wrapError(e.error(), "添加家庭成员失败: {}");
                          lastRow = {statementTableName<UserFamilyMember>(), members.back().Id};
                          if (written_)
                              written_->members.insert(written_->members.end(), members.begin(),
                                                       members.end());
                          return {};
                      });
    }

    size_t authMoveCount() const { return authAt_.size(); }

    // The membership written last: it is there only if the step committed. None until one is
    // written: an empty step writes nothing.
    CommitWitness lastRow;

  private:
    // The `count` rows of R that move, the k-th that of split splitOf(k) with id rowOf(k), each
    // given to its split's new user. An update that matches no row is no error: the user and
    // membership are still made.
    template <typename R, typename SplitOf, typename RowOf>
    Status moves(DbTransaction& tx, SplitProgress::Kind kind, size_t count, SplitOf splitOf,
                 RowOf rowOf, std::string_view what, std::vector<MovedRow>* moved) {
        return inRuns(tx, count, kind, [&](DbTransaction& run, size_t first, size_t len) -> Status {
            std::vector<Value> owners;
            std::vector<Values> ids;
            for (size_t k = first; k < first + len; ++k) {
                owners.emplace_back(userIds_[splitOf(k)]);
                ids.push_back({Value(rowOf(k))});
            }
            if (Status e = updateColumnEach<R>(run, "user_id", owners, "id = ?", ids); !e.ok())
                return wrapError(e.error(), "{}失败: {}", what);
            if (moved)
                for (size_t k = first; k < first + len; ++k)
                    moved->push_back({rowOf(k), userIds_[splitOf(k)]});
            return {};
        });
    }

    // Only a run written whole is kept in `written_`: a failed one is rolled back and written
    // again split by split.
    Status inRuns(DbTransaction& tx, size_t count, SplitProgress::Kind kind, const RunWriter& run) {
        return writeInGroups(tx, count, run, [this, kind](size_t done) {
            const bool auth = kind == SplitProgress::Auths;
            progress_.set(kind, auth && done < authAt_.size() ? authAt_[done]
                                : auth                        ? splits_.size()
                                                              : done);
        });
    }

    std::span<const splitInfo> splits_;
    const DateTime& now_;
    SplitWrites* written_;
    std::vector<int64_t> userIds_;  // of each split, once the users are written
    std::vector<size_t> authAt_;    // the splits that move a login method
    SplitProgress progress_;
};

}  // namespace

Result<int64_t> writeDeviceSplits(DbHandle& dstDB, const std::vector<splitInfo>& splits,
                                  const DateTime& now, Console& console, SplitWrites* written,
                                  const GroupRun& run) {
    console.print("[9/9] 多设备拆分... ");
    SplitStatements statements(splits, now, console, written);
    WriteGroup group;
    group.run = run;
    group.name = "step9";
    group.witness = &statements.lastRow;
    group.first = [&](DbTransaction& tx) { return statements.users(tx); };
    std::vector<WorkItem> pieces;
    if (!splits.empty()) {
        pieces.emplace_back([&](DbTransaction& tx) { return statements.deviceMoves(tx); });
        group.weights.push_back(splits.size());
        if (statements.authMoveCount() > 0) {
            pieces.emplace_back([&](DbTransaction& tx) { return statements.authMoves(tx); });
            group.weights.push_back(statements.authMoveCount());
        }
        // Heaviest: a lookup and an insert per run.
        pieces.emplace_back([&](DbTransaction& tx) { return statements.memberships(tx); });
        group.weights.push_back(2 * splits.size());
    }
    // The moves and memberships name users that the first connection writes: with several
    // connections, rows of another branch.
    if (!splits.empty()) withoutForeignKeyChecks(group);
    if (Status st = runWriteGroup(dstDB, group, pieces); !st.ok())
        return wrapError(st.error(), "设备拆分失败: {}");
    const auto splitCount = static_cast<int64_t>(splits.size());
    console.printf("{} 个设备\n", splitCount);
    return splitCount;
}

}  // namespace mig
