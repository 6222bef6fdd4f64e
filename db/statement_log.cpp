/*
 * Filters finished database operations down to the failed and the slow ones and writes those as
 * stamped, optionally coloured entries. An operation that passes the filter is rendered to text
 * first, and only then is the mutex taken that guards the step's counters and the output. Slow
 * entries beyond the step's allowance are merged into one held-back summary, which comes out
 * before the next error or failed opening, or at the end of the step.
 */
#include "db/statement_log.h"

#include <fmt/format.h>

#include <string>

#include "db/text_escape.h"

namespace mig {

namespace {

constexpr const char* esc = "\x1b";

// A threshold the way an operator reads it: 200ms, 1.5s.
std::string formatDuration(std::chrono::nanoseconds d) {
    // Whole seconds are tested first, so 2000ms gives "2s"; 1500ms falls to the second test and
    // gives "1.5s", and 200ms to the third.
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
}

}  // namespace

StatementLog::StatementLog(StatementLogSettings settings, std::FILE* out)
    : settings_(settings), out_(out), clock_([] { return clockNow(); }) {}

// Empty with colours off, so callers can join the pieces without a check of their own.
std::string StatementLog::color(const char* code) const {
    return settings_.colors ? fmt::format("{}[{}m", esc, code) : std::string();
}

// The caller holds mu_, which is not recursive: a hook that called back into this log would
// deadlock.
void StatementLog::writeLocked(const std::string& entry) {
    const std::string line = "\r\n" + localStamp(clock_()) + " " + entry + "\n";
    // Captures `line` by reference, so a hook has to run it before returning.
    auto put = [&] {
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    };
    if (aroundWrite_)
        aroundWrite_(put);
    else
        put();
}

namespace {

std::string millis(std::chrono::nanoseconds d) {
    return fmt::format("{:.3f}", static_cast<double>(d.count()) / 1e6);
}

}  // namespace

std::string StatementLog::slowEntry(std::string_view headline, const std::string& where,
                                    std::chrono::nanoseconds elapsed, const std::string& rows,
                                    const std::string& statement) const {
    return color("32") + where + " " + color("33") + std::string(headline) + "\n" + color("0") +
           color("31;1") + "[" + millis(elapsed) + "ms] " + color("33") + "[rows:" + rows + "]" +
           color("35") + " " + statement + color("0");
}

void StatementLog::writeHeldBackLocked() {
    if (heldBack_.count == 0) return;
    const std::string headline =
        fmt::format("SLOW SQL >= {}: {} more in this step, not shown one by one; the slowest:",
                    formatDuration(settings_.slowThreshold), heldBack_.count);
    writeLocked(slowEntry(headline, heldBack_.where, heldBack_.slowest, heldBack_.rows,
                          heldBack_.statement));
    // Clearing the sum keeps it from being written twice. slowShown_ stays as it is, so after an
    // error in mid-step further slow entries are still held back.
    heldBack_ = HeldBack{};
}

void StatementLog::record(const LoggedOperation& op) {
    bool slow = op.elapsed > settings_.slowThreshold;
    if (!op.error && !slow) return;
    std::string where = fmt::format("{}:{}", op.where.file_name(), op.where.line());
    std::string rows = op.rows ? std::to_string(*op.rows) : "-";
    static const Values none;
    const Values& params = op.params ? *op.params : none;
    const Zone& zone = op.zone ? *op.zone : utcZone();
    if (op.error) {
        const std::string stmt = renderStatement(op.sql, params, zone);
        const std::string entry = color("31;1") + where + " " + color("35;1") +
                                  escapedUnprintable(op.error->message) + "\n" + color("0") +
                                  color("33") + "[" + millis(op.elapsed) + "ms] " + color("34;1") +
                                  "[rows:" + rows + "]" + color("0") + " " + stmt;
        std::lock_guard<std::mutex> lock(mu_);
        writeHeldBackLocked();
        writeLocked(entry);
        return;
    }
    // The first set is the one in `params`, so 63 sets render as 62 more; the test keeps 0 sets
    // from wrapping around.
    std::string stmt = renderFirstRow(op.sql, params, zone, op.sets > 1 ? op.sets - 1 : 0);
    std::lock_guard<std::mutex> lock(mu_);
    if (slowShown_ < settings_.slowEntriesPerStep) {
        ++slowShown_;
        writeLocked(slowEntry("SLOW SQL >= " + formatDuration(settings_.slowThreshold), where,
                              op.elapsed, rows, stmt));
        return;
    }
    ++heldBack_.count;
    // With five shown one by one, a sixth of 300ms and a seventh of 250ms leave a count of 2 and
    // the sixth's details. On a tie the earlier one stays.
    if (heldBack_.count == 1 || op.elapsed > heldBack_.slowest) {
        heldBack_.slowest = op.elapsed;
        heldBack_.where = std::move(where);
        heldBack_.rows = std::move(rows);
        heldBack_.statement = std::move(stmt);
    }
}

void StatementLog::endStep() {
    std::lock_guard<std::mutex> lock(mu_);
    writeHeldBackLocked();
    slowShown_ = 0;
}

void StatementLog::failedOpening(const std::source_location& where, const Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    writeHeldBackLocked();
    writeLocked(color("35") + fmt::format("{}:{}", where.file_name(), where.line()) + "\n" +
                color("0") + color("31") + "[error] " + color("0") +
                "failed to initialize database, got error " + escapedUnprintable(err.message));
}

}  // namespace mig
