#pragma once
// The statement log: failed and slow database operations, printed on standard output while
// the run goes on. One object, shared by both database handles.
//
// A slow entry shows a statement of many rows by its first row and how many rows follow, and a
// step prints only its first few slow entries one by one: a healthy run on a loaded server
// must not bury its step lines and statistics. An error entry shows its statement whole (with
// the per-value limits of renderStatement): errors are few, most end their step, and the
// server's message does not always say which row it refused (a foreign key, a trigger).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "db/datetime.h"
#include "db/error.h"
#include "db/value.h"

namespace mig {

struct StatementLogSettings {
    std::chrono::nanoseconds slowThreshold = std::chrono::milliseconds(200);
    bool colors = true;
    // Slow entries printed one by one between two endStep calls; the others of the step are
    // summed up in one entry.
    size_t slowEntriesPerStep = 5;
};

// One finished operation as the log sees it.
struct LoggedOperation {
    std::source_location where;
    std::chrono::nanoseconds elapsed{0};
    std::string_view sql;
    const Values* params = nullptr;  // the bound values, lists included, in placeholder order
    std::optional<int64_t> rows;     // affected or read; none prints "-"
    const Error* error = nullptr;
    const Zone* zone = nullptr;  // the handle's `loc`, for rendering date-times
    // The parameter sets the text ran for: a group sends one text for many sets, and `params`
    // holds its first.
    size_t sets = 1;
};

class StatementLog {
  public:
    explicit StatementLog(StatementLogSettings settings = {}, std::FILE* out = stdout);

    // Prints an error line or a slow line when the operation calls for one.
    void record(const LoggedOperation& op);
    // The line for a ping that failed while a database was being opened.
    void failedOpening(const std::source_location& where, const Error& err);
    // A step of the run ends: the slow entries it held back (beyond slowEntriesPerStep) are
    // summed up in one entry, their number and the slowest of them, and the next step prints
    // its own first few. An error entry or a failed-opening line prints that sum first, so
    // that it stands before them.
    void endStep();

    // Tests fix the clock that stamps the lines.
    void setClock(std::function<DateTime()> clock) { clock_ = std::move(clock); }
    // Runs each entry's write, as `hook(write)`: the console erases its live progress and
    // writes the entry under its own lock.
    void setAroundWrite(std::function<void(const std::function<void()>& write)> hook) {
        aroundWrite_ = std::move(hook);
    }
    const StatementLogSettings& settings() const { return settings_; }

  private:
    // The slow entries of this step beyond the first few, and the slowest of them.
    struct HeldBack {
        size_t count = 0;
        std::chrono::nanoseconds slowest{0};
        std::string where, rows, statement;
    };

    std::string color(const char* code) const;
    std::string slowEntry(std::string_view headline, const std::string& where,
                          std::chrono::nanoseconds elapsed, const std::string& rows,
                          const std::string& statement) const;
    // Under mu_.
    void writeLocked(const std::string& entry);
    void writeHeldBackLocked();

    StatementLogSettings settings_;
    std::FILE* out_;
    std::function<DateTime()> clock_;
    std::function<void(const std::function<void()>&)> aroundWrite_;
    std::mutex mu_;
    size_t slowShown_ = 0;  // in this step
    HeldBack heldBack_;
};

// The statement with every "?" outside quotes replaced by its value as the log writes it:
// NULL, true/false, decimal numbers, quoted texts with quotes doubled, quoted date-times,
// '***' for secrets. A text longer than 1 KiB shows its first 1 KiB, "..." and its length
// ('abc...' /* 5000 bytes */); a parenthesised list of more than 20 integers, bound or
// written into the text, shows its first 10, "...", its last 10 and how many there were
// ((1,...,10,...,91,...,100 /* 100 values */)).
std::string renderStatement(std::string_view sql, const Values& params, const Zone& zone);

// renderStatement for a statement of many rows shown by its first: a VALUES list of several
// rows shows its first row, ",..." and how many rows follow, in the text and in the `moreSets`
// parameter sets of a group beside `params` (VALUES (1,'a'),... /* 99 more rows */). A group
// whose text has no VALUES list ends with how many sets followed (/* 62 more parameter sets */).
std::string renderFirstRow(std::string_view sql, const Values& params, const Zone& zone,
                           size_t moreSets = 0);

}  // namespace mig
