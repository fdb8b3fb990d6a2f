// STL against statsmodels' STL (a port of the authors' Fortran) on real
// series, in R-mstl's configuration (the one seasonal_strength uses),
// statsmodels' defaults, robust runs and explicit windows with jumps; and the
// decomposition's input checks.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/selection/stl.hpp"
#include "stl_kpss_oracle.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;
using stl_kpss_oracle::StlCase;

namespace {

// Absolute tolerance on every component: the series here range from about 1
// (logarithms) to 6000 (DAX), and the agreement seen is far below it.
constexpr double kComponentTolerance = 1e-6;

// Cuts the series to its first head values when head is nonzero, then takes logarithms when the
// case asks for them, so y has the length and scale the case's components have, which the size
// assertion below checks.
Vec series_of(const StlCase& c) {
    Vec y = load_series(c.series);
    if (c.head != 0) y.resize(c.head);
    if (c.log)
        for (double& v : y) v = std::log(v);
    return y;
}

// Copies each decomposition setting from the case field by field; a setting added to both types
// needs its own line here, or stl runs with the StlOptions default instead of the case's value.
StlOptions options_of(const StlCase& c) {
    StlOptions o;
    o.period = c.period;
    o.seasonal = c.seasonal;
    o.trend = c.trend;
    o.low_pass = c.low_pass;
    o.seasonal_deg = c.seasonal_deg;
    o.trend_deg = c.trend_deg;
    o.low_pass_deg = c.low_pass_deg;
    o.seasonal_jump = c.seasonal_jump;
    o.trend_jump = c.trend_jump;
    o.low_pass_jump = c.low_pass_jump;
    o.robust = c.robust;
    o.inner = c.inner;
    o.outer = c.outer;
    return o;
}

// Largest absolute gap over a's indices only, so b must be at least as long as a; the callers
// assert the lengths first. An empty a gives 0, and for example a = {1, 2} with b = {1.5, 1} gives
// 1.
double max_abs_difference(const Vec& a, std::span<const double> b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// One instance per oracle case, so each series and configuration passes or fails on its own.
class StlAgreement : public ::testing::TestWithParam<StlCase> {};

// The seasonal and trend components are compared directly; the remainder is checked against the
// series minus the case's two stored components.
TEST_P(StlAgreement, ComponentsMatchStatsmodels) {
    const StlCase& c = GetParam();
    const Vec y = series_of(c);
    ASSERT_EQ(y.size(), c.seasonal_component.size());
    const auto fit = stl(y, options_of(c));
    ASSERT_TRUE(fit.ok()) << fit.error().message();
    // These size checks must stop the test before max_abs_difference reads fit's components at
    // indices a shorter vector lacks.
    ASSERT_EQ(fit->seasonal.size(), y.size());
    ASSERT_EQ(fit->trend.size(), y.size());
    ASSERT_EQ(fit->remainder.size(), y.size());
    EXPECT_LT(max_abs_difference(fit->seasonal, c.seasonal_component), kComponentTolerance);
    EXPECT_LT(max_abs_difference(fit->trend, c.trend_component), kComponentTolerance);
    // The case stores no remainder, so it is derived as y minus seasonal minus trend, matching how
    // a decomposition splits y into three additive parts.
    Vec oracle_remainder(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        oracle_remainder[i] = y[i] - c.seasonal_component[i] - c.trend_component[i];
    EXPECT_LT(max_abs_difference(fit->remainder, oracle_remainder), kComponentTolerance);
}

// Each test is named after its case, so the names must be unique and made only of characters
// googletest accepts in test names.
INSTANTIATE_TEST_SUITE_P(RealSeries, StlAgreement, ::testing::ValuesIn(stl_kpss_oracle::stl_cases),
                         [](const ::testing::TestParamInfo<StlCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// The cases in R-mstl's configuration, the only ones with a strength.
std::vector<StlCase> mstl_cases() {
    // A negative strength marks a case outside R-mstl's configuration; only cases with a strength
    // of 0 or more are kept.
    std::vector<StlCase> out;
    for (const StlCase& c : stl_kpss_oracle::stl_cases)
        if (c.strength >= 0.0) out.push_back(c);
    return out;
}

class SeasonalStrength : public ::testing::TestWithParam<StlCase> {};

// The strength from statsmodels' components of the same decomposition.
TEST_P(SeasonalStrength, MatchesStatsmodels) {
    const StlCase& c = GetParam();
    // seasonal_strength is given only the series and the period, so it must choose the windows of
    // the case itself; the 1e-9 tolerance is far tighter than the component tolerance.
    EXPECT_NEAR(seasonal_strength(series_of(c), c.period), c.strength, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(RealSeries, SeasonalStrength, ::testing::ValuesIn(mstl_cases()),
                         [](const ::testing::TestParamInfo<StlCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// A constant series has no season and no spread: the trend is the constant
// (every loess reproduces a constant), the other components vanish, and the
// strength is 0 rather than 0/0.
TEST(Stl, ConstantSeriesIsAllTrend) {
    // Thirty values make ten periods of 3, well above the two-period minimum.
    const Vec y(30, 4.25);
    // Both plain and robust runs are checked; with outer set to 3 the robust run must still return
    // the constant after its outer passes on all-zero remainders.
    for (bool robust : {false, true}) {
        StlOptions o;
        o.period = 3;
        o.robust = robust;
        o.outer = 3;
        const auto fit = stl(y, o);
        ASSERT_TRUE(fit.ok()) << fit.error().message();
        for (std::size_t i = 0; i < y.size(); ++i) {
            EXPECT_NEAR(fit->trend[i], 4.25, 1e-12);
            EXPECT_NEAR(fit->seasonal[i], 0.0, 1e-12);
            EXPECT_NEAR(fit->remainder[i], 0.0, 1e-12);
        }
    }
    // Exact equality: the zero spread must give exactly 0, not NaN from dividing zero by zero.
    EXPECT_EQ(seasonal_strength(y, 3), 0.0);
}

// A pure period-2 alternation on a line, at exactly two periods and above:
// every loess of degree 1 reproduces a line, so the decomposition is exact.
TEST(Stl, PeriodTwoLinePlusAlternationIsRecoveredExactly) {
    // n = 4 is exactly two periods of 2, the shortest accepted length; 5 is one value over, and 40
    // is a long series.
    for (std::size_t n : {4u, 5u, 40u}) {
        Vec y(n);
        for (std::size_t t = 0; t < n; ++t) y[t] = 10.0 + 0.5 * static_cast<double>(t) + (t % 2 == 0 ? 1.0 : -1.0);
        StlOptions o;
        o.period = 2;
        const auto fit = stl(y, o);
        ASSERT_TRUE(fit.ok()) << fit.error().message();
        for (std::size_t t = 0; t < n; ++t) {
            EXPECT_NEAR(fit->seasonal[t], t % 2 == 0 ? 1.0 : -1.0, 1e-9) << "n " << n << " t " << t;
            EXPECT_NEAR(fit->trend[t], 10.0 + 0.5 * static_cast<double>(t), 1e-9) << "n " << n << " t " << t;
        }
    }
}

// R's stl() refuses two periods or fewer: no strength there, one more value
// gives one.
TEST(Stl, StrengthNeedsMoreThanTwoPeriods) {
    // The first 24 values are exactly two periods of 12 and give 0; 25 values give a strength
    // above 0.9. Periods of 1 and 0, and a series with one NaN, give 0 instead of an error.
    const Vec air = load_series("AirPassengers");
    EXPECT_EQ(seasonal_strength(Vec(air.begin(), air.begin() + 24), 12), 0.0);
    EXPECT_GT(seasonal_strength(Vec(air.begin(), air.begin() + 25), 12), 0.9);
    EXPECT_EQ(seasonal_strength(air, 1), 0.0);
    EXPECT_EQ(seasonal_strength(air, 0), 0.0);
    Vec broken = air;
    broken[5] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(seasonal_strength(broken, 12), 0.0);
}

// A failing case: n values of the test series, change edits the options after the period is set to
// 4, message is the exact expected text, and spoil edits the data, leaving it unchanged by
// default.
struct StlErrorCase {
    std::string name;
    std::size_t n;
    std::function<void(StlOptions&)> change;
    std::string message;
    std::function<void(Vec&)> spoil = [](Vec&) {};
};

class StlErrors : public ::testing::TestWithParam<StlErrorCase> {};

TEST_P(StlErrors, ExactMessage) {
    const StlErrorCase& c = GetParam();
    // sin(t) + 0.1t is finite and not constant, so only the case's change or spoil can make stl
    // fail.
    Vec y(c.n);
    for (std::size_t t = 0; t < c.n; ++t) y[t] = std::sin(static_cast<double>(t)) + 0.1 * static_cast<double>(t);
    c.spoil(y);
    StlOptions o;
    o.period = 4;
    // The change runs after period = 4 is set, so a case can override the period itself.
    c.change(o);
    const auto fit = stl(y, o);
    // Each bad input must come back as an InvalidInput error, with the exact text checked next,
    // rather than a fit.
    ASSERT_FALSE(fit.ok());
    EXPECT_EQ(fit.error().kind, ModelError::Kind::InvalidInput);
    EXPECT_EQ(fit.error().message(), c.message);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// For example, one_value_short has 7 values, fewer than 2 × 4 = 8. huge_period is 2^63 + 1, whose
// double wraps in 64 bits to 2, which is below 20; the case expects the too-few-values message
// anyway, so the length check must not compute twice the period in 64 bits. The NaN and -inf cases
// name the index of the bad value, 3 and the last index 19.
INSTANTIATE_TEST_SUITE_P(
    Inputs, StlErrors,
    ::testing::Values(
        StlErrorCase{"period_unset", 20, [](StlOptions& o) { o.period = 0; },
                     "invalid input: the STL period must be at least 2, got 0"},
        StlErrorCase{"period_1", 20, [](StlOptions& o) { o.period = 1; },
                     "invalid input: the STL period must be at least 2, got 1"},
        StlErrorCase{"one_value_short", 7, [](StlOptions&) {},
                     "invalid input: STL needs at least two periods of data, but 7 values are fewer than twice "
                     "the period 4"},
        StlErrorCase{"empty", 0, [](StlOptions&) {},
                     "invalid input: STL needs at least two periods of data, but 0 values are fewer than twice "
                     "the period 4"},
        StlErrorCase{"huge_period", 20, [](StlOptions& o) { o.period = (std::uint64_t{1} << 63) + 1; },
                     "invalid input: STL needs at least two periods of data, but 20 values are fewer than twice the "
                     "period 9223372036854775809"},
        StlErrorCase{"seasonal_even", 20, [](StlOptions& o) { o.seasonal = 8; },
                     "invalid input: the STL seasonal window must be an odd integer of at least 3, got 8"},
        StlErrorCase{"seasonal_1", 20, [](StlOptions& o) { o.seasonal = 1; },
                     "invalid input: the STL seasonal window must be an odd integer of at least 3, got 1"},
        StlErrorCase{"trend_even", 20, [](StlOptions& o) { o.trend = 10; },
                     "invalid input: the STL trend window must be an odd integer of at least 3, got 10"},
        StlErrorCase{"trend_1", 20, [](StlOptions& o) { o.trend = 1; },
                     "invalid input: the STL trend window must be an odd integer of at least 3, got 1"},
        StlErrorCase{"low_pass_even", 20, [](StlOptions& o) { o.low_pass = 4; },
                     "invalid input: the STL low-pass window must be an odd integer of at least 3, got 4"},
        StlErrorCase{"seasonal_degree_2", 20, [](StlOptions& o) { o.seasonal_deg = 2; },
                     "invalid input: the STL seasonal degree must be 0 or 1, got 2"},
        StlErrorCase{"trend_degree_negative", 20, [](StlOptions& o) { o.trend_deg = -1; },
                     "invalid input: the STL trend degree must be 0 or 1, got -1"},
        StlErrorCase{"low_pass_degree_2", 20, [](StlOptions& o) { o.low_pass_deg = 2; },
                     "invalid input: the STL low-pass degree must be 0 or 1, got 2"},
        StlErrorCase{"seasonal_jump_0", 20, [](StlOptions& o) { o.seasonal_jump = 0; },
                     "invalid input: the STL seasonal jump must be at least 1, got 0"},
        StlErrorCase{"low_pass_jump_0", 20, [](StlOptions& o) { o.low_pass_jump = 0; },
                     "invalid input: the STL low-pass jump must be at least 1, got 0"},
        StlErrorCase{"inner_0", 20, [](StlOptions& o) { o.inner = 0; },
                     "invalid input: STL needs at least one inner iteration, got 0"},
        StlErrorCase{"nan", 20, [](StlOptions&) {}, "invalid input: STL needs finite values, but value 3 is NaN",
                     [](Vec& y) { y[3] = kNaN; }},
        StlErrorCase{"minus_inf", 20, [](StlOptions&) {},
                     "invalid input: STL needs finite values, but value 19 is -inf",
                     [](Vec& y) { y[19] = -kInf; }}),
    [](const ::testing::TestParamInfo<StlErrorCase>& case_info) { return case_info.param.name; });

}  // namespace
