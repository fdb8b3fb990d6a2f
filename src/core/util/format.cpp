#include "core/util/format.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace velmora {

std::string format_double(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Fixed notation with no precision requested gives the shortest
    // round-trip digits without an exponent; 1e300 needs ~310 characters.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string format_index_list(const std::vector<std::uint64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    out += "]";
    return out;
}

}  // namespace velmora
