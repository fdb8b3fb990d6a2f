// Number formatting shared by every message of the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// Shortest decimal text that reads back to the same double, never with an
// exponent and without a fractional part for whole numbers (1.0 -> "1"),
// infinities as "inf"/"-inf" and NaN as "NaN".
std::string format_double(double x);

// "[3, 1]": a bracketed, comma-separated list of counts.
std::string format_index_list(const std::vector<std::uint64_t>& values);

}  // namespace velmora
