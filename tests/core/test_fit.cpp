#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/fit.hpp"
#include "core/estimation/start_params.hpp"
#include "core/statespace/kalman.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

constexpr const char* kValidList =
    "lbfgsb, lbfgsb-multi, lbfgsb-adaptive, lbfgsb-hybrid, lbfgsb-strict, lbfgsb_single, lbfgs, bfgs, "
    "trust-region, profile-trust-region, nelder-mead, nm";

Result<FitResult> fit_with(const Vec& y, const ModelSpec& spec, std::optional<std::string_view> method,
                           std::optional<std::uint64_t> maxiter = std::nullopt,
                           const std::optional<Vec>& start = std::nullopt, const Columns* exog = nullptr) {
    return fit(y, spec, start, method, maxiter, exog);
}

ModelSpec airline_211() { return make_spec({2, 1, 1, 1, 1, 1, 12}); }

// ---- checks and their order -------------------------------------------------

class UnknownMethod : public ::testing::TestWithParam<const char*> {};

TEST_P(UnknownMethod, IsRefusedWithTheTwelveNames) {
    const Vec y = load_series("Nile");
    const auto r = fit_with(y, make_spec({1, 0, 0}), std::string_view(GetParam()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ModelError::Kind::OptimizationFailed);
    EXPECT_EQ(r.error().message(), std::string("optimization failed: unknown method: '") + GetParam() +
                                       "'. Valid methods: " + kValidList);
}

// Names are compared byte for byte: no case folding, no trimming.
INSTANTIATE_TEST_SUITE_P(Fit, UnknownMethod,
                         ::testing::Values("LBFGSB", "lbfgsb ", " nm", "Nelder-Mead", "", "lbfgsb-single"));

TEST(FitChecks, UnknownMethodIsReportedBeforeLengthAndObservationChecks) {
    const Vec short_series{1.0, 2.0, 3.0};
    const auto r = fit_with(short_series, airline_211(), "nope", std::nullopt, Vec{0.1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("optimization failed: unknown method: 'nope'. Valid methods: ") +
                                       kValidList);
}

TEST(FitChecks, StartParamsLengthIsCheckedBeforeTheObservationCount) {
    const Vec short_series{1.0, 2.0, 3.0};
    // k_params of (2,1,1)(1,1,1,12) with an estimated scale is 6.
    const auto r = fit_with(short_series, airline_211(), std::nullopt, std::nullopt, Vec(5, 0.1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ModelError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), "invalid input: start_params length mismatch: expected 6, got 5");
}

// min_obs of (2,1,1)(1,1,1,12) is 1 + 12 + 14 + 1 = 28: a fit needs n > 28.
TEST(FitChecks, ObservationCountBoundary) {
    const Vec y = log_air_passengers();
    const Vec y28(y.begin(), y.begin() + 28);
    const auto refused = fit_with(y28, airline_211(), std::nullopt, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ModelError::Kind::DataError);
    EXPECT_EQ(refused.error().message(),
              "data error: Not enough observations: n=28 <= minimum required 28 for model order");

    const Vec y29(y.begin(), y.begin() + 29);
    const auto passed = fit_with(y29, airline_211(), std::nullopt, 0);
    ASSERT_TRUE(passed.ok()) << passed.error().message();
    EXPECT_EQ(passed->n_obs, 29u);
}

// Under simple differencing the count is still taken on the raw series, and
// the observations the fit reports are those of the differenced series.
TEST(FitChecks, ObservationCountUsesTheRawLengthUnderSimpleDifferencing) {
    const Vec y = log_air_passengers();
    const Vec y29(y.begin(), y.begin() + 29);
    const auto r = fit_with(y29, simple_differenced(airline_211()), std::nullopt, 0);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->n_obs, 29u - 13u);
}

TEST(FitChecks, ExogColumnsOfTheWrongLengthAfterDifferencing) {
    const Vec y = log_air_passengers();
    const Columns exog{Vec(y.size() - 1, 1.0)};
    const auto r = fit_with(y, simple_differenced(make_spec({1, 1, 0}, TrendKind::None, 1)), "lbfgsb-strict",
                            std::nullopt, std::nullopt, &exog);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ModelError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(),
              "invalid input: exog column 0 has 142 rows after simple_differencing, but y has 143 observations");
}

