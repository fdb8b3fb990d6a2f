#include "core/inference/inference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/estimation/coordinates.hpp"
#include "core/inference/score.hpp"
#include "core/parallel/cancel.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "core/util/distributions.hpp"

namespace velmora {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Relative step of the extrapolated central differences of the gradient
// (see hessian_search) and the relative step of the central differences of
// the map to constrained space.
constexpr double kGradientStep = 2e-3;
constexpr double kJacobianStep = 1e-6;
constexpr double kCurvatureStep = 1e-4;

// Singular values of the information matrix at most n·1e-10 (absolute) are
// treated as zero by the pseudo-inverse.
constexpr double kPinvThreshold = 1e-10;

// The series and regressors exactly as the log-likelihood sees them:
// differenced first under simple differencing.
struct Prepared {
    Vec y;
    std::optional<Columns> exog;
    const Columns* columns() const { return exog ? &*exog : nullptr; }
};

Result<Prepared> prepare(const Vec& y, const ModelSpec& spec, const Columns* exog) {
    if (!spec.simple_differencing) {
        // The unchanged data; copied once per call, not per evaluation.
        Prepared p{y, std::nullopt};
        if (exog) p.exog = *exog;
        return p;
    }
    auto diffed = simple_difference(y, spec, exog);
    if (!diffed) return std::move(diffed).error();
    return Prepared{std::move(diffed->y), std::move(diffed->exog)};
}

// The gradient of the log-likelihood with respect to the search
// coordinates z of the fit (mean-form trend, regression coefficients in
// units of ten standard errors; coordinates.hpp), from the analytic score
// mapped through the transformation and the coordinates. One system is
// kept and rewritten for every point.
class SearchGradient {
public:
    SearchGradient(const Prepared& data, const ModelSpec& spec, const SearchCoordinates& coords)
        : data_(data), spec_(spec), coords_(coords) {}

