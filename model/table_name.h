#pragma once
// A table's name as the stages' own statements write it (TRUNCATE, DELETE): bare, as an
// operator would type it, and back-quoted only where MySQL or MariaDB reserves the word, since
// the server parses such a name only in back-quotes ("`order`", "`system`"). The mapping's
// statements back-quote every name (quoteName); these texts keep their shorter form.

#include <string>
#include <string_view>

#include "model/column_spec.h"

namespace mig {

// Whether MySQL 8 or MariaDB reserves `word` (any case).
bool isReservedWord(std::string_view word);

// `table` bare, or back-quoted when it is a reserved word.
std::string statementTableName(std::string_view table);

template <RecordType R>
std::string statementTableName() {
    return statementTableName(R::TableName());
}

}  // namespace mig
