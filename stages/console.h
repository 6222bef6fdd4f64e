#pragma once
// The operator's console: progress texts on standard output, each written out the moment it
// is produced, so that a step line without a line end shows while its step works.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace mig {

class Console {
public:
    explicit Console(std::FILE* out = stdout) : out_(out) {}

    void print(std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
    }
    template <typename... Args>
    void printf(fmt::format_string<Args...> f, Args&&... args) {
        print(fmt::format(f, std::forward<Args>(args)...));
    }

private:
    std::FILE* out_;
};

}  // namespace mig
