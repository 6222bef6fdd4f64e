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

}  // namespace mig
