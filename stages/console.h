#pragma once
// The operator's console: progress texts on standard output, each written out the moment it
// is produced, so that a step line without a line end shows while its step works. On a
// terminal, long steps also show live progress after their step line; it is erased before
// anything else is written, so the final screen reads as the plain text does. Safe to use from
// several threads.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mig {

// The live progress of a step `seconds` after it began: "done unit" or, with a known total,
// "done/total unit (P%)"; then ", rate unit/秒" once time has passed, and with a total also
// ", 剩余约 T" at that rate while work is left.
std::string progressText(int64_t done, int64_t total, std::string_view unit, double seconds);

// A time left for the operator to read: "42秒", "3分05秒", "2小时07分" (whole seconds,
// rounded up, so that the estimate never reads 0 while work is left).
std::string remainingText(double seconds);

class Console {
  public:
    // `live` defaults to whether `out` is a terminal.
    explicit Console(std::FILE* out = stdout);
    Console(std::FILE* out, bool live) : out_(out), live_(live) {}

    void print(std::string_view text);
    template <typename... Args>
    void printf(fmt::format_string<Args...> f, Args&&... args) {
        print(fmt::format(f, std::forward<Args>(args)...));
    }

    // progressText after the open step line (total 0: not known). Drawn on a terminal only,
    // at most a few times a second; the first call of a step draws at once.
    void progress(int64_t done, int64_t total, std::string_view unit);
    // Erases the progress text, if any is shown; the step's own text follows it.
    void clearProgress();
    // Another writer of `out` (the statement log) writes lines of its own, each ended, by
    // `write`: under the console's lock, so that no progress of another thread lands between,
    // after the progress is erased; no line of the console's is left open after them.
    void otherLines(const std::function<void()>& write);
    // Ends the line the console's last text left open (a step line waiting for its result),
    // after erasing the progress; nothing when that text ended its line.
    void endOpenLine();

    bool live() const { return live_; }

    // What ends the console's open line on a terminal from a signal handler (async-signal
    // safe, nothing locked, nothing allocated): the progress erased and a line end, a line end
    // alone, or nothing.
    const char* openLineEnding() const noexcept;

  private:
    using Clock = std::chrono::steady_clock;
    void write(std::string_view text);

    std::FILE* out_;
    bool live_;
    // Atomic for openLineEnding, which a signal handler calls.
    std::atomic<bool> lineOpen_{false};  // the last text did not end its line
    std::atomic<bool> shown_{false};     // progress text is on the screen
    bool counting_ = false;              // a step's progress has begun
    Clock::time_point started_{};
    Clock::time_point lastDraw_{};
    // Steps that work on several connections at once report from several threads.
    std::recursive_mutex mu_;
};

}  // namespace mig
