/*
 * Writes the tool's console text and, on a terminal, a progress text that is redrawn in place at
 * the end of the open line. Printing or letting others write first erases that progress, so it
 * never mixes with lasting text. A recursive mutex orders the threads, while the flags for shown
 * progress and an open line can also be read without it, for a signal handler.
 */
#include "stages/console.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace mig {

namespace {

// The cursor is saved where the progress text begins and restored to erase it, so the text's
// width on screen never needs counting.
constexpr std::string_view saveCursor =
    "\x1b"
    "7";
// The progress erased and the line ended, as one text for a signal handler to write.
constexpr char restoreEraseAndEnd[] =
    "\x1b"
    "8"
    "\x1b[K\n";
// Drops the terminating NUL and the line end, so erasing progress stays on the same line.
constexpr std::string_view restoreAndErase(restoreEraseAndEnd, sizeof restoreEraseAndEnd - 2);
constexpr auto redrawInterval = std::chrono::milliseconds(250);

}  // namespace

std::string remainingText(double seconds) {
    // Rounded up before the unit is chosen: 59.2 seconds become 60 and read "1分00秒".
    auto whole = static_cast<int64_t>(std::ceil(std::max(seconds, 0.0)));
    if (whole < 60) return fmt::format("{}秒", whole);
    if (whole < 3600) return fmt::format("{}分{:02}秒", whole / 60, whole % 60);
    return fmt::format("{}小时{:02}分", whole / 3600, whole % 3600 / 60);
}

std::string progressText(int64_t done, int64_t total, std::string_view unit, double seconds) {
    // With no known total there is no percentage or remaining time, only the count and rate.
    if (total <= 0) {
        std::string text = fmt::format("{} {}", done, unit);
        if (seconds > 0)
            text += fmt::format(", {} {}/秒", static_cast<int64_t>(done / seconds), unit);
        return text;
    }
    // Integer division rounds down, so 999 of 1000 shows 99%, and 100% appears only once all is
    // done.
    int64_t percent = done >= total ? 100 : done * 100 / total;
    std::string text = fmt::format("{}/{} {} ({}%)", done, total, unit, percent);
    if (seconds <= 0) return text;
    double rate = static_cast<double>(done) / seconds;
    text += fmt::format(", {} {}/秒", static_cast<int64_t>(rate), unit);
    // 300 of 1000 after 10 seconds is a rate of 30, so 700 / 30 = 23.3 shows as "24秒". A rate of
    // zero must not divide.
    if (done < total && rate > 0)
        text += ", 剩余约 " + remainingText(static_cast<double>(total - done) / rate);
    return text;
}

Console::Console(std::FILE* out) : out_(out), live_(isatty(fileno(out)) == 1) {}

void Console::write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void Console::print(std::string_view text) {
    const std::lock_guard<std::recursive_mutex> lock(mu_);
    clearProgress();
    // The next progress call starts a new clock, so its rate covers only the work after this text.
    counting_ = false;
    write(text);
    // Empty text moves no cursor, so the flag keeps its value.
    if (!text.empty()) lineOpen_ = !text.ends_with('\n');
}

void Console::otherLines(const std::function<void()>& write) {
    const std::lock_guard<std::recursive_mutex> lock(mu_);
    clearProgress();
    lineOpen_ = false;
    // This is the caller's function, which hides the member of the same name. It runs under the
    // lock, so other threads' console output waits for it.
    write();
}

// Takes no lock, since the interrupted thread may hold it; it only loads lock-free atomics and
// returns static text.
const char* Console::openLineEnding() const noexcept {
    static_assert(std::atomic<bool>::is_always_lock_free);
    if (shown_.load()) return restoreEraseAndEnd;
    return lineOpen_.load() ? "\n" : "";
}

void Console::endOpenLine() {
    const std::lock_guard<std::recursive_mutex> lock(mu_);
    clearProgress();
    if (lineOpen_) write("\n");
    lineOpen_ = false;
}

void Console::clearProgress() {
    const std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!shown_) return;
    write(restoreAndErase);
    shown_ = false;
}

void Console::progress(int64_t done, int64_t total, std::string_view unit) {
    const std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!live_) return;
    auto now = Clock::now();
    // The first call draws at once with zero seconds elapsed, hence without a rate. Later ones are
    // dropped within the interval, except the final count.
    if (!counting_) {
        counting_ = true;
        started_ = now;
    } else if (now - lastDraw_ < redrawInterval && done != total) {
        return;
    }
    lastDraw_ = now;
    std::string text =
        progressText(done, total, unit, std::chrono::duration<double>(now - started_).count());
    std::string frame = shown_ ? std::string(restoreAndErase) : std::string(saveCursor);
    write(frame + text);
    shown_ = true;
}

}  // namespace mig