    Result<Vec> operator()(const Vec& z) {
        // The Hessian takes 4n of these passes; a cancelled call skips the
        // rest (its result is discarded).
        if (parallel::cancellation_requested()) return parallel::cancelled_error();
        const Vec x = to_public(coords_, spec_, z);
        auto c = transform_params(x, spec_);
        if (!c) return std::move(c).error();
        auto split = split_params(*c, spec_);
        if (!split) return std::move(split).error();
        if (system_) {
            update_state_space(*system_, spec_, *split, data_.columns());
        } else {
            auto built = build_state_space(spec_, *split, data_.y.size(), data_.columns());
            if (!built) return std::move(built).error();
            system_ = std::move(*built);
        }
        const InitialState init = initialize_state(*system_, spec_);
        auto both = loglike_and_score(data_.y, *system_, init, spec_, *split,
                                      filter_options(spec_),
                                      data_.columns());
        if (!both) return std::move(both).error();
        if (!std::isfinite(both->loglike)) return ModelError::data_error("non-finite loglike");
        auto gu = transform_gradient(x, both->gradient, spec_);
        if (!gu) return std::move(gu).error();
        return gradient_to_search(coords_, spec_, z, *gu, both->gradient);
    }

private:
    const Prepared& data_;
    const ModelSpec& spec_;
    const SearchCoordinates& coords_;
    std::optional<StateSpace> system_;
};

// The Hessian of the log-likelihood in unconstrained space at u, from
// central differences of the analytic gradient extrapolated to step zero.
// With D_k(h) = (g(u + h·e_k) − g(u − h·e_k)) / (2·h), whose error is
// a·h² + O(h⁴), one Richardson step removes the h² term:
//
//   H[:, k] = (4·D_k(h_k/2) − D_k(h_k)) / 3,   h_k = 2e-3·max(|u_k|, 1),
//
// and H is then symmetrised, H ← (H + H')/2 (its two halves differ by the
// remaining truncation error and rounding). 4n gradient passes.
//
// Second differences of the log-likelihood itself are not usable here. With
// the approximate-diffuse start (variance 1e6 on the differencing states)
// the log-likelihood carries rounding noise of a few 1e-7 in absolute value
// (on the log airline model the residuals of a parabola fitted through
// steps of 1e-8 in θ reach 5e-7; statsmodels' likelihood shows the same),
// and a second difference with steps 1e-4 divides that noise by 1e-8. How
// far the standard errors move depends on the point: on the airline model
// at its optimum and at points within 2e-4 of it, those of θ and Θ came
// out between 22 % too small and 33 % too large. The score is the exact
// derivative of the filter's recursions and much less noisy, and a first
// difference divides its noise by the step only once.
//
// The step balances truncation against that noise. Plain central
// differences are not accurate enough at steps the noise allows: on an
// ARMA(1, 1) of the Nile flow the curvature in φ changes on a scale of a
// few hundredths, and D(1e-3) is 7e-5 short of the limit, while on the
// airline model steps below 1e-4 let the noise through (at 1e-6 the two
// halves of H differ by 5 % of its largest entry). The extrapolated
// difference at h = 2e-3 is within 3e-8 of the limit on the former, and
// on the latter the halves of H agree to 1e-4 and the standard errors to
// 1e-5 with those from steps five times larger.
//
// A point whose gradient fails (or whose log-likelihood is not finite)
// leaves NaN in its column, and the computation goes on.
MatrixXd hessian_search(SearchGradient& gradient, const Vec& u, std::size_t n_regression) {
    const Index n = static_cast<Index>(u.size());
    MatrixXd H(n, n);
    Vec x = u;
    for (Index k = 0; k < n; ++k) {
        const std::size_t ks = static_cast<std::size_t>(k);
        // The regression coordinates are in units of ten standard errors, and
        // their size says nothing of the curvature's scale.
        const double h = ks < n_regression ? kGradientStep : kGradientStep * std::max(std::abs(u[ks]), 1.0);
        auto at = [&](double offset) {
            x[ks] = u[ks] + offset;
            auto g = gradient(x);
            x[ks] = u[ks];
            return g;
        };
        auto plus = at(h), minus = at(-h), half_plus = at(0.5 * h), half_minus = at(-0.5 * h);
        const bool ok = plus && minus && half_plus && half_minus;
        for (Index j = 0; j < n; ++j) {
            const std::size_t js = static_cast<std::size_t>(j);
            if (!ok) {
                H(j, k) = kNaN;
                continue;
            }
            const double wide = ((*plus)[js] - (*minus)[js]) / (2.0 * h);
            const double narrow = ((*half_plus)[js] - (*half_minus)[js]) / h;
            H(j, k) = (4.0 * narrow - wide) / 3.0;
        }
    }
    return 0.5 * (H + H.transpose());
}

// J[m, l] = ∂c_m/∂z_l of the map from the search coordinates to constrained
// space, by central differences with steps 1e-6·max(|z_l|, 1): the map is a
// cheap composition of polynomials and square roots, smooth at every point,
// and the central differences' error of order h² is far below that of the
// Hessian.
Result<MatrixXd> search_jacobian(const Vec& z, const ModelSpec& spec, const SearchCoordinates& coords) {
    const Index n = static_cast<Index>(z.size());
    MatrixXd J(n, n);
    Vec x = z;
    for (Index l = 0; l < n; ++l) {
        const std::size_t ls = static_cast<std::size_t>(l);
        const double h = kJacobianStep * std::max(std::abs(z[ls]), 1.0);
        x[ls] = z[ls] + h;
        auto c_plus = transform_params(to_public(coords, spec, x), spec);
        x[ls] = z[ls] - h;
        auto c_minus = transform_params(to_public(coords, spec, x), spec);
        x[ls] = z[ls];
        if (!c_plus) return std::move(c_plus).error();
        if (!c_minus) return std::move(c_minus).error();
        for (Index m = 0; m < n; ++m) {
            const std::size_t ms = static_cast<std::size_t>(m);
            J(m, l) = ((*c_plus)[ms] - (*c_minus)[ms]) / (2.0 * h);
        }
    }
    return J;
}

// K = Σ_m g_m·∂²c_m/∂z² at z, g the analytic score in constrained space at
// params = c(z), the second derivatives of the map by central differences
// with steps 1e-4·max(|z_j|, 1) (an error of order h², far below the
// Hessian's). The map costs a few polynomial evaluations per point.
Result<MatrixXd> curvature_term(const Prepared& data, const ModelSpec& spec, const SearchCoordinates& coords,
                                const Vec& params, const Vec& z) {
    auto split = split_params(params, spec);
    if (!split) return std::move(split).error();
    auto ss = build_state_space(spec, *split, data.y.size(), data.columns());
    if (!ss) return std::move(ss).error();
    const InitialState init = initialize_state(*ss, spec);
    auto g = score(data.y, *ss, init, spec, *split, filter_options(spec),
                   data.columns());
    if (!g) return std::move(g).error();

    const std::size_t n = z.size();
    auto weighted = [&](const Vec& x) -> double {
        auto c = transform_params(to_public(coords, spec, x), spec);
        if (!c) return kNaN;
        double acc = 0.0;
        for (std::size_t m = 0; m < n; ++m) acc += (*g)[m] * (*c)[m];
        return acc;
    };
    // g is held fixed, so the second differences of g′·c(z) are K.
    MatrixXd K(static_cast<Index>(n), static_cast<Index>(n));
    Vec x = z;
    const double f0 = weighted(z);
    for (std::size_t j = 0; j < n; ++j) {
        const double hj = kCurvatureStep * std::max(std::abs(z[j]), 1.0);
        x[j] = z[j] + hj;
        const double fp = weighted(x);
        x[j] = z[j] - hj;
        const double fm = weighted(x);
        x[j] = z[j];
        K(static_cast<Index>(j), static_cast<Index>(j)) = (fp - 2.0 * f0 + fm) / (hj * hj);
        for (std::size_t l = j + 1; l < n; ++l) {
            const double hl = kCurvatureStep * std::max(std::abs(z[l]), 1.0);
            auto at = [&](double sj, double sl) {
                x[j] = z[j] + sj * hj;
                x[l] = z[l] + sl * hl;
                const double v = weighted(x);
                x[j] = z[j];
                x[l] = z[l];
                return v;
            };
            const double v = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * hj * hl);
            K(static_cast<Index>(j), static_cast<Index>(l)) = v;
            K(static_cast<Index>(l), static_cast<Index>(j)) = v;
        }
    }
    return K;
}

