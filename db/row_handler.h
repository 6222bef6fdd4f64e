#pragma once
// How a result set reaches its reader, row by row, from whichever connection read it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/value.h"

namespace mig {

struct ResultColumn {
    std::string name;
};

// Receives a result set. `row` gets the values of one row (NULL as a null Value); `end` gets
// the number of rows and may turn the outcome into an error (e.g. "record not found"). An
// error from any callback becomes the operation's error and is logged; remaining rows are
// drained and not handed on.
struct RowHandler {
    std::function<Status(const std::vector<ResultColumn>&)> columns;
    std::function<Status(std::span<const Value>)> row;
    std::function<Status(int64_t rowCount)> end;
};

}  // namespace mig
