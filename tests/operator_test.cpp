// What an operator meets around a migration: connect and read time-outs against a server that
// never answers, passwords from the environment that never show, live progress on a terminal
// only, the fatal line on a terminal, and NO_COLOR.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "scripts/migrate_paid_users/process.h"
#include "tests/support/db_helpers.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/generator.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/test_server.h"
#include "tests/support/wire_relay.h"

namespace mig::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A server that hangs before its greeting.
struct SilentListener : LoopbackListener {
    SilentListener() : LoopbackListener(Behaviour::Silent) {}
};

// openDb in a thread of its own, so that a client that waits for ever fails the test instead
// of hanging it: after `limit` the listener closes its connections, which ends the wait.
struct TimedOpening {
    Result<std::unique_ptr<DbHandle>> handle;
    milliseconds took;
};
TimedOpening openAgainst(SilentListener& listener, const std::string& dsn, seconds limit) {
    const auto start = Clock::now();
    auto opening = std::async(std::launch::async, [&] {
        Recorder rec;
        return openDb(dsn, rec.settings());
    });
    if (opening.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << dsn << ": still waiting after " << limit.count() << " s";
        listener.closeAll();
    }
    auto h = opening.get();
    return {std::move(h), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

std::string silentDsn(const SilentListener& listener, std::string_view params) {
    return fmt::format("{}:{}@tcp(127.0.0.1:{})/db?{}", serverUser(), serverPassword(),
                       listener.port(), params);
}

// The client counts whole seconds, so 500ms waits a second as well.
TEST(TimeOut, ConnectTimeOutEndsTheOpeningAgainstASilentServer) {
    for (const char* params : {"timeout=1s", "timeout=500ms&readTimeout=30s"}) {
        SilentListener listener;
        TimedOpening o = openAgainst(listener, silentDsn(listener, params), seconds(20));
        ASSERT_FALSE(o.handle.ok()) << params;
        const std::string& msg = o.handle.error().message;
        EXPECT_EQ(msg.rfind(fmt::format("connect tcp 127.0.0.1:{}: ", listener.port()), 0), 0u)
            << params << ": " << msg;
        EXPECT_NE(msg.find("reading initial communication packet"), std::string::npos)
            << params << ": " << msg;
        // Told as a time-out, naming the parameter and its value.
        const std::string told = std::string_view(params).starts_with("timeout=1s")
                                     ? "timed out: nothing came through within timeout=1s ("
                                     : "timed out: nothing came through within timeout=500ms "
                                       "(which the client counts as 1 s) (";
        EXPECT_NE(msg.find(told), std::string::npos) << params << ": " << msg;
        EXPECT_GE(listener.acceptedCount(), 1u) << params << ": the listener saw no connection";
        // Only the time-out can end the wait (openAgainst fails the test when the listener
        // has to end it), and not before it is due.
        EXPECT_GE(o.took, milliseconds(900)) << params << ": gave up before the time-out";
    }
}

TEST(TimeOut, TheToolReportsTheConnectTimeOutAsItsFirstStepsFailure) {
    SilentListener listener;
    TempDatabase dst(TempDatabase::Schema::Empty);
    RunResult r =
        runBinary({"-src", silentDsn(listener, "timeout=1s"), "-dst", dst.dsn()}, {}, seconds(30));
    // The listener never speaks: the tool ended by itself, so its time-out was reached.
    EXPECT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(fmt::format("源库连接失败: connect tcp 127.0.0.1:{}: ", listener.port())),
              std::string::npos)
        << r.err;
}

// After the handshake readTimeout bounds the wait for a statement's answer.
TEST(TimeOut, ReadTimeOutEndsAStatementTheServerAnswersTooLate) {
    TempDatabase db(TempDatabase::Schema::Empty);
    Recorder rec;
    auto h = openRecorded(db.dsn("readTimeout=1s"), rec);
    ASSERT_TRUE(h);
    // The statement would succeed after 6 s: a lost connection is the time-out reached, and
    // the error says so.
    auto rows = fetchRows(*h, "SELECT SLEEP(6)");
    ASSERT_FALSE(rows.ok()) << "the statement outlived the read time-out";
    EXPECT_EQ(rows.error().message,
              fmt::format("query tcp {}:{}: timed out: nothing came through within readTimeout=1s "
                          "(Lost connection to server during query, client error 2013)",
                          serverHost(), serverPort()));
}

// ---- Passwords ----

// The server's DSN for `db` with the user but no password part.
std::string dsnWithoutPassword(const TempDatabase& db) {
    return fmt::format("{}@tcp({}:{})/{}?parseTime=True", serverUser(), serverHost(), serverPort(),
                       db.name());
}

// Whether `text` holds any of the passwords; names the first one found.
std::string passwordIn(const std::string& text, const std::vector<std::string>& passwords) {
    for (const std::string& pw : passwords)
        if (text.find(pw) != std::string::npos) return pw;
    return "";
}

TEST(Password, TakenFromTheEnvironmentOnlyWhenTheDsnHasNoPasswordPart) {
    unsetenv("MIGRATE_SRC_PASSWORD");
    unsetenv("MIGRATE_DST_PASSWORD");
    TempDatabase src;  // no paying users: the run ends after step 3, both sides connected
    TempDatabase dst;
    const std::string wrong = "Wr0ng-pw-7f3a9c";
    const std::string noPwSrc = dsnWithoutPassword(src);
    const std::string noPwDst = dsnWithoutPassword(dst);
    const std::string accessDenied =
        fmt::format("Error 1045 (28000): Access denied for user '{}'@'", serverUser());
    struct Case {
        const char* name;
        std::string src, dst;
        EnvVars env;
        std::string errStart;  // the fatal message's start; empty: the run succeeds
        // The message's end: the clause that says the variable was not set, where it was not.
        std::string errEnd = {};
    };
    const std::string unsetClause =
        "(using password: NO)；环境变量 MIGRATE_SRC_PASSWORD 未设置，所以连接时没有发送密码";
    const Case cases[] = {
        {"source password from MIGRATE_SRC_PASSWORD",
         noPwSrc,
         dst.dsn(),
         {{"MIGRATE_SRC_PASSWORD", serverPassword()}},
         ""},
        {"target password from MIGRATE_DST_PASSWORD",
         src.dsn(),
         noPwDst,
         {{"MIGRATE_DST_PASSWORD", serverPassword()}},
         ""},
        {"the DSNs' own passwords win over wrong variables",
         src.dsn(),
         dst.dsn(),
         {{"MIGRATE_SRC_PASSWORD", wrong}, {"MIGRATE_DST_PASSWORD", wrong}},
         ""},
        {"a wrong password in the variable",
         src.dsn(),
         noPwDst,
         {{"MIGRATE_DST_PASSWORD", wrong}},
         "目标库连接失败: " + accessDenied},
        {"an empty password part is a password: the variable is not used",
         fmt::format("{}:@tcp({}:{})/{}", serverUser(), serverHost(), serverPort(), src.name()),
         dst.dsn(),
         {{"MIGRATE_SRC_PASSWORD", serverPassword()}},
         "源库连接失败: " + accessDenied},
        {"the other side's variable does not apply",
         noPwSrc,
         dst.dsn(),
         {{"MIGRATE_DST_PASSWORD", serverPassword()}},
         "源库连接失败: " + accessDenied,
         unsetClause},
    };
    for (const Case& c : cases) {
        RunResult r = runBinary({"-src", c.src, "-dst", c.dst, "-dry-run"}, c.env);
        const std::string all = r.out + r.err;
        EXPECT_EQ(passwordIn(all, {serverPassword(), wrong}), "")
            << c.name << ": a password shows in the output:\n"
            << all;
        if (c.errStart.empty()) {
            EXPECT_EQ(r.exitCode, 0) << c.name << ":\n" << all;
            EXPECT_NE(r.out.find("[2/9] 连接目标数据库... OK\n"), std::string::npos)
                << c.name << ":\n"
                << r.out;
        } else {
            EXPECT_EQ(r.exitCode, 1) << c.name << ":\n" << all;
            EXPECT_NE(r.err.find(c.errStart), std::string::npos) << c.name << ":\n" << r.err;
            if (c.errEnd.empty())
                EXPECT_EQ(r.err.find("未设置"), std::string::npos) << c.name << ":\n" << r.err;
            else
                EXPECT_TRUE(r.err.ends_with(c.errEnd + "\n")) << c.name << ":\n" << r.err;
        }
    }
}

// Usage and command-line errors never repeat a DSN's password, nor a password put where a
// parameter belongs.
TEST(Password, NeverShownByUsageOrCommandLineErrors) {
    const std::string secret = "S3cret-pw-51d0e2";
    const std::string withSecret =
        fmt::format("{}:{}@tcp(127.0.0.1:{})/db", serverUser(), secret, serverPort());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {"no -dst: the tool's usage", {"-src", withSecret}, 1},
        {"-h", {"-src", withSecret, "-h"}, 0},
        {"an unknown flag", {"-src", withSecret, "-dst", withSecret, "-nosuch"}, 2},
        {"a flag without its argument", {"-src", withSecret, "-dst"}, 2},
        {"a bad parameter value", {"-src", withSecret + "?tls=maybe", "-dst", withSecret}, 1},
        {"the password as a parameter",
         {"-src", fmt::format("{}@tcp(127.0.0.1:1)/db?password={}", serverUser(), secret), "-dst",
          withSecret},
         1},
        {"no @ before the address: the password stands in the protocol",
         {"-src", fmt::format("{}:{}(127.0.0.1:{})/db", serverUser(), secret, serverPort()), "-dst",
          withSecret},
         1},
    };
    for (const Case& c : cases) {
        RunResult r = runBinary(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ":\n" << r.out << r.err;
        EXPECT_FALSE(r.out.empty() && r.err.empty()) << c.name << ": nothing was said";
        EXPECT_EQ(passwordIn(r.out + r.err, {secret}), "") << c.name << ": the password shows:\n"
                                                           << r.out << r.err;
    }
}

// ---- Live progress ----

// What a run wrote to a terminal: standard output and standard error both, as the terminal
// got them (output processing off, so the bytes are the program's own).
struct TerminalRun {
    std::string text;
    int exitCode = -1;
    bool timedOut = false;
};

// Told what the terminal got so far, and the program's process id, after each read and at
// least every 50 ms while the program runs.
using TerminalWatch = std::function<void(const std::string& text, pid_t pid)>;

// With `stderrFile`, standard error goes to that file instead of the terminal.
TerminalRun runBinaryOnTerminal(const std::vector<std::string>& args, seconds timeout,
                                const std::string& stderrFile = "",
                                const TerminalWatch& watch = {}) {
    std::vector<std::string> argvStrings = {binaryPath()};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    termios mode{};
    cfmakeraw(&mode);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 200;
    TerminalRun run;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &mode, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        if (!stderrFile.empty()) {
            const int fd = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
            close(fd);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = Clock::now() + timeout;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        const int ready =
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), watch ? 50 : 1000)));
        if (watch) watch(run.text, pid);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            run.text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program and everything it started have closed the terminal
        }
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// ESC 7 saves the cursor, ESC 8 restores it, ESC [K erases to the line's end.
constexpr std::string_view saveCursor = "\0337";
constexpr std::string_view restoreAndErase = "\0338\033[K";

