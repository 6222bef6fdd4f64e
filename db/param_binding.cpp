/*
 * Turns Values into MYSQL_BIND structures for a prepared statement, either for one parameter set
 * or column by column for many sets at once. Both paths size their vectors first and only then
 * store addresses of the elements, so the storage must stay untouched until the statement has run.
 * Numbers and flags are copied into it; strings are pointed at where they lie, so the parameter
 * values must outlive the execution too. Date-times share one helper that formats them in the
 * given zone and keeps the text.
 */
#include "db/param_binding.h"

namespace mig {

namespace {

// The text a string or date-time value goes out as; a date-time's text is kept in `texts`.
Result<const std::string*> wireText(const Value::Data& d, const Zone& zone,
                                    std::deque<std::string>& texts) {
    if (auto t = std::get_if<DateTime>(&d)) {
        auto text = formatWireDateTime(*t, zone);
        if (!text.ok()) return text.error();
        // A deque leaves its elements in place as it grows at the end, so pointers returned for
        // earlier date-times stay valid; a vector could move them.
        return &texts.emplace_back(std::move(text.value()));
    }
    return std::get_if<std::string>(&d);
}

}  // namespace

Status bindParams(const Values& params, const Zone& zone, ParamBinding& b) {
    size_t n = params.size();
    b.binds.assign(n, MYSQL_BIND{});
    b.ints.assign(n, 0);
    b.doubles.assign(n, 0);
    b.tinies.assign(n, 0);
    b.lengths.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        MYSQL_BIND& bd = b.binds[i];
        const auto& d = params[i].data();
        if (std::holds_alternative<std::monostate>(d)) {
            bd.buffer_type = MYSQL_TYPE_NULL;
        } else if (auto v = std::get_if<int64_t>(&d)) {
            b.ints[i] = *v;
            bd.buffer_type = MYSQL_TYPE_LONGLONG;
            bd.buffer = &b.ints[i];
        } else if (auto u = std::get_if<uint64_t>(&d)) {
            // The bits are kept and is_unsigned tells the library how to read them:
            // 18446744073709551615 is stored as -1 and still goes out as the large number.
            b.ints[i] = static_cast<int64_t>(*u);
            bd.buffer_type = MYSQL_TYPE_LONGLONG;
            bd.buffer = &b.ints[i];
            bd.is_unsigned = 1;
        } else if (auto f = std::get_if<bool>(&d)) {
            b.tinies[i] = *f ? 1 : 0;
            bd.buffer_type = MYSQL_TYPE_TINY;
            bd.buffer = &b.tinies[i];
        } else if (auto x = std::get_if<double>(&d)) {
            b.doubles[i] = *x;
            bd.buffer_type = MYSQL_TYPE_DOUBLE;
            bd.buffer = &b.doubles[i];
        } else {
            auto text = wireText(d, zone, b.texts);
            if (!text.ok()) return text.error();
            const std::string* s = *text;
            bd.buffer_type = MYSQL_TYPE_STRING;
            bd.buffer = const_cast<char*>(s->data());
            bd.buffer_length = s->size();
            b.lengths[i] = s->size();
            bd.length = &b.lengths[i];
        }
    }
    return {};
}

}  // namespace mig

