// Missing observations: a NaN in a series under ModelSpec::skip_missing. The
// filter passes predict through such a step without an update and without a
// likelihood term (Durbin and Koopman 2012, section 4.10); the statistics
// computed from the data before any model exists (start values, search
// scales, unit-root and seasonality tests) use the observed values only.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/model/params.hpp"

namespace velmora {

inline bool is_missing(double x) { return std::isnan(x); }

inline bool has_missing(const Vec& y) {
    for (double x : y)
        if (is_missing(x)) return true;
    return false;
}

inline std::uint64_t count_observed(const Vec& y) {
    std::uint64_t n = 0;
    for (double x : y) n += is_missing(x) ? 0 : 1;
    return n;
}

// Index of the last missing value, −1 when there is none.
inline std::int64_t last_missing_index(const Vec& y) {
    for (std::size_t t = y.size(); t-- > 0;)
        if (is_missing(y[t])) return static_cast<std::int64_t>(t);
    return -1;
}

// The observed values in order.
inline Vec observed_values(const Vec& y) {
    Vec out;
    out.reserve(y.size());
    for (double x : y)
        if (!is_missing(x)) out.push_back(x);
    return out;
}

// The series with each run of missing values filled by the straight line
// between the observed values either side (the nearest observed value at
// either end): for the smoothers that need a complete series, as the
// seasonal-strength test's STL does. A series without observations is
// returned as it is.
inline Vec interpolate_missing(const Vec& y) {
    Vec out = y;
    const std::size_t n = y.size();
    std::size_t first = n;
    for (std::size_t t = 0; t < n; ++t)
        if (!is_missing(y[t])) {
            first = t;
            break;
        }
    if (first == n) return out;
    for (std::size_t t = 0; t < first; ++t) out[t] = y[first];
    std::size_t prev = first;
    for (std::size_t t = first + 1; t < n; ++t) {
        if (is_missing(y[t])) continue;
        const double span = static_cast<double>(t - prev);
        for (std::size_t j = prev + 1; j < t; ++j)
            out[j] = y[prev] + (y[t] - y[prev]) * static_cast<double>(j - prev) / span;
        prev = t;
    }
    for (std::size_t t = prev + 1; t < n; ++t) out[t] = y[prev];
    return out;
}

}  // namespace velmora
