#pragma once
// Two containers for long lists of records read in one pass: a list that grows in chunks, and
// a stable sort by key that moves each record once. Neither copies a record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace mig {

// Rows as they are read, in chunks of a fixed size: growing never moves what is already read,
// and the finished list is allocated once at its exact size while the chunks go one by one.
template <typename R>
class ChunkedRows {
  public:
    static constexpr size_t chunkRows = 4096;
    // A new default record at the end; it stays where it is while the list grows.
    R& next() {
        if (chunks_.empty() || chunks_.back().size() == chunkRows) {
            chunks_.emplace_back();
            chunks_.back().reserve(chunkRows);
        }
        ++size_;
        return chunks_.back().emplace_back();
    }
    size_t size() const { return size_; }
    // Appends every record to `out`, in order, and leaves this list empty.
    void moveInto(std::vector<R>& out) {
        out.reserve(out.size() + size_);
        for (std::vector<R>& chunk : chunks_) {
            out.insert(out.end(), std::make_move_iterator(chunk.begin()),
                       std::make_move_iterator(chunk.end()));
            std::vector<R>().swap(chunk);
        }
        chunks_.clear();
        size_ = 0;
    }

  private:
    std::vector<std::vector<R>> chunks_;
    size_t size_ = 0;
};

// Ordered by `Id`, equal keys in their order, without a second copy of the records: the
// positions are sorted and the records then moved along the cycles of that permutation.
// Positions are 32 bits: at most 2^32 records.
template <typename R>
void stableSortByKey(std::vector<R>& v) {
    std::vector<uint32_t> from(v.size());
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint32_t>(i);
    std::stable_sort(from.begin(), from.end(),
                     [&](uint32_t a, uint32_t b) { return v[a].Id < v[b].Id; });
    // Position j receives the record at from[j]; a finished position points at itself.
    for (size_t i = 0; i < from.size(); ++i) {
        if (from[i] == i) continue;
        R held = std::move(v[i]);
        size_t j = i;
        while (from[j] != i) {
            const size_t k = from[j];
            v[j] = std::move(v[k]);
            from[j] = static_cast<uint32_t>(j);
            j = k;
        }
        v[j] = std::move(held);
        from[j] = static_cast<uint32_t>(j);
    }
}

}  // namespace mig
