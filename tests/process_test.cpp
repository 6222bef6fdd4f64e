// The tool as a process: started with closed standard streams, interrupted in the middle of a
// step, and started under a TZ that the C library takes but a zone database does not know.

#include "scripts/migrate_paid_users/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/datetime.h"
#include "scripts/migrate_paid_users/fatal.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/raw_connection.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using test::RawConnection;
using test::TempDatabase;

// Starts the migration binary as a separate process and checks its exit code, its two output
// streams and what it leaves in the target database. Most tests create a source and a target
// database, build the command line with argsFor, run the binary and then query the target. The
// interruption tests first hold a lock from a second connection so that a chosen step cannot
// finish, let runAndSignal send the signal while the step waits, then release the lock and wait
// for the server to end the tool's session before they read the tables. Other tests call functions
// such as interruptedLine, sameTerminal and fatalLine directly, without a process.
const std::string kParams = "charset=utf8mb4&parseTime=True&loc=Local";

// The extra flags go after the two DSN options, and both DSNs carry kParams. An empty flags list
// gives a run without -clean.
std::vector<std::string> argsFor(const TempDatabase& src, const TempDatabase& dst,
                                 const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"-src", src.dsn(kParams), "-dst", dst.dsn(kParams)};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
}

// ---- Closed standard streams ----

TEST(ClosedStreams, ARunStartedWithClosedStandardStreamsWritesNoConsoleTextIntoADatabase) {
    // The redirections are shell text pasted into the command line. stderrOpen says whether the
    // tool has a standard error whose emptiness is worth asserting.
    struct Case {
        std::string redirections;
        bool stderrOpen;
    };
    const std::vector<Case> cases = {{">&-", true}, {"<&- >&-", true}, {"<&- >&- 2>&-", false}};
    TempDatabase src, reference;
    test::loadE2eSource(src);
    const test::MigrationRun normal = test::runMigration(src, reference, {"-clean"});
    ASSERT_EQ(normal.result.exitCode, 0) << normal.result.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirections);
        TempDatabase dst;
        // With sh -c, the first argument after the script becomes $0 and the rest become "$@", so
        // the binary path must come directly after the script. Because exec replaces the shell,
        // the redirections apply to the tool itself and the exit code read below is the tool's
        // own.
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirections,
                                         test::binaryPath()};
        for (const std::string& a : argsFor(src, dst, {"-clean"})) args.push_back(a);
        const test::RunResult r =
            test::runProgram("/bin/sh", args, {{"TZ", std::string(test::e2eZone)}});
        // Taken once the run has ended, so it bounds every time the run could have set. The window
        // below starts at the reference run's start and ends two seconds after this moment, which
        // covers both runs; both databases are read with the same window so that their rows can be
        // compared.
        const DateTime after = clockNow();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.stderrOpen) {
            EXPECT_EQ(r.err, "");
        }
        // The same target as the run with open streams; times either run set read "<run>".
        const Zone z = loadZone(std::string(test::e2eZone)).value();
        const std::string from = normal.windowStart;
        const std::string to =
            formatWireDateTime(DateTime::fromUnix(after.unixSeconds() + 2), z).value();
        for (const std::string& table : test::allTables())
            EXPECT_EQ(test::targetRows(dst, table, from, to),
                      test::targetRows(reference, table, from, to))
                << table;
    }
}

// ---- Interruptions ----

// The binary started with both outputs on pipes; `signalWhen` sends `sig` once standard
// output holds `marker`.
struct Interrupted {
    std::string out, err;
    int exitCode = -1;
    bool markerSeen = false;
};

