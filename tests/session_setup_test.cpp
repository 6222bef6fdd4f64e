// The session statement the tool sends on each new connection, for the servers it may meet.

#include "db/session_setup.h"

#include <gtest/gtest.h>

#include <string>

namespace mig {
namespace {

// The IN-list conversion is switched off only where the server has the variable: a SET of an
// unknown one would fail every connection.
TEST(SessionSetup, TheInListConversionIsPinnedWhereTheServerHasIt) {
    struct Case {
        const char* version;
        bool pinned;
    };
    const Case cases[] = {
        {"10.3.17-MariaDB", false},
        {"10.3.18-MariaDB-log", true},
        {"10.4.7-MariaDB", false},
        {"10.4.8-MariaDB", true},
        {"10.11.19-MariaDB-0+deb12u1", true},
        {"5.5.5-10.6.12-MariaDB", true},
        {"11.4.2-MariaDB", true},
        {"10.2.44-MariaDB", false},
        {"8.0.36", false},
        {"garbled-MariaDB", false},
    };
    for (const Case& c : cases) {
        const std::string sql = sessionSetupStatement(c.version, std::chrono::seconds(60));
        EXPECT_EQ(sql.ends_with(", in_predicate_conversion_threshold = 0"), c.pinned)
            << c.version << ": " << sql;
    }
}

// The source's sessions keep step 3's temporary table of ids in memory; the target's, on a live
// server, take the server's own limits.
TEST(SessionSetup, OnlyTheSourceRaisesTheTemporaryTableLimits) {
    const std::string version = "10.11.19-MariaDB";
    const std::string both = pinnedSession()(version);
    EXPECT_EQ(both.find("tmp_table_size"), std::string::npos) << both;
    EXPECT_EQ(pinnedSourceSession()(version),
              both + ", tmp_table_size = 268435456, max_heap_table_size = 268435456");
}

}  // namespace
}  // namespace mig
