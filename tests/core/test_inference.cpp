#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/inference/inference.hpp"
#include "core/inference/score.hpp"
#include "core/model/params.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;
using Eigen::MatrixXd;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Φ⁻¹(0.975) and Φ⁻¹(0.95).
constexpr double kZ975 = 1.959963984540054;
constexpr double kZ95 = 1.6448536269514722;

// Two-sided normal p-value by the complementary error function, apart from
// the library's normal distribution: 2·(1 − Φ(|z|)) = erfc(|z|/√2).
double two_sided_p(double z) { return std::erfc(std::abs(z) / std::sqrt(2.0)); }

MatrixXd matrix(std::initializer_list<std::initializer_list<double>> rows) {
    MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
    Eigen::Index i = 0;
    for (auto r : rows) {
        Eigen::Index j = 0;
        for (double v : r) m(i, j++) = v;
        ++i;
    }
    return m;
}

// ---------------------------------------------------------------------------
// Grading of the statistics, from given information matrices.

struct GradingCase {
    std::string name;
    MatrixXd information;
    std::vector<bool> finite_se;  // which standard errors come out finite
    std::string status;
    std::optional<std::string> message;
    std::optional<MatrixXd> cov;  // expected covariance where it is known in closed form
};

void PrintTo(const GradingCase& c, std::ostream* os) { *os << c.name; }

class Grading : public ::testing::TestWithParam<GradingCase> {};

TEST_P(Grading, StatusMessageAndStatistics) {
    const GradingCase& c = GetParam();
    const std::size_t n = static_cast<std::size_t>(c.information.rows());
    Vec params(n);
    for (std::size_t i = 0; i < n; ++i) params[i] = 0.3 * static_cast<double>(i + 1) - 0.5;

    const InferenceResult r = inference_statistics("opg", params, c.information, 0.05);

    EXPECT_EQ(r.method, "opg");
    EXPECT_EQ(r.n_params, n);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    ASSERT_EQ(r.cov_params.size(), n * n);
    if (c.cov) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                EXPECT_NEAR(r.cov_params[i * n + j], (*c.cov)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)),
                            1e-14)
                    << "cov(" << i << ", " << j << ")";
    }
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("parameter " + std::to_string(i));
        if (!c.finite_se[i]) {
            // A non-positive diagonal entry gives NaN throughout, never 0.
            EXPECT_TRUE(std::isnan(r.std_err[i]));
            EXPECT_TRUE(std::isnan(r.z_stat[i]));
            EXPECT_TRUE(std::isnan(r.p_value[i]));
            EXPECT_TRUE(std::isnan(r.ci_lower[i]));
            EXPECT_TRUE(std::isnan(r.ci_upper[i]));
            continue;
        }
        const double se = std::sqrt(r.cov_params[i * n + i]);
        EXPECT_DOUBLE_EQ(r.std_err[i], se);
        EXPECT_DOUBLE_EQ(r.z_stat[i], params[i] / se);
        EXPECT_NEAR(r.p_value[i], two_sided_p(params[i] / se), 1e-14);
        EXPECT_NEAR(r.ci_lower[i], params[i] - kZ975 * se, 1e-13);
        EXPECT_NEAR(r.ci_upper[i], params[i] + kZ975 * se, 1e-13);
    }
}

