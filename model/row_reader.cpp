/*
 * Puts the table, the column and the offending value in front of a read error's own text.
 */
#include "model/row_reader.h"

namespace mig {

Error conversionError(std::string_view table, std::string_view column, const Value& v,
                      const Zone& zone, const Error& why) {
    return wrapError(why, "cannot read `{}`.`{}` value {}: {}", table, column,
                     describeValue(v, zone));
}

}  // namespace mig