TEST(FitChecks, NonPositiveStartingVarianceFailsTheUnconstrainedMap) {
    const Vec y = load_series("Nile");
    const auto r = fit_with(y, make_spec({1, 0, 0}, TrendKind::Constant), std::nullopt, std::nullopt,
                            Vec{900.0, 0.5, -1.0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "data error: variance sigma2 must be positive, got -1");
}

// ---- shortcuts ---------------------------------------------------------------

// White noise with the scale concentrated out has nothing to estimate: one
// filter pass, whatever the method, and no observation count (two
// observations would not pass it: min_obs is 2).
class WhiteNoise : public ::testing::TestWithParam<const char*> {};

TEST_P(WhiteNoise, IsEvaluatedWithoutOptimising) {
    const Vec y{0.5, -1.25};
    const auto r = fit_with(y, make_spec({0, 0, 0}, TrendKind::None, 0, true), std::string_view(GetParam()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->params.empty());
    EXPECT_EQ(r->method, GetParam());
    EXPECT_EQ(r->n_iter, 0u);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->n_params, 1u);
    EXPECT_TRUE(r->warnings.empty());
    // Concentrated Gaussian likelihood: σ̂² = Σy²/n, ℓ = −(n/2)(ln 2π + ln σ̂² + 1).
    const double s2 = (0.25 + 1.5625) / 2.0;
    EXPECT_NEAR(r->scale, s2, 1e-14);
    EXPECT_NEAR(r->loglike, -(std::log(2.0 * M_PI) + std::log(s2) + 1.0), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Fit, WhiteNoise, ::testing::Values("lbfgsb", "nm", "trust-region", "lbfgsb-hybrid"));

TEST(MaxiterZero, ReturnsTheStartUnchanged) {
    const Vec y = load_series("Nile");
    const ModelSpec spec = make_spec({1, 0, 1}, TrendKind::Constant);
    const Vec start{900.0, 0.4, -0.2, 20000.0};
    for (const std::optional<std::string_view> method : {std::optional<std::string_view>{},
                                                         std::optional<std::string_view>{"bfgs"},
                                                         std::optional<std::string_view>{"lbfgsb_single"}}) {
        const auto r = fit_with(y, spec, method, 0, start);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->params, start);
        EXPECT_EQ(r->method, method.value_or("lbfgsb"));
        EXPECT_EQ(r->n_iter, 0u);
        EXPECT_FALSE(r->converged);
        // Said in the fit's warnings: converged=False alone does not say that nothing was fitted.
        EXPECT_EQ(r->warnings, std::vector<std::string>{maxiter_zero_warning()});
        Result<SplitParams> split = split_params(start, spec);
        ASSERT_TRUE(split.ok());
        EXPECT_EQ(r->loglike, loglike_series(y, *split, spec, nullptr)->loglike);
    }
}

// Without start_params the start is the regression start, untouched by the
// pre-fits.
TEST(MaxiterZero, WithoutAStartGivesTheRegressionStart) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({1, 1, 1, 0, 1, 1, 12});
    const auto r = fit_with(y, spec, std::nullopt, 0);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->params, *start_params(y, spec, nullptr));
}

struct BurgCase {
    const char* name;
    Orders orders;
    TrendKind trend;
    bool concentrate;
    std::optional<std::string_view> method;
    bool start_given;
    bool direct;
};

class BurgDirect : public ::testing::TestWithParam<BurgCase> {};

// 10,000 values of an AR(3) with coefficients 0.5, -0.2, 0.1 (its running
// sum for d = 1): long enough for the regression start to pass the fit's
// stationarity check.
Vec long_ar3(bool summed) {
    std::mt19937_64 generator(5);
    std::normal_distribution<double> normal;
    Vec y(10000);
    for (double& v : y) v = normal(generator);
    for (std::size_t t = 3; t < y.size(); ++t) y[t] += 0.5 * y[t - 1] - 0.2 * y[t - 2] + 0.1 * y[t - 3];
    if (summed)
        for (std::size_t t = 1; t < y.size(); ++t) y[t] += y[t - 1];
    return y;
}

