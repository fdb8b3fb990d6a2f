// The search coordinates (mean-form trend, scaled regression coefficients),
// the starting values' trend in intercept form, and the stationarity check
// that decides a fit's converged flag.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/estimation/coordinates.hpp"
#include "core/estimation/fit.hpp"
#include "core/estimation/fit_checks.hpp"
#include "core/estimation/objective.hpp"
#include "core/estimation/start_params.hpp"
#include "core/estimation/stationary_point.hpp"
#include "core/model/params.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

double mean_of(const Vec& y) {
    double m = 0.0;
    for (double v : y) m += v;
    return m / static_cast<double>(y.size());
}

// Least squares of y on (1, τ), τ = 0..n−1, in closed form.
std::pair<double, double> line_fit(const Vec& y) {
    const double n = static_cast<double>(y.size());
    const double tbar = (n - 1.0) / 2.0, ybar = mean_of(y);
    double sty = 0.0, stt = 0.0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double dt = static_cast<double>(t) - tbar;
        sty += dt * (y[t] - ybar);
        stt += dt * dt;
    }
    const double b = sty / stt;
    return {ybar - b * tbar, b};
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting values carry the regression's mean as the intercept that keeps it.

// A constant with a persistent AR start: the regression level left as the
// intercept would imply a mean of level/φ(1). The intercept must be φ(1)·mean.
class StartConstant : public ::testing::TestWithParam<std::pair<const char*, u64>> {};

TEST_P(StartConstant, KeepsTheMeanUnderTheStartAr) {
    const auto [series, p] = GetParam();
    const Vec y = load_series(series);
    const auto got = start_params(y, make_spec({p, 0, 0}, TrendKind::Constant), nullptr);
    ASSERT_TRUE(got.ok());
    double phi1 = 1.0;
    for (u64 j = 1; j <= p; ++j) phi1 -= (*got)[j];
    ASSERT_GT(phi1, 0.0);
    ASSERT_LT(phi1, 0.9);  // a start whose AR part matters
    EXPECT_NEAR((*got)[0] / phi1, mean_of(y), 1e-9 * mean_of(y));
}

INSTANTIATE_TEST_SUITE_P(RealSeries, StartConstant,
                         ::testing::Values(std::make_pair("LakeHuron", u64{1}), std::make_pair("Nile", u64{2}),
                                           std::make_pair("nottem", u64{1})));

// 'ct' with an ARMA(1,1): the implied mean line α + β·(t − 1) with
// β = c1/φ(1), α = (c0 − φ_1·β)/φ(1) is the least-squares line a + b·t.
TEST(StartTrend, ConstantAndSlopeKeepTheLine) {
    const Vec y = load_series("LakeHuron");
    const auto got = start_params(y, make_spec({1, 0, 1}, TrendKind::ConstantLinear), nullptr);
    ASSERT_TRUE(got.ok());
    const double phi = (*got)[2];
    ASSERT_NE(phi, 0.0);
    const double a1 = 1.0 - phi;
    const double beta = (*got)[1] / a1;
    const double alpha = ((*got)[0] - phi * beta) / a1;
    const auto [a, b] = line_fit(y);
    EXPECT_NEAR(beta, b, 1e-9 * std::abs(b));
    EXPECT_NEAR(alpha, a + b, 1e-9 * std::abs(a));
}

// ---------------------------------------------------------------------------
// The map between search and public coordinates.

TEST(ArLevel, SeasonalProductAndItsSlope) {
    // (1 − 0.5L)(1 − 0.3L^4) = 1 − 0.5L − 0.3L^4 + 0.15L^5: A(1) = 0.35,
    // K = Σ j·φ*_j = 0.5 + 4·0.3 − 5·0.15 = 0.95.
    const ArLevel level = ar_level({0.5}, {0.3}, 4);
    EXPECT_NEAR(level.a1, 0.35, 1e-15);
    EXPECT_NEAR(level.k, 0.95, 1e-15);
}