struct Frames {
    std::string text;                // the output without any progress text
    std::vector<std::string> drawn;  // every progress text drawn, in order
    std::vector<std::string> lines;  // the step line of each progress run
    std::string problem;             // empty when every progress run was erased on its line
};

// Removes each progress run: from a saved cursor to the last restore-and-erase before the
// line ends. A run left unerased, or a restore without a saved cursor, is a problem.
Frames removeProgress(std::string_view out) {
    Frames f;
    size_t at = 0;
    while (at < out.size()) {
        const size_t save = out.find(saveCursor, at);
        if (save == std::string_view::npos) {
            f.text += out.substr(at);
            break;
        }
        f.text += out.substr(at, save - at);
        // The step line the run belongs to: the last line so far that begins with "[". A slow
        // statement logged before the first draw leaves the run on a line of its own.
        const size_t stepAt = f.text.rfind("\n[");
        const size_t lineStart = stepAt == std::string::npos ? 0 : stepAt + 1;
        f.lines.push_back(f.text.substr(lineStart, f.text.find('\n', lineStart) - lineStart));
        size_t lineEnd = out.find('\n', save);
        if (lineEnd == std::string_view::npos) lineEnd = out.size();
        const std::string_view run = out.substr(save, lineEnd - save);
        const size_t last = run.rfind(restoreAndErase);
        if (last == std::string_view::npos) {
            f.problem = "progress left on the screen: " + std::string(run);
            return f;
        }
        // The frames: "ESC 7 text", then "ESC 8 ESC[K text" for each redraw.
        std::string_view frames = run.substr(saveCursor.size(), last - saveCursor.size());
        while (true) {
            const size_t next = frames.find(restoreAndErase);
            f.drawn.emplace_back(frames.substr(0, next));
            if (next == std::string_view::npos) break;
            frames.remove_prefix(next + restoreAndErase.size());
        }
        at = save + last + restoreAndErase.size();
    }
    if (f.problem.empty() &&
        (f.text.find("\0338") != std::string::npos || f.text.find("\x1b[K") != std::string::npos))
        f.problem = "a restore or erase outside any progress run";
    return f;
}