// A pure autoregression of order at least 3, without trend or regressors,
// with a concentrated scale, computed starting values and the default method
// is answered by its starting values where they pass the stationarity check.
TEST_P(BurgDirect, Conditions) {
    const BurgCase& c = GetParam();
    const Vec y = long_ar3(c.orders.d > 0);
    const ModelSpec spec = make_spec(c.orders, c.trend, 0, c.concentrate);
    const Vec start = *start_params(y, spec, nullptr);
    const auto r = fit_with(y, spec, c.method, std::nullopt, c.start_given ? std::optional<Vec>(start) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.direct) {
        EXPECT_EQ(r->method, "burg-direct");
        EXPECT_EQ(r->params, start);
        EXPECT_EQ(r->n_iter, 0u);
        EXPECT_TRUE(r->converged);
        EXPECT_EQ(r->n_params, c.orders.p + 1);
    } else {
        EXPECT_NE(r->method, "burg-direct");
        EXPECT_GT(r->n_iter, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fit, BurgDirect,
    ::testing::Values(BurgCase{"ar3", {3, 0, 0}, TrendKind::None, true, std::nullopt, false, true},
                      BurgCase{"ar3_named", {3, 0, 0}, TrendKind::None, true, "lbfgsb", false, true},
                      BurgCase{"ari31", {3, 1, 0}, TrendKind::None, true, std::nullopt, false, true},
                      BurgCase{"ar3_strict", {3, 0, 0}, TrendKind::None, true, "lbfgsb-strict", false, false},
                      BurgCase{"ar3_start_given", {3, 0, 0}, TrendKind::None, true, "lbfgsb-strict", true, false},
                      BurgCase{"ar3_sigma2_nm", {3, 0, 0}, TrendKind::None, false, "nm", false, false},
                      BurgCase{"ar3_constant_nm", {3, 0, 0}, TrendKind::Constant, true, "nm", false, false},
                      BurgCase{"ar2_nm", {2, 0, 0}, TrendKind::None, true, "nm", false, false}),
    [](const ::testing::TestParamInfo<BurgCase>& param_info) { return std::string(param_info.param.name); });

// On log10 lynx the regression start of (3,0,0) is 0.009 below the maximum
// and fails the check: the fit goes on from it (it used to return the start
// as converged).
TEST(BurgDirect, AStartThatIsNoStationaryPointIsOptimisedFurther) {
    Vec y = load_series("lynx");
    for (double& v : y) v = std::log10(v);
    const ModelSpec spec = make_spec({3, 0, 0}, TrendKind::None, 0, true);
    const auto start = fit_with(y, spec, std::nullopt, 0);
    const auto r = fit_with(y, spec, std::nullopt);
    ASSERT_TRUE(start.ok() && r.ok());
    EXPECT_EQ(start->method, "lbfgsb");
    EXPECT_FALSE(start->converged);
    EXPECT_EQ(r->method, "lbfgsb");
    EXPECT_TRUE(r->converged);
    EXPECT_GT(r->loglike, start->loglike + 0.009);
}

// ---- runners and labels ----------------------------------------------------

struct LabelCase {
    const char* method;
    const char* label;  // a regular expression for the whole label
};

class FitLabels : public ::testing::TestWithParam<LabelCase> {};

// ARIMA(1,1,1) on the Nile flow: every method reaches statsmodels' optimum
// and reports a label of its row of the dispatch table.
TEST_P(FitLabels, ConvergeOnNile) {
    const Vec y = load_series("Nile");
    const ModelSpec spec = make_spec({1, 1, 1});
    const auto r = fit_with(y, spec, std::string_view(GetParam().method), 2000);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(std::regex_match(r->method, std::regex(GetParam().label))) << r->method;
    EXPECT_TRUE(r->converged);
    EXPECT_GT(r->n_iter, 0u);
    // statsmodels 0.14 SARIMAX(order=(1, 1, 1)).fit(disp=False): −630.6093487379975.
    EXPECT_GT(r->loglike, -630.6093487379975 - 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Fit, FitLabels,
    ::testing::Values(LabelCase{"lbfgsb", "lbfgsb"}, LabelCase{"lbfgsb-multi", R"(lbfgsb-multi(\+nm){0,2})"},
                      LabelCase{"lbfgsb-adaptive", "lbfgsb-adaptive|lbfgsb"},
                      LabelCase{"lbfgsb-hybrid", "lbfgsb-hybrid"}, LabelCase{"lbfgsb-strict", "lbfgsb-strict"},
                      LabelCase{"lbfgsb_single", "lbfgsb-strict"}, LabelCase{"lbfgs", R"(lbfgs(\+nm)?)"},
                      LabelCase{"bfgs", "bfgs"}, LabelCase{"trust-region", "trust-region"},
                      // Without regressors the profiled method is the plain one, label included.
                      LabelCase{"profile-trust-region", "trust-region"},
                      LabelCase{"nelder-mead", "nelder-mead"}, LabelCase{"nm", "nelder-mead"}),
    [](const ::testing::TestParamInfo<LabelCase>& param_info) {
        std::string s = param_info.param.method;
        for (char& ch : s)
            if (ch == '-') ch = '_';
        return s;
    });

// With regressors the profiled trust region concentrates their coefficients
// out and labels its result as its own: log drivers killed with the
// seat-belt law of February 1983 as regressor.
TEST(FitLabelsWithRegressors, ProfileTrustRegion) {
    Vec y = load_series("Seatbelts_DriversKilled");
    for (double& v : y) v = std::log(v);
    Columns law{Vec(y.size(), 0.0)};
    for (std::size_t t = 169; t < y.size(); ++t) law[0][t] = 1.0;
    const ModelSpec spec = make_spec({1, 0, 0, 1, 0, 0, 12}, TrendKind::Constant, 1);
    const auto profiled = fit_with(y, spec, "profile-trust-region", std::nullopt, std::nullopt, &law);
    ASSERT_TRUE(profiled.ok()) << profiled.error().message();
    EXPECT_EQ(profiled->method, "profile-trust-region");
    const auto by_default = fit_with(y, spec, std::nullopt, std::nullopt, std::nullopt, &law);
    ASSERT_TRUE(by_default.ok()) << by_default.error().message();
    EXPECT_NEAR(profiled->loglike, by_default->loglike, 1e-3);
}

// Fitted AR and MA inverse roots within 0.05 of each other: the warning
// names the non-seasonal orders. A single Nelder–Mead iteration from a
// cancelling start (φ = 0.5, θ = −0.5: both inverse roots at 0.5) keeps the
// roots close.
TEST(NearCancellation, FittedRootsWithinTheThresholdWarn) {
    const Vec y = simulate_arima({}, {}, 0, 200, 7);
    const auto r = fit_with(y, make_spec({1, 0, 1}), "nm", 1, Vec{0.5, -0.5, 1.0});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The near-cancellation warning first; one iteration leaves the fit short
    // of a stationary point, which the second warning says.
    ASSERT_EQ(r->warnings.size(), 2u);
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->warnings[1].rfind("the fit did not reach a stationary point", 0), 0u);
    EXPECT_EQ(r->warnings[0], near_cancellation_warning(1, 1));
    EXPECT_EQ(r->warnings[0],
              "near-cancellation detected in fitted ARMA(1,1) parameters (min inverted-root distance < 0.05). "
              "Model may be non-identifiable.");
}

// The same start with separated roots, and models where one side has no
// roots (p = 0 or q = 0), or where only the seasonal sides could cancel.
TEST(NearCancellation, NoWarningOtherwise) {
    const Vec y = simulate_arima({}, {}, 0, 200, 7);
    // One iteration leaves these fits short of a stationary point; only that
    // warning may be there.
    auto no_cancellation_warning = [](const FitResult& r) {
        return std::none_of(r.warnings.begin(), r.warnings.end(),
                            [](const std::string& w) { return w.rfind("near-cancellation", 0) == 0; });
    };
    const auto separated = fit_with(y, make_spec({1, 0, 1}), "nm", 1, Vec{0.5, 0.5, 1.0});
    ASSERT_TRUE(separated.ok());
    EXPECT_TRUE(no_cancellation_warning(*separated));
    const auto ar_only = fit_with(y, make_spec({2, 0, 0}), "nm", 1, Vec{0.5, 0.0, 1.0});
    ASSERT_TRUE(ar_only.ok());
    EXPECT_TRUE(no_cancellation_warning(*ar_only));
    const auto ma_only = fit_with(y, make_spec({0, 0, 2}), "nm", 1, Vec{-0.5, 0.0, 1.0});
    ASSERT_TRUE(ma_only.ok());
    EXPECT_TRUE(no_cancellation_warning(*ma_only));
    const auto seasonal = fit_with(y, make_spec({0, 0, 0, 1, 0, 1, 4}), "nm", 1, Vec{0.5, -0.5, 1.0});
    ASSERT_TRUE(seasonal.ok());
    EXPECT_TRUE(no_cancellation_warning(*seasonal));
}

TEST(FitResultRecord, InformationCriteria) {
    const Vec y = load_series("Nile");
    const ModelSpec spec = make_spec({1, 0, 1}, TrendKind::Constant, 0, true);
    const auto r = fit_with(y, spec, "lbfgsb-strict");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->n_obs, 100u);
    EXPECT_EQ(r->n_params, 4u);  // the concentrated variance counts
    EXPECT_EQ(r->aic, -2.0 * r->loglike + 8.0);
    EXPECT_EQ(r->bic, -2.0 * r->loglike + 4.0 * std::log(100.0));
}

TEST(FitDeterminism, SameCallTwiceIsBitIdentical) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({1, 1, 1, 0, 1, 1, 12});
    for (const char* method : {"lbfgsb", "lbfgsb-multi", "lbfgsb-hybrid", "lbfgsb-adaptive"}) {
        const auto a = fit_with(y, spec, method);
        const auto b = fit_with(y, spec, method);
        ASSERT_TRUE(a.ok() && b.ok()) << method;
        EXPECT_EQ(a->params, b->params) << method;
        EXPECT_EQ(a->loglike, b->loglike) << method;
        EXPECT_EQ(a->n_iter, b->n_iter) << method;
        EXPECT_EQ(a->method, b->method) << method;
    }
}

