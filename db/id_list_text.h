#pragma once
// Ids written into a statement's text instead of bound: "(1,2,3)". Only signed 64-bit
// integers ever go in, as decimal digits, so nothing in such a list can change what the
// statement does; a text of any length needs no placeholders and no bound values.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/error.h"

namespace mig {

// "(1,2,3)"; "(NULL)" for no ids, as an empty bound list is written.
std::string idListText(std::span<const int64_t> ids);

// `ids` cut, in order, into runs whose idListText takes at most `maxBytes` bytes each; an
// error when not even one id fits.
Result<std::vector<std::span<const int64_t>>> sliceIdsByText(std::span<const int64_t> ids,
                                                             size_t maxBytes);

}  // namespace mig
