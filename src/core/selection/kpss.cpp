// No C++ library offers the KPSS test (Boost.Math has the distributions of
// other tests, not this non-standard one, whose p-values exist only as the
// authors' simulated table), so it is written here.

#include "core/selection/kpss.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velmora {

double kpss_statistic(const Vec& x, u64 lags) {
    const u64 n = x.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // Lag n would have no pairs, so lags are capped at n − 1; n ≥ 1 here, so this cannot
    // underflow.
    lags = std::min<u64>(lags, n - 1);
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(n);
    double eta = 0.0;
    double partial = 0.0;
    double s2 = 0.0;
    // One pass builds the partial sums S_t, accumulates Σ S_t² in eta, and accumulates Σ e_t², the
    // lag-0 term of s².
    for (double v : x) {
        const double e = v - mean;
        partial += e;
        eta += partial * partial;
        s2 += e * e;
    }
    for (u64 i = 1; i <= lags; ++i) {
        double cross = 0.0;
        for (u64 t = i; t < n; ++t) cross += (x[t] - mean) * (x[t - i] - mean);
        // Bartlett weight 1 − i/(lags + 1): with lags = 2 the weights are 2/3 and 1/3.
        s2 += 2.0 * (1.0 - static_cast<double>(i) / static_cast<double>(lags + 1)) * cross;
    }
    const double nd = static_cast<double>(n);
    s2 /= nd;
    // This also catches NaN.
    if (!(s2 > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    return eta / (nd * nd) / s2;
}

double kpss_pvalue(double statistic) {
    static constexpr std::array<double, 4> critical{0.347, 0.463, 0.574, 0.739};
    static constexpr std::array<double, 4> level{0.10, 0.05, 0.025, 0.01};
    if (std::isnan(statistic)) return statistic;
    if (statistic <= critical.front()) return level.front();
    if (statistic >= critical.back()) return level.back();
    // The statistic lies strictly inside the table here, so k stops between 1 and 3. For 0.5: k =
    // 2, f = 0.037/0.111 ≈ 0.333, p ≈ 0.05 − 0.333·0.025 ≈ 0.0417.
    std::size_t k = 1;
    while (statistic > critical[k]) ++k;
    const double f = (statistic - critical[k - 1]) / (critical[k] - critical[k - 1]);
    return level[k - 1] + f * (level[k] - level[k - 1]);
}

// For n = 100: 3·10/13 ≈ 2.31, so 2 lags.
u64 kpss_lags(u64 n) { return static_cast<u64>(std::floor(3.0 * std::sqrt(static_cast<double>(n)) / 13.0)); }

}  // namespace velmora