// The warm start for large state vectors fits the simply differenced model:
// it reaches what a fit of that model reaches.
TEST(DifferencedPrefit, ReachesTheOptimumOfTheSimplyDifferencedModel) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({1, 1, 1, 0, 1, 1, 12});
    const std::optional<Vec> warm = differenced_prefit(y, nullptr, spec);
    ASSERT_TRUE(warm.has_value());
    ASSERT_EQ(warm->size(), spec.k_params());
    const ModelSpec differenced = simple_differenced(spec);
    const auto direct = fit_with(y, differenced, std::nullopt);
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    const DifferencedData data = *simple_difference(y, differenced, nullptr);
    EXPECT_NEAR(candidate_loglike(data, differenced, *warm), direct->loglike, 1e-5);
}

// ---- helpers of the driver ----------------------------------------------------

TEST(CandidateLoglike, IsMinusInfinityWhenTheVectorCannotBeEvaluated) {
    const Vec y = load_series("Nile");
    const ModelSpec spec = make_spec({1, 0, 0});
    const DifferencedData data{y, std::nullopt};
    EXPECT_EQ(candidate_loglike(data, spec, Vec{0.5}), -INFINITY);              // wrong length
    EXPECT_EQ(candidate_loglike(data, spec, Vec{0.5, NAN}), -INFINITY);         // no finite value
    EXPECT_TRUE(std::isfinite(candidate_loglike(data, spec, Vec{0.5, 20000.0})));
}

TEST(NearCancellationWarning, Text) {
    EXPECT_EQ(near_cancellation_warning(2, 3),
              "near-cancellation detected in fitted ARMA(2,3) parameters (min inverted-root distance < 0.05). "
              "Model may be non-identifiable.");
}

}  // namespace
