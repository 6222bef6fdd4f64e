#pragma once
// The one source-data generator, scripts/lib/generate.sql, run on a test database.

#include <map>
#include <source_location>
#include <string>

#include "tests/support/test_server.h"

namespace mig::test {

enum class GeneratedShape { Varied, Bench };

// Fills `db`, whose twelve tables are empty, with `users` generated users. Gives what the
// generator made ("paying users", "splits", "paying order", ...: generated_counts); its
// gen_profile (pay > 0 for a paying user) stays readable on `db`'s connection.
std::map<std::string, long> generateSource(
    TempDatabase& db, int users, GeneratedShape shape = GeneratedShape::Varied,
    std::source_location loc = std::source_location::current());

// The generator's paying users as a derived table of one column, uid.
inline constexpr const char* generatedPayingUsers =
    "(SELECT u AS uid FROM gen_profile WHERE pay > 0)";

}  // namespace mig::test