template <int N>
std::optional<MatrixXd> closed_form_inverse(const MatrixXd& a) {
    using Fixed = Eigen::Matrix<double, N, N>;
    const Fixed f = a;
    // Only an exactly zero determinant fails; a NaN one gives a NaN inverse.
    if (f.determinant() == 0.0) return std::nullopt;
    return MatrixXd(Fixed(f.inverse()));
}

// Moore–Penrose pseudo-inverse by the singular value decomposition; singular
// values not above threshold are dropped. nullopt when the decomposition
// fails or yields non-finite values.
std::optional<MatrixXd> pseudo_inverse(const MatrixXd& a, double threshold) {
    if (!a.allFinite()) return std::nullopt;
    Eigen::JacobiSVD<MatrixXd> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const VectorXd& sv = svd.singularValues();
    VectorXd inv_sv(sv.size());
    for (Index i = 0; i < sv.size(); ++i) inv_sv(i) = sv(i) > threshold ? 1.0 / sv(i) : 0.0;
    MatrixXd out = svd.matrixV() * inv_sv.asDiagonal() * svd.matrixU().transpose();
    if (!out.allFinite()) return std::nullopt;
    return out;
}

// The system at constrained params on the data as the likelihood sees it,
// for the methods that need one pass there. A variance that is not positive
// is refused as the "hessian" path's transformation refuses it.
struct SystemAt {
    SplitParams split;
    Prepared data;
    StateSpace ss;
    InitialState init;
};

Result<SystemAt> system_at(const Vec& y, const ModelSpec& spec, const Vec& params, const Columns* exog) {
    auto split = split_params(params, spec);
    if (!split) return std::move(split).error();
    if (auto st = check_variance(*split); !st) return std::move(st).error();
    auto data = prepare(y, spec, exog);
    if (!data) return std::move(data).error();
    auto ss = build_state_space(spec, *split, data->y.size(), data->columns());
    if (!ss) return std::move(ss).error();
    InitialState init = initialize_state(*ss, spec);
    return SystemAt{std::move(*split), std::move(*data), std::move(*ss), std::move(init)};
}

