// Every record type's column list against the table that schema/tables.sql creates, as the
// server describes it in information_schema: the columns by name and in order, a column type
// that holds each field's kind, the declared type and index where the list declares them,
// and the key. One line per column on each side, so a failure shows the column that drifted.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model/records.h"
#include "tests/support/test_server.h"

namespace mig {
namespace {

using test::Row;
using test::TempDatabase;

// The server's data types in which a value of the kind is read and written unchanged.
bool holds(ValueKind kind, const std::string& dataType) {
    static const std::set<std::string> integers = {"tinyint", "smallint", "mediumint", "int",
                                                   "bigint"};
    switch (kind) {
        case ValueKind::Int64:
        case ValueKind::OptionalInt64:
        case ValueKind::Uint64:
            return integers.contains(dataType);
        case ValueKind::Uint8:
        case ValueKind::Flag:
        case ValueKind::OptionalFlag:
            return dataType == "tinyint";
        case ValueKind::Text:
            return dataType == "varchar" || dataType == "char" || dataType.ends_with("text");
        case ValueKind::DateTime:
        case ValueKind::OptionalDateTime:
        case ValueKind::DeletionTime:
            return dataType == "datetime" || dataType == "timestamp";
    }
    return false;
}

// The server writes the display width of the integer types (int(11), bigint(20)), which a
// declaration leaves out; tinyint(1) keeps it, as the declarations write it.
std::string comparableType(const std::string& dataType, const std::string& columnType) {
    if (dataType != "tinyint" && (dataType.ends_with("int"))) return dataType;
    return columnType;
}

std::string keyOf(bool key, IndexKind index) {
    if (key) return "PRI auto_increment";
    if (index == IndexKind::Unique) return "UNI";
    if (index == IndexKind::Index) return "MUL";
    return "-";
}

struct Sides {
    std::string list;
    std::string table;
};

// Both sides in the same form: "column type key". A column without a declared type shows its
// kind on both sides when the table's type holds it, and the table's type where it does not.
template <RecordType R>
Sides compare(TempDatabase& db) {
    std::vector<Row> rows = db.queryRows(fmt::format(
        "SELECT column_name, data_type, column_type, column_key, extra FROM "
        "information_schema.columns WHERE table_schema = DATABASE() AND table_name = '{}' "
        "ORDER BY ordinal_position",
        R::TableName()));
    Sides out;
    const auto& columns = R::Columns();
    for (size_t i = 0; i < std::max(rows.size(), columns.size()); ++i) {
        const ColumnSpec<R>* c = i < columns.size() ? &columns[i] : nullptr;
        if (c) {
            const std::string type =
                c->sqlType.empty() ? kindName(c->kind) : std::string(c->sqlType);
            out.list += fmt::format("{} {} {}\n", c->columnName, type, keyOf(c->key, c->index));
        }
        if (i < rows.size()) {
            const Row& r = rows[i];
            const std::string dataType = r[1].value_or("");
            std::string type = comparableType(dataType, r[2].value_or(""));
            if (c && c->sqlType.empty() && holds(c->kind, dataType)) type = kindName(c->kind);
            std::string key = r[3].value_or("");
            if (key == "PRI") key += " " + r[4].value_or("");
            out.table +=
                fmt::format("{} {} {}\n", r[0].value_or("NULL"), type, key.empty() ? "-" : key);
        }
    }
    return out;
}

TEST(ColumnLists, EveryRecordTypeMatchesItsTableInTheSchema) {
    TempDatabase db;
    std::vector<std::string> tables;
    auto check = [&]<RecordType R>(const R*) {
        tables.emplace_back(R::TableName());
        const Sides s = compare<R>(db);
        EXPECT_EQ(s.list, s.table) << "table " << R::TableName();
    };
    check(static_cast<const User*>(nullptr));
    check(static_cast<const AuthMethod*>(nullptr));
    check(static_cast<const Device*>(nullptr));
    check(static_cast<const UserSubscribe*>(nullptr));
    check(static_cast<const Order*>(nullptr));
    check(static_cast<const IAPTransaction*>(nullptr));
    check(static_cast<const SystemLog*>(nullptr));
    check(static_cast<const Subscribe*>(nullptr));
    check(static_cast<const Payment*>(nullptr));
    check(static_cast<const System*>(nullptr));
    check(static_cast<const UserFamily*>(nullptr));
    check(static_cast<const UserFamilyMember*>(nullptr));

    // The schema holds these twelve tables and no other.
    std::sort(tables.begin(), tables.end());
    std::vector<std::string> inSchema;
    for (const Row& r : db.queryRows("SELECT table_name FROM information_schema.tables WHERE "
                                     "table_schema = DATABASE() ORDER BY table_name"))
        inSchema.push_back(r[0].value_or(""));
    EXPECT_EQ(inSchema, tables);
}

}  // namespace
}  // namespace mig
