#pragma once
// Bound parameters of a prepared statement: each Value as the client library takes it.

#include <mysql.h>

#include <deque>
#include <string>
#include <vector>

#include "db/datetime.h"
#include "db/error.h"
#include "db/value.h"

namespace mig {

// Storage that the bound parameters point into while a statement executes.
struct ParamBinding {
    std::vector<MYSQL_BIND> binds;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<char> tinies;
    std::deque<std::string> texts;
    std::vector<unsigned long> lengths;
};

// Integers (signed or unsigned), flags as tiny integers, texts, NULL, and date-times as text
// in `zone`; a date-time the server cannot take (year outside 1..9999) is refused here, before
// anything is sent.
Status bindParams(const Values& params, const Zone& zone, ParamBinding& b);

// Column-wise storage for executing one statement over many parameter sets at once: one
// array per placeholder, one entry per set, NULL through the indicator array.
struct ParamArrays {
    struct Column {
        std::vector<int64_t> ints;
        std::vector<double> doubles;
        std::vector<char> tinies;
        std::vector<char*> texts;
        std::vector<unsigned long> lengths;
        std::vector<char> indicators;
    };
    std::vector<MYSQL_BIND> binds;
    std::vector<Column> columns;
    std::deque<std::string> texts;  // date-times as sent
    size_t bytes = 0;               // what the values take on the wire, roughly
};

// The same conversions as bindParams for every set of `rows`. All sets have the same width,
// and a column holds one kind of value (or NULL) in every set.
Status bindParamArrays(const std::vector<Values>& rows, const Zone& zone, ParamArrays& a);

}  // namespace mig
