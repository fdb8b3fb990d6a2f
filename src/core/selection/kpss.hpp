// The KPSS test of Kwiatkowski, Phillips, Schmidt and Shin (1992), "Testing
// the null hypothesis of stationarity against the alternative of a unit
// root", Journal of Econometrics 54, 159–178, in its level-stationarity form.
#pragma once

#include "core/model/params.hpp"
#include "core/model/spec.hpp"

namespace velmora {

// η = Σ_t S_t² / (n²·s²) with e_t = x_t − x̄, the partial sums S_t = Σ_{i≤t} e_i
// and the Newey–West long-run variance with Bartlett weights
//   s² = (1/n)·(Σ e_t² + 2·Σ_{i=1..lags} (1 − i/(lags + 1))·Σ_{t>i} e_t·e_{t−i}).
// NaN for an empty or constant series (s² = 0); lags ≥ n count as n − 1.
double kpss_statistic(const Vec& x, u64 lags);

// p-value of η by linear interpolation in the table of KPSS (1992, table 1,
// level case): critical values 0.347, 0.463, 0.574, 0.739 at 0.10, 0.05,
// 0.025, 0.01, clamped to [0.01, 0.10] outside the table, as R's urca and
// statsmodels report it. NaN stays NaN.
double kpss_pvalue(double statistic);

// The short lag truncation ⌊3·√n/13⌋ of Kwiatkowski et al., the one R's
// forecast::ndiffs uses.
u64 kpss_lags(u64 n);

}  // namespace velmora
