#include "core/selection/differencing.hpp"

#include <algorithm>
#include <cmath>

#include "core/selection/kpss.hpp"
#include "core/statespace/missing.hpp"
#include "core/selection/stl.hpp"

namespace velmora {

namespace {

// Rounding size: about 4,500 ε, room for the rounding of a few differences.
// R's all.equal() takes √ε ≈ 1.5e-8, which calls a random walk at level 1e9
// (steps of 1, a relative spread of 1e-8) constant, so the order chosen would
// depend on where the series happens to sit.
constexpr double kConstantTolerance = 1e-12;
constexpr double kKpssLevel = 0.05;
constexpr double kStrengthThreshold = 0.64;
// KPSS on one or two values says nothing: with lags 0 its statistic of two
// values is the constant 1/4.
constexpr u64 kMinKpssLength = 3;

}  // namespace

bool is_constant(const Vec& x, double scale) {
    if (x.empty()) return true;
    double deviation = 0.0;
    double magnitude = 0.0;
    for (double v : x) {
        deviation += std::fabs(v - x[0]);
        magnitude += std::fabs(v);
    }
    const double n = static_cast<double>(x.size());
    deviation /= n;
    magnitude /= n;
    // A difference of values of size L carries rounding of size ε·L however
    // small the difference itself is, so the reference is the larger of the
    // series' own magnitude and the scale it was computed from.
    const double reference = std::max(magnitude, scale);
    if (reference > kConstantTolerance) deviation /= reference;
    return deviation <= kConstantTolerance;
}

namespace {

// The shared rule of both choices: none for a constant series; otherwise,
// while fewer than max_rounds and `needs_difference` holds for the current
// series, difference it at `lag` once more, stopping after a difference
// that leaves a constant series.
// With skip_missing the constancy tests and the scale use the observed
// values; the differences are formed on the whole series, so that one that
// touches a missing value is missing.
template <class Test>
u64 count_differences(const Vec& x, u64 lag, u64 max_rounds, bool skip_missing, Test needs_difference) {
    const auto seen = [&](const Vec& v) { return skip_missing ? observed_values(v) : v; };
    const Vec observed = seen(x);
    if (is_constant(observed)) return 0;
    double scale = 0.0;
    for (double v : observed) scale += std::fabs(v);
    scale /= static_cast<double>(observed.size());
    u64 rounds = 0;
    Vec current = x;
    while (rounds < max_rounds && needs_difference(current)) {
        current = lag_difference(current, lag);
        ++rounds;
        if (is_constant(seen(current), scale)) break;
    }
    return rounds;
}

}  // namespace

u64 choose_differences(const Vec& x, u64 max_d, bool skip_missing) {
    return count_differences(x, 1, max_d, skip_missing, [skip_missing](const Vec& all) {
        const Vec& current = skip_missing ? observed_values(all) : all;
        return current.size() >= kMinKpssLength &&
               kpss_pvalue(kpss_statistic(current, kpss_lags(current.size()))) < kKpssLevel;
    });
}

u64 choose_seasonal_differences(const Vec& y, u64 period, u64 max_D, bool skip_missing) {
    if (period < 2) return 0;
    return count_differences(y, period, max_D, skip_missing, [period, skip_missing](const Vec& all) {
        const Vec& current = skip_missing ? interpolate_missing(all) : all;
        return more_than_two_periods(current.size(), period) &&
               seasonal_strength(current, period) >= kStrengthThreshold;
    });
}

}  // namespace velmora