// Forks the binary, collects both streams until each reaches its end, and sends the signal at most
// once. A run still going after 60 seconds is killed, so a hang becomes a failed assertion in the
// caller instead of a stuck test.
Interrupted runAndSignal(const std::vector<std::string>& args, const std::string& marker, int sig) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        close(outPipe[0]);
        close(errPipe[0]);
        // Set after the fork, so only the child sees this zone and the test process keeps its own
        // environment.
        setenv("TZ", std::string(test::e2eZone).c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(test::binaryPath()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio flushing that the
        // child inherited from the test process; 127 is the shell's code for a command that could
        // not be found.
        _exit(127);
    }
    // The parent must drop its copies of the write ends: a pipe reports its end only when no
    // writer is left, so otherwise the loop below would run until its deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    Interrupted r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // revents starts at 0, so a poll that times out or fails leaves nothing marked as
        // readable. The 100 ms timeout lets the deadline check run even while the tool is silent,
        // as it is when it waits for a lock.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        poll(fds, 2, 100);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone and which holds no more data may report POLLHUP without
            // POLLIN. It still has to be read, since the read returning 0 is what marks the stream
            // as closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
        // The search covers everything collected so far, not just the last read, because the
        // marker may arrive split over two reads. markerSeen keeps later passes from sending the
        // signal again.
        if (!r.markerSeen && r.out.find(marker) != std::string::npos) {
            r.markerSeen = true;
            kill(pid, sig);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its code, and death by a signal gives the negative signal number. A tool
    // that handles SIGINT and exits with 130 yields 130, one that SIGINT kills yields -2, and the
    // timeout's SIGKILL yields -9.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

// Waits until no session but `keep` works in database `db` (the interrupted run's session is
// ended by the server once it notices the client gone).
void waitForSessionsToEnd(const std::string& db, const std::vector<std::string>& keep) {
    RawConnection raw;
    // The polling connection leaves itself out through CONNECTION_ID(). The caller has to list its
    // own sessions on the database in keep, or the count would never reach 0.
    std::string query = fmt::format(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '{}' AND ID <> "
        "CONNECTION_ID()",
        db);
    for (const std::string& id : keep) query += " AND ID <> " + id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (raw.scalar(query) != "0") {
        // ASSERT_LT only returns from this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop their own test too.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run's session stayed";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(Interrupt, SigintInStepSevenSaysSoAndTheServerRollsTheStepBack) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    test::loadE2eTarget(dst);
    // Another session inserts user 1 and does not commit: step 7's first insert waits for it.
    RawConnection blocker(dst.name());
    blocker.exec("START TRANSACTION");
    blocker.exec("INSERT INTO `user` (id) VALUES (1)");
    // `user` is not in this dump because the blocker has an uncommitted row there; the test checks
    // that table by id at the end.
    const std::string before = test::dumpTables(dst, {"user_device", "order", "user_subscribe"});

    const Interrupted r = runAndSignal(argsFor(src, dst, {}), "[7/9] 写入付费用户数据... ", SIGINT);
    ASSERT_TRUE(r.markerSeen) << r.out << r.err;
    // 128 plus the signal's number, as shells report it: SIGINT is 2, so 130.
    EXPECT_EQ(r.exitCode, 130);
    // The first comparison ties the process's output to interruptedLine, and the second pins the
    // exact wording, so a change to that function's text cannot pass unnoticed.
    EXPECT_EQ(r.err, std::string(interruptedLine(7)));
    EXPECT_EQ(r.err,
              "运行被中断: 第 7 步（写入付费用户数据）未完成；该步的事务由服务器回滚，"
              "目标库保留第 5、6 步的结果"
              "；下一步: 用备份恢复目标库，或在目标库没有自己的数据时带 -clean 重新运行\n");

    // Has to come before the wait: it releases the lock on which the tool's insert may still be
    // blocked on the server. It also removes the blocker's own user 1, without which the count
    // below could not be 0.
    blocker.exec("ROLLBACK");
    ASSERT_NO_FATAL_FAILURE(waitForSessionsToEnd(
        dst.name(),
        {*blocker.scalar("SELECT CONNECTION_ID()"), *dst.scalar("SELECT CONNECTION_ID()")}));
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM `user` WHERE id IN (1, 2, 5)"), "0");
    EXPECT_EQ(test::dumpTables(dst, {"user_device", "order", "user_subscribe"}), before);
}

TEST(Interrupt, SigtermInStepFiveSaysWhatTheTruncationsLeave) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    test::loadE2eTarget(dst);
    // An open transaction that has read `user` holds its metadata lock: TRUNCATE waits.
    RawConnection reader(dst.name());
    reader.exec("START TRANSACTION");
    reader.exec("SELECT COUNT(*) FROM `user`");
    // Tables other than the one whose truncation is blocked. `user` is left out because its
    // truncation may still go through once the reader commits, as the expected message says.
    const std::vector<std::string> later = {"user_auth_methods", "user_device", "order",
                                            "user_family"};
    const std::string before = test::dumpTables(dst, later);

    const Interrupted r =
        runAndSignal(argsFor(src, dst, {"-clean"}), "[5/9] 清空目标库... ", SIGTERM);
    ASSERT_TRUE(r.markerSeen) << r.out << r.err;
    // 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(r.exitCode, 143);
    EXPECT_EQ(r.err,
              "运行被中断: 第 5 步（清空目标库）未完成；清空不在事务中，已清空的表保持清空，"
              "正在清空的表可能仍被清空，其余表未动"
              "；下一步: 用备份恢复目标库，或在目标库没有自己的数据时带 -clean 重新运行\n");

    // Ends the transaction and with it the metadata lock, so the server can finish or drop the
    // waiting TRUNCATE. The tables are compared only after that session is gone, when it can no
    // longer change anything.
    reader.exec("COMMIT");
    ASSERT_NO_FATAL_FAILURE(waitForSessionsToEnd(
        dst.name(),
        {*reader.scalar("SELECT CONNECTION_ID()"), *dst.scalar("SELECT CONNECTION_ID()")}));
    EXPECT_EQ(test::dumpTables(dst, later), before) << "tables after the one in progress";
}

// The lines of the steps that the tests above do not interrupt.
TEST(Interrupt, EveryStepHasALineSayingWhatTheTargetHolds) {
    // Besides the step numbers, interruptedLine takes named values for the checks before step 3
    // and for two-phase transactions left undecided in steps 7 and 9. The value 10 stands for the
    // time after all nine steps are done.
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "运行被中断: 第 1 步（连接源数据库）未完成，目标库未被写入\n"},
        {2, "运行被中断: 第 2 步（连接目标数据库）未完成，目标库未被写入\n"},
        {runChecks, "运行被中断: 连接后、第 3 步前的检查未完成，目标库未被写入\n"},
        {3, "运行被中断: 第 3 步（查询付费用户）未完成，目标库未被写入\n"},
        {4, "运行被中断: 第 4 步（读取源库数据）未完成，目标库未被写入\n"},
        {6,
         "运行被中断: 第 6 步（写入全量配置表）未完成；该步不在事务中，subscribe、payment、"
         "system 可能只替换了一部分，第 5 步的结果保留"
         "；下一步: 用备份恢复目标库，或在目标库没有自己的数据时带 -clean 重新运行\n"},
        {8,
         "运行被中断: 第 8 步（创建家庭组）未完成；该步的事务由服务器回滚，"
         "目标库保留第 5 至 7 步的结果"
         "；下一步: 用备份恢复目标库，或在目标库没有自己的数据时带 -clean 重新运行\n"},
        {9,
         "运行被中断: 第 9 步（多设备拆分）未完成；该步的事务由服务器回滚，"
         "目标库保留第 5 至 8 步的结果"
         "；下一步: 用备份恢复目标库，或在目标库没有自己的数据时带 -clean 重新运行\n"},
        {step7Undecided,
         "运行被中断: 第 7 步（写入付费用户数据）的两阶段事务未能全部结束，有分支可能仍是已准备状态"
         "并持有锁，目标库保留第 5、6 步的结果；服务器可用后再运行一次本工具，它会先列出剩下的分支"
         "和结束它们的语句\n"},
        {step9Undecided,
         "运行被中断: 第 9 步（多设备拆分）的两阶段事务未能全部结束，有分支可能仍是已准备状态"
         "并持有锁，目标库保留第 5 至 8 "
         "步的结果；服务器可用后再运行一次本工具，它会先列出剩下的分支"
         "和结束它们的语句\n"},
        {10, "运行被中断: 九步均已完成，目标库已写入全部数据\n"},
    };
    for (const auto& [step, line] : cases) EXPECT_EQ(interruptedLine(step), line) << step;
}

