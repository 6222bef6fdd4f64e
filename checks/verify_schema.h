#pragma once
// -verify before writing. Reads: information_schema of both databases (the twelve tables'
// columns, the target's triggers), both connections' character sets, the target's replica
// status. Writes: nothing; prints one line per finding and per warning.

#include <string>
#include <vector>

#include "db/db.h"
#include "stages/console.h"

namespace mig {

// The names of the twelve tables as SQL string literals, "'user','user_auth_methods',...",
// for the reads of information_schema.
std::string twelveTableList();

// What the schema check found: findings stop the run; warnings do not.
struct SchemaReport {
    // Each indented by two blanks. What says the same of several tables or columns is one
    // line ("a.x, b.y: 目标库没有这些列"); a missing privilege is one line naming its tables
    // and the GRANT statements that give it to the session's account.
    std::vector<std::string> findings;
    std::vector<std::string> warnings;
};

// The check, without printing. Every run makes it with `verify` off: the columns and their
// types, the connections' character sets, the engines and the grants (with `clean`, those
// that step 5 needs too). -verify adds the zones of the two DSNs, the
// replica check and the triggers.
Result<SchemaReport> checkSchemaFit(DbHandle& srcDB, DbHandle& dstDB, bool verify, bool clean);

// -verify's check: checkSchemaFit with everything, printed.
// Checks that the target holds every value the run would write: every column a record names
// exists, and its type holds every value of the source's column and every value the tool
// makes itself; the connections' character sets hold the columns' characters; both DSNs
// read and write times in the same zone; the target is no replica. Triggers on the written
// tables are warnings. Gives the number of findings (warnings not counted); an error when
// the descriptions could not be read.
Result<int> verifyTargetSchema(DbHandle& srcDB, DbHandle& dstDB, bool clean, Console& console);

// The fatal message that ends a run with findings: a dry run after its statistics, any other
// run before anything is emptied or written.
std::string schemaStopMessage(int findings, bool dryRun);

}  // namespace mig
