#pragma once
// The text fields of the record types. A snapshot holds millions of them, so a text takes 16
// bytes instead of a std::string's 32: up to 15 bytes are kept in place, longer texts on the
// heap at their exact size. Any bytes, NUL included.

#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace mig {

class Text {
  public:
    Text() noexcept { clearInPlace(); }
    Text(std::string_view s) { assign(s); }                    // NOLINT: texts come from anywhere
    Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT
    Text(const char* s) : Text(std::string_view(s)) {}         // NOLINT
    Text(const Text& o) { assign(o.view()); }
    Text(Text&& o) noexcept {
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        o.clearInPlace();
    }
    ~Text() { release(); }

    Text& operator=(const Text& o) {
        if (this != &o) *this = o.view();
        return *this;
    }
    Text& operator=(Text&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(bytes_, o.bytes_, sizeof bytes_);
            o.clearInPlace();
        }
        return *this;
    }
    Text& operator=(std::string_view s) {
        // Into a fresh text first: `s` may point into this one.
        Text fresh(s);
        return *this = std::move(fresh);
    }
    Text& operator=(const std::string& s) { return *this = std::string_view(s); }
    Text& operator=(const char* s) { return *this = std::string_view(s); }

    const char* data() const { return onHeap() ? heap().ptr : bytes_; }
    size_t size() const {
        return onHeap() ? static_cast<size_t>(heap().size & ~heapFlag)
                        : static_cast<size_t>(bytes_[15]);
    }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {data(), size()}; }
    operator std::string_view() const { return view(); }  // NOLINT
    std::string str() const { return std::string(view()); }
    void clear() { *this = Text(); }

    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
    friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
    friend auto operator<=>(const Text& a, const Text& b) { return a.view() <=> b.view(); }
    friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

  private:
    static constexpr size_t inPlace = 15;
    // The top bit of the last byte tells a heap text (little-endian: it is the top bit of
    // the size word); in place, the last byte is the length.
    static constexpr uint64_t heapFlag = uint64_t{1} << 63;
    struct Heap {
        char* ptr;
        uint64_t size;
    };
    static_assert(sizeof(Heap) == 16);

    bool onHeap() const { return (static_cast<unsigned char>(bytes_[15]) & 0x80) != 0; }
    Heap heap() const {
        Heap h;
        std::memcpy(&h, bytes_, sizeof h);
        return h;
    }
    void clearInPlace() { std::memset(bytes_, 0, sizeof bytes_); }
    void assign(std::string_view s) {
        if (s.size() <= inPlace) {
            clearInPlace();
            if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
            bytes_[15] = static_cast<char>(s.size());
            return;
        }
        Heap h{new char[s.size()], static_cast<uint64_t>(s.size()) | heapFlag};
        std::memcpy(h.ptr, s.data(), s.size());
        std::memcpy(bytes_, &h, sizeof h);
    }
    void release() {
        if (onHeap()) delete[] heap().ptr;
    }

    alignas(8) char bytes_[16];
};

static_assert(sizeof(Text) == 16);
static_assert(std::endian::native == std::endian::little, "Text keeps its flag in the top byte");

}  // namespace mig
