// The inputs a fit refuses before optimising: a caller's start outside the
// region the transformation maps onto, and a series without variation.

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/fit.hpp"
#include "core/estimation/fit_checks.hpp"
#include "core/selection/auto_fit.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string region(const std::string& block, const std::string& names, bool ar_side) {
    return "invalid input: start_params: " + block + " coefficients (" + names + ") are not " +
           (ar_side ? "stationary" : "invertible") +
           ": their lag polynomial has a zero on or inside the unit circle, which " +
           (ar_side ? "enforce_stationarity" : "enforce_invertibility") + " rules out";
}

ModelSpec with_flags(ModelSpec m, bool stationary, bool invertible) {
    m.enforce_stationarity = stationary;
    m.enforce_invertibility = invertible;
    return m;
}

// ---- parameter names ---------------------------------------------------------------

TEST(ParamName, EveryBlockInVectorOrder) {
    const ModelSpec spec = make_spec({2, 1, 1, 2, 1, 1, 12}, TrendKind::ConstantLinear, 2);
    const std::vector<std::string> expected{"intercept", "drift", "x1",       "x2",       "ar.L1", "ar.L2",
                                            "ma.L1",     "ar.S.L12", "ar.S.L24", "ma.S.L12", "sigma2"};
    ASSERT_EQ(spec.k_params(), expected.size());
    for (u64 i = 0; i < expected.size(); ++i) EXPECT_EQ(param_name(spec, i), expected[i]) << i;
}

TEST(ParamName, TrendAlone) {
    EXPECT_EQ(param_name(make_spec({1, 0, 0}, TrendKind::Constant), 0), "intercept");
    EXPECT_EQ(param_name(make_spec({1, 0, 0}, TrendKind::Linear), 0), "drift");
    EXPECT_EQ(param_name(make_spec({1, 0, 0}, TrendKind::Linear), 1), "ar.L1");
}

// ---- the caller's start ------------------------------------------------------------

struct StartCase {
    const char* name;
    ModelSpec spec;
    Vec start;
    std::optional<std::string> error;  // nothing: accepted
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartParams : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartParams, RefusedWithTheParameterNamedOrAccepted) {
    const StartCase& c = GetParam();
    const Status st = check_start_params(c.start, c.spec);
    if (!c.error) {
        EXPECT_TRUE(st.ok()) << st.error().message();
        return;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), *c.error);
}

const ModelSpec kAr110Airline = make_spec({1, 1, 0, 0, 1, 1, 12});
const ModelSpec kAirline = make_spec({0, 1, 1, 0, 1, 1, 12});