struct MapCase {
    std::string name;
    ModelSpec spec;
    Vec z;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class CoordinateMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(CoordinateMap, RoundTripsAndKeepsTheMean) {
    const MapCase& c = GetParam();
    SearchCoordinates coords = identity_coordinates(c.spec);
    coords.mean_form = true;
    for (std::size_t i = 0; i < c.spec.n_trend() + c.spec.n_exog; ++i) coords.scale[i] = 0.5 + static_cast<double>(i);
    const Vec u = to_public(coords, c.spec, c.z);
    const Vec back = from_public(coords, c.spec, u);
    ASSERT_EQ(back.size(), c.z.size());
    for (std::size_t i = 0; i < c.z.size(); ++i) EXPECT_NEAR(back[i], c.z[i], 1e-12 * (1.0 + std::abs(c.z[i])));

    // The mean the public intercept implies is the mean-form α.
    auto constrained = transform_params(u, c.spec);
    ASSERT_TRUE(constrained.ok());
    auto split = split_params(*constrained, c.spec);
    ASSERT_TRUE(split.ok());
    const ArLevel level = ar_level(split->ar, split->seasonal_ar, c.spec.s);
    if (c.spec.trend == TrendKind::Constant) {
        EXPECT_NEAR(split->trend[0] / level.a1, coords.scale[0] * c.z[0], 1e-12 * std::abs(c.z[0]));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Specs, CoordinateMap,
    ::testing::Values(
        MapCase{"ar2_c", make_spec({2, 0, 0}, TrendKind::Constant), {3.0, 0.8, -0.4, 0.1}},
        MapCase{"arma11_ct", make_spec({1, 0, 1}, TrendKind::ConstantLinear), {2.0, -0.7, 1.2, 0.3, 0.0}},
        MapCase{"seasonal_t", make_spec({1, 0, 0, 1, 0, 1, 12}, TrendKind::Linear), {0.4, 0.9, -1.5, 0.5, 0.2}},
        MapCase{"exog_ct", make_spec({1, 1, 0, 2, 0, 0, 4}, TrendKind::ConstantLinear, 2),
                {1.0, 0.2, -3.0, 4.0, 0.6, 0.3, -0.2, 1.0}}),
    [](const ::testing::TestParamInfo<MapCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// The objective's gradient in search coordinates against central differences
// of its own log-likelihood.

struct GradientCase {
    std::string name;
    std::string series;
    ModelSpec spec;
    std::string exog_series;  // empty: no regressor
};

void PrintTo(const GradientCase& c, std::ostream* os) { *os << c.name; }

class SearchGradient : public ::testing::TestWithParam<GradientCase> {};

TEST_P(SearchGradient, MatchesCentralDifferences) {
    const GradientCase& c = GetParam();
    const Vec y = load_series(c.series);
    std::optional<Columns> exog;
    if (!c.exog_series.empty()) exog = Columns{load_series(c.exog_series)};
    const Columns* cols = exog ? &*exog : nullptr;

    auto start = start_params(y, c.spec, cols);
    ASSERT_TRUE(start.ok());
    auto u = untransform_params(*start, c.spec);
    ASSERT_TRUE(u.ok());
    ObjectiveContext ctx(y, exog, c.spec);
    ctx.coords = search_coordinates(y, c.spec, cols);
    ASSERT_TRUE(ctx.coords->mean_form);
    // A point away from the start, so that no coordinate sits where the
    // gradient happens to vanish.
    Vec z = from_public(*ctx.coords, c.spec, *u);
    for (std::size_t i = 0; i < z.size(); ++i) z[i] += 0.05 * static_cast<double>(i % 3) - 0.04;

    auto vg = objective_value_and_gradient(ctx, z);
    ASSERT_TRUE(vg.ok()) << vg.error();
    for (std::size_t i = 0; i < z.size(); ++i) {
        auto cost = [&](double v) {
            Vec zs = z;
            zs[i] = v;
            auto ll = objective_loglike(ctx, zs);
            return ll ? -*ll : std::nan("");
        };
        const double fd = ridders(cost, z[i], ridders_step(z[i]));
        EXPECT_NEAR(vg->gradient[i], fd, 1e-5 * std::max(1.0, std::abs(fd))) << "coordinate " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealSeries, SearchGradient,
    ::testing::Values(
        GradientCase{"lakehuron_ar2_c", "LakeHuron", make_spec({2, 0, 0}, TrendKind::Constant), ""},
        GradientCase{"lakehuron_arma11_ct", "LakeHuron", make_spec({1, 0, 1}, TrendKind::ConstantLinear), ""},
        GradientCase{"nottem_seasonal_c", "nottem", make_spec({1, 0, 0, 1, 0, 1, 12}, TrendKind::Constant), ""},
        GradientCase{"nile_ar1_t", "Nile", make_spec({1, 0, 0}, TrendKind::Linear), ""},
        GradientCase{"seatbelts_exog_c", "Seatbelts_DriversKilled",
                     make_spec({1, 0, 0, 1, 0, 0, 12}, TrendKind::Constant, 1), "Seatbelts_front"}),
    [](const ::testing::TestParamInfo<GradientCase>& i) { return i.param.name; });

// Scales are ten least-squares standard errors: for a constant alone that is
// 10·sd/√n of the (differenced) series.
TEST(SearchScales, ConstantScaleIsTenStandardErrorsOfTheMean) {
    const Vec y = load_series("Nile");
    const SearchCoordinates coords = search_coordinates(y, make_spec({1, 0, 0}, TrendKind::Constant), nullptr);
    const double m = mean_of(y);
    double ss = 0.0;
    for (double v : y) ss += (v - m) * (v - m);
    const double n = static_cast<double>(y.size());
    const double se = std::sqrt(ss / (n - 1.0) / n);
    EXPECT_NEAR(coords.scale[0], 10.0 * se, 1e-9 * se);
    EXPECT_EQ(coords.scale[1], 1.0);
    EXPECT_EQ(coords.scale[2], 1.0);
}

// Without enforced stationarity A(1) may reach zero: the trend stays an
// intercept, unscaled.
TEST(SearchScales, NoMeanFormWithoutStationarity) {
    const Vec y = load_series("Nile");
    const SearchCoordinates coords =
        search_coordinates(y, make_spec({1, 0, 0}, TrendKind::Constant, 0, false, false), nullptr);
    EXPECT_FALSE(coords.mean_form);
    EXPECT_EQ(coords.scale[0], 1.0);
}

// ---------------------------------------------------------------------------
// The stationarity check and its names.

// At the optimum of a fit the check passes; at the starting values (the
// trend regression's mean under an AR start) it fails and names a coordinate.
TEST(StationaryPoint, OptimumPassesStartFails) {
    const Vec y = load_series("LakeHuron");
    const ModelSpec spec = make_spec({2, 0, 0}, TrendKind::Constant);
    auto fitted = fit(y, spec, std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(fitted.ok());
    EXPECT_TRUE(fitted->converged);
    EXPECT_TRUE(fitted->warnings.empty());

    const DifferencedData data{y, std::nullopt};
    const SearchCoordinates coords = search_coordinates(y, spec, nullptr);
    auto at_fit = untransform_params(fitted->params, spec);
    ASSERT_TRUE(at_fit.ok());
    const StationarityCheck good = check_stationary_point(data, spec, coords, *at_fit);
    EXPECT_TRUE(good.evaluated);
    EXPECT_TRUE(good.stationary) << good.largest;

    auto start = start_params(y, spec, nullptr);
    ASSERT_TRUE(start.ok());
    auto at_start = untransform_params(*start, spec);
    ASSERT_TRUE(at_start.ok());
    const StationarityCheck bad = check_stationary_point(data, spec, coords, *at_start);
    EXPECT_TRUE(bad.evaluated);
    EXPECT_FALSE(bad.stationary);
    EXPECT_GT(std::abs(bad.largest), kStationaryTolerance);
    const std::string text = not_stationary_warning(spec, bad);
    EXPECT_NE(text.find(param_name(spec, bad.index)), std::string::npos) << text;
}

// A run cut by its budget is not converged, whatever the runner said.
TEST(StationaryPoint, BudgetCutFitIsNotConverged) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({0, 1, 1, 0, 1, 1, 12});
    auto fitted = fit(y, spec, std::nullopt, std::string_view("nelder-mead"), 3, nullptr);
    ASSERT_TRUE(fitted.ok());
    EXPECT_FALSE(fitted->converged);
    ASSERT_FALSE(fitted->warnings.empty());
    EXPECT_EQ(fitted->warnings.back().rfind("the fit did not reach a stationary point: largest projected gradient "
                                            "component ",
                                            0),
              0u)
        << fitted->warnings.back();
}
