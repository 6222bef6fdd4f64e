// Ids written into a statement's text: the list form and its cutting into packet-sized runs.

#include "db/id_list_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mig {
namespace {

using Ids = std::vector<int64_t>;

// Checks the writer and the cutter of id lists against each other: slices are rendered again with
// idListText() and measured, so the cutter's byte count has to agree with the real text. Small
// tables fix exact cuts, and a long run from range(), both ends included, checks order,
// completeness and fullness.
std::vector<int64_t> range(int64_t from, int64_t to) {
    Ids ids;
    for (int64_t i = from; i <= to; ++i) ids.push_back(i);
    return ids;
}

TEST(IdListText, WritesDecimalIntegersOnly) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    struct Case {
        Ids ids;
        std::string want;
    };
    // An empty list becomes (NULL) because IN () is a syntax error, while IN (NULL) matches no
    // row.
    const Case cases[] = {
        {{}, "(NULL)"},
        {{7}, "(7)"},
        {{1, 2, 3}, "(1,2,3)"},
        {{0, -5, 42}, "(0,-5,42)"},
        {{lo, hi}, "(-9223372036854775808,9223372036854775807)"},
    };
    for (const Case& c : cases) EXPECT_EQ(idListText(c.ids), c.want) << c.want;
}

TEST(IdListText, SlicesInOrderWithinTheLimit) {
    struct Case {
        const char* name;
        Ids ids;
        size_t maxBytes;
        std::vector<Ids> want;
    };
    // Brackets and commas count: (1,2,3) is 7 bytes, so a limit of 6 leaves (1,2) and (3). With 8,
    // (1,22) takes 6 and ",333" would make it 10. No ids still give one empty slice.
    const Case cases[] = {
        {"no ids", {}, 10, {{}}},
        {"everything fits", {1, 2, 3}, 7, {{1, 2, 3}}},
        {"one byte short", {1, 2, 3}, 6, {{1, 2}, {3}}},
        {"one id per slice", {10, 200, 3000}, 6, {{10}, {200}, {3000}}},
        {"wide and narrow ids", {1, 22, 333, 4, 5}, 8, {{1, 22}, {333, 4}, {5}}},
        {"negative ids count their sign", {-1, -2, -3}, 7, {{-1, -2}, {-3}}},
    };
    for (const Case& c : cases) {
        auto slices = sliceIdsByText(c.ids, c.maxBytes);
        ASSERT_TRUE(slices.ok()) << c.name << ": " << slices.error().message;
        std::vector<Ids> got;
        for (auto s : *slices) {
            got.emplace_back(s.begin(), s.end());
            EXPECT_LE(idListText(s).size(), c.maxBytes) << c.name;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }

    // Many ids: the slices are the list again, and each but the last is as full as it can be.
    const Ids many = range(1, 100000);
    auto slices = sliceIdsByText(many, 4096);
    ASSERT_TRUE(slices.ok());
    Ids joined;
    for (size_t i = 0; i < slices->size(); ++i) {
        auto s = (*slices)[i];
        joined.insert(joined.end(), s.begin(), s.end());
        const size_t bytes = idListText(s).size();
        EXPECT_LE(bytes, 4096u);
        if (i + 1 < slices->size()) {
            // The 1 is the comma: adding the next slice's first id would have passed the limit.
            EXPECT_GT(bytes + 1 + std::to_string((*slices)[i + 1].front()).size(), 4096u);
        }
    }
    EXPECT_EQ(joined, many);

    // An id that does not fit alone, first or later in the list.
    for (const Ids& ids : {Ids{12345}, Ids{1, 12345}}) {
        // (12345) needs 7 bytes. In the second list 1 would fit, but the call fails as a whole and
        // returns no partial slices.
        auto tooSmall = sliceIdsByText(ids, 6);
        ASSERT_FALSE(tooSmall.ok());
        EXPECT_EQ(tooSmall.error().message, "a list of ids does not fit in a statement of 6 bytes");
    }
}

}  // namespace
}  // namespace mig