// An empty trap action makes the shell ignore SIGINT, and an ignored signal stays ignored across
// exec, so the binary starts with it ignored. The run must still finish normally and print its
// dry-run text.
TEST(Interrupt, ASignalIgnoredAtStartStaysIgnored) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    // As `nohup` or a shell's background job starts it: SIGINT ignored.
    std::vector<std::string> args = {"-c", "trap '' INT; exec \"$0\" \"$@\"", test::binaryPath()};
    for (const std::string& a : argsFor(src, dst, {"-dry-run"})) args.push_back(a);
    const test::RunResult r =
        test::runProgram("/bin/sh", args, {{"TZ", std::string(test::e2eZone)}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("[DRY-RUN]"), std::string::npos);
}

// fatal ends the console's open line only where both outputs reach one terminal.
TEST(FatalLine, SameTerminalOnlyForTwoDescriptorsOfOneTerminal) {
    int master = -1, slave = -1, otherMaster = -1, otherSlave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&otherMaster, &otherSlave, nullptr, nullptr, nullptr), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // A second descriptor number for the same terminal, so the first check below cannot be met by
    // comparing numbers alone.
    const int again = dup(slave);
    EXPECT_TRUE(sameTerminal(slave, again));
    EXPECT_TRUE(sameTerminal(slave, slave));
    EXPECT_FALSE(sameTerminal(slave, otherSlave)) << "two terminals";
    EXPECT_FALSE(sameTerminal(slave, pipeEnds[1])) << "a terminal and a pipe";
    // Being the same open file is not enough: a pipe compared with itself is still no terminal.
    EXPECT_FALSE(sameTerminal(pipeEnds[1], pipeEnds[1])) << "one pipe";
    for (int fd : {master, slave, otherMaster, otherSlave, pipeEnds[0], pipeEnds[1], again})
        close(fd);
}

