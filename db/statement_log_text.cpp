// How the statement log writes a statement: its values in place of the placeholders, each
// within the limits that keep an entry readable, and a list of rows by its first row.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "db/sql_walker.h"
#include "db/statement_log.h"
#include "db/text_escape.h"

namespace mig {

namespace {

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

bool isBlank(std::string_view piece) {
    return piece == " " || piece == "\n" || piece == "\t" || piece == "\r";
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The keyword VALUES at `w`, outside quotes and as a word of its own.
bool atValuesKeyword(std::string_view sql, const SqlWalker& w) {
    constexpr std::string_view word = "values";
    const size_t p = w.position();
    if (w.kind() != SqlWalker::Kind::Other || sql.size() - p < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(sql[p + i])) != word[i]) return false;
    if (p > 0 && isWordChar(sql[p - 1])) return false;
    return p + word.size() == sql.size() || !isWordChar(sql[p + word.size()]);
}

// The parenthesised rows of a VALUES list: where the first row ends, how many there are,
// the placeholders of the rows after the first, and where the walk goes on after the last.
struct RowList {
    size_t firstRowEnd = 0;
    size_t rows = 0;
    size_t laterPlaceholders = 0;
    SqlWalker behind;
};

// `w` stands at VALUES; none when no parenthesised row follows it.
std::optional<RowList> valuesRows(SqlWalker w) {
    using Kind = SqlWalker::Kind;
    auto at = [](const SqlWalker& x, std::string_view c) {
        return !x.done() && x.kind() == Kind::Other && x.piece() == c;
    };
    auto skipBlanks = [](SqlWalker& x) {
        while (!x.done() && x.kind() == Kind::Other && isBlank(x.piece())) x.advance();
    };
    for (int i = 0; i < 6; ++i) w.advance();
    skipBlanks(w);
    if (!at(w, "(")) return std::nullopt;
    RowList list{0, 0, 0, w};
    for (;;) {
        size_t depth = 0;
        size_t placeholders = 0;
        do {
            if (w.done()) return std::nullopt;  // a row without its ")"
            if (w.kind() == Kind::Placeholder) ++placeholders;
            if (at(w, "(")) ++depth;
            if (at(w, ")")) --depth;
            w.advance();
        } while (depth > 0);
        if (list.rows == 0)
            list.firstRowEnd = w.position();
        else
            list.laterPlaceholders += placeholders;
        ++list.rows;
        list.behind = w;
        skipBlanks(w);
        if (!at(w, ",")) return list;
        w.advance();
        skipBlanks(w);
        if (!at(w, "(")) return list;
    }
}

// The piece at `w` (or the long list that begins there) as the log shows it, onto `out`;
// `next` is the parameter the next placeholder takes.
void renderPiece(std::string_view sql, SqlWalker& w, const Values& params, size_t& next,
                 const Zone& zone, std::string& out) {
    if (w.kind() == SqlWalker::Kind::Other && w.piece() == "(") {
        if (auto list = longIntegerList(sql, w, params, next, zone)) {
            out += list->text;
            w = list->behind;
            next = list->nextParam;
            return;
        }
    }
    if (w.kind() == SqlWalker::Kind::Placeholder && next < params.size())
        out += renderValue(params[next++], zone);
    else
        out += w.piece();
    w.advance();
}

std::string plural(size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string render(std::string_view sql, const Values& params, const Zone& zone, bool firstRowOnly,
                   size_t moreSets) {
    std::string out;
    out.reserve(sql.size() + params.size() * 4);
    size_t next = 0;
    bool rowsTold = false;  // of the first VALUES list only
    SqlWalker w(sql);
    while (!w.done()) {
        if (firstRowOnly && !rowsTold && atValuesKeyword(sql, w)) {
            if (auto list = valuesRows(w)) {
                rowsTold = true;
                if (const size_t more = list->rows * (moreSets + 1) - 1; more > 0) {
                    while (!w.done() && w.position() < list->firstRowEnd)
                        renderPiece(sql, w, params, next, zone, out);
                    out += ",... /* " + plural(more, "more row", "more rows") + " */";
                    next += list->laterPlaceholders;
                    w = list->behind;
                    continue;
                }
            }
        }
        renderPiece(sql, w, params, next, zone, out);
    }
    if (firstRowOnly && !rowsTold && moreSets > 0)
        out += " /* " + plural(moreSets, "more parameter set", "more parameter sets") + " */";
    return out;
}

}  // namespace

std::string renderStatement(std::string_view sql, const Values& params, const Zone& zone) {
    return render(sql, params, zone, false, 0);
}

std::string renderFirstRow(std::string_view sql, const Values& params, const Zone& zone,
                           size_t moreSets) {
    return render(sql, params, zone, true, moreSets);
}

}  // namespace mig
