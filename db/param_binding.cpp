#include "db/param_binding.h"

namespace mig {

Status bindParams(const Values& params, const Zone& zone, ParamBinding& b) {
    size_t n = params.size();
    b.binds.assign(n, MYSQL_BIND{});
    b.ints.assign(n, 0);
    b.doubles.assign(n, 0);
    b.tinies.assign(n, 0);
    b.lengths.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        MYSQL_BIND& bd = b.binds[i];
        const auto& d = params[i].data();
        if (std::holds_alternative<std::monostate>(d)) {
            bd.buffer_type = MYSQL_TYPE_NULL;
        } else if (auto v = std::get_if<int64_t>(&d)) {
            b.ints[i] = *v;
            bd.buffer_type = MYSQL_TYPE_LONGLONG;
            bd.buffer = &b.ints[i];
        } else if (auto u = std::get_if<uint64_t>(&d)) {
            b.ints[i] = static_cast<int64_t>(*u);
            bd.buffer_type = MYSQL_TYPE_LONGLONG;
            bd.buffer = &b.ints[i];
            bd.is_unsigned = 1;
        } else if (auto f = std::get_if<bool>(&d)) {
            b.tinies[i] = *f ? 1 : 0;
            bd.buffer_type = MYSQL_TYPE_TINY;
            bd.buffer = &b.tinies[i];
        } else if (auto x = std::get_if<double>(&d)) {
            b.doubles[i] = *x;
            bd.buffer_type = MYSQL_TYPE_DOUBLE;
            bd.buffer = &b.doubles[i];
        } else {
            const std::string* s = std::get_if<std::string>(&d);
            if (auto t = std::get_if<DateTime>(&d)) {
                auto text = formatWireDateTime(*t, zone);
                if (!text.ok()) return text.error();
                s = &b.texts.emplace_back(std::move(text.value()));
            }
            bd.buffer_type = MYSQL_TYPE_STRING;
            bd.buffer = const_cast<char*>(s->data());
            bd.buffer_length = s->size();
            b.lengths[i] = s->size();
            bd.length = &b.lengths[i];
        }
    }
    return {};
}

}  // namespace mig
