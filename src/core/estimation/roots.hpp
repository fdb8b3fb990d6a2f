// Inverse roots of the non-seasonal AR and MA polynomials, and the test that
// decides whether the two polynomials nearly share a root (near-cancellation).
//
// When an AR inverse root and an MA inverse root coincide, the factors
// (1 − λL) on both sides of the ARMA model cancel and the likelihood is flat
// along a whole curve of parameters: the model is not identified there. The
// fit uses the test in three places: to escalate a single L-BFGS-B run to the
// multistart strategy (threshold 0.05), to warn about a fitted model
// (threshold 0.05), and to discard multistart starting points (threshold 0.01).
#pragma once

#include <complex>
#include <vector>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"

namespace velmora {

using Complex = std::complex<double>;

// Which lag polynomial a coefficient vector belongs to: the AR side
// 1 − φ_1·z − … − φ_p·z^p or the MA side 1 + θ_1·z + … + θ_q·z^q.
enum class LagSide { Ar, Ma };

// The inverse roots λ (the reciprocals of the zeros) of the polynomial, as
// the eigenvalues of its p×p companion matrix: first row (φ_1, …, φ_p) on
// the AR side, (−θ_1, …, −θ_q) on the MA side, ones on the subdiagonal. Its
// characteristic polynomial λ^p − φ_1·λ^{p−1} − … − φ_p is z^{−p} times the
// AR polynomial at z = 1/λ, so the model is stationary (invertible) exactly
// when every λ lies inside the unit circle.
//
// The eigenvalues are read off the real Schur form T = Qᵀ·C·Q (at most
// 100·max(p, 10) QR iterations): a 1×1 diagonal block is a real eigenvalue,
// a 2×2 block (subdiagonal entry above 1e-12 in magnitude) a complex pair.
// Empty when there are no coefficients or the decomposition does not converge
// (for instance with coefficients that are not finite numbers).
std::vector<Complex> inverse_roots(const Vec& coefficients, LagSide side);

// The smallest Euclidean distance in the complex plane between an AR inverse
// root of φ and an MA inverse root of θ; +∞ when either side has no roots.
// Pairs whose distance is NaN are ignored.
double min_inverse_root_distance(const Vec& phi, const Vec& theta);

// The near-cancellation test on constrained coefficients: well separated when
// threshold < min_inverse_root_distance(φ, θ).
bool inverse_roots_separated(const Vec& phi, const Vec& theta, double threshold);

// The test on an unconstrained parameter vector x_u of the model spec: true
// when p = 0 or q = 0 (nothing can cancel); false when x_u cannot be mapped to
// constrained space and split into blocks; otherwise the test above on the
// non-seasonal φ and θ. Seasonal coefficients never take part.
bool roots_well_separated(const Vec& x_u, const ModelSpec& spec, double threshold);

}  // namespace velmora
