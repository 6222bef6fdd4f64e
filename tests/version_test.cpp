// -version as an operator meets it: the version set in the build, the commit the binary was
// built from, nothing asked of any database.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_binary.h"

namespace mig::test {
namespace {

TEST(Version, PrintsTheBuildsVersionAndCommitAndEndsWithZero) {
    // The commit is git's short form, "-dirty" when tracked files differed from it, or
    // "unknown" for a build outside a checkout.
    const std::regex expected("migrate_paid_users 版本 " MIG_TOOL_VERSION
                              "（提交 ([0-9a-f]{12}(-dirty)?|unknown)）\n");
    const std::vector<std::vector<std::string>> argLists = {
        {"-version"},
        {"--version"},
        // Given beside a run's options it still only prints: the databases are not contacted
        // (this port has no server behind it).
        {"-src", "u@tcp(127.0.0.1:1)/a", "-dst", "u@tcp(127.0.0.1:1)/b", "-clean", "-version"},
    };
    for (const auto& args : argLists) {
        RunResult r = runBinary(args);
        EXPECT_EQ(r.exitCode, 0) << args.back();
        EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(Version, HelpAskedBeforeOrAfterItWins) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-version", "-h"}, {"-help", "-version"}}) {
        RunResult r = runBinary(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Usage of ")) << r.err;
    }
}

}  // namespace
}  // namespace mig::test