namespace mig {

namespace {

// Gives the type that bindParamArrays compares between rows. Strings and date-times both come out
// as MYSQL_TYPE_STRING and may share a column; signed and unsigned integers differ through
// isUnsigned. A NULL would come out as a string too, so the caller skips it first.
enum_field_types arrayTypeOf(const Value& v, bool& isUnsigned) {
    const auto& d = v.data();
    isUnsigned = std::holds_alternative<uint64_t>(d);
    if (std::holds_alternative<int64_t>(d) || isUnsigned) return MYSQL_TYPE_LONGLONG;
    if (std::holds_alternative<bool>(d)) return MYSQL_TYPE_TINY;
    if (std::holds_alternative<double>(d)) return MYSQL_TYPE_DOUBLE;
    return MYSQL_TYPE_STRING;
}

}  // namespace

Status bindParamArrays(const std::vector<Values>& rows, const Zone& zone, ParamArrays& a) {
    const size_t n = rows.size();
    const size_t width = n == 0 ? 0 : rows.front().size();
    // Checked before any storage is filled, because the loops below index every row by the first
    // row's width and treat each kind they do not test for as text.
    for (const Values& r : rows) {
        if (r.size() != width) return makeError("internal: parameter sets of different widths");
        for (const Value& v : r)
            if (v.isList()) return makeError("internal: list value reached the wire unexpanded");
    }
    a.binds.assign(width, MYSQL_BIND{});
    a.columns.assign(width, ParamArrays::Column{});
    a.texts.clear();
    a.bytes = 0;
    for (size_t c = 0; c < width; ++c) {
        // MYSQL_TYPE_NULL means that no value has been seen yet. Rows with NULL, 7, 9 settle on
        // MYSQL_TYPE_LONGLONG at the 7, and a string after that is refused.
        enum_field_types type = MYSQL_TYPE_NULL;
        bool isUnsigned = false;
        for (const Values& r : rows) {
            if (r[c].isNull()) continue;
            bool u = false;
            enum_field_types t = arrayTypeOf(r[c], u);
            if (type == MYSQL_TYPE_NULL) {
                type = t;
                isUnsigned = u;
            } else if (type != t || isUnsigned != u) {
                return makeError("internal: parameter sets bind different kinds in one column");
            }
        }
        // With NULL in all rows no value settles the type, so text is chosen: the pointers stay
        // null and the indicators carry the NULLs.
        if (type == MYSQL_TYPE_NULL) type = MYSQL_TYPE_STRING;

        ParamArrays::Column& col = a.columns[c];
        col.indicators.assign(n, STMT_INDICATOR_NONE);
        switch (type) {
            case MYSQL_TYPE_LONGLONG:
                col.ints.assign(n, 0);
                break;
            case MYSQL_TYPE_DOUBLE:
                col.doubles.assign(n, 0);
                break;
            case MYSQL_TYPE_TINY:
                col.tinies.assign(n, 0);
                break;
            default:
                col.texts.assign(n, nullptr);
                col.lengths.assign(n, 0);
                break;
        }
        for (size_t r = 0; r < n; ++r) {
            const auto& d = rows[r][c].data();
            // NULL counts here as well, and texts add their size below: two rows of an integer and
            // a 5-byte string give 4 * 9 + 2 * 5 = 46.
            a.bytes += 9;
            if (std::holds_alternative<std::monostate>(d)) {
                col.indicators[r] = STMT_INDICATOR_NULL;
            } else if (auto i = std::get_if<int64_t>(&d)) {
                col.ints[r] = *i;
            } else if (auto u = std::get_if<uint64_t>(&d)) {
                col.ints[r] = static_cast<int64_t>(*u);
            } else if (auto f = std::get_if<bool>(&d)) {
                col.tinies[r] = *f ? 1 : 0;
            } else if (auto x = std::get_if<double>(&d)) {
                col.doubles[r] = *x;
            } else {
                auto text = wireText(d, zone, a.texts);
                if (!text.ok()) return text.error();
                const std::string* s = *text;
                col.texts[r] = const_cast<char*>(s->data());
                col.lengths[r] = s->size();
                a.bytes += s->size();
            }
        }

        MYSQL_BIND& b = a.binds[c];
        b.buffer_type = type;
        b.is_unsigned = isUnsigned;
        b.u.indicator = col.indicators.data();
        switch (type) {
            case MYSQL_TYPE_LONGLONG:
                b.buffer = col.ints.data();
                break;
            case MYSQL_TYPE_DOUBLE:
                b.buffer = col.doubles.data();
                break;
            case MYSQL_TYPE_TINY:
                b.buffer = col.tinies.data();
                break;
            default:
                // For texts the buffer is an array of pointers, one per row, with the matching
                // sizes in lengths; the other types hand over the values themselves.
                b.buffer = col.texts.data();
                b.length = col.lengths.data();
                break;
        }
    }
    return {};
}

}  // namespace mig