// ---- TZ ----

// A fatal line carries a server's error, which may quote a value from the data.
TEST(FatalLine, IsOneLineWithTheMessagesUnprintableCharactersEscaped) {
    // Built in the local zone, so the expected stamp is the same whatever zone the test machine
    // uses.
    const DateTime at =
        DateTime::fromCivil(cctz::civil_second(2024, 3, 5, 7, 8, 9), 0, localZone());
    const std::string stamp = "2024/03/05 07:08:09 ";
    struct Case {
        std::string message, want;
    };
    // One line end at the end of a message is kept and not doubled, while those inside become
    // visible text. In the last case \r\n turns into the four characters \\r\\n, so the forged
    // date stays on the first line, and the escape and bell bytes become \\x1b and \\a.
    const Case cases[] = {
        {"写入失败: Error 1062 (23000): Duplicate entry 'a' for key 'PRIMARY'",
         "写入失败: Error 1062 (23000): Duplicate entry 'a' for key 'PRIMARY'\n"},
        {"ends with its own line end\n", "ends with its own line end\n"},
        {"entry 'x\r\n2024/01/01 00:00:00 forged\x1b]0;t\x07'",
         "entry 'x\\r\\n2024/01/01 00:00:00 forged\\x1b]0;t\\a'\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(fatalLine(c.message, at), stamp + c.want);
}

TEST(TimeZoneRule, AFixedOffsetRuleIsTheZoneOfTheAutomaticTimes) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    const DateTime before = clockNow();
    const test::RunResult r = test::runBinary(argsFor(src, dst, {"-clean"}), {{"TZ", "JST-9"}});
    const DateTime after = clockNow();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // POSIX rules count the offset westward, so JST-9 lies nine hours east of UTC, which is +32400
    // seconds here.
    const Zone jst = cctz::fixed_time_zone(cctz::seconds(9 * 3600));
    // The window is the run's own span in JST, widened by one second before and two after. Times
    // written in UTC instead would lie nine hours earlier and fall outside it.
    const std::string from =
        formatWireDateTime(DateTime::fromUnix(before.unixSeconds() - 1), jst).value();
    const std::string to =
        formatWireDateTime(DateTime::fromUnix(after.unixSeconds() + 2), jst).value();
    EXPECT_EQ(dst.scalar(fmt::format("SELECT COUNT(*) FROM user_family WHERE created_at "
                                     "BETWEEN '{}' AND '{}'",
                                     from, to)),
              dst.scalar("SELECT COUNT(*) FROM user_family"));
    // Without this, an empty user_family would pass the comparison above as 0 equal to 0.
    EXPECT_NE(dst.scalar("SELECT COUNT(*) FROM user_family"), "0");
}

TEST(TimeZoneRule, ARuleWithDaylightSavingOrAnUnknownNameIsRefusedBeforeAnythingOpens) {
    TempDatabase src, dst;
    test::loadE2eSource(src);
    // Taken before any run, so each case can show that its refused run left the target as it was,
    // even though -clean was given.
    const std::string before = test::checksums(dst);
    struct Case {
        std::string tz, message;
    };
    const std::vector<Case> cases = {
        {"CET-1CEST,M3.5.0,M10.5.0/3",
         "时区设置无法使用: TZ=\"CET-1CEST,M3.5.0,M10.5.0/3\" is a POSIX rule with daylight "
         "saving, which the tool cannot follow; name the zone instead (TZ=Europe/Berlin, say)"},
        {"Nowhere/Atlantis",
         "时区设置无法使用: TZ=\"Nowhere/Atlantis\" names no time zone this machine knows; name "
         "one (TZ=Asia/Shanghai, say) or UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        const test::RunResult r = test::runBinary(argsFor(src, dst, {"-clean"}), {{"TZ", c.tz}});
        EXPECT_EQ(r.exitCode, 1);
        // Empty standard output shows that the run was refused before it printed any step.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(test::isFatalLine(r.err, c.message)) << r.err;
        EXPECT_EQ(test::checksums(dst), before);
    }
}

}  // namespace
}  // namespace mig
