/*
 * Builds SQL text and its bound values side by side, so that the n-th value always belongs to the
 * n-th placeholder. Selects and updates both pass the caller's condition through one path: list
 * values are expanded, then the soft-delete filter is joined on, with parentheses where AND and OR
 * could regroup. Inserts skip that path and write their tuples directly. The functions keep no
 * state between calls, and each value is appended at the moment its "?" is written or in the same
 * order afterwards.
 */
#include "model/statement_text.h"

#include <cctype>
#include <utility>

#include "db/sql_walker.h"

namespace mig {

std::string quoteName(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        // The loop writes the character itself next, so a back-quote comes out twice: a`b becomes
        // `a``b`.
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

std::string qualifiedColumn(std::string_view table, std::string_view column) {
    return quoteName(table) + "." + quoteName(column);
}

Statement expandPlaceholders(std::string_view condition, const Values& values) {
    Statement out;
    out.sql.reserve(condition.size());
    size_t next = 0;
    for (SqlWalker w(condition); !w.done(); w.advance()) {
        if (w.kind() != SqlWalker::Kind::Placeholder || next >= values.size()) {
            out.sql += w.piece();
            continue;
        }
        // `next` moves once per placeholder, not once per bound value. With "id IN ? AND x = ?"
        // and the values {4,5} and 7, the text becomes "id IN (?,?) AND x = ?" and the flat values
        // 4, 5, 7.
        const Value& v = values[next++];
        if (!v.isList()) {
            out.sql += '?';
            out.values.push_back(v);
            continue;
        }
        // Empty parentheses would be a syntax error, while IN (NULL) is valid and matches no row.
        if (v.items().empty()) {
            out.sql += "(NULL)";
            continue;
        }
        out.sql += '(';
        for (size_t i = 0; i < v.items().size(); ++i) {
            if (i > 0) out.sql += ',';
            out.sql += '?';
            Value item = v.items()[i];
            // The list itself is not bound, so its secret mark has to pass to each element or it
            // would be lost here.
            if (v.isSecret()) item.markSecret();
            out.values.push_back(std::move(item));
        }
        out.sql += ')';
    }
    // Values beyond the placeholders still travel, so the client reports the mismatch.
    for (; next < values.size(); ++next) out.values.push_back(values[next]);
    return out;
}

bool hasLogicalOperator(std::string_view condition) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto upper = [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    for (std::string_view word : {std::string_view("AND"), std::string_view("OR")}) {
        // The bounds leave one character on either side of the word, so a word at the very start
        // or end is not counted. In "a OR b" the match is at i = 2, with blanks at 1 and 4.
        for (size_t i = 1; i + word.size() < condition.size(); ++i) {
            if (!blank(condition[i - 1]) || !blank(condition[i + word.size()])) continue;
            bool same = true;
            for (size_t k = 0; k < word.size() && same; ++k)
                same = upper(condition[i + k]) == word[k];
            if (same) return true;
        }
    }
    return false;
}

std::string joinConditions(const std::vector<std::string>& conditions) {
    std::string out;
    for (const auto& c : conditions) {
        if (!out.empty()) out += " AND ";
        // AND binds tighter than OR: "a=? OR b=?" joined bare to the soft-delete filter would let
        // deleted rows with a matching `a` through. A condition standing alone needs no
        // parentheses.
        if (conditions.size() > 1 && hasLogicalOperator(c))
            out += "(" + c + ")";
        else
            out += c;
    }
    return out;
}

std::string softDeleteFilter(const TableShape& shape) {
    return qualifiedColumn(shape.table, shape.deletedAtColumn) + " IS NULL";
}

namespace {

// The caller's condition, expanded, then the soft-delete filter when the type has one.
Statement whereClause(const TableShape& shape, std::string_view condition, const Values& values) {
    Statement expanded = expandPlaceholders(condition, values);
    std::vector<std::string> parts;
    // An empty condition must not become a part, or the join would produce a clause with nothing
    // before its AND.
    if (!condition.empty()) parts.push_back(std::move(expanded.sql));
    if (!shape.deletedAtColumn.empty()) parts.push_back(softDeleteFilter(shape));
    Statement out;
    if (!parts.empty()) out.sql = " WHERE " + joinConditions(parts);
    // The soft-delete filter has no placeholder, so the condition's values are the clause's
    // complete list.
    out.values = std::move(expanded.values);
    return out;
}

}  // namespace

Statement buildSelect(const TableShape& shape, std::string_view condition, const Values& values,
                      bool first) {
    Statement where = whereClause(shape, condition, values);
    Statement out;
    out.sql = "SELECT * FROM " + quoteName(shape.table) + where.sql;
    out.values = std::move(where.values);
    if (first) {
        out.sql += " ORDER BY " + qualifiedColumn(shape.table, shape.keyColumn) + " LIMIT ?";
        // LIMIT is the last placeholder in the text, so its 1 has to follow the condition's
        // values.
        out.values.emplace_back(int64_t{1});
    }
    return out;
}

Statement buildInsert(std::string_view table, const std::vector<std::string_view>& columns,
                      std::vector<InsertRow> rows, std::string_view returningColumn) {
    Statement out;
    out.sql = "INSERT INTO " + quoteName(table) + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out.sql += ',';
        out.sql += quoteName(columns[i]);
    }
    out.sql += ") VALUES ";
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) out.sql += ',';
        out.sql += '(';
        for (size_t i = 0; i < rows[r].size(); ++i) {
            if (i > 0) out.sql += ',';
            if (rows[r][i]) {
                out.sql += '?';
                out.values.push_back(std::move(*rows[r][i]));
            } else {
                // NULL keeps the tuple as wide as the column list but binds nothing: two rows of
                // two columns, the second without a key, give (?,?),(?,NULL) and three values.
                out.sql += "NULL";
            }
        }
        out.sql += ')';
    }
    if (!returningColumn.empty()) out.sql += " RETURNING " + quoteName(returningColumn);
    return out;
}

Statement buildUpdate(const TableShape& shape, std::string_view column, Value newValue,
                      const DateTime& now, std::string_view condition, const Values& values) {
    Statement out;
    out.sql = "UPDATE " + quoteName(shape.table) + " SET " + quoteName(column) + "=?";
    out.values.push_back(std::move(newValue));
    // Setting the update-time column itself keeps the caller's value; adding it again would assign
    // the same column twice.
    if (!shape.updatedAtColumn.empty() && column != shape.updatedAtColumn) {
        // Appended piece by piece: g++ 12 at -O3 takes "," + name for an overlapping copy
        // (-Wrestrict, a false alarm).
        out.sql += ',';
        out.sql += quoteName(shape.updatedAtColumn);
        out.sql += "=?";
        out.values.emplace_back(now);
    }
    // The SET placeholders come before those of WHERE, so the condition's values go last: new
    // value, then `now` if added, then the condition's.
    Statement where = whereClause(shape, condition, values);
    out.sql += where.sql;
    for (auto& v : where.values) out.values.push_back(std::move(v));
    return out;
}

}  // namespace mig
