#include "core/estimation/roots.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Eigenvalues>

namespace velmora {

namespace {

// A subdiagonal entry of the Schur factor above this magnitude marks a 2×2
// block (a complex pair); at or below it the diagonal entry stands alone.
constexpr double kSubdiagonalTolerance = 1e-12;
// QR iterations allowed per row of the companion matrix, and the least
// number of rows counted.
constexpr Eigen::Index kIterationsPerRow = 100;
constexpr Eigen::Index kMinRowsCounted = 10;

}  // namespace

std::vector<Complex> inverse_roots(const Vec& coefficients, LagSide side) {
    const auto n = static_cast<Eigen::Index>(coefficients.size());
    std::vector<Complex> roots;
    if (n == 0) return roots;
    // The first row of the companion matrix: the coefficients of
    // λ^{n−1}, …, λ^0 in λ^n = Σ_k a_k·λ^{n−k}, that is φ_k on the AR side and
    // −θ_k on the MA side.
    const double sign = side == LagSide::Ar ? 1.0 : -1.0;
    if (n == 1) {
        roots.emplace_back(sign * coefficients[0], 0.0);
        return roots;
    }

    Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index k = 0; k < n; ++k) companion(0, k) = sign * coefficients[static_cast<std::size_t>(k)];
    for (Eigen::Index k = 1; k < n; ++k) companion(k, k - 1) = 1.0;

    // Eigen's Francis double-shift QR (on the matrix scaled by its largest
    // entry) deflates a subdiagonal entry once it is below machine epsilon
    // relative to its diagonal neighbours, a stricter test than 1e-12; the
    // iteration limit is the one applied here.
    Eigen::RealSchur<Eigen::MatrixXd> schur(n);
    schur.setMaxIterations(kIterationsPerRow * std::max(n, kMinRowsCounted));
    schur.compute(companion, /*computeU=*/false);
    // With entries that are not finite numbers Eigen stops at once and
    // reports success with a factor full of NaN; no iteration converged there.
    if (schur.info() != Eigen::Success || !schur.matrixT().allFinite()) return roots;

    const Eigen::MatrixXd& t = schur.matrixT();
    roots.reserve(static_cast<std::size_t>(n));
    Eigen::Index i = 0;
    while (i < n) {
        if (i + 1 < n && std::abs(t(i + 1, i)) > kSubdiagonalTolerance) {
            // The block [a b; c e] has eigenvalues (a + e)/2 ± √((a − e)²/4 + b·c).
            // The decomposition splits blocks with real eigenvalues into two
            // 1×1 blocks, so the discriminant left here is negative; clamping
            // it at zero keeps a pair that rounding made barely real on the
            // real axis.
            const double a = t(i, i), b = t(i, i + 1), c = t(i + 1, i), e = t(i + 1, i + 1);
            const double mid = (a + e) / 2.0;
            const double half_diff = (a - e) / 2.0;
            const double im = std::sqrt(std::max(0.0, -(b * c + half_diff * half_diff)));
            roots.emplace_back(mid, im);
            roots.emplace_back(mid, -im);
            i += 2;
        } else {
            roots.emplace_back(t(i, i), 0.0);
            i += 1;
        }
    }
    return roots;
}

double min_inverse_root_distance(const Vec& phi, const Vec& theta) {
    const std::vector<Complex> ar = inverse_roots(phi, LagSide::Ar);
    const std::vector<Complex> ma = inverse_roots(theta, LagSide::Ma);
    double distance = std::numeric_limits<double>::infinity();
    for (const Complex& lambda : ar) {
        for (const Complex& mu : ma) {
            const double d = std::abs(lambda - mu);
            if (d < distance) distance = d;  // false for NaN: ignored
        }
    }
    return distance;
}

bool inverse_roots_separated(const Vec& phi, const Vec& theta, double threshold) {
    return threshold < min_inverse_root_distance(phi, theta);
}

bool roots_well_separated(const Vec& x_u, const ModelSpec& spec, double threshold) {
    if (spec.p == 0 || spec.q == 0) return true;
    Result<Vec> constrained = transform_params(x_u, spec);
    if (!constrained) return false;
    Result<SplitParams> split = split_params(*constrained, spec);
    if (!split) return false;
    return inverse_roots_separated(split->ar, split->ma, threshold);
}

}  // namespace velmora
