// The choice of differencing orders on real series against R's
// forecast::nsdiffs(test = "seas") and forecast::ndiffs(test = "kpss"), and
// the strength of the STL seasonal component against R's
// forecast:::seas.heuristic, whose decomposition is R's Fortran stl.
//
// The R values were computed once, by hand, with R 4.2.2, forecast 8.20 and
// urca 1.3.3, for each series x of data/ with frequency m:
//   strength  forecast:::seas.heuristic(ts(x, frequency = m))
//   D1, D2    nsdiffs(ts(x, frequency = m), test = "seas", max.D = 1 or 2)
//   d         ndiffs(x)  (max.d = 2);  d1: ndiffs(x, max.d = 1)
//   d_after   ndiffs(diff(x, lag = m, differences = D1)), as auto.arima
//             chooses d after the seasonal differences.
// Non-seasonal series (m = 1) have no strength and no D.

#include <cmath>
#include <string>
#include <vector>

#include <random>

#include <gtest/gtest.h>

#include "core/selection/differencing.hpp"
#include "core/selection/stl.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

struct ChoiceCase {
    std::string name;
    std::string series;
    bool log;
    u64 period;       // 1: not seasonal
    double strength;  // R's; unused when period is 1
    u64 D1, D2, d, d1, d_after;
};

Vec series_of(const ChoiceCase& c) {
    Vec y = load_series(c.series);
    if (c.log)
        for (double& v : y) v = std::log(v);
    return y;
}

const std::vector<ChoiceCase>& choice_cases() {
    static const std::vector<ChoiceCase> cases = {
        {"air", "AirPassengers", false, 12, 0.94067249031021838, 1, 1, 1, 1, 1},
        {"log_air", "AirPassengers", true, 12, 0.96445397004482281, 1, 1, 1, 1, 1},
        {"usacc", "USAccDeaths", false, 12, 0.94479446488915575, 1, 1, 0, 0, 1},
        {"seatbelts_killed", "Seatbelts_DriversKilled", false, 12, 0.68613937826796156, 1, 1, 1, 1, 0},
        {"seatbelts_front", "Seatbelts_front", false, 12, 0.73412927120531957, 1, 1, 1, 1, 0},
        {"freeny_p4", "freeny.y", false, 4, 0.44956342339077271, 0, 0, 1, 1, 1},
        {"nile", "Nile", false, 1, 0.0, 0, 0, 1, 1, 1},
        {"lynx", "lynx", false, 1, 0.0, 0, 0, 0, 0, 0},
        {"log_lynx", "lynx", true, 1, 0.0, 0, 0, 0, 0, 0},
        {"sunspot", "sunspot.month", false, 12, 0.21954914658656, 0, 0, 1, 1, 1},
        {"taylor_p48", "taylor", false, 48, 0.95075834177094376, 1, 1, 0, 0, 0},
        {"dax_p260", "EuStockMarkets_DAX", false, 260, 0.33201144759385537, 0, 0, 2, 1, 2},
    };
    return cases;
}

class ChoiceAgainstR : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceAgainstR, SeasonalStrength) {
    const ChoiceCase& c = GetParam();
    if (c.period == 1)
        EXPECT_EQ(seasonal_strength(series_of(c), c.period), 0.0);
    else
        EXPECT_NEAR(seasonal_strength(series_of(c), c.period), c.strength, 1e-9);
}

TEST_P(ChoiceAgainstR, SeasonalDifferences) {
    const ChoiceCase& c = GetParam();
    const Vec y = series_of(c);
    EXPECT_EQ(choose_seasonal_differences(y, c.period, 1), c.D1);
    EXPECT_EQ(choose_seasonal_differences(y, c.period, 2), c.D2);
}

TEST_P(ChoiceAgainstR, Differences) {
    const ChoiceCase& c = GetParam();
    const Vec y = series_of(c);
    EXPECT_EQ(choose_differences(y, 2), c.d);
    EXPECT_EQ(choose_differences(y, 1), c.d1);
    Vec after = y;
    for (u64 k = 0; k < c.D1; ++k) after = lag_difference(after, c.period);
    EXPECT_EQ(choose_differences(after, 2), c.d_after);
}

INSTANTIATE_TEST_SUITE_P(RealSeries, ChoiceAgainstR, ::testing::ValuesIn(choice_cases()),
                         [](const ::testing::TestParamInfo<ChoiceCase>& case_info) { return case_info.param.name; });

// R: nsdiffs of the first 24 AirPassengers (two periods exactly) is 0, R's
// stl refusing them; of the first 25, 26 and 36 it is 1.
TEST(SeasonalDifferences, NeedMoreThanTwoPeriods) {
    const Vec air = load_series("AirPassengers");
    auto head = [&](std::size_t k) { return Vec(air.begin(), air.begin() + static_cast<std::ptrdiff_t>(k)); };
    EXPECT_EQ(choose_seasonal_differences(head(24), 12, 1), 0u);
    EXPECT_EQ(choose_seasonal_differences(head(25), 12, 1), 1u);
    EXPECT_EQ(choose_seasonal_differences(head(26), 12, 1), 1u);
    EXPECT_EQ(choose_seasonal_differences(head(36), 12, 1), 1u);
}

