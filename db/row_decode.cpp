/*
 * Decodes result rows into Values and hands them to a RowHandler, with one decoder for text rows
 * and one for prepared statements. Both report the column names in begin, then take one call of
 * row per fetched row and pick the conversion by column type. The text decoder parses characters,
 * while the binary one has the client library write into buffers that bind sets up once and row
 * enlarges when a text does not fit. Both keep a reference to the Dsn, which must outlive them,
 * and reuse one list of values from row to row.
 */
#include "db/row_decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace mig {

namespace {

bool isIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
           t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool isFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }
// MYSQL_TYPE_TIME is not among these, so such a column is read as text even when parseTime is on.
bool isTimeType(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
           t == MYSQL_TYPE_NEWDATE;
}

Status columnsOf(const MYSQL_FIELD* fields, unsigned n, const RowHandler* rows) {
    // A caller without a columns callback is not an error; the names are simply not collected.
    if (!rows || !rows->columns) return {};
    std::vector<ResultColumn> cols(n);
    for (unsigned i = 0; i < n; ++i) cols[i].name.assign(fields[i].name, fields[i].name_length);
    return rows->columns(cols);
}

// The same check as the text protocol's (parseDateTimeText): DateTime::fromColumn.
Value fromTime(const MYSQL_TIME& t, const Zone& zone) {
    return DateTime::fromColumn(static_cast<int>(t.year), static_cast<int>(t.month),
                                static_cast<int>(t.day), static_cast<int>(t.hour),
                                static_cast<int>(t.minute), static_cast<int>(t.second),
                                static_cast<uint32_t>(t.second_part * 1000), zone);
}

}  // namespace

// The field descriptions belong to `res`, so the result must not be freed while this decoder is in
// use.
TextRowDecoder::TextRowDecoder(MYSQL_RES* res, const Dsn& dsn)
    : fields_(mysql_fetch_fields(res)), count_(mysql_num_fields(res)), dsn_(dsn) {}

Status TextRowDecoder::begin(const RowHandler* rows) { return columnsOf(fields_, count_, rows); }

Status TextRowDecoder::row(MYSQL_ROW r, const unsigned long* lengths, const RowHandler* rows) {
    if (!rows || !rows->row) return {};
    values_.resize(count_);
    for (unsigned i = 0; i < count_; ++i) {
        // A null pointer is SQL NULL; an empty string comes as a valid pointer with length 0.
        if (!r[i]) {
            values_[i] = Value();
            continue;
        }
        std::string_view text(r[i], lengths[i]);
        const MYSQL_FIELD& f = fields_[i];
        if (isIntegerType(f.type)) {
            if (f.flags & UNSIGNED_FLAG) {
                uint64_t u = 0;
                std::from_chars(text.data(), text.data() + text.size(), u);
                values_[i] = u;
            } else {
                int64_t s = 0;
                std::from_chars(text.data(), text.data() + text.size(), s);
                values_[i] = s;
            }
        } else if (isFloatType(f.type)) {
            // strtod reads up to a terminating zero, which a string_view does not promise, hence
            // the copy.
            values_[i] = std::strtod(std::string(text).c_str(), nullptr);
        } else if (isTimeType(f.type) && dsn_.parseTime) {
            auto d = parseDateTimeText(text, dsn_.loc);
            if (!d.ok()) return d.error();
            values_[i] = *d;
        } else {
            values_[i] = std::string(text);
        }
    }
    // The handler sees values_ itself, which the next row overwrites, so it must copy whatever it
    // wants to keep.
    return rows->row(values_);
}

BinaryRowDecoder::BinaryRowDecoder(MYSQL_STMT* st, const Dsn& dsn) : st_(st), dsn_(dsn) {}

BinaryRowDecoder::~BinaryRowDecoder() {
    if (meta_) mysql_free_result(meta_);
}