InferenceResult empty_result(const std::string& method) {
    InferenceResult r;
    r.method = method;
    r.status = "ok";
    return r;
}

}  // namespace

std::optional<MatrixXd> general_inverse(const MatrixXd& a) {
    switch (a.rows()) {
        case 0: return MatrixXd(0, 0);
        case 1:
            if (a(0, 0) == 0.0) return std::nullopt;
            return MatrixXd::Constant(1, 1, 1.0 / a(0, 0));
        case 2: return closed_form_inverse<2>(a);
        case 3: return closed_form_inverse<3>(a);
        default: break;
    }
    const Eigen::PartialPivLU<MatrixXd> lu(a);
    const VectorXd pivots = lu.matrixLU().diagonal();
    for (Index i = 0; i < pivots.size(); ++i)
        if (pivots(i) == 0.0) return std::nullopt;
    return MatrixXd(lu.inverse());
}

Result<MatrixXd> information_opg(const Vec& y, const ModelSpec& spec, const Vec& params,
                                 const Columns* exog) {
    auto at = system_at(y, spec, params, exog);
    if (!at) return std::move(at).error();
    const Prepared& data = at->data;
    // Under a concentrated scale the rows of the profile likelihood: their
    // outer products approximate the information on θ with σ² estimated
    // beside it (the Schur complement I_θθ − I_θσ·I_σσ⁻¹·I_σθ of the full
    // model). Rows with σ² held at its estimate would give I_θθ, which
    // ignores that estimation; on the log airline model the standard error
    // of Θ came out 0.9 % smaller than with σ² as a parameter.
    auto rows = score_obs_profile(data.y, at->ss, at->init, spec, at->split,
                                  filter_options(spec), data.columns());
    if (!rows) return std::move(rows).error();
    // Under the stationary start burn = k_diff and the factor is 1; under
    // the diffuse fall-back the mean outer product over the L scored
    // observations is scaled to the n − k_diff of the stationary start.
    // Missing observations are scored by neither.
    const double target = static_cast<double>(
        counted_observations(data.y, static_cast<Eigen::Index>(spec.k_diff()), spec.skip_missing));
    const double L = static_cast<double>(rows->rows());
    const double factor = target / L;
    MatrixXd info = MatrixXd::Zero(rows->cols(), rows->cols());
    info.selfadjointView<Eigen::Lower>().rankUpdate(rows->transpose());
    info = info.selfadjointView<Eigen::Lower>();
    info *= factor;
    return info;
}

Result<MatrixXd> information_oim(const Vec& y, const ModelSpec& spec, const Vec& params,
                                 const Columns* exog) {
    auto at = system_at(y, spec, params, exog);
    if (!at) return std::move(at).error();
    return information_oim_pass(at->data.y, at->ss, at->init, spec, at->split,
                                filter_options(spec), at->data.columns());
}

Result<MatrixXd> information_hessian(const Vec& y, const ModelSpec& spec, const Vec& params,
                                     const Columns* exog) {
    auto u = untransform_params(params, spec);
    if (!u) return std::move(u).error();
    // The log-likelihood at the centre: its failure is the failure of the
    // whole computation (the differences around it only record NaN).
    auto f0 = loglike_unconstrained(*u, spec, y, exog);
    if (!f0) return std::move(f0).error();
    auto data = prepare(y, spec, exog);
    if (!data) return std::move(data).error();

    // The Hessian is formed in the fit's own coordinates. In the public ones
    // (a state intercept beside persistent AR coefficients, regression
    // coefficients in the data's units) it is so ill-conditioned that the
    // rounding of its differences decides the sign of its smallest
    // eigenvalue: eigenvalues from 1e-5 to 1.5e6 for an AR(2) with a
    // constant on LakeHuron, whose mean is 579.
    const SearchCoordinates coords = search_coordinates(y, spec, exog);
    const Vec z = from_public(coords, spec, *u);
    SearchGradient gradient(*data, spec, coords);
    const MatrixXd H = hessian_search(gradient, z, spec.n_trend() + spec.n_exog);

    auto J = search_jacobian(z, spec, coords);
    if (!J) return std::move(J).error();
    const auto J_inv = general_inverse(*J);
    if (!J_inv)
        return ModelError::data_error(
            "transform Jacobian is singular; cannot map the Hessian to constrained space");
    // ℓ(z) = ℓ_c(c(z)) gives H = Jᵀ·H_c·J + Σ_m g_m·∂²c_m/∂z², with g = ∇_c ℓ
    // the score, so the constrained-space Hessian is J⁻ᵀ·(H − K)·J⁻¹ with
    // K = Σ_m g_m·∂²c_m/∂z². At a maximum K vanishes; at any other point
    // (statsmodels' rounded estimate, say) it makes the result the Hessian
    // of ℓ_c itself, whatever coordinates it was formed in.
    auto K = curvature_term(*data, spec, coords, params, z);
    if (!K) return std::move(K).error();
    return MatrixXd(-(J_inv->transpose() * (H - *K) * *J_inv));
}

