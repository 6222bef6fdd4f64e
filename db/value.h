#pragma once
// A value bound to a placeholder or read from a result column.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/datetime.h"

namespace mig {

class Value {
  public:
    using Data =
        std::variant<std::monostate, int64_t, uint64_t, bool, double, std::string, DateTime>;

    Value() = default;                               // NULL
    Value(int64_t v) : data_(v) {}                   // NOLINT
    Value(int v) : data_(int64_t{v}) {}              // NOLINT
    Value(uint64_t v) : data_(v) {}                  // NOLINT
    Value(bool v) : data_(v) {}                      // NOLINT
    Value(double v) : data_(v) {}                    // NOLINT
    Value(std::string v) : data_(std::move(v)) {}    // NOLINT
    Value(const char* v) : data_(std::string(v)) {}  // NOLINT
    Value(DateTime v) : data_(v) {}                  // NOLINT

    // A list value stands for "(?,?,...)", one placeholder per element; empty gives "(NULL)".
    static Value list(std::vector<Value> items) {
        Value v;
        v.isList_ = true;
        v.items_ = std::move(items);
        return v;
    }
    static Value idList(const std::vector<int64_t>& ids) {
        std::vector<Value> items(ids.begin(), ids.end());
        return list(std::move(items));
    }

    // A secret value reaches the server unchanged but is logged as '***'.
    Value&& secret() && {
        secret_ = true;
        return std::move(*this);
    }
    Value& markSecret() {
        secret_ = true;
        return *this;
    }

    bool isNull() const { return !isList_ && data_.index() == 0; }
    bool isList() const { return isList_; }
    bool isSecret() const { return secret_; }
    const std::vector<Value>& items() const { return items_; }
    const Data& data() const { return data_; }

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&data_);
    }

    bool operator==(const Value& o) const {
        return isList_ == o.isList_ && data_ == o.data_ && items_ == o.items_;
    }

  private:
    Data data_;
    bool isList_ = false;
    bool secret_ = false;
    std::vector<Value> items_;
};

// A number as a plain query gives it, by its column's type: an integer or its digits. 0 for
// NULL and for anything else.
inline int64_t integerOf(const Value& v) {
    if (auto i = v.get<int64_t>()) return *i;
    if (auto u = v.get<uint64_t>()) return static_cast<int64_t>(*u);
    if (auto s = v.get<std::string>()) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}

using Values = std::vector<Value>;

}  // namespace mig