std::vector<StartCase> start_cases() {
    return {
        // (1 − 1.5·L): the zero 2/3 lies inside the unit circle.
        {"ar_1_5", kAr110Airline, {1.5, -0.5, 0.01}, region("AR", "ar.L1", true)},
        // 1 + 1e300·L: the zero 1e-300.
        {"ma_1e300", kAirline, {1e300, 1e300, 1e300}, region("MA", "ma.L1", false)},
        // (1 − L)(1 − 0.5·L) = 1 − 1.5·L + 0.5·L²: a unit root, each
        // coefficient harmless on its own.
        {"ar2_unit_root", make_spec({2, 0, 0}), {1.5, -0.5, 1.0}, region("AR", "ar.L1, ar.L2", true)},
        {"ar_exactly_1", make_spec({1, 0, 0}), {1.0, 1.0}, region("AR", "ar.L1", true)},
        {"ma_exactly_minus_1", make_spec({0, 0, 1}), {-1.0, 1.0}, region("MA", "ma.L1", false)},
        // 1 − 0.5·z − 0.6·z² is −0.1 at z = 1: a zero in (0, 1).
        {"seasonal_ar", make_spec({0, 0, 0, 2, 0, 0, 12}), {0.5, 0.6, 1.0},
         region("seasonal AR", "ar.S.L12, ar.S.L24", true)},
        {"seasonal_ma", make_spec({1, 0, 1, 0, 0, 1, 4}), {0.5, 0.3, -1.0, 1.0},
         region("seasonal MA", "ma.S.L4", false)},
        // Each factor is checked on its own: AR before MA.
        {"ar_and_ma_both_outside", make_spec({1, 0, 1}), {2.0, 2.0, 1.0}, region("AR", "ar.L1", true)},
        // Inside the regions, however close.
        {"inside", make_spec({2, 0, 1, 1, 0, 1, 12}), {0.5, 0.3, -0.99, 0.9, -0.999999, 2.0}, std::nullopt},
        {"ar_0_999999999", make_spec({1, 0, 0}), {0.999999999, 1.0}, std::nullopt},
        // Without the constraints the regions are not enforced.
        {"ar_not_enforced", with_flags(make_spec({1, 0, 1}), false, true), {1.5, 0.2, 1.0}, std::nullopt},
        {"ma_not_enforced", with_flags(make_spec({1, 0, 1}), true, false), {0.5, -3.0, 1.0}, std::nullopt},
        // Trend and regression coefficients are unconstrained: any finite value.
        {"huge_trend_and_beta", make_spec({1, 0, 0}, TrendKind::Constant, 1), {1e300, -1e300, 0.5, 1.0},
         std::nullopt},
        // Non-finite values, the first one named, before any region check.
        {"nan_sigma2", kAirline, {-0.4, -0.5, kNaN},
         "invalid input: start_params: sigma2 (index 2) must be finite, got NaN"},
        {"inf_drift", make_spec({1, 0, 0}, TrendKind::ConstantLinear, 1), {1.0, kInf, 0.5, kNaN, 1.0},
         "invalid input: start_params: drift (index 1) must be finite, got inf"},
        {"minus_inf_beta", make_spec({1, 0, 0}, TrendKind::None, 2), {0.5, -kInf, 0.5, 1.0},
         "invalid input: start_params: x2 (index 1) must be finite, got -inf"},
        {"nan_with_ar_outside", kAr110Airline, {1.5, kNaN, 0.01},
         "invalid input: start_params: ma.S.L12 (index 1) must be finite, got NaN"},
        // A variance that is not positive: the text every entry point gives.
        {"zero_variance", kAirline, {-0.4, -0.5, 0.0}, "data error: variance sigma2 must be positive, got 0"},
        {"negative_variance", kAirline, {-0.4, -0.5, -2.5}, "data error: variance sigma2 must be positive, got -2.5"},
        // The regions come before the variance.
        {"ma_outside_and_zero_variance", kAirline, {-1.5, -0.5, 0.0}, region("MA", "ma.L1", false)},
        // Concentrated scale: no sigma2 to check.
        {"concentrated", make_spec({1, 0, 0}, TrendKind::None, 0, true), {0.5}, std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Fit, StartParams, ::testing::ValuesIn(start_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The fit refuses such a start (it used to end at 163.3 against 243.7,
// "converged"), with every method, and only after the method and the length.
TEST(FitStartParams, OutsideTheRegionIsRefusedByEveryMethod) {
    const Vec y = log_air_passengers();
    for (std::string_view method : kFitMethodNames) {
        const auto r = fit(y, kAr110Airline, Vec{1.5, -0.5, 0.01}, method, std::nullopt, nullptr);
        ASSERT_FALSE(r.ok()) << method;
        EXPECT_EQ(r.error().kind, ModelError::Kind::InvalidInput) << method;
        EXPECT_EQ(r.error().message(), region("AR", "ar.L1", true)) << method;
    }
    // maxiter 0 evaluates the start: refused the same way.
    const auto at_start = fit(y, kAirline, Vec{1e300, 1e300, 1e300}, std::nullopt, 0, nullptr);
    ASSERT_FALSE(at_start.ok());
    EXPECT_EQ(at_start.error().message(), region("MA", "ma.L1", false));

    const auto unknown = fit(y, kAirline, Vec{kNaN, 0.0, 1.0}, "LBFGSB", std::nullopt, nullptr);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind, ModelError::Kind::OptimizationFailed);
    const auto wrong_length = fit(y, kAirline, Vec{kNaN, 0.0}, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(wrong_length.ok());
    EXPECT_EQ(wrong_length.error().message(), "invalid input: start_params length mismatch: expected 3, got 2");
}

TEST(FitStartParams, InsideTheRegionFitsToTheOptimum) {
    const Vec y = log_air_passengers();
    const auto from_default = fit(y, kAr110Airline, std::nullopt, std::nullopt, std::nullopt, nullptr);
    const auto from_start = fit(y, kAr110Airline, Vec{0.9, -0.9, 0.01}, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(from_default.ok()) << from_default.error().message();
    ASSERT_TRUE(from_start.ok()) << from_start.error().message();
    EXPECT_NEAR(from_start->loglike, from_default->loglike, 1e-4);
}

// ---- series without variation --------------------------------------------------------

struct VariationCase {
    const char* name;
    Vec y;
    ModelSpec spec;
    Columns exog;
    bool varies;
};

void PrintTo(const VariationCase& c, std::ostream* os) { *os << c.name; }

class SeriesVariation : public ::testing::TestWithParam<VariationCase> {};

TEST_P(SeriesVariation, FollowsTheRule) {
    const VariationCase& c = GetParam();
    const Status st = check_series_variation(c.y, c.spec, c.exog.empty() ? nullptr : &c.exog);
    if (c.varies) {
        EXPECT_TRUE(st.ok()) << st.error().message();
        return;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ModelError::Kind::DataError);
    EXPECT_EQ(st.error().message(), "data error: " + no_variation_message(c.spec));
}

Vec series(std::size_t n, const std::function<double(double)>& f) {
    Vec y(n);
    for (std::size_t t = 0; t < n; ++t) y[t] = f(static_cast<double>(t));
    return y;
}

Vec noise(std::size_t n, std::uint64_t seed, double scale = 1.0) {
    Normals z(seed);
    Vec y(n);
    for (double& v : y) v = scale * z.next();
    return y;
}

Vec random_walk(std::size_t n, double level) {
    Normals z(5);
    Vec y(n);
    double x = level;
    for (double& v : y) v = (x += z.next());
    return y;
}

std::vector<VariationCase> variation_cases() {
    const Vec x = noise(80, 11);
    const Vec x2 = noise(80, 12);
    Vec periodic = series(96, [](double t) { return std::sin(0.5 * std::fmod(t, 12.0)) + 10.0; });
    return {
        {"constant", Vec(50, 5.0), make_spec({1, 0, 0}), {}, false},
        {"all_zero", Vec(50, 0.0), make_spec({0, 1, 1}), {}, false},
        // Constant with or without a mean in the model.
        {"constant_with_mean", Vec(50, -3.25), make_spec({0, 0, 0}, TrendKind::Constant), {}, false},
        {"constant_at_1e9", Vec(50, 1e9), make_spec({1, 0, 1}), {}, false},
        {"constant_at_1e300", Vec(50, 1e300), make_spec({1, 0, 0}), {}, false},
        // After d = 1 a straight line is a constant, up to the rounding of
        // 0.1·t and its differences.
        {"line_d1", series(60, [](double t) { return 0.1 * t + 3.0; }), make_spec({0, 1, 1}), {}, false},
        {"line_d0_ct", series(60, [](double t) { return 0.1 * t + 3.0; }), make_spec({1, 0, 0}, TrendKind::ConstantLinear), {}, false},
        // Without the time index a line varies about its mean.
        {"line_d0_c", series(60, [](double t) { return 0.1 * t + 3.0; }), make_spec({1, 0, 0}, TrendKind::Constant), {}, true},
        {"quadratic_d1_t", series(60, [](double t) { return 0.01 * t * t; }), make_spec({1, 1, 0}, TrendKind::Linear), {}, false},
        {"quadratic_d1_n", series(60, [](double t) { return 0.01 * t * t; }), make_spec({1, 1, 0}), {}, true},
        {"quadratic_d2", series(60, [](double t) { return 0.01 * t * t + 0.5 * t; }), make_spec({0, 2, 1}), {}, false},
        // A seasonal pattern that repeats exactly is gone after D = 1.
        {"periodic_D1", periodic, make_spec({0, 0, 1, 0, 1, 1, 12}), {}, false},
        {"periodic_D0", periodic, make_spec({1, 0, 0}), {}, true},
        // Regressors that reproduce the series exactly, also after
        // differencing and beside a dependent pair of columns.
        {"exact_regression", plus_regression(Vec(80, 3.0), {x}, {2.0}), make_spec({1, 0, 0}, TrendKind::None, 1), {x}, false},
        {"exact_regression_d1", plus_regression(Vec(80, 3.0), {x, x2}, {2.0, -0.5}), make_spec({0, 1, 1}, TrendKind::None, 2), {x, x2}, false},
        {"dependent_columns", plus_regression(Vec(80, 3.0), {x}, {2.0}), make_spec({1, 0, 0}, TrendKind::None, 2), {x, plus_regression(Vec(80, 0.0), {x}, {4.0})}, false},
        {"regression_plus_small_noise", plus_regression(noise(80, 13, 1e-6), {x}, {2.0}), make_spec({1, 0, 0}, TrendKind::None, 1), {x}, true},
        {"constant_regressor_adds_nothing", series(80, [](double t) { return t; }), make_spec({1, 0, 0}, TrendKind::None, 1), {Vec(80, 7.0)}, true},
        // Real variation, however small against the level.
        {"random_walk_at_1e9", random_walk(100, 1e9), make_spec({0, 1, 0}), {}, true},
        {"tiny_noise", plus_regression(noise(50, 3, 1e-10), {Vec(50, 1.0)}, {1.0}), make_spec({1, 0, 0}), {}, true},
        {"one_spike", [] { Vec y(40, 0.0); y[20] = 1.0; return y; }(), make_spec({1, 0, 0}), {}, true},
        // Fewer than two values after differencing: left to the other checks.
        {"one_value", Vec{4.0}, make_spec({0, 0, 0}, TrendKind::None, 0, true), {}, true},
        {"two_values_d1", Vec{4.0, 4.0}, make_spec({0, 1, 0}), {}, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Fit, SeriesVariation, ::testing::ValuesIn(variation_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SeriesVariationMessage, NamesTheDifferencing) {
    EXPECT_EQ(no_variation_message(make_spec({0, 1, 1, 0, 1, 1, 12})),
              "the series has no variation left after differencing (d=1, D=1) and removing its mean, trend and "
              "regressors: the innovation variance would be zero");
}

// Every method, the white-noise shortcut and the pure-AR shortcut: a series
// without variation is refused before any of them runs (it used to fit with
// sigma2 between 5e-324 and 1e-22, and with "bfgs" at scale 0).
TEST(FitSeriesVariation, EveryPathRefusesIt) {
    const Vec y(60, 2.0);
    const ModelSpec spec = make_spec({1, 0, 1}, TrendKind::Constant);
    const std::string expected = "data error: " + no_variation_message(spec);
    for (std::string_view method : kFitMethodNames) {
        const auto r = fit(y, spec, std::nullopt, method, std::nullopt, nullptr);
        ASSERT_FALSE(r.ok()) << method;
        EXPECT_EQ(r.error().message(), expected) << method;
    }
    const ModelSpec white_noise = make_spec({0, 0, 0}, TrendKind::None, 0, true);
    const auto wn = fit(Vec(10, 0.0), white_noise, std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(wn.ok());
    EXPECT_EQ(wn.error().message(), "data error: " + no_variation_message(white_noise));

    const ModelSpec burg = make_spec({3, 0, 0}, TrendKind::None, 0, true);
    const auto ar = fit(Vec(60, 1.0), burg, std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(ar.ok());
    EXPECT_EQ(ar.error().message(), "data error: " + no_variation_message(burg));

    // A given start does not make the series vary.
    const auto given = fit(y, spec, Vec{2.0, 0.5, 0.1, 1.0}, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(given.ok());
    EXPECT_EQ(given.error().message(), expected);
}

// Too short is said first: the observation count precedes the variation.
TEST(FitSeriesVariation, ObservationCountComesFirst) {
    const auto r = fit(Vec(3, 1.0), make_spec({1, 0, 1}), std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "data error: Not enough observations: n=3 <= minimum required 3 for model order");
}

TEST(AutoFitSeriesVariation, TheSearchSaysItOnce) {
    // A constant needs no difference; the KPSS tests difference a line once,
    // which leaves a constant.
    const std::pair<Vec, u64> cases[] = {{Vec(60, 4.0), 0}, {series(60, [](double t) { return 2.0 * t - 1.0; }), 1}};
    for (const auto& [y, d] : cases) {
        const auto r = auto_fit(y, nullptr, AutoFitOptions{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ModelError::Kind::DataError);
        EXPECT_EQ(r.error().message(), "data error: " + no_variation_message(make_spec({0, d, 0})));
    }
}

}  // namespace