InferenceResult inference_statistics(const std::string& method, const Vec& params,
                                     const MatrixXd& information, double alpha) {
    InferenceResult r;
    r.method = method;
    const std::size_t n = params.size();
    const Index ni = static_cast<Index>(n);
    r.n_params = n;

    bool used_pinv = false;
    MatrixXd cov;
    if (auto inv = general_inverse(information)) {
        cov = std::move(*inv);
    } else {
        used_pinv = true;
        auto pinv = pseudo_inverse(information, static_cast<double>(n) * kPinvThreshold);
        cov = pinv ? std::move(*pinv) : MatrixXd::Zero(ni, ni);
    }

    const double z_crit = distributions::interval_quantile(alpha);
    r.std_err.resize(n);
    r.z_stat.resize(n);
    r.p_value.resize(n);
    r.ci_lower.resize(n);
    r.ci_upper.resize(n);
    std::size_t non_finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Index ii = static_cast<Index>(i);
        const double var = cov(ii, ii);
        const double se = var > 0.0 ? std::sqrt(var) : kNaN;
        const double z = (se > 0.0 && std::isfinite(se)) ? params[i] / se : kNaN;
        // 2·(1 − Φ(|z|)) from the upper tail directly, so that small
        // p-values keep their digits.
        const double p = std::isfinite(z) ? 2.0 * distributions::normal_upper_tail(std::abs(z)) : kNaN;
        r.std_err[i] = se;
        r.z_stat[i] = z;
        r.p_value[i] = p;
        r.ci_lower[i] = params[i] - z_crit * se;
        r.ci_upper[i] = params[i] + z_crit * se;
        if (!std::isfinite(se)) ++non_finite;
    }
    r.cov_params.resize(n * n);
    for (Index i = 0; i < ni; ++i)
        for (Index j = 0; j < ni; ++j) r.cov_params[static_cast<std::size_t>(i * ni + j)] = cov(i, j);

    if (non_finite == n && n > 0) {
        r.status = "failed";
        r.message = "all standard errors are non-finite; information matrix may be singular";
    } else if (non_finite > 0) {
        r.status = "partial";
        r.message = std::to_string(non_finite) + " of " + std::to_string(n) +
                    " parameters have non-finite SE (singular information matrix)";
    } else if (used_pinv) {
        r.status = "partial";
        r.message =
            "information matrix is near-singular; standard errors may be unreliable. Consider "
            "inference='opg'.";
    } else {
        r.status = "ok";
    }
    return r;
}

Result<InferenceResult> inference(const Vec& y, const ModelSpec& spec, const Vec& params,
                                  const std::string& method, double alpha, const Columns* exog) {
    if (params.empty()) return empty_result(method);
    Result<MatrixXd> information = MatrixXd();
    if (method == "opg") {
        information = information_opg(y, spec, params, exog);
    } else if (method == "hessian") {
        information = information_hessian(y, spec, params, exog);
    } else if (method == "oim") {
        information = information_oim(y, spec, params, exog);
    } else {
        return ModelError::invalid_input("unknown inference method '" + method +
                                         "', expected 'hessian', 'opg' or 'oim'");
    }
    if (!information) return std::move(information).error();
    return inference_statistics(method, params, *information, alpha);
}

}  // namespace velmora
