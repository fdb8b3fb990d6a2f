// Lag polynomials (element m is the coefficient of L^m) and differencing.
#pragma once

#include "core/model/params.hpp"

namespace velmora {

Vec ar_polynomial(const Vec& phi);                     // [1, −φ_1, …, −φ_p]
Vec ma_polynomial(const Vec& theta);                   // [1, θ_1, …, θ_q]
Vec seasonal_ar_polynomial(const Vec& Phi, u64 s);     // −Φ_j at lag s·j
Vec seasonal_ma_polynomial(const Vec& Theta, u64 s);   // Θ_j at lag s·j
Vec poly_mul(const Vec& a, const Vec& b);
// Reduced (multiplied-out) polynomials: φ*_m = −A[m], θ*_m = M[m].
Vec full_ar_polynomial(const SplitParams& params, const ModelSpec& spec);
Vec full_ma_polynomial(const SplitParams& params, const ModelSpec& spec);

// Whether every root of the lag polynomial A (A[0] = 1) lies strictly
// outside the unit circle, that is, whether an AR side with this polynomial
// is stationary. O(degree²). A NaN or infinite coefficient counts as not
// stationary.
bool is_stationary_polynomial(const Vec& A);

// x_t − x_{t−lag} for t = lag..n−1: n − lag values, none when n ≤ lag.
Vec lag_difference(const Vec& x, u64 lag);

// D seasonal rounds at lag s, then d regular rounds; a round that the
// current length cannot support ends that kind of differencing.
Vec difference_series(const Vec& x, const ModelSpec& spec);

}  // namespace velmora
