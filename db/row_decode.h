#pragma once
// Turns result rows of either protocol into Values: integers as int64_t or uint64_t by the
// column's sign, floating columns as double, date-time columns as DateTime in the DSN's zone
// when parseTime is on (all-zero dates as the zero date-time, readings that name no day of the
// calendar as invalid date-times, by one check for both protocols), everything else as text.

#include <mysql.h>

#include <string>
#include <vector>

#include "db/dsn.h"
#include "db/row_handler.h"

namespace mig {

class TextRowDecoder {
  public:
    TextRowDecoder(MYSQL_RES* res, const Dsn& dsn);
    Status begin(const RowHandler* rows);
    Status row(MYSQL_ROW r, const unsigned long* lengths, const RowHandler* rows);

  private:
    MYSQL_FIELD* fields_;
    unsigned count_;
    const Dsn& dsn_;
    std::vector<Value> values_;
};

class BinaryRowDecoder {
  public:
    BinaryRowDecoder(MYSQL_STMT* st, const Dsn& dsn);
    ~BinaryRowDecoder();
    Status bind();
    Status begin(const RowHandler* rows);
    // Decodes the row just fetched (fetching the rest of any column that did not fit).
    Status row(const RowHandler* rows);

  private:
    enum class Slot { Int, Uint, Double, Time, Text };
    MYSQL_STMT* st_;
    const Dsn& dsn_;
    MYSQL_RES* meta_ = nullptr;
    MYSQL_FIELD* fields_ = nullptr;
    unsigned count_ = 0;
    std::vector<Slot> slots_;
    std::vector<MYSQL_BIND> binds_;
    std::vector<int64_t> ints_;
    std::vector<double> doubles_;
    std::vector<MYSQL_TIME> times_;
    std::vector<std::string> texts_;
    std::vector<unsigned long> lengths_;
    std::vector<my_bool> nulls_;
    std::vector<my_bool> errors_;
    std::vector<Value> values_;
};

}  // namespace mig
