#pragma once
// The statement log: failed and slow database operations, printed on standard output while
// the run goes on. One object, shared by both database handles.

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
};

class StatementLog {
  public:
    explicit StatementLog(StatementLogSettings settings = {}, std::FILE* out = stdout);

    // Prints an error line or a slow line when the operation calls for one.
    void record(const LoggedOperation& op);
    // The line for a ping that failed while a database was being opened.
    void failedOpening(const std::source_location& where, const Error& err);

    // Tests fix the clock that stamps the lines.
    void setClock(std::function<DateTime()> clock) { clock_ = std::move(clock); }
    // Runs each entry's write, as `hook(write)`: the console erases its live progress and
    // writes the entry under its own lock.
    void setAroundWrite(std::function<void(const std::function<void()>& write)> hook) {
        aroundWrite_ = std::move(hook);
    }
    const StatementLogSettings& settings() const { return settings_; }

  private:
    void write(const std::string& entry);

    StatementLogSettings settings_;
    std::FILE* out_;
    std::function<DateTime()> clock_;
    std::function<void(const std::function<void()>&)> aroundWrite_;
    std::mutex mu_;
};

// The statement with every "?" outside quotes replaced by its value as the log writes it:
// NULL, true/false, decimal numbers, quoted texts with quotes doubled, quoted date-times,
// '***' for secrets. A text longer than 1 KiB shows its first 1 KiB, "..." and its length
// ('abc...' /* 5000 bytes */); a parenthesised list of more than 20 integers, bound or
// written into the text, shows its first 10, "...", its last 10 and how many there were
// ((1,...,10,...,91,...,100 /* 100 values */)).
std::string renderStatement(std::string_view sql, const Values& params, const Zone& zone);

}  // namespace mig
