#pragma once
// The one reader of a statement text's placeholders. A "?" inside a quoted piece ('...',
// "..." or `...`) is text, not a placeholder; every place that replaces or counts
// placeholders walks the text with this, so that all of them agree on what a "?" means.

#include <cstddef>
#include <string_view>

namespace mig {

class SqlWalker {
  public:
    enum class Kind {
        Placeholder,  // a "?" outside quotes
        Quoted,       // a whole quoted piece, quotes included
        Other,        // one other character outside quotes
    };

    explicit SqlWalker(std::string_view sql) : sql_(sql) { read(); }

    bool done() const { return at_ >= sql_.size(); }
    Kind kind() const { return kind_; }
    // The piece at the walker: "?", the quoted piece, or the one character.
    std::string_view piece() const { return sql_.substr(at_, length_); }
    size_t position() const { return at_; }
    void advance() {
        at_ += length_;
        read();
    }
    // True once a quoted piece ran to the end of the text without its closing quote.
    bool unterminated() const { return unterminated_; }

  private:
    void read();

    std::string_view sql_;
    size_t at_ = 0;
    size_t length_ = 0;
    Kind kind_ = Kind::Other;
    bool unterminated_ = false;
};

}  // namespace mig
