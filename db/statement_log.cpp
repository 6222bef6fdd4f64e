#include "db/statement_log.h"

#include <fmt/format.h>

#include <charconv>

#include "db/sql_walker.h"

namespace mig {

namespace {

constexpr const char* esc = "\x1b";

std::string quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// Shortest decimal form that reads back the same, never with an exponent.
std::string plainDouble(double d) {
    std::string s = fmt::format("{}", d);
    if (s.find_first_of("eE") == std::string::npos) return s;
    for (int prec = 0; prec <= 400; ++prec) {
        std::string f = fmt::format("{:.{}f}", d, prec);
        if (std::strtod(f.c_str(), nullptr) == d) return f;
    }
    return s;
}

std::string renderValue(const Value& v, const Zone& zone) {
    if (v.isSecret()) return "'***'";
    struct Visitor {
        const Zone& zone;
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(uint64_t u) const { return std::to_string(u); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(double d) const { return plainDouble(d); }
        std::string operator()(const std::string& s) const { return quoted(s); }
        std::string operator()(const DateTime& d) const {
            return "'" + formatLogDateTime(d, zone) + "'";
        }
    };
    return std::visit(Visitor{zone}, v.data());
}

// A threshold the way an operator reads it: 200ms, 1.5s.
std::string formatDuration(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
}

}  // namespace

std::string renderStatement(std::string_view sql, const Values& params, const Zone& zone) {
    std::string out;
    out.reserve(sql.size() + params.size() * 4);
    size_t next = 0;
    for (SqlWalker w(sql); !w.done(); w.advance()) {
        if (w.kind() == SqlWalker::Kind::Placeholder && next < params.size())
            out += renderValue(params[next++], zone);
        else
            out += w.piece();
    }
    return out;
}

StatementLog::StatementLog(StatementLogSettings settings, std::FILE* out)
    : settings_(settings), out_(out), clock_([] { return clockNow(); }) {}

void StatementLog::write(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    if (beforeWrite_) beforeWrite_();
    std::string line = "\r\n" + localStamp(clock_()) + " " + entry + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

void StatementLog::record(const LoggedOperation& op) {
    bool slow = op.elapsed > settings_.slowThreshold;
    if (!op.error && !slow) return;
    auto c = [&](const char* code) {
        return settings_.colors ? fmt::format("{}[{}m", esc, code) : std::string();
    };
    std::string where = fmt::format("{}:{}", op.where.file_name(), op.where.line());
    std::string ms = fmt::format("{:.3f}", static_cast<double>(op.elapsed.count()) / 1e6);
    std::string rows = op.rows ? std::to_string(*op.rows) : "-";
    static const Values none;
    std::string stmt =
        renderStatement(op.sql, op.params ? *op.params : none, op.zone ? *op.zone : utcZone());
    std::string entry;
    if (op.error) {
        entry = c("31;1") + where + " " + c("35;1") + op.error->message + "\n" + c("0") +
                c("33") + "[" + ms + "ms] " + c("34;1") + "[rows:" + rows + "]" + c("0") + " " +
                stmt;
    } else {
        entry = c("32") + where + " " + c("33") + "SLOW SQL >= " +
                formatDuration(settings_.slowThreshold) + "\n" + c("0") + c("31;1") + "[" + ms +
                "ms] " + c("33") + "[rows:" + rows + "]" + c("35") + " " + stmt + c("0");
    }
    write(entry);
}

void StatementLog::failedOpening(const std::source_location& where, const Error& err) {
    auto c = [&](const char* code) {
        return settings_.colors ? fmt::format("{}[{}m", esc, code) : std::string();
    };
    write(c("35") + fmt::format("{}:{}", where.file_name(), where.line()) + "\n" + c("0") +
          c("31") + "[error] " + c("0") + "failed to initialize database, got error " +
          err.message);
}

}  // namespace mig
