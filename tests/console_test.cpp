// The live progress text of the long steps, as the operator reads it on a terminal, and the
// console's open step line.

#include "stages/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/db_helpers.h"

namespace mig {
namespace {

TEST(ProgressText, PercentageAndTimeLeftWhereATotalIsKnown) {
    struct Case {
        int64_t done, total;
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases = {
        // No total (step 4's rows): the count and the rate only, as before.
        {0, 0, 0, "0 行"},
        {1500, 0, 2, "1500 行, 750 行/秒"},
        // A total: the percentage at once, the rate and the time left once time has passed.
        {0, 400, 0, "0/400 行 (0%)"},
        {0, 400, 1.5, "0/400 行 (0%), 0 行/秒"},
        {100, 400, 2, "100/400 行 (25%), 50 行/秒, 剩余约 6秒"},
        {1, 3, 1, "1/3 行 (33%), 1 行/秒, 剩余约 2秒"},
        {999, 1000, 999, "999/1000 行 (99%), 1 行/秒, 剩余约 1秒"},
        {10000, 1000000, 10, "10000/1000000 行 (1%), 1000 行/秒, 剩余约 16分30秒"},
        {1000, 1000000, 10, "1000/1000000 行 (0%), 100 行/秒, 剩余约 2小时46分"},
        // Done: 100% and nothing left to estimate.
        {400, 400, 4, "400/400 行 (100%), 100 行/秒"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressText(c.done, c.total, "行", c.seconds), c.text)
            << c.done << "/" << c.total << " after " << c.seconds << " s";
}

TEST(RemainingText, SecondsMinutesHoursRoundedUp) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0秒"},          {0.2, "1秒"},          {59, "59秒"},       {59.5, "1分00秒"},
        {60, "1分00秒"},     {65, "1分05秒"},       {3599, "59分59秒"}, {3600, "1小时00分"},
        {7380, "2小时03分"}, {90000, "25小时00分"}, {-3, "0秒"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(remainingText(seconds), text) << seconds;
}

// What a fatal line on a shared terminal relies on: the console ends the line its own text
// left open, and only that one.
TEST(Console, EndOpenLineEndsOnlyALineTheConsoleLeftOpen) {
    struct Case {
        const char* name;
        bool live;
        std::function<void(Console&)> before;
        std::string added;  // what endOpenLine writes
    };
    const std::vector<Case> cases = {
        {"an open step line", false, [](Console& c) { c.print("[1/9] 连接源数据库... "); }, "\n"},
        {"a step line completed", false,
         [](Console& c) {
             c.print("[1/9] 连接源数据库... ");
             c.print("OK\n");
         },
         ""},
        {"nothing printed yet", false, [](Console&) {}, ""},
        {"a statement-log entry has ended the line", false,
         [](Console& c) {
             c.print("[3/9] 查询付费用户... ");
             c.otherLines([] {});
         },
         ""},
        {"live progress is erased first", true,
         [](Console& c) {
             c.print("[7/9] 写入付费用户数据... ");
             c.progress(1, 10, "行");
         },
         "\x1b"
         "8\x1b[K\n"},
    };
    for (const Case& c : cases) {
        test::MemoryFile out;
        Console console(out.file(), c.live);
        c.before(console);
        (void)out.take();
        console.endOpenLine();
        EXPECT_EQ(out.take(), c.added) << c.name;
        console.endOpenLine();
        EXPECT_EQ(out.take(), "") << c.name << ": a second time";
    }
}

}  // namespace
}  // namespace mig
