// STL: the seasonal-trend decomposition by loess of Cleveland, Cleveland,
// McRae and Terpenning (1990), "STL: A Seasonal-Trend Decomposition
// Procedure Based on Loess", Journal of Official Statistics 6, 3–73, and the
// seasonal strength that the automatic order selection reads from it.
//
//   y_t = S_t + T_t + R_t.
//
// The algorithm is the classical one of the authors' Fortran code, step for
// step, so that a decomposition here is the one R's stl() and statsmodels'
// STL give for the same settings.
#pragma once

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

// The parameters of the STL loops. Windows are spans in observations (odd,
// at least 3), degrees are those of the local polynomials (0 or 1), a jump
// j > 1 evaluates a loess at every j-th point only and interpolates linearly
// in between.
struct StlOptions {
    u64 period = 0;          // n_p, observations per cycle; at least 2 (no default)
    u64 seasonal = 7;        // n_s, span of the cycle-subseries loess
    u64 trend = 0;           // n_t; 0: the smallest odd integer ≥ 1.5·n_p/(1 − 1.5/n_s)
    u64 low_pass = 0;        // n_l; 0: the smallest odd integer ≥ n_p (R's rule; statsmodels' is > n_p)
    int seasonal_deg = 1;    // degree of the cycle-subseries loess
    int trend_deg = 1;       // degree of the trend loess
    int low_pass_deg = 1;    // degree of the low-pass loess
    u64 seasonal_jump = 1;   // at least 1
    u64 trend_jump = 1;      // at least 1
    u64 low_pass_jump = 1;   // at least 1
    bool robust = false;     // run the outer loop with robustness weights
    u64 inner = 2;           // n_i, passes of the inner loop; at least 1
    u64 outer = 0;           // n_o, robustness iterations; used only when robust
};

struct StlComponents {
    Vec seasonal;
    Vec trend;
    Vec remainder;  // y − seasonal − trend
};

// The decomposition of y. Inner loop, n_i times: detrend; smooth each
// cycle-subseries by loess (extended one period at both ends), giving C of
// length n + 2·n_p; low-pass filter C by moving averages of n_p, n_p and 3
// and a loess of span n_l, giving L; S = C − L on the inner n points; trend
// = loess of y − S. Robust runs repeat it n_o times with the bisquare
// weights of |R|/(6·median|R|) in every loess except the low-pass one.
// InvalidInput for a period below 2, fewer than two periods of data, a
// window that is even or below 3, a degree other than 0 or 1, a jump or
// inner count of 0, and non-finite values.
Result<StlComponents> stl(const Vec& y, const StlOptions& options);

// n > 2·period, written so that no period overflows it.
inline bool more_than_two_periods(u64 n, u64 period) { return period < n / 2 + n % 2; }

// Strength of the seasonal component,
//   F_S = max(0, min(1, 1 − var(R)/var(S + R)))   (sample variances),
// of the decomposition R's forecast::mstl makes for one seasonal period
// (Wang, Smith and Hyndman 2006; Hyndman and Athanasopoulos, FPP3 §4.3).
// 0 where no such decomposition exists: a period below 2, no more than two
// periods of data, non-finite values, or a constant series (is_constant).
double seasonal_strength(const Vec& y, u64 period);

}  // namespace velmora
