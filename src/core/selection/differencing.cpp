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

Vec lag_difference(const Vec& x, u64 lag) {
    if (x.size() <= lag) return {};
    Vec out(x.size() - lag);
    for (std::size_t t = lag; t < x.size(); ++t) out[t - lag] = x[t] - x[t - lag];
    return out;
}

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

u64 choose_differences(const Vec& x, u64 max_d) {
    if (is_constant(x)) return 0;
    u64 d = 0;
    Vec current = x;
    while (d < max_d && current.size() >= kMinKpssLength &&
           kpss_pvalue(kpss_statistic(current, kpss_lags(current.size()))) < kKpssLevel) {
        current = lag_difference(current, 1);
        ++d;
        if (is_constant(current)) break;
    }
    return d;
}

u64 choose_seasonal_differences(const Vec& y, u64 period, u64 max_D) {
    if (period < 2 || is_constant(y)) return 0;
    u64 D = 0;
    Vec current = y;
    while (D < max_D && more_than_two_periods(current.size(), period) &&
           seasonal_strength(current, period) >= kStrengthThreshold) {
        current = lag_difference(current, period);
        ++D;
        if (is_constant(current)) break;
    }
    return D;
}

}  // namespace velmora
