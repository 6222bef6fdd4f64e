// The containers of the snapshot's reads: the chunked list keeps its records where they are
// while it grows and hands them over in order; the sort by key is stable and moves records
// without copying them (the rows here cannot be copied).

#include "model/record_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mig {
namespace {

// A record that can only be moved, with a tag that tells equal keys apart.
struct Row {
    int64_t Id = 0;
    std::unique_ptr<char> tag;
};

std::vector<Row> rows(const std::vector<std::pair<int64_t, char>>& entries) {
    std::vector<Row> out;
    for (const auto& [id, tag] : entries) out.push_back({id, std::make_unique<char>(tag)});
    return out;
}

// "1a 1b 2c": each row's key and tag.
std::string text(const std::vector<Row>& v) {
    std::string out;
    for (const Row& r : v) {
        if (!out.empty()) out += ' ';
        out += std::to_string(r.Id);
        out += r.tag ? *r.tag : '?';
    }
    return out;
}

TEST(StableSortByKey, OrdersByKeyAndKeepsTheOrderOfEqualKeys) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, char>> in;
        const char* want;
    };
    const Case cases[] = {
        {"empty", {}, ""},
        {"one", {{7, 'a'}}, "7a"},
        {"already sorted", {{1, 'a'}, {2, 'b'}, {3, 'c'}}, "1a 2b 3c"},
        {"reversed", {{3, 'a'}, {2, 'b'}, {1, 'c'}}, "1c 2b 3a"},
        {"equal keys keep their order", {{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}}, "1b 1d 2a 2c"},
        {"all keys equal", {{5, 'a'}, {5, 'b'}, {5, 'c'}}, "5a 5b 5c"},
        {"one cycle through every position",
         {{2, 'a'}, {3, 'b'}, {4, 'c'}, {5, 'd'}, {1, 'e'}},
         "1e 2a 3b 4c 5d"},
        {"two cycles of two", {{2, 'a'}, {1, 'b'}, {4, 'c'}, {3, 'd'}}, "1b 2a 3d 4c"},
        {"two ascending runs, as two slices of a read",
         {{1, 'a'}, {4, 'b'}, {7, 'c'}, {2, 'd'}, {5, 'e'}, {8, 'f'}},
         "1a 2d 4b 5e 7c 8f"},
        {"negative and zero keys", {{0, 'a'}, {-3, 'b'}, {9, 'c'}, {-3, 'd'}}, "-3b -3d 0a 9c"},
    };
    for (const Case& c : cases) {
        std::vector<Row> v = rows(c.in);
        stableSortByKey(v);
        EXPECT_EQ(text(v), c.want) << c.name;
    }
    // Long enough that a sort which is not stable shows it: 200 rows over 3 keys.
    std::vector<std::pair<int64_t, char>> many;
    for (int i = 0; i < 200; ++i) many.push_back({(199 - i) % 3, static_cast<char>(i % 100)});
    std::vector<Row> v = rows(many);
    stableSortByKey(v);
    for (size_t i = 1; i < v.size(); ++i) {
        ASSERT_LE(v[i - 1].Id, v[i].Id) << i;
        if (v[i - 1].Id == v[i].Id) {
            // Tags rise with the input position, modulo 100: equal keys 3 positions apart.
            const int before = *v[i - 1].tag, after = *v[i].tag;
            ASSERT_EQ((before + 3) % 100, after) << i;
        }
    }
}

TEST(ChunkedRows, HandsOverEveryRecordInOrderAcrossChunkBoundaries) {
    constexpr size_t chunk = ChunkedRows<Row>::chunkRows;
    for (size_t n : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk + 3}) {
        ChunkedRows<Row> list;
        for (size_t i = 0; i < n; ++i) list.next().Id = static_cast<int64_t>(i);
        EXPECT_EQ(list.size(), n);
        std::vector<Row> out = rows({{-1, 'x'}});  // moveInto appends
        list.moveInto(out);
        ASSERT_EQ(out.size(), n + 1) << n;
        EXPECT_EQ(out[0].Id, -1);
        bool inOrder = true;
        for (size_t i = 0; i < n; ++i)
            inOrder = inOrder && out[i + 1].Id == static_cast<int64_t>(i);
        EXPECT_TRUE(inOrder) << n;
        EXPECT_EQ(list.size(), 0u) << n;
    }
}

TEST(ChunkedRows, ARecordStaysWhereItIsWhileTheListGrowsAndTheListCanBeFilledAgain) {
    ChunkedRows<Row> list;
    Row& first = list.next();
    first.Id = 42;
    first.tag = std::make_unique<char>('a');
    for (size_t i = 0; i < 3 * ChunkedRows<Row>::chunkRows; ++i) list.next();
    EXPECT_EQ(first.Id, 42);  // still the same record, not a moved-from one
    ASSERT_TRUE(first.tag);
    EXPECT_EQ(*first.tag, 'a');

    std::vector<Row> out;
    list.moveInto(out);
    list.next().Id = 7;
    std::vector<Row> again;
    list.moveInto(again);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Id, 7);
    EXPECT_EQ(out.front().Id, 42);
}

}  // namespace
}  // namespace mig
