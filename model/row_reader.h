#pragma once
// Result rows into records: each result column goes to the field whose column name it equals,
// else to the field whose field name it equals; other columns are dropped. A value that does
// not fit its field fails the read with an error naming table, column and value.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "model/column_spec.h"

namespace mig {

// "cannot read `table`.`column` value V: why"
Error conversionError(std::string_view table, std::string_view column, const Value& v,
                      const Zone& zone, const Error& why);

template <RecordType R>
class RecordReader {
  public:
    // `zone` renders date-times in error messages (the handle's `loc`).
    explicit RecordReader(const Zone& zone) : zone_(zone) {}

    Status columns(const std::vector<ResultColumn>& cols) {
        names_.clear();
        targets_.clear();
        for (const auto& col : cols) {
            names_.push_back(col.name);
            targets_.push_back(match(col.name));
        }
        return {};
    }

    // Fields that no column matches keep what `record` holds.
    Status read(std::span<const Value> row, R& record) const {
        for (size_t i = 0; i < row.size() && i < targets_.size(); ++i) {
            const ColumnSpec<R>* c = targets_[i];
            if (!c) continue;
            if (Status st = readField(*c, row[i], record); !st.ok())
                return conversionError(R::TableName(), names_[i], row[i], zone_, st.error());
        }
        return {};
    }

  private:
    static const ColumnSpec<R>* match(std::string_view name) {
        for (const auto& c : R::Columns())
            if (c.columnName == name) return &c;
        for (const auto& c : R::Columns())
            if (c.fieldName == name) return &c;
        return nullptr;
    }

    const Zone& zone_;
    std::vector<std::string> names_;
    std::vector<const ColumnSpec<R>*> targets_;
};

}  // namespace mig