TEST(Progress, DrawnOnATerminalOnlyAndErasedSoThatTheTextIsThePipesText) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(generateSource(src, 300));
    TempDatabase onTerminal, throughPipe;

    TerminalRun tty =
        runBinaryOnTerminal({"-src", src.dsn(), "-dst", onTerminal.dsn(), "-clean"}, seconds(120));
    RunResult pipe = runBinary({"-src", src.dsn(), "-dst", throughPipe.dsn(), "-clean"});
    ASSERT_FALSE(tty.timedOut);
    EXPECT_EQ(tty.exitCode, 0) << tty.text;
    EXPECT_EQ(pipe.exitCode, 0) << pipe.out << pipe.err;
    EXPECT_EQ(pipe.err, "");

    EXPECT_EQ(pipe.out.find(saveCursor), std::string::npos) << "progress through a pipe";
    EXPECT_EQ(pipe.out.find("\0338"), std::string::npos) << "progress through a pipe";

    Frames f = removeProgress(tty.text);
    EXPECT_EQ(f.problem, "");
    // Each step counted once, however many runs of progress a statement-log entry cut it in.
    std::string steps;
    for (const std::string& line : f.lines) {
        if (line.empty() || line[0] != '[') continue;
        const std::string step = line.substr(0, line.find(' ')) + " ";
        if (steps.find(step) == std::string::npos) steps += step;
    }
    EXPECT_EQ(steps, "[4/9] [7/9] [8/9] [9/9] ") << "the lines that showed progress";
    // With a total, the percentage and (once time has passed, while work is left) the time
    // left at the rate so far.
    const std::regex drawn(
        R"((\d+ \S+(, \d+ \S+/秒)?)|(\d+/\d+ \S+ \(\d+%\)(, \d+ \S+/秒(, 剩余约 \S+)?)?))");
    for (const std::string& d : f.drawn)
        EXPECT_TRUE(std::regex_match(d, drawn)) << "progress text \"" << d << "\"";
    EXPECT_EQ(withoutSlowEntries(f.text), withoutSlowEntries(pipe.out));
}