std::vector<GradingCase> grading_cases() {
    const std::string near_singular =
        "information matrix is near-singular; standard errors may be unreliable. Consider inference='opg'.";
    const MatrixXd zero4 = MatrixXd::Zero(4, 4);
    MatrixXd rank_deficient4 = MatrixXd::Identity(4, 4);
    rank_deficient4.topLeftCorner(2, 2) = matrix({{1, 2}, {2, 4}});
    MatrixXd pinv4 = MatrixXd::Identity(4, 4);
    pinv4.topLeftCorner(2, 2) = matrix({{1, 2}, {2, 4}}) / 25.0;  // A⁺ = A/25 for A = v·v', |v|² = 5
    MatrixXd spd4 = MatrixXd::Identity(4, 4) * 3.0;
    spd4(0, 3) = spd4(3, 0) = 1.0;
    return {
        {"invertible_1x1", matrix({{4.0}}), {true}, "ok", std::nullopt, matrix({{0.25}})},
        {"invertible_2x2", matrix({{4, 1}, {1, 2}}), {true, true}, "ok", std::nullopt,
         matrix({{2, -1}, {-1, 4}}) / 7.0},
        {"invertible_4x4_by_lu", spd4, {true, true, true, true}, "ok", std::nullopt, spd4.inverse()},
        // Exactly singular: the pseudo-inverse A⁺ = A/4 of A = [[1, 1], [1, 1]]
        // keeps every diagonal entry positive.
        {"singular_positive_diagonal", matrix({{1, 1}, {1, 1}}), {true, true}, "partial", near_singular,
         matrix({{0.25, 0.25}, {0.25, 0.25}})},
        // A zero pivot in the LU path of a 4×4 matrix.
        {"singular_4x4_by_lu", rank_deficient4, {true, true, true, true}, "partial", near_singular, pinv4},
        // The pseudo-inverse has a zero diagonal entry: the count message
        // replaces the near-singular one.
        {"singular_zero_diagonal", matrix({{1, 0}, {0, 0}}), {true, false}, "partial",
         "1 of 2 parameters have non-finite SE (singular information matrix)", matrix({{1, 0}, {0, 0}})},
        {"negative_diagonal", matrix({{-1, 0, 0}, {0, 4, 0}, {0, 0, 0.5}}), {false, true, true}, "partial",
         "1 of 3 parameters have non-finite SE (singular information matrix)",
         matrix({{-1, 0, 0}, {0, 0.25, 0}, {0, 0, 2}})},
        {"zero_matrix", zero4, {false, false, false, false}, "failed",
         "all standard errors are non-finite; information matrix may be singular", zero4},
        {"nan_matrix", matrix({{kNaN, 0}, {0, 1}}), {false, false}, "failed",
         "all standard errors are non-finite; information matrix may be singular", std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(InformationMatrices, Grading, ::testing::ValuesIn(grading_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(Inference, ConfidenceLevelFromAlpha) {
    const Vec params = {0.7, -2.0};
    const MatrixXd info = matrix({{25, 0}, {0, 4}});  // standard errors 0.2 and 0.5
    for (auto [alpha, z] : {std::pair{0.05, kZ975}, std::pair{0.1, kZ95}}) {
        const InferenceResult r = inference_statistics("hessian", params, info, alpha);
        EXPECT_NEAR(r.ci_lower[0], 0.7 - z * 0.2, 1e-14);
        EXPECT_NEAR(r.ci_upper[1], -2.0 + z * 0.5, 1e-14);
    }
}

TEST(Inference, NoParametersWhateverTheMethod) {
    ModelSpec spec = make_spec({0, 0, 0}, TrendKind::None, 0, true);
    for (const std::string method : {"hessian", "opg", "anything"}) {
        auto r = inference(Vec{}, spec, Vec{}, method, 0.05, nullptr);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->method, method);
        EXPECT_EQ(r->status, "ok");
        EXPECT_FALSE(r->message.has_value());
        EXPECT_EQ(r->n_params, 0u);
        EXPECT_TRUE(r->std_err.empty() && r->z_stat.empty() && r->p_value.empty() && r->ci_lower.empty() &&
                    r->ci_upper.empty() && r->cov_params.empty());
    }
}

struct ErrorCase {
    std::string name;
    ModelSpec spec;
    Vec params;
    std::string method;
    std::string message;
};

class InferenceErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(InferenceErrors, Messages) {
    const ErrorCase& c = GetParam();
    auto r = inference(load_series("Nile"), c.spec, c.params, c.method, 0.05, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InferenceErrors,
    ::testing::Values(
        ErrorCase{"method_case", make_spec({1, 0, 0}), {0.5, 1.0}, "Hessian",
                  "invalid input: unknown inference method 'Hessian', expected 'hessian', 'opg' or 'oim'"},
        ErrorCase{"method_empty", make_spec({1, 0, 0}), {0.5, 1.0}, "",
                  "invalid input: unknown inference method '', expected 'hessian', 'opg' or 'oim'"},
        ErrorCase{"length_opg", make_spec({1, 0, 0}), {0.5}, "opg",
                  "parameter length mismatch: expected 2, got 1"},
        ErrorCase{"length_hessian", make_spec({1, 0, 0}), {0.5, 1.0, 2.0}, "hessian",
                  "parameter length mismatch: expected 2, got 3"},
        ErrorCase{"sigma2_not_positive_hessian", make_spec({1, 0, 0}), {0.5, -1.0}, "hessian",
                  "data error: variance sigma2 must be positive, got -1"},
        ErrorCase{"sigma2_zero_opg", make_spec({1, 0, 0}), {0.5, 0.0}, "opg",
                  "data error: variance sigma2 must be positive, got 0"}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// The outer product of the per-observation scores.

struct Data {
    Vec y;
    std::optional<Columns> exog;
    const Columns* cols() const { return exog ? &*exog : nullptr; }
};

Eigen::MatrixXd score_rows(const Data& d, const ModelSpec& spec, const Vec& params) {
    auto split = split_params(params, spec);
    EXPECT_TRUE(split.ok());
    auto ss = build_state_space(spec, *split, d.y.size(), d.cols());
    EXPECT_TRUE(ss.ok());
    const InitialState init = initialize_state(*ss, spec);
    auto rows = score_obs(d.y, *ss, init, spec, *split, FilterOptions{.concentrate_scale = spec.concentrate_scale}, d.cols());
    EXPECT_TRUE(rows.ok());
    return *rows;
}

Data nile_with_dam() {
    Data d{load_series("Nile"), Columns{Vec(100, 0.0)}};
    for (std::size_t t = 28; t < 100; ++t) (*d.exog)[0][t] = 1.0;
    return d;
}

TEST(Opg, SumOfOuterProductsUnderTheStationaryStart) {
    // burn = k_diff: the plain sum over the scored observations.
    const Data d = nile_with_dam();
    const ModelSpec spec = make_spec({1, 1, 1}, TrendKind::None, 1);
    const Vec params = {-250.0, 0.2, -0.8, 16000.0};
    const MatrixXd S = score_rows(d, spec, params);
    ASSERT_EQ(S.rows(), 99);
    MatrixXd expected = MatrixXd::Zero(4, 4);
    for (Eigen::Index t = 0; t < S.rows(); ++t) expected += S.row(t).transpose() * S.row(t);

    auto info = information_opg(d.y, spec, params, d.cols());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_LE((*info - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
}

TEST(Opg, DiffuseStartScalesTheMeanOuterProduct) {
    // All 13 + 13 = 26 states diffuse, so 26 observations are burnt and the
    // mean over the 118 scored ones is scaled to 144 − 13 = 131.
    const Data d{log_air_passengers(), std::nullopt};
    const ModelSpec spec = diffuse(make_spec({1, 1, 0, 0, 1, 1, 12}));
    const Vec params = {-0.3, -0.5, 0.0014};
    const MatrixXd S = score_rows(d, spec, params);
    ASSERT_EQ(S.rows(), 144 - 26);
    const MatrixXd expected = (131.0 / 118.0) * (S.transpose() * S);

    auto info = information_opg(d.y, spec, params, nullptr);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_LE((*info - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
}

// Under a concentrated scale the rows are derivatives of the profile terms
// ℓ_t(θ) = −½·(ln 2π + ln σ̂²(θ) + ln F_t + v_t²/(σ̂²(θ)·F_t)), σ̂² = S/n_eff
// moving with θ: checked against Ridders' extrapolation of those terms from
// the plain filter, at the first scored observation and a few others.
TEST(Opg, ProfileRowsUnderAConcentratedScale) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({1, 1, 1, 0, 1, 1, 12}, TrendKind::None, 0, true);
    const Vec params = {0.2, -0.55, -0.5};
    auto split = split_params(params, spec);
    auto ss = build_state_space(spec, *split, y.size(), nullptr);
    const InitialState init = initialize_state(*ss, spec);
    auto rows = score_obs_profile(y, *ss, init, spec, *split, FilterOptions{.concentrate_scale = true}, nullptr);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->rows(), 131);

    auto term = [&](const Vec& p, Eigen::Index t) {
        auto sp = split_params(p, spec);
        auto sys = build_state_space(spec, *sp, y.size(), nullptr);
        auto run = kalman_filter(y, *sys, initialize_state(*sys, spec), {.concentrate_scale = true, .store = true});
        const std::size_t ts = static_cast<std::size_t>(t);
        const double v = run->output.innovations[ts], F = run->output.variances[ts], s2 = run->output.scale;
        return -0.5 * (kLog2Pi + std::log(s2) + std::log(F) + v * v / (s2 * F));
    };
    for (Eigen::Index j : {Eigen::Index{0}, Eigen::Index{1}, Eigen::Index{40}, Eigen::Index{130}}) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            auto along = [&](double x) {
                Vec p = params;
                p[i] = x;
                return term(p, j + 13);
            };
            const double expected = ridders(along, params[i], 0.02);
            EXPECT_NEAR((*rows)(j, static_cast<Eigen::Index>(i)), expected, 1e-6 * std::max(1.0, std::abs(expected)))
                << "row " << j << ", parameter " << i;
        }
    }
    // Like score_obs's, the rows sum to the score.
    auto g = score(y, *ss, init, spec, *split, FilterOptions{.concentrate_scale = true}, nullptr);
    const Eigen::VectorXd sum = rows->colwise().sum();
    for (std::size_t i = 0; i < params.size(); ++i)
        EXPECT_NEAR(sum(static_cast<Eigen::Index>(i)), (*g)[i], 1e-9 * std::max(1.0, std::abs((*g)[i])));
}

// ---------------------------------------------------------------------------
// Simple differencing: both methods work on the differenced series, so a
// simple-differenced model is, for inference, the ARMA model of the
// differenced data.

class SimpleDifferencing : public ::testing::TestWithParam<std::string> {};

TEST_P(SimpleDifferencing, SameAsTheArmaModelOfTheDifferencedSeries) {
    const Vec y = log_air_passengers();
    Data diffed;  // (1 − L)(1 − L¹²) y by hand, with the regressor alike
    Columns x{Vec(y.size())};
    for (std::size_t t = 0; t < y.size(); ++t) x[0][t] = std::sin(static_cast<double>(t) / 4.0);
    diffed.exog = Columns{Vec{}};
    for (std::size_t t = 13; t < y.size(); ++t) {
        diffed.y.push_back((y[t] - y[t - 12]) - (y[t - 1] - y[t - 13]));
        (*diffed.exog)[0].push_back((x[0][t] - x[0][t - 12]) - (x[0][t - 1] - x[0][t - 13]));
    }
    const Vec params = {0.01, 0.2, -0.6, -0.55, 0.0013};

    ModelSpec sdiff = make_spec({1, 1, 1, 0, 1, 1, 12}, TrendKind::None, 1);
    sdiff.simple_differencing = true;
    const ModelSpec arma = make_spec({1, 0, 1, 0, 0, 1, 12}, TrendKind::None, 1);

    auto got = inference(y, sdiff, params, GetParam(), 0.05, &x);
    auto expected = inference(diffed.y, arma, params, GetParam(), 0.05, diffed.cols());
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    ASSERT_EQ(got->status, "ok");
    for (std::size_t i = 0; i < params.size(); ++i)
        EXPECT_NEAR(got->std_err[i], expected->std_err[i], 1e-9 * expected->std_err[i]) << "parameter " << i;
}

INSTANTIATE_TEST_SUITE_P(Methods, SimpleDifferencing, ::testing::Values("opg", "hessian"));

// ---------------------------------------------------------------------------
// The "hessian" information matrix against an independent second
// derivative: Ridders' extrapolation of nested central differences of the
// filter's log-likelihood in unconstrained space, mapped to constrained
// space with a Jacobian of the transformation likewise extrapolated.

struct HessianCase {
    std::string name;
    ModelSpec spec;
    Vec params;  // constrained
    std::function<Vec()> series;
};

void PrintTo(const HessianCase& c, std::ostream* os) { *os << c.name; }

class HessianInformation : public ::testing::TestWithParam<HessianCase> {};

TEST_P(HessianInformation, MatchesExtrapolatedSecondDerivatives) {
    const HessianCase& c = GetParam();
    const Vec y = c.series();
    const std::size_t n = c.params.size();
    auto step = [](double x) { return 0.05 * std::max(std::abs(x), 0.5); };

    // The Hessian of the log-likelihood in constrained space itself, by
    // nested Ridders differences: the information does not depend on the
    // coordinates it was formed in, at the optimum or away from it.
    auto loglike_at_c = [&](const Vec& cp) {
        auto split = split_params(cp, c.spec);
        auto ss = build_state_space(c.spec, *split, y.size(), nullptr);
        auto run =
            kalman_filter(y, *ss, initialize_state(*ss, c.spec), {.concentrate_scale = c.spec.concentrate_scale});
        return run.ok() ? run->output.loglike : kNaN;
    };
    MatrixXd H(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j; k < n; ++k) {
            auto outer = [&](double xj) {
                Vec x = c.params;
                x[j] = xj;
                auto inner = [&](double xk) {
                    Vec w = x;
                    w[k] = xk;
                    return loglike_at_c(w);
                };
                return ridders(inner, x[k], step(x[k]));
            };
            H(j, k) = H(k, j) = ridders(outer, c.params[j], step(c.params[j]));
        }
    const MatrixXd expected = -H;

    auto info = information_hessian(y, c.spec, c.params, nullptr);
    ASSERT_TRUE(info.ok()) << info.error().message();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const auto ii = static_cast<Eigen::Index>(i), jj = static_cast<Eigen::Index>(j);
            // Relative to the geometric mean of the two diagonal entries,
            // the natural scale of an off-diagonal entry.
            const double scale = std::sqrt(std::abs(expected(ii, ii) * expected(jj, jj)));
            EXPECT_NEAR((*info)(ii, jj), expected(ii, jj), 1e-5 * scale) << "entry (" << i << ", " << j << ")";
        }
}

std::vector<HessianCase> hessian_cases() {
    return {
        // Transformations on: AR through the partial autocorrelations,
        // sigma2 through its logarithm; stationary start.
        {"ar2_trend_c_loglynx", make_spec({2, 0, 0}, TrendKind::Constant), {2.422, 1.378, -0.7399, 0.2708},
         [] {
             Vec y = load_series("lynx");
             for (double& v : y) v = std::log(v);
             return y;
         }},
        // Away from the optimum, where the mapping's second-order term
        // matters, with the MA transformation.
        {"arma11_nile_off_optimum", make_spec({1, 0, 1}, TrendKind::Constant), {300.0, 0.7, -0.3, 21000.0},
         [] { return load_series("Nile"); }},
        // No transformation at all (concentrated scale, flags off): the
        // information is the negated Hessian of the likelihood itself,
        // here with every state diffuse.
        {"arma11_nile_untransformed_diffuse",
         [] {
             ModelSpec s = make_spec({1, 0, 1}, TrendKind::Constant, 0, true, false);
             s.enforce_invertibility = false;
             return s;
         }(),
         {314.8, 0.6588, -0.248},
         [] { return load_series("Nile"); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Models, HessianInformation, ::testing::ValuesIn(hessian_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The log airline model at its maximum-likelihood estimate (statsmodels
// SARIMAX fit with L-BFGS tolerances at their floor: θ = −0.40192428,
// Θ = −0.55710106, σ² = 0.00134774). Reference standard errors:
// - R's arima(log(AirPassengers), c(0, 1, 1), list(order = c(0, 1, 1),
//   period = 12)): 0.0896 and 0.0731, printed to three digits;
// - statsmodels 0.15, cov_type="approx" (complex-step Hessian) at these
//   values: 0.08960863, 0.07307607, 0.00016711;
// - statsmodels, cov_type="opg": 0.07301053, 0.09628274, 0.00014776.
TEST(Inference, LogAirlineAtItsOptimum) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({0, 1, 1, 0, 1, 1, 12});
    const Vec params = {-0.40192428, -0.55710106, 0.00134774};

    auto hessian = inference(y, spec, params, "hessian", 0.05, nullptr);
    ASSERT_TRUE(hessian.ok()) << hessian.error().message();
    EXPECT_EQ(hessian->status, "ok");
    EXPECT_NEAR(hessian->std_err[0], 0.0896, 0.0006);  // the rounding of R's printout
    EXPECT_NEAR(hessian->std_err[1], 0.0731, 0.0006);
    const Vec approx = {0.08960863, 0.07307607, 0.00016711};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(hessian->std_err[i], approx[i], 1e-3 * approx[i]) << "parameter " << i;
        // Statistics for the parameters as passed, not their round trip
        // through the transformation.
        EXPECT_EQ(hessian->z_stat[i], params[i] / hessian->std_err[i]);
    }

    auto opg = inference(y, spec, params, "opg", 0.05, nullptr);
    ASSERT_TRUE(opg.ok()) << opg.error().message();
    EXPECT_EQ(opg->method, "opg");
    const Vec expected_opg = {0.07301053, 0.09628274, 0.00014776};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(opg->std_err[i], expected_opg[i], 1e-4 * expected_opg[i]) << "parameter " << i;
}

}  // namespace