// A strong pure season on a line: the first seasonal difference leaves the
// constant 12·slope, where the search stops whatever max_D allows.
TEST(SeasonalDifferences, StopsAtAConstantSeries) {
    Vec y(120);
    for (std::size_t t = 0; t < y.size(); ++t)
        y[t] = 0.5 * static_cast<double>(t) + 10.0 * std::sin(6.283185307179586 * static_cast<double>(t % 12) / 12.0);
    EXPECT_EQ(choose_seasonal_differences(y, 12, 3), 1u);
}

TEST(SeasonalDifferences, DegenerateInputsGiveZero) {
    const Vec air = load_series("AirPassengers");
    EXPECT_EQ(choose_seasonal_differences(air, 12, 0), 0u);
    EXPECT_EQ(choose_seasonal_differences(air, 1, 1), 0u);
    EXPECT_EQ(choose_seasonal_differences(air, 0, 1), 0u);
    EXPECT_EQ(choose_seasonal_differences(Vec(60, 3.0), 12, 1), 0u);
    EXPECT_EQ(choose_seasonal_differences(Vec{}, 12, 1), 0u);
    EXPECT_EQ(choose_seasonal_differences(air, (std::uint64_t{1} << 63) + 1, 1), 0u);
    Vec broken = air;
    broken[7] = std::nan("");
    EXPECT_EQ(choose_seasonal_differences(broken, 12, 1), 0u);
    EXPECT_EQ(choose_differences(broken, 2), 0u);
}

// A line needs one difference, which leaves it constant up to rounding
// (0.1·t is not exactly equidistant in binary); a parabola needs two; the
// limit caps the count.
TEST(Differences, PolynomialTrends) {
    Vec line(50), parabola(50);
    for (std::size_t t = 0; t < line.size(); ++t) {
        line[t] = 3.0 + 0.1 * static_cast<double>(t);
        parabola[t] = 0.01 * static_cast<double>(t * t);
    }
    EXPECT_EQ(choose_differences(line, 2), 1u);
    EXPECT_EQ(choose_differences(parabola, 2), 2u);
    EXPECT_EQ(choose_differences(parabola, 1), 1u);
    EXPECT_EQ(choose_differences(parabola, 0), 0u);
}

TEST(Differences, DegenerateInputsGiveZero) {
    EXPECT_EQ(choose_differences(Vec(30, -2.0), 2), 0u);
    EXPECT_EQ(choose_differences(Vec{}, 2), 0u);
    EXPECT_EQ(choose_differences(Vec{1.0, 5.0}, 2), 0u);
}

TEST(IsConstant, UpToRoundingOnly) {
    EXPECT_TRUE(is_constant({}));
    EXPECT_TRUE(is_constant({0.0, 0.0}));
    EXPECT_TRUE(is_constant({0.1, 0.1 + 1e-17, 0.30000000000000004 - 0.2}));
    EXPECT_FALSE(is_constant({1.0, 1.0, 1.0 + 1e-6}));
    EXPECT_FALSE(is_constant({0.0, 1e-7}));
    // A spread of 1e-9 of the level is data, not rounding, whatever the level.
    EXPECT_FALSE(is_constant({1e9, 1e9 + 1.0, 1e9 - 2.0}));
    EXPECT_FALSE(is_constant({1e12, 1e12 + 10.0, 1e12 - 10.0}));
    // Differences of a linear trend at level 1e9 carry rounding of 1e-7, large
    // beside their own size (0.1) but not beside the level they came from.
    const Vec steps{0.1, 0.1 + 1.2e-7, 0.1 - 1.2e-7, 0.1};
    EXPECT_FALSE(is_constant(steps));
    EXPECT_TRUE(is_constant(steps, 1e9));
}

// The number of differences of a random walk does not depend on its level.
TEST(Differences, RandomWalkAtAnyLevel) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> step(0.0, 1.0);
    Vec walk(200);
    double level = 0.0;
    for (double& v : walk) v = (level += step(rng));
    for (double shift : {0.0, 1e4, 1e9, 1e12}) {
        Vec shifted = walk;
        for (double& v : shifted) v += shift;
        EXPECT_EQ(choose_differences(shifted, 2), 1u) << "level " << shift;
    }
}

struct LagCase {
    std::string name;
    Vec x;
    u64 lag;
    Vec expected;
};

class LagDifference : public ::testing::TestWithParam<LagCase> {};

TEST_P(LagDifference, Values) { EXPECT_EQ(lag_difference(GetParam().x, GetParam().lag), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LagDifference,
    ::testing::Values(LagCase{"first", {1.0, 4.0, 9.0, 16.0}, 1, {3.0, 5.0, 7.0}},
                      LagCase{"seasonal", {1.0, 2.0, 4.0, 7.0, 11.0}, 2, {3.0, 5.0, 7.0}},
                      LagCase{"one_left", {1.0, 2.0, 4.0}, 2, {3.0}},
                      LagCase{"lag_equals_length", {1.0, 2.0}, 2, {}}, LagCase{"lag_exceeds_length", {1.0}, 3, {}},
                      LagCase{"lag_zero", {1.0, 2.0}, 0, {0.0, 0.0}}),
    [](const ::testing::TestParamInfo<LagCase>& case_info) { return case_info.param.name; });

}  // namespace
