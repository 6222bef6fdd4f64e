#include "scripts/migrate_paid_users/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "scripts/migrate_paid_users/fatal.h"
#include "stages/console.h"

namespace mig {

namespace {

// Composed before any signal can come: the handler only picks one and writes it. What the
// target holds follows from the steps: 5 and 6 commit statement by statement, 7, 8 and 9 are
// one transaction each, which the server rolls back when the connection goes. Once the target
// was written, the line says what to do next.
// What to do once the target was written (a literal, so that the lines stay composed texts).
#define NEXT_AFTER_WRITES "；下一步: 用备份恢复目标库，或在目标库没有自己的数据时带 -clean 重新运行"
constexpr const char* kLines[] = {
    "运行被中断: 尚未开始连接数据库，目标库未被写入\n",
    "运行被中断: 第 1 步（连接源数据库）未完成，目标库未被写入\n",
    "运行被中断: 第 2 步（连接目标数据库）未完成，目标库未被写入\n",
    "运行被中断: 第 3 步（查询付费用户）未完成，目标库未被写入\n",
    "运行被中断: 第 4 步（读取源库数据）未完成，目标库未被写入\n",
    "运行被中断: 第 5 步（清空目标库）未完成；清空不在事务中，已清空的表保持清空，"
    "正在清空的表可能仍被清空，其余表未动" NEXT_AFTER_WRITES "\n",
    "运行被中断: 第 6 步（写入全量配置表）未完成；该步不在事务中，subscribe、payment、"
    "system 可能只替换了一部分，第 5 步的结果保留" NEXT_AFTER_WRITES "\n",
    "运行被中断: 第 7 步（写入付费用户数据）未完成；该步的事务由服务器回滚，"
    "目标库保留第 5、6 步的结果" NEXT_AFTER_WRITES "\n",
    "运行被中断: 第 8 步（创建家庭组）未完成；该步的事务由服务器回滚，"
    "目标库保留第 5 至 7 步的结果" NEXT_AFTER_WRITES "\n",
    "运行被中断: 第 9 步（多设备拆分）未完成；该步的事务由服务器回滚，"
    "目标库保留第 5 至 8 步的结果" NEXT_AFTER_WRITES "\n",
    "运行被中断: 九步均已完成，目标库已写入全部数据\n",
    "运行被中断: 连接后、第 3 步前的检查未完成，目标库未被写入\n",
    "运行被中断: 第 7 步（写入付费用户数据）的两阶段事务未能全部结束，有分支可能仍是已准备状态并"
    "持有锁，目标库保留第 5、6 步的结果；服务器可用后再运行一次本工具，它会先列出剩下的分支和"
    "结束它们的语句\n",
    "运行被中断: 第 9 步（多设备拆分）的两阶段事务未能全部结束，有分支可能仍是已准备状态并"
    "持有锁，目标库保留第 5 至 8 步的结果；服务器可用后再运行一次本工具，它会先列出剩下的分支和"
    "结束它们的语句\n",
};
#undef NEXT_AFTER_WRITES
constexpr int kSteps = static_cast<int>(sizeof kLines / sizeof kLines[0]);

volatile std::sig_atomic_t gStep = 0;

size_t lengthOf(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// Standard output and standard error are one terminal (read once, before any signal).
volatile std::sig_atomic_t gSharedTerminal = 0;

void writeAll(int fd, const char* text) {
    size_t left = lengthOf(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n <= 0) break;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Only async-signal-safe calls: write(2) of composed texts, then _exit. On a shared terminal
// the console's open line (and its progress) is ended first, as a fatal line does.
extern "C" void onInterrupt(int sig) {
    const int step = gStep;
    if (gSharedTerminal)
        if (const Console* console = fatalLineConsole())
            writeAll(STDOUT_FILENO, console->openLineEnding());
    writeAll(STDERR_FILENO, kLines[step >= 0 && step < kSteps ? step : 0]);
    _exit(128 + sig);
}

void handle(int sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigfillset(&sa.sa_mask);  // the second of two signals waits; the first one ends the run
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void giveClosedStandardStreamsToDevNull() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself, as those below it are open.
        const int got = open("/dev/null", O_RDWR);
        if (got < 0) _exit(1);  // nothing to say it on, and no safe way to go on
        if (got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

void installInterruptHandlers() {
    gSharedTerminal = sameTerminal(STDOUT_FILENO, STDERR_FILENO) ? 1 : 0;
    handle(SIGINT);
    handle(SIGTERM);
}

void noteRunStep(int step) { gStep = step >= 0 && step < kSteps ? step : 0; }

const char* interruptedLine(int step) { return kLines[step >= 0 && step < kSteps ? step : 0]; }

std::string targetStateNow() {
    std::string line = interruptedLine(gStep);
    constexpr std::string_view prefix = "运行被中断: ";
    if (line.starts_with(prefix)) line.erase(0, prefix.size());
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace mig
