#include "db/sql_walker.h"

namespace mig {

// A quote doubled inside a quoted piece ('it''s') reads as two pieces side by side, which
// keeps the text and the placeholders the same. Inside '...' and "..." a backslash escapes
// the next character, as the server reads them by default; inside `...` it does not.
void SqlWalker::read() {
    if (done()) {
        length_ = 0;
        return;
    }
    const char c = sql_[at_];
    if (c == '?') {
        kind_ = Kind::Placeholder;
        length_ = 1;
        return;
    }
    if (c != '\'' && c != '"' && c != '`') {
        kind_ = Kind::Other;
        length_ = 1;
        return;
    }
    kind_ = Kind::Quoted;
    size_t i = at_ + 1;
    while (i < sql_.size() && sql_[i] != c) {
        if (sql_[i] == '\\' && c != '`') ++i;
        ++i;
    }
    if (i >= sql_.size()) {
        unterminated_ = true;
        length_ = sql_.size() - at_;
    } else {
        length_ = i + 1 - at_;
    }
}

}  // namespace mig
