#include "core/selection/differencing.hpp"

#include <cmath>

#include "core/selection/kpss.hpp"
#include "core/selection/stl.hpp"

namespace velmora {

namespace {

constexpr double kConstantTolerance = 1.5e-8;  // R's all.equal() default, √(machine ε) rounded
constexpr double kKpssLevel = 0.05;
constexpr double kStrengthThreshold = 0.64;
// KPSS on one or two values says nothing: with lags 0 its statistic of two
// values is the constant 1/4.
constexpr u64 kMinKpssLength = 3;

}  // namespace

bool is_constant(const Vec& x) {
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
    if (magnitude > kConstantTolerance) deviation /= magnitude;
    return deviation <= kConstantTolerance;
}

namespace {

// The shared rule of both choices: none for a constant series; otherwise,
// while fewer than max_rounds and `needs_difference` holds for the current
// series, difference it at `lag` once more, stopping after a difference
// that leaves a constant series.
template <class Test>
u64 count_differences(const Vec& x, u64 lag, u64 max_rounds, Test needs_difference) {
    if (is_constant(x)) return 0;
    u64 rounds = 0;
    Vec current = x;
    while (rounds < max_rounds && needs_difference(current)) {
        current = lag_difference(current, lag);
        ++rounds;
        if (is_constant(current)) break;
    }
    return rounds;
}

}  // namespace

u64 choose_differences(const Vec& x, u64 max_d) {
    return count_differences(x, 1, max_d, [](const Vec& current) {
        return current.size() >= kMinKpssLength &&
               kpss_pvalue(kpss_statistic(current, kpss_lags(current.size()))) < kKpssLevel;
    });
}

u64 choose_seasonal_differences(const Vec& y, u64 period, u64 max_D) {
    if (period < 2) return 0;
    return count_differences(y, period, max_D, [period](const Vec& current) {
        return more_than_two_periods(current.size(), period) &&
               seasonal_strength(current, period) >= kStrengthThreshold;
    });
}

}  // namespace velmora
