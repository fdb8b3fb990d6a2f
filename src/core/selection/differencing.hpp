// The differencing orders of the automatic order selection: the number of
// seasonal differences D from the strength of an STL seasonal component, the
// number of ordinary differences d from repeated KPSS tests, as R's
// forecast::nsdiffs(test = "seas") and forecast::ndiffs(test = "kpss")
// choose them (Hyndman and Khandakar 2008; Wang, Smith and Hyndman 2006).
#pragma once

#include "core/model/params.hpp"
#include "core/model/polynomial.hpp"
#include "core/model/spec.hpp"

namespace velmora {

// True when the values are equal up to rounding: mean|x_t − x_0| at most
// 1e-12 times the reference max(mean|x_t|, scale) (absolutely when the
// reference is itself below 1e-12). A series differenced from values of size
// L passes scale = L, since its rounding is of that size. An empty series
// counts as constant. A differenced linear trend is constant here although
// its floating-point differences may not all be equal. The tolerance is
// rounding size, not R's all.equal() √ε, so that the answer does not depend
// on the level the series sits at.
bool is_constant(const Vec& x, double scale = 0.0);

// d: 0 for a constant series; otherwise, while the KPSS level-stationarity
// p-value (lags ⌊3·√m/13⌋ for the current length m) is below 0.05 and
// d < max_d, difference once more, stopping after a difference that leaves
// a constant series or fewer than 3 values. A series with non-finite values
// has no p-value and gets 0.
//
// skip_missing: NaN values are missing. The KPSS tests run on the observed
// values of the current series (a difference that touches a missing value
// is missing), the constancy test on the observed values too.
u64 choose_differences(const Vec& x, u64 max_d, bool skip_missing = false);

// D: 0 for a period below 2 or a constant series; otherwise, while D < max_D,
// the current series has more than two periods and its seasonal strength is
// at least 0.64, difference at lag period once more, stopping after a
// difference that leaves a constant series. A series with non-finite values
// has strength 0 and gets 0.
//
// skip_missing: NaN values are missing. STL needs a complete series, so the
// seasonal strength is measured on the current series with each run of
// missing values filled by linear interpolation between its observed
// neighbours; the constancy test uses the observed values.
u64 choose_seasonal_differences(const Vec& y, u64 period, u64 max_D, bool skip_missing = false);

}  // namespace velmora
