#pragma once
// Whether a target column holds every value the tool may write into it: pure comparisons of
// column descriptions as information_schema gives them, so each rule has a table of cases.
// Reads: nothing. Writes: nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/field_values.h"

namespace mig {

// One column as information_schema.COLUMNS describes it.
struct ColumnType {
    std::string table;
    std::string column;
    std::string dataType;    // DATA_TYPE, lower case: "varchar", "int", "datetime", ...
    std::string columnType;  // COLUMN_TYPE: "varchar(255)", "int(10) unsigned", ...
    bool nullable = true;
    int64_t charMax = 0;   // CHARACTER_MAXIMUM_LENGTH, in characters (bytes for binary)
    int64_t octetMax = 0;  // CHARACTER_OCTET_LENGTH
    int precision = 0;     // NUMERIC_PRECISION
    int scale = 0;         // NUMERIC_SCALE
    int fsp = 0;           // DATETIME_PRECISION: digits of fractional seconds
    std::string charset;   // CHARACTER_SET_NAME; empty for non-text columns
    bool autoIncrement = false;
    bool hasDefault = false;  // COLUMN_DEFAULT is set (NULL as a default counts)
    bool generated = false;   // a virtual or stored generated column
};

// Where a value written into a target column comes from: a column of the source (or of the
// target itself, for keys it assigns), described as "源列 ..." or "目标列 ...".
struct ValueOrigin {
    ColumnType type;
    bool fromTarget = false;
    bool sameColumn = false;  // the copy of the same table and column: named by type alone
};

// Everything the tool may write into one target column.
struct ValueNeed {
    ValueKind kind = ValueKind::Int64;
    std::vector<ValueOrigin> origins;
    std::optional<std::pair<int64_t, int64_t>> toolInts;  // numbers the tool makes itself
    int64_t toolTextChars = 0;  // the longest text the tool makes itself, in characters
    bool toolMillis = false;    // the tool's own times, which carry milliseconds
    bool writesNull = false;
    bool keyAssigned = false;  // the target assigns this key to rows the tool inserts
};

// The reasons, each one finding's text, why `target` does not hold what `need` writes.
std::vector<std::string> columnFindings(const ValueNeed& need, const ColumnType& target);

// How much of Unicode a character set holds: 1 ASCII, 2 a single-byte set such as latin1,
// 3 the Basic Multilingual Plane (utf8mb3, ucs2), 4 all of it (utf8mb4, utf16, utf32); 0 for
// one not known here.
int charsetReach(const std::string& charset);

}  // namespace mig
