// The KPSS level-stationarity test against statsmodels' kpss on real series
// and their differences, and its p-value table and lag rule.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/selection/differencing.hpp"
#include "core/selection/kpss.hpp"
#include "stl_kpss_oracle.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;
using stl_kpss_oracle::KpssCase;

namespace {

class KpssAgreement : public ::testing::TestWithParam<KpssCase> {};

TEST_P(KpssAgreement, StatisticAndPvalueMatchStatsmodels) {
    const KpssCase& c = GetParam();
    Vec x = load_series(c.series);
    if (c.log)
        for (double& v : x) v = std::log(v);
    for (u64 k = 0; k < c.D; ++k) x = lag_difference(x, c.s);
    for (u64 k = 0; k < c.d; ++k) x = lag_difference(x, 1);
    ASSERT_EQ(x.size(), c.n);
    EXPECT_EQ(kpss_lags(x.size()), c.lags);
    const double stat = kpss_statistic(x, c.lags);
    EXPECT_NEAR(stat, c.statistic, 1e-9 * c.statistic);
    EXPECT_NEAR(kpss_pvalue(stat), c.pvalue, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(RealSeries, KpssAgreement, ::testing::ValuesIn(stl_kpss_oracle::kpss_cases),
                         [](const ::testing::TestParamInfo<KpssCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

struct PvalueCase {
    double statistic;
    double pvalue;
};

class KpssPvalue : public ::testing::TestWithParam<PvalueCase> {};

// The table's own points, midpoints between them (linear interpolation),
// and the clamped tails.
TEST_P(KpssPvalue, InterpolatesTheTable) {
    EXPECT_NEAR(kpss_pvalue(GetParam().statistic), GetParam().pvalue, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Table, KpssPvalue,
                         ::testing::Values(PvalueCase{0.0, 0.10}, PvalueCase{0.2, 0.10}, PvalueCase{0.347, 0.10},
                                           PvalueCase{0.405, 0.075}, PvalueCase{0.463, 0.05},
                                           PvalueCase{0.5185, 0.0375}, PvalueCase{0.574, 0.025},
                                           PvalueCase{0.6565, 0.0175}, PvalueCase{0.739, 0.01},
                                           PvalueCase{5.0, 0.01}));

TEST(KpssPvalue, NaNStaysNaN) { EXPECT_TRUE(std::isnan(kpss_pvalue(std::numeric_limits<double>::quiet_NaN()))); }

// ⌊3·√n/13⌋ steps to 1 at n = 19 (169/9 = 18.8) and to 2 at n = 76
// (4·169/9 = 75.1); 144 values give 2, 4032 give 14.
TEST(KpssLags, ShortTruncationRule) {
    EXPECT_EQ(kpss_lags(0), 0u);
    EXPECT_EQ(kpss_lags(18), 0u);
    EXPECT_EQ(kpss_lags(19), 1u);
    EXPECT_EQ(kpss_lags(75), 1u);
    EXPECT_EQ(kpss_lags(76), 2u);
    EXPECT_EQ(kpss_lags(144), 2u);
    EXPECT_EQ(kpss_lags(4032), 14u);
}

// Without lags the statistic of x = (1, 2, 3) is computable by hand:
// e = (−1, 0, 1), S = (−1, −1, 0), Σ S² = 2, s² = 2/3, η = 2/(9·2/3) = 1/3.
// With one lag, the cross product Σ e_t e_{t−1} = 0 leaves it unchanged;
// for x = (1, 3, 2): e = (−1, 1, 0), S = (−1, 0, 0), Σ e_t e_{t−1} = −1,
// s² = (2 + 2·(1/2)·(−1))/3 = 1/3, η = 1/(9·1/3) = 1/3 as well, against
// 1/(9·2/3) = 1/6 without the lag.
TEST(KpssStatistic, SmallCasesByHand) {
    EXPECT_NEAR(kpss_statistic({1.0, 2.0, 3.0}, 0), 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(kpss_statistic({1.0, 2.0, 3.0}, 1), 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(kpss_statistic({1.0, 3.0, 2.0}, 0), 1.0 / 6.0, 1e-15);
    EXPECT_NEAR(kpss_statistic({1.0, 3.0, 2.0}, 1), 1.0 / 3.0, 1e-15);
}

TEST(KpssStatistic, UndefinedWithoutSpread) {
    EXPECT_TRUE(std::isnan(kpss_statistic(Vec(10, 2.5), 1)));
    EXPECT_TRUE(std::isnan(kpss_statistic(Vec{}, 0)));
}

}  // namespace
