#include "core/inference/inference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/inference/score.hpp"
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
// (see hessian_unconstrained) and the fixed step of the forward differences of
// the parameter transformation.
constexpr double kGradientStep = 2e-3;
constexpr double kJacobianStep = 1e-7;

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

// The gradient of the log-likelihood with respect to the unconstrained
// vector, g(x) = J(x)ᵀ·∇_c ℓ(c(x)), from the analytic score mapped through
// the transformation. One system is kept and rewritten for every point.
class UnconstrainedGradient {
public:
    UnconstrainedGradient(const Prepared& data, const ModelSpec& spec) : data_(data), spec_(spec) {}

    Result<Vec> operator()(const Vec& x) {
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
                                      FilterOptions{.concentrate_scale = spec_.concentrate_scale},
                                      data_.columns());
        if (!both) return std::move(both).error();
        if (!std::isfinite(both->loglike)) return ModelError::data_error("non-finite loglike");
        return transform_gradient(x, both->gradient, spec_);
    }

private:
    const Prepared& data_;
    const ModelSpec& spec_;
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
MatrixXd hessian_unconstrained(UnconstrainedGradient& gradient, const Vec& u) {
    const Index n = static_cast<Index>(u.size());
    MatrixXd H(n, n);
    Vec x = u;
    for (Index k = 0; k < n; ++k) {
        const std::size_t ks = static_cast<std::size_t>(k);
        const double h = kGradientStep * std::max(std::abs(u[ks]), 1.0);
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

// J[m, l] = ∂c_m/∂u_l by forward differences with the fixed step 1e-7.
Result<MatrixXd> transform_jacobian(const Vec& u, const ModelSpec& spec) {
    auto c0 = transform_params(u, spec);
    if (!c0) return std::move(c0).error();
    const Index n = static_cast<Index>(u.size());
    MatrixXd J(n, n);
    Vec x = u;
    for (Index l = 0; l < n; ++l) {
        const std::size_t ls = static_cast<std::size_t>(l);
        x[ls] = u[ls] + kJacobianStep;
        auto c1 = transform_params(x, spec);
        x[ls] = u[ls];
        if (!c1) return std::move(c1).error();
        for (Index m = 0; m < n; ++m) {
            const std::size_t ms = static_cast<std::size_t>(m);
            J(m, l) = ((*c1)[ms] - (*c0)[ms]) / kJacobianStep;
        }
    }
    return J;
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
    auto split = split_params(params, spec);
    if (!split) return std::move(split).error();
    // The same refusal as the "hessian" path's transformation.
    if (auto st = check_variance(*split); !st) return std::move(st).error();
    auto data = prepare(y, spec, exog);
    if (!data) return std::move(data).error();
    auto ss = build_state_space(spec, *split, data->y.size(), data->columns());
    if (!ss) return std::move(ss).error();
    const InitialState init = initialize_state(*ss, spec);
    // Under a concentrated scale the rows of the profile likelihood: their
    // outer products approximate the information on θ with σ² estimated
    // beside it (the Schur complement I_θθ − I_θσ·I_σσ⁻¹·I_σθ of the full
    // model). Rows with σ² held at its estimate would give I_θθ, which
    // ignores that estimation; on the log airline model the standard error
    // of Θ came out 0.9 % smaller than with σ² as a parameter.
    auto rows = score_obs_profile(data->y, *ss, init, spec, *split,
                                  FilterOptions{.concentrate_scale = spec.concentrate_scale},
                                  data->columns());
    if (!rows) return std::move(rows).error();
    // Under the stationary start burn = k_diff and the factor is 1; under
    // the diffuse fall-back the mean outer product over the L scored
    // observations is scaled to the n − k_diff of the stationary start.
    const double n_obs = static_cast<double>(data->y.size());
    const double L = static_cast<double>(rows->rows());
    const double factor = (n_obs - static_cast<double>(spec.k_diff())) / L;
    MatrixXd info = MatrixXd::Zero(rows->cols(), rows->cols());
    info.selfadjointView<Eigen::Lower>().rankUpdate(rows->transpose());
    info = info.selfadjointView<Eigen::Lower>();
    info *= factor;
    return info;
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

    UnconstrainedGradient gradient(*data, spec);
    const MatrixXd H = hessian_unconstrained(gradient, *u);

    auto J = transform_jacobian(*u, spec);
    if (!J) return std::move(J).error();
    const auto J_inv = general_inverse(*J);
    if (!J_inv)
        return ModelError::data_error(
            "transform Jacobian is singular; cannot map the Hessian to constrained space");
    // ℓ(u) = ℓ_c(c(u)): at a stationary point of ℓ_c, H = Jᵀ·H_c·J, so the
    // constrained-space Hessian is J⁻ᵀ·H·J⁻¹.
    return MatrixXd(-(J_inv->transpose() * H * *J_inv));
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

    const double z_crit = distributions::normal_quantile(1.0 - alpha / 2.0);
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
    } else {
        return ModelError::invalid_input("unknown inference method '" + method +
                                         "', expected 'hessian' or 'opg'");
    }
    if (!information) return std::move(information).error();
    return inference_statistics(method, params, *information, alpha);
}

}  // namespace velmora