// Must succeed before begin or row is called, since it fills in the fields and their count. The
// vectors get their final size before the loop takes addresses of their elements.
Status BinaryRowDecoder::bind() {
    meta_ = mysql_stmt_result_metadata(st_);
    if (!meta_) return makeError("no result metadata for a statement that returned rows");
    fields_ = mysql_fetch_fields(meta_);
    count_ = mysql_num_fields(meta_);
    slots_.resize(count_);
    binds_.assign(count_, MYSQL_BIND{});
    ints_.assign(count_, 0);
    doubles_.assign(count_, 0);
    times_.assign(count_, MYSQL_TIME{});
    texts_.assign(count_, std::string());
    lengths_.assign(count_, 0);
    nulls_.assign(count_, 0);
    errors_.assign(count_, 0);
    for (unsigned i = 0; i < count_; ++i) {
        const MYSQL_FIELD& f = fields_[i];
        MYSQL_BIND& b = binds_[i];
        b.length = &lengths_[i];
        b.is_null = &nulls_[i];
        b.error = &errors_[i];
        if (isIntegerType(f.type)) {
            slots_[i] = (f.flags & UNSIGNED_FLAG) ? Slot::Uint : Slot::Int;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
            b.buffer = &ints_[i];
        } else if (isFloatType(f.type)) {
            slots_[i] = Slot::Double;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles_[i];
        } else if (isTimeType(f.type) && dsn_.parseTime) {
            slots_[i] = Slot::Time;
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &times_[i];
            b.buffer_length = sizeof(MYSQL_TIME);
        } else {
            slots_[i] = Slot::Text;
            // Only a starting size: row compares the real length with it and grows the buffer of
            // this column when needed.
            texts_[i].resize(64);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts_[i].data();
            b.buffer_length = texts_[i].size();
        }
    }
    if (mysql_stmt_bind_result(st_, binds_.data()) != 0)
        return makeError(fmt::format("binding result columns: {}", mysql_stmt_error(st_)));
    return {};
}

Status BinaryRowDecoder::begin(const RowHandler* rows) { return columnsOf(fields_, count_, rows); }

Status BinaryRowDecoder::row(const RowHandler* rows) {
    bool rebind = false;
    // A text longer than its buffer: grow the buffer, fetch the column whole, and bind the
    // larger buffer for the rows that follow.
    for (unsigned i = 0; i < count_; ++i) {
        if (slots_[i] != Slot::Text || nulls_[i] || lengths_[i] <= texts_[i].size()) continue;
        // At least doubling keeps slowly growing texts from forcing a new buffer each time: from
        // 64 bytes, a text of 100 gives 128 and one of 300 gives 300.
        texts_[i].resize(std::max<size_t>(lengths_[i], texts_[i].size() * 2));
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = texts_[i].data();
        one.buffer_length = texts_[i].size();
        unsigned long len = 0;
        one.length = &len;
        if (mysql_stmt_fetch_column(st_, &one, i, 0) != 0)
            return makeError(
                fmt::format("reading column {}: {}", fields_[i].name, mysql_stmt_error(st_)));
        lengths_[i] = len;
        // Resizing may have moved the characters, so the old address must not be used for another
        // fetch; the bind call after the loop passes on the new one.
        binds_[i].buffer = texts_[i].data();
        binds_[i].buffer_length = texts_[i].size();
        rebind = true;
    }
    if (rebind && mysql_stmt_bind_result(st_, binds_.data()) != 0)
        return makeError(fmt::format("binding result columns: {}", mysql_stmt_error(st_)));
    if (!rows || !rows->row) return {};
    values_.resize(count_);
    for (unsigned i = 0; i < count_; ++i) {
        if (nulls_[i]) {
            values_[i] = Value();
            continue;
        }
        switch (slots_[i]) {
            case Slot::Int:
                values_[i] = ints_[i];
                break;
            case Slot::Uint:
                // The library wrote an unsigned number into signed storage, and the cast restores
                // it: -1 reads as 18446744073709551615.
                values_[i] = static_cast<uint64_t>(ints_[i]);
                break;
            case Slot::Double:
                values_[i] = doubles_[i];
                break;
            case Slot::Time:
                values_[i] = fromTime(times_[i], dsn_.loc);
                break;
            case Slot::Text:
                // The buffer is often longer than the value and may hold the tail of an earlier
                // row, so the length decides where the text ends.
                values_[i] = std::string(texts_[i].data(), lengths_[i]);
                break;
        }
    }
    return rows->row(values_);
}

}  // namespace mig
