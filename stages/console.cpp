#include "stages/console.h"

#include <unistd.h>

namespace mig {

namespace {

// The cursor is saved where the progress text begins and restored to erase it, so the text's
// width on screen never needs counting.
constexpr std::string_view saveCursor = "\x1b" "7";
constexpr std::string_view restoreAndErase = "\x1b" "8" "\x1b[K";
constexpr auto redrawInterval = std::chrono::milliseconds(250);

}  // namespace

Console::Console(std::FILE* out) : out_(out), live_(isatty(fileno(out)) == 1) {}

void Console::write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void Console::print(std::string_view text) {
    clearProgress();
    counting_ = false;
    write(text);
}

void Console::clearProgress() {
    if (!shown_) return;
    write(restoreAndErase);
    shown_ = false;
}

void Console::progress(int64_t done, int64_t total, std::string_view unit) {
    if (!live_) return;
    auto now = Clock::now();
    if (!counting_) {
        counting_ = true;
        started_ = now;
    } else if (now - lastDraw_ < redrawInterval && done != total) {
        return;
    }
    lastDraw_ = now;
    double seconds = std::chrono::duration<double>(now - started_).count();
    auto rate = seconds > 0 ? static_cast<int64_t>(static_cast<double>(done) / seconds) : 0;
    std::string text = total > 0 ? fmt::format("{}/{} {}", done, total, unit)
                                 : fmt::format("{} {}", done, unit);
    if (seconds > 0) text += fmt::format(", {} {}/秒", rate, unit);
    std::string frame = shown_ ? std::string(restoreAndErase) : std::string(saveCursor);
    write(frame + text);
    shown_ = true;
}

}  // namespace mig
