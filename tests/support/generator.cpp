/*
 * Runs the SQL generator script on a test database and returns its tallies. The parameters travel
 * as user variables, which belong to one session, so setting them, running the script and reading
 * the counts must share a connection.
 */
#include "tests/support/generator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mig::test {

namespace {

std::string generatorScript() {
    // The schema directory must have no trailing slash, or parent_path() would only strip that.
    const std::filesystem::path path =
        std::filesystem::path(MIG_SCHEMA_DIR).parent_path() / "scripts/lib/generate.sql";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::map<std::string, long> generateSource(TempDatabase& db, int users, GeneratedShape shape,
                                           std::source_location loc) {
    db.exec(fmt::format("SET @gen_users = {}, @gen_shape = '{}'", users,
                        shape == GeneratedShape::Bench ? "bench" : "varied"),
            loc);
    db.execScript(generatorScript(), loc);
    std::map<std::string, long> counts;
    for (const Row& r : db.queryRows("SELECT what, n FROM generated_counts", loc))
        counts[r[0].value_or("")] = std::stol(r[1].value_or("-1"));
    return counts;
}

}  // namespace mig::test
