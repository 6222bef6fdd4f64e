#include "db/statement_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "db/sql_walker.h"
#include "db/text_escape.h"

namespace mig {

namespace {

constexpr const char* esc = "\x1b";

// What a logged statement shows at most, so that a list of a million ids or a batch of long
// texts cannot flood the console: the first and last values of a long list of integers, the
// leading bytes of a long text, each with how much there was.
constexpr size_t listShownAtEachEnd = 10;
constexpr size_t textShownBytes = 1024;

// The text as an SQL literal, between single quotes with each one inside doubled. Not the
// `quoted` of text_escape.h, which writes a text between double quotes for messages.
std::string sqlLiteral(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// A long text is cut at a character boundary, so that the line stays valid UTF-8. Its
// unprintable characters are escaped: a value from the data must not drive the operator's
// terminal or begin a line that reads as an entry of its own.
std::string loggedText(std::string_view s) {
    if (s.size() <= textShownBytes) return sqlLiteral(escapedUnprintable(s));
    size_t cut = textShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return sqlLiteral(escapedUnprintable(s.substr(0, cut)) + "...") +
           fmt::format(" /* {} bytes */", s.size());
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
        std::string operator()(const std::string& s) const { return loggedText(s); }
        std::string operator()(const DateTime& d) const {
            // Appended rather than "'" + text + "'": g++ 12 at -O3 takes that form for an
            // overlapping copy (-Wrestrict, a false alarm).
            std::string out = "'";
            out += formatLogDateTime(d, zone);
            out += '\'';
            return out;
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

namespace {

bool isInteger(const Value& v) { return v.get<int64_t>() || v.get<uint64_t>(); }

// A parenthesised list of integers, each a decimal literal or a placeholder bound to an
// integer, longer than both ends shown: its abbreviation and where the walk goes on.
struct LongList {
    std::string text;
    SqlWalker behind;
    size_t nextParam;
};

// `w` stands at an opening parenthesis; none when it opens anything but a long list.
std::optional<LongList> longIntegerList(std::string_view sql, SqlWalker w, const Values& params,
                                        size_t next, const Zone& zone) {
    using Kind = SqlWalker::Kind;
    auto at = [&](std::string_view c) {
        return !w.done() && w.kind() == Kind::Other && w.piece() == c;
    };
    auto skipBlanks = [&] {
        while (at(" ")) w.advance();
    };
    std::vector<std::string> head, tail;
    size_t count = 0;
    w.advance();
    for (;;) {
        skipBlanks();
        std::string item;
        if (!w.done() && w.kind() == Kind::Placeholder) {
            if (next >= params.size() || !isInteger(params[next])) return std::nullopt;
            item = renderValue(params[next++], zone);
            w.advance();
        } else {
            const size_t start = w.position();
            if (at("-")) w.advance();
            size_t digits = 0;
            for (; !w.done() && w.kind() == Kind::Other && std::isdigit(w.piece()[0]); w.advance())
                ++digits;
            if (digits == 0) return std::nullopt;
            item = sql.substr(start, w.position() - start);
        }
        ++count;
        if (head.size() < listShownAtEachEnd) {
            head.push_back(std::move(item));
        } else {
            if (tail.size() == listShownAtEachEnd) tail.erase(tail.begin());
            tail.push_back(std::move(item));
        }
        skipBlanks();
        if (at(")")) break;
        if (!at(",")) return std::nullopt;
        w.advance();
    }
    w.advance();
    if (count <= 2 * listShownAtEachEnd) return std::nullopt;
    return LongList{fmt::format("({},...,{} /* {} values */)", fmt::join(head, ","),
                                fmt::join(tail, ","), count),
                    w, next};
}

}  // namespace

std::string renderStatement(std::string_view sql, const Values& params, const Zone& zone) {
    std::string out;
    out.reserve(sql.size() + params.size() * 4);
    size_t next = 0;
    SqlWalker w(sql);
    while (!w.done()) {
        if (w.kind() == SqlWalker::Kind::Other && w.piece() == "(") {
            if (auto list = longIntegerList(sql, w, params, next, zone)) {
                out += list->text;
                w = list->behind;
                next = list->nextParam;
                continue;
            }
        }
        if (w.kind() == SqlWalker::Kind::Placeholder && next < params.size())
            out += renderValue(params[next++], zone);
        else
            out += w.piece();
        w.advance();
    }
    return out;
}

StatementLog::StatementLog(StatementLogSettings settings, std::FILE* out)
    : settings_(settings), out_(out), clock_([] { return clockNow(); }) {}

void StatementLog::write(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string line = "\r\n" + localStamp(clock_()) + " " + entry + "\n";
    auto put = [&] {
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    };
    if (aroundWrite_)
        aroundWrite_(put);
    else
        put();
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
        entry = c("31;1") + where + " " + c("35;1") + escapedUnprintable(op.error->message) + "\n" +
                c("0") + c("33") + "[" + ms + "ms] " + c("34;1") + "[rows:" + rows + "]" + c("0") +
                " " + stmt;
    } else {
        entry = c("32") + where + " " + c("33") +
                "SLOW SQL >= " + formatDuration(settings_.slowThreshold) + "\n" + c("0") +
                c("31;1") + "[" + ms + "ms] " + c("33") + "[rows:" + rows + "]" + c("35") + " " +
                stmt + c("0");
    }
    write(entry);
}

void StatementLog::failedOpening(const std::source_location& where, const Error& err) {
    auto c = [&](const char* code) {
        return settings_.colors ? fmt::format("{}[{}m", esc, code) : std::string();
    };
    write(c("35") + fmt::format("{}:{}", where.file_name(), where.line()) + "\n" + c("0") +
          c("31") + "[error] " + c("0") + "failed to initialize database, got error " +
          escapedUnprintable(err.message));
}

}  // namespace mig
