#pragma once
// The texts of the mapping's statements, built without a server: every name back-quoted, every
// value a placeholder, the bound values flat and in placeholder order. The texts are part of
// what the tool promises, so tests check them byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/datetime.h"
#include "db/value.h"

namespace mig {

struct Statement {
    std::string sql;
    Values values;  // one per placeholder; no list values
};

// `name`, with any back-quote inside doubled.
std::string quoteName(std::string_view name);
// `table`.`column`
std::string qualifiedColumn(std::string_view table, std::string_view column);

// The condition text unchanged but for its "?": a single value keeps one placeholder, a list
// gives "(?,?,?)" with one placeholder per element, an empty list "(NULL)" and no value. A
// "?" without a value is left as it is (the server then refuses the statement), and so is a
// "?" inside quotes, which is no placeholder.
Statement expandPlaceholders(std::string_view condition, const Values& values);

// True when the text holds the word AND or OR (any case) with white space on each side.
bool hasLogicalOperator(std::string_view condition);

// Joins conditions with " AND ", in order; when there are several, one that holds AND or OR
// is put in parentheses so the join cannot change what it means.
std::string joinConditions(const std::vector<std::string>& conditions);

// What the texts need to know of a record type.
struct TableShape {
    std::string_view table;
    std::string_view keyColumn;
    std::string_view deletedAtColumn;  // empty: not soft-deletable
    std::string_view updatedAtColumn;  // empty: no automatic update time
};

// The filter that keeps soft-deleted rows out: `table`.`deleted_at` IS NULL.
std::string softDeleteFilter(const TableShape& shape);

// SELECT * FROM `t` [WHERE condition [AND filter]]; `first` adds the ordering by the key and
// LIMIT ?, bound to 1. An empty condition means none.
Statement buildSelect(const TableShape& shape, std::string_view condition, const Values& values,
                      bool first);

// One record's values in column order; an empty entry is a key that the target assigns, sent
// as NULL, unbound. Not DEFAULT: with NO_AUTO_VALUE_ON_ZERO (the target's session) DEFAULT in an
// AUTO_INCREMENT column stores 0, where NULL still takes the next value.
using InsertRow = std::vector<std::optional<Value>>;

// INSERT INTO `t` (`a`,`b`) VALUES (?,?),(?,NULL)[ RETURNING `key`].
Statement buildInsert(std::string_view table, const std::vector<std::string_view>& columns,
                      std::vector<InsertRow> rows, std::string_view returningColumn);

// UPDATE `t` SET `column`=?[,`updated_at`=?] WHERE condition [AND filter]. The automatic
// update time goes in when the type has one and `column` is not that one.
Statement buildUpdate(const TableShape& shape, std::string_view column, Value newValue,
                      const DateTime& now, std::string_view condition, const Values& values);

}  // namespace mig