// Ctrl-C while step 7 shows its progress: the progress is erased and the line ended before
// the interruption's line, which says what the target holds and what to do next.
TEST(Interrupt, OnATerminalTheLineFollowsTheErasedProgressOnALineOfItsOwn) {
    TempDatabase src;
    ASSERT_NO_FATAL_FAILURE(generateSource(src, 300));
    TempDatabase dst;
    WireRelay relay;
    // Step 7 held once the users are written, its progress on the screen: at the savepoint
    // that the next list begins with (the inserts themselves are prepared, not plain queries).
    relay.arm({WireRelay::Action::PauseCommand, "SAVEPOINT ", "INSERT INTO `user` ", 0, "", false});
    bool sent = false;
    TerminalRun tty =
        runBinaryOnTerminal({"-src", src.dsn(), "-dst", relay.dsn(dst), "-clean", "-parallel", "1"},
                            seconds(120), "", [&](const std::string& text, pid_t pid) {
                                const size_t step = text.find("[7/9] ");
                                if (sent || !relay.fired() || step == std::string::npos ||
                                    text.find(saveCursor, step) == std::string::npos)
                                    return;
                                sent = kill(pid, SIGINT) == 0;
                            });
    relay.resume();
    ASSERT_TRUE(sent) << tty.text;
    ASSERT_FALSE(tty.timedOut);
    EXPECT_EQ(tty.exitCode, 130) << tty.text;
    const std::string line = interruptedLine(7);
    const size_t at = tty.text.find(line);
    ASSERT_NE(at, std::string::npos) << tty.text;
    EXPECT_TRUE(tty.text.ends_with(line)) << tty.text;
    ASSERT_GE(at, restoreAndErase.size() + 1);
    EXPECT_EQ(tty.text.substr(at - restoreAndErase.size() - 1, restoreAndErase.size() + 1),
              std::string(restoreAndErase) + "\n")
        << tty.text;
    EXPECT_EQ(removeProgress(tty.text).problem, "");
    EXPECT_NE(line.find("下一步: 用备份恢复目标库"), std::string::npos) << line;
}

// ---- The fatal line on a terminal ----

// Where `message` starts in `text`, after the fatal line's stamp; npos when it is not there.
size_t fatalMessageAt(const std::string& text, const std::string& message) {
    const size_t at = text.find(" " + message);
    return at == std::string::npos ? at : at + 1;
}

