// The one reader of placeholders: a "?" inside quotes is text for the walker itself, for the
// mapping's expansion of conditions and for the statement log alike.

#include "db/sql_walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/statement_log.h"
#include "model/statement_text.h"

namespace mig {
namespace {

// The walk as text: placeholders as [?], quoted pieces as <...>, other characters as they are.
std::string walk(std::string_view sql, bool* unterminated = nullptr) {
    std::string out;
    SqlWalker w(sql);
    for (; !w.done(); w.advance()) {
        switch (w.kind()) {
            case SqlWalker::Kind::Placeholder:
                out += "[?]";
                break;
            case SqlWalker::Kind::Quoted:
                out += "<" + std::string(w.piece()) + ">";
                break;
            case SqlWalker::Kind::Other:
                out += w.piece();
                break;
        }
    }
    if (unterminated) *unterminated = w.unterminated();
    return out;
}

TEST(SqlWalker, QuotedPiecesHoldNoPlaceholders) {
    struct Case {
        const char* sql;
        std::string want;
        bool unterminated;
    };
    const Case cases[] = {
        {"a = ? AND b = ?", "a = [?] AND b = [?]", false},
        {"a = '?' AND b = ?", "a = <'?'> AND b = [?]", false},
        {"a = \"?\" AND `c?` = ?", "a = <\"?\"> AND <`c?`> = [?]", false},
        {"a = 'it''s ?' OR ?", "a = <'it'><'s ?'> OR [?]", false},
        {"a = 'it\\'s ?' OR ?", "a = <'it\\'s ?'> OR [?]", false},
        {"`a\\`?", "<`a\\`>[?]", false},
        {"a = 'no end ?", "a = <'no end ?>", true},
        {"", "", false},
        {"??", "[?][?]", false},
    };
    for (const Case& c : cases) {
        bool unterminated = false;
        EXPECT_EQ(walk(c.sql, &unterminated), c.want) << c.sql;
        EXPECT_EQ(unterminated, c.unterminated) << c.sql;
    }
}

TEST(SqlWalker, ExpansionAndLogAgreeOnAQuotedQuestionMark) {
    const std::string condition = "note = 'why?' AND id IN ?";
    Statement st = expandPlaceholders(condition, {Value::idList({4, 5})});
    EXPECT_EQ(st.sql, "note = 'why?' AND id IN (?,?)");
    EXPECT_EQ(st.values, (Values{int64_t{4}, int64_t{5}}));
    EXPECT_EQ(renderStatement(st.sql, st.values, utcZone()), "note = 'why?' AND id IN (4,5)");
}

}  // namespace
}  // namespace mig