TEST(FatalLine, StartsALineOfItsOwnWhenStandardOutputAndErrorAreOneTerminal) {
    const std::string refused = fmt::format("{}:{}@tcp(127.0.0.1:{})/db?parseTime=True",
                                            serverUser(), serverPassword(), closedLocalPort());
    TempDatabase withoutPurchases;  // step 3's query fails, and its log entry ends the line
    withoutPurchases.exec("DROP TABLE apple_iap_transactions");
    TempDatabase dst;  // the twelve tables: the checks before step 3 pass
    struct Case {
        const char* name;
        std::string src;
        std::string stepLine;  // the step line that is open when the run fails
        std::string message;   // the fatal message's start
    };
    const Case cases[] = {
        {"step 1 refused: the step line is still open", refused, "[1/9] 连接源数据库... ",
         "源库连接失败: "},
        {"step 3's failed query: the log entry has ended the line", withoutPurchases.dsn(),
         "[3/9] 查询付费用户... ", "查询付费用户失败: "},
    };
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> args = {"-src", c.src, "-dst", dst.dsn()};
        TerminalRun tty = runBinaryOnTerminal(args, seconds(60));
        ASSERT_FALSE(tty.timedOut);
        EXPECT_EQ(tty.exitCode, 1) << tty.text;
        const size_t at = fatalMessageAt(tty.text, c.message);
        ASSERT_NE(at, std::string::npos) << tty.text;
        ASSERT_GE(at, 21u) << tty.text;
        // The stamp begins a line, and no empty line comes before it.
        EXPECT_TRUE(std::regex_match(tty.text.substr(at - 20, 20), stamp)) << tty.text;
        EXPECT_EQ(tty.text[at - 21], '\n') << tty.text;
        EXPECT_NE(tty.text.substr(at - 22, 2), "\n\n") << tty.text;
        EXPECT_NE(tty.text.find(c.stepLine), std::string::npos) << tty.text;

        // Through pipes the bytes are today's: standard output ends with the log entry or the
        // open step line.
        RunResult pipe = runBinary(args);
        EXPECT_EQ(pipe.exitCode, 1) << pipe.out << pipe.err;
        EXPECT_EQ(fatalMessageAt(pipe.err, c.message), 20u) << pipe.err;
        if (c.src == refused)
            EXPECT_TRUE(pipe.out.ends_with(c.stepLine)) << pipe.out;
        else
            EXPECT_TRUE(pipe.out.ends_with("\n")) << pipe.out;
    }
}

TEST(FatalLine, LeavesTheStepLineOpenWhenStandardErrorIsNotTheTerminal) {
    const std::string refused = fmt::format("{}:{}@tcp(127.0.0.1:{})/db?parseTime=True",
                                            serverUser(), serverPassword(), closedLocalPort());
    TempDatabase dst(TempDatabase::Schema::Empty);
    const std::string errFile =
        (std::filesystem::temp_directory_path() / fmt::format("mig-fatal-{}.err", getpid()))
            .string();
    TerminalRun tty =
        runBinaryOnTerminal({"-src", refused, "-dst", dst.dsn()}, seconds(60), errFile);
    std::ifstream in(errFile);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(errFile);
    ASSERT_FALSE(tty.timedOut);
    EXPECT_EQ(tty.exitCode, 1) << tty.text << err;
    EXPECT_TRUE(tty.text.ends_with("[1/9] 连接源数据库... ")) << tty.text;
    EXPECT_EQ(fatalMessageAt(err, "源库连接失败: "), 20u) << err;
}

// ---- NO_COLOR ----

TEST(NoColor, SetAndNotEmptyTakesTheColoursOutOfTheStatementLog) {
    unsetenv("NO_COLOR");
    TempDatabase src;
    src.exec("DROP TABLE apple_iap_transactions");  // step 3's query fails and is logged
    TempDatabase dst;
    struct Case {
        const char* name;
        EnvVars env;
        bool colours;
    };
    const Case cases[] = {
        {"NO_COLOR unset", {}, true},
        {"NO_COLOR=1", {{"NO_COLOR", "1"}}, false},
        {"NO_COLOR=yes", {{"NO_COLOR", "yes"}}, false},
        {"NO_COLOR empty", {{"NO_COLOR", ""}}, true},
    };
    for (const Case& c : cases) {
        RunResult r = runBinary({"-src", src.dsn(), "-dst", dst.dsn()}, c.env);
        EXPECT_EQ(r.exitCode, 1) << c.name << ":\n" << r.out << r.err;
        EXPECT_EQ(countErrorEntries(r.out), 1) << c.name << ":\n" << r.out;
        const bool coloured = r.out.find("\x1b[") != std::string::npos;
        EXPECT_EQ(coloured, c.colours) << c.name << ":\n" << r.out;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name << ":\n" << r.err;
    }
}

}  // namespace
}  // namespace mig::test
