#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/roots.hpp"
#include "core/estimation/start_params.hpp"
#include "core/model/spec.hpp"
#include "start_params_oracle.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

TrendKind trend_kind(const std::string& t) {
    if (t == "c") return TrendKind::Constant;
    if (t == "t") return TrendKind::Linear;
    if (t == "ct") return TrendKind::ConstantLinear;
    return TrendKind::None;
}

Vec head_of(Vec v, std::size_t head) {
    if (head > 0 && head < v.size()) v.resize(head);
    return v;
}

Vec logged(Vec v) {
    for (double& x : v) x = std::log(x);
    return v;
}

// ---------------------------------------------------------------------------
// Agreement with the independent NumPy computation stored in
// start_params_oracle.hpp (made by tests/core/oracles/make_start_params_oracle.py
// with numpy.linalg.lstsq on explicitly built lagged designs).

class StartParamsOracleTest : public ::testing::TestWithParam<StartParamsOracle> {};

TEST_P(StartParamsOracleTest, MatchesNumpyLeastSquares) {
    const StartParamsOracle& c = GetParam();
    Vec y = head_of(load_series(c.series), c.head);
    if (c.log) y = logged(y);
    Columns exog;
    for (const std::string name : c.exog) {
        const bool take_log = name.rfind("log:", 0) == 0;
        Vec col = head_of(load_series(take_log ? name.substr(4) : name), c.head);
        exog.push_back(take_log ? logged(col) : col);
    }
    const ModelSpec spec = make_spec({c.p, c.d, c.q, c.P, c.D, c.Q, c.s}, trend_kind(c.trend), exog.size(),
                                     c.concentrate_scale);

    const auto got = start_params(y, spec, exog.empty() ? nullptr : &exog);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_NEAR((*got)[i], c.expected[i], 1e-9 * std::abs(c.expected[i]) + 1e-12) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(RealSeries, StartParamsOracleTest, ::testing::ValuesIn(start_params_oracle()),
                         [](const ::testing::TestParamInfo<StartParamsOracle>& case_info) {
                             return std::string(case_info.param.name);
                         });

// ---------------------------------------------------------------------------
// The plausibility reset.

// With s = 4 and one seasonal AR lag, the regression pairs y_{t−4} with y_t
// for t = 4..7: the regressors [1, 0, 0, 0] and the responses [c, 0, 0, 0]
// are disjoint parts of the series and the estimate is exactly c.
Vec seasonal_ar_probe(double c) { return {1.0, 0.0, 0.0, 0.0, c, 0.0, 0.0, 0.0}; }

TEST(StartParamsReset, ExactlyPointNineNineIsKept) {
    const ModelSpec spec = make_spec({0, 0, 0, 1, 0, 0, 4});
    const auto hr = hannan_rissanen(seasonal_ar_probe(0.99), {4}, {});
    ASSERT_TRUE(hr.has_value());
    ASSERT_EQ(hr->ar[0], 0.99);  // the probe really sits on the boundary
    const auto got = start_params(seasonal_ar_probe(0.99), spec, nullptr);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)[0], 0.99);
}

TEST(StartParamsReset, AboveBoundIsZeroed) {
    const ModelSpec spec = make_spec({0, 0, 0, 1, 0, 0, 4});
    const double above = std::nextafter(0.99, 1.0);
    const auto hr = hannan_rissanen(seasonal_ar_probe(above), {4}, {});
    ASSERT_TRUE(hr.has_value());
    ASSERT_EQ(hr->ar[0], above);
    const auto got = start_params(seasonal_ar_probe(above), spec, nullptr);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)[0], 0.0);
    const auto negative = start_params(seasonal_ar_probe(-above), spec, nullptr);
    ASSERT_TRUE(negative.ok());
    EXPECT_EQ((*negative)[0], 0.0);
}

// The series less its mean: what the regression start leaves of a "c" model.
Vec centred_on_mean(const Vec& y) {
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    Vec centred = y;
    for (double& v : centred) v -= mean;
    return centred;
}

// Log lynx AR(2): φ_1 ≈ 1.38 exceeds 0.99, but the block's inverse roots
// (modulus 0.86) lie inside the circle: an ordinary stationary start, kept
// whole beside the MA block.
TEST(StartParamsReset, StationaryBlockWithLargeCoefficientStays) {
    const Vec y = logged(load_series("lynx"));
    const Vec centred = centred_on_mean(y);
    const auto hr = hannan_rissanen(centred, {1, 2}, {1});
    ASSERT_TRUE(hr.has_value());
    ASSERT_GT(std::abs(hr->ar[0]), 0.99);
    for (const Complex& root : inverse_roots(hr->ar, LagSide::Ar)) ASSERT_LT(std::abs(root), 0.99);

    const auto got = start_params(y, make_spec({2, 0, 1}, TrendKind::Constant), nullptr);
    ASSERT_TRUE(got.ok());
    EXPECT_NEAR((*got)[1], hr->ar[0], 1e-12);
    EXPECT_NEAR((*got)[2], hr->ar[1], 1e-12);
    EXPECT_NEAR((*got)[3], hr->ma[0], 1e-12);
}

// Log lynx (4,0,4): every MA coefficient is below 0.99 in magnitude, yet
// the MA polynomial has a pair of inverse roots of modulus 1.02. The whole
// block goes; the AR block (φ_3 ≈ −1.44, non-stationary) goes too.
TEST(StartParamsReset, NonInvertibleBlockOfSmallCoefficientsGoes) {
    const Vec y = logged(load_series("lynx"));
    const Vec centred = centred_on_mean(y);
    const auto hr = hannan_rissanen(centred, {1, 2, 3, 4}, {1, 2, 3, 4});
    ASSERT_TRUE(hr.has_value());
    for (double c : hr->ma) ASSERT_LT(std::abs(c), 0.99);
    double largest = 0.0;
    for (const Complex& root : inverse_roots(hr->ma, LagSide::Ma)) largest = std::max(largest, std::abs(root));
    ASSERT_GT(largest, 1.0);

    const auto got = start_params(y, make_spec({4, 0, 4}, TrendKind::Constant), nullptr);
    ASSERT_TRUE(got.ok());
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ((*got)[i], 0.0) << "entry " << i;
}

// ---------------------------------------------------------------------------
// Short series and the two stages' length rules.

// MA(4) on 15 values: the long autoregression of order 8 has 7 rows, and the
// second stage from t0 = 12 would have 3 rows for 4 MA lags. The MA block
// starts at zero and the variance is that of the detrended series.
TEST(StartParamsLength, MaFourOnFifteenObservations) {
    const Vec y = head_of(load_series("Nile"), 15);
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= 15.0;
    Vec centred = y;
    double ss = 0.0;
    for (double& v : centred) {
        v -= mean;
        ss += v * v;
    }
    EXPECT_FALSE(hannan_rissanen(centred, {}, {1, 2, 3, 4}).has_value());

    const auto got = start_params(y, make_spec({0, 0, 4}, TrendKind::Constant), nullptr);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 6u);
    EXPECT_NEAR((*got)[0], mean, 1e-9 * mean);
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ((*got)[i], 0.0);
    EXPECT_NEAR((*got)[5], ss / 15.0, 1e-9 * ss / 15.0);
}

// A series with at most two values after differencing gives zeros, the
// variance included.
TEST(StartParamsLength, TooShortAfterDifferencingGivesZeros) {
    const Vec air = load_series("AirPassengers");
    const ModelSpec airline = make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::Constant);
    for (std::size_t n : {12u, 13u, 14u, 15u}) {
        const auto got = start_params(head_of(air, n), airline, nullptr);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got->size(), airline.k_params());
        const bool zeros = std::all_of(got->begin(), got->end(), [](double v) { return v == 0.0; });
        // 15 values leave 2 after (1 − L)(1 − L^12).
        EXPECT_TRUE(zeros) << n;
    }
    const auto sixteen = start_params(head_of(air, 16), airline, nullptr);
    ASSERT_TRUE(sixteen.ok());
    EXPECT_NE(sixteen->back(), 0.0);
}

// ---------------------------------------------------------------------------
// The trend regressor is the position in the raw series.

// y_t = c·t(t+1)/2 has first differences w_i = y_{i+1} − y_i = c·(i + 1),
// proportional to the position i + 1 of w_i in the raw series, whose last
// value is n − 1: the slope is c exactly when the regressor is that
// position, and the detrended series vanishes.
TEST(StartParamsTrend, LinearRegressorIsThePositionInTheRawSeries) {
    const double c = 0.3;
    const std::size_t n = 40;
    Vec y(n);
    for (std::size_t t = 0; t < n; ++t) y[t] = c * static_cast<double>(t * (t + 1)) / 2.0;
    const auto got = start_params(y, make_spec({0, 1, 0}, TrendKind::Linear), nullptr);
    ASSERT_TRUE(got.ok());
    EXPECT_NEAR((*got)[0], c, 1e-12);
    EXPECT_EQ((*got)[1], 1e-6);  // population variance of a vanishing residual, floored

    // With (1 − L)(1 − L^4) five values are lost, so w_i sits at position
    // i + 5 and the last at n − 1: the slope is the no-intercept regression
    // of w on those positions.
    const ModelSpec seasonal = make_spec({0, 1, 0, 0, 1, 0, 4}, TrendKind::Linear);
    Vec z(n);
    Normals draws(7);
    for (double& v : z) v = draws.next();
    Vec w(n - 5);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = z[i + 5] - z[i + 4] - z[i + 1] + z[i];
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double tau = static_cast<double>(i + 5);
        num += tau * w[i];
        den += tau * tau;
    }
    const auto sgot = start_params(z, seasonal, nullptr);
    ASSERT_TRUE(sgot.ok());
    EXPECT_NEAR((*sgot)[0], num / den, 1e-12 * std::abs(num / den));
}

// ---------------------------------------------------------------------------
// Variance rules and the length check.

TEST(StartParamsVariance, WhiteNoiseConstantSeriesIsFloored) {
    const Vec y(30, 4.5);
    const auto got = start_params(y, make_spec({0, 0, 0}, TrendKind::Constant), nullptr);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_NEAR((*got)[0], 4.5, 1e-12);
    EXPECT_EQ((*got)[1], 1e-6);
}

TEST(StartParamsVariance, ConcentratedScaleHasNoVariance) {
    const auto got = start_params(load_series("Nile"), make_spec({1, 1, 1}, TrendKind::None, 0, true), nullptr);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), 2u);
}

TEST(StartParamsExog, MissingColumnsGiveZeroCoefficients) {
    const Vec y = load_series("Nile");
    const auto got = start_params(y, make_spec({1, 0, 0}, TrendKind::Constant, 2), nullptr);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 5u);
    EXPECT_EQ((*got)[1], 0.0);
    EXPECT_EQ((*got)[2], 0.0);
}

TEST(StartParamsExog, ColumnCountOtherThanDeclaredFailsTheLengthCheck) {
    const Vec y = load_series("Seatbelts_DriversKilled");
    const Columns x = {load_series("Seatbelts_front"), logged(load_series("Seatbelts_front"))};
    const auto got = start_params(y, make_spec({1, 0, 0}, TrendKind::None, 1), &x);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ModelError::Kind::DataError);
    EXPECT_EQ(got.error().message(), "data error: failed to build start params: expected length 3, got 4");
}

// ---------------------------------------------------------------------------
// The least-squares solve.

TEST(LeastSquares, RankDeficientDesignGivesTheMinimumNormSolution) {
    // Two equal columns: every β with β_1 + β_2 = mean(z) fits; the minimum
    // norm one splits it evenly.
    const Columns X = {Vec(5, 1.0), Vec(5, 1.0)};
    const Vec z = {1.0, 2.0, 3.0, 4.0, 5.0};
    const auto beta = least_squares(X, z);
    ASSERT_TRUE(beta.has_value());
    EXPECT_NEAR((*beta)[0], 1.5, 1e-12);
    EXPECT_NEAR((*beta)[1], 1.5, 1e-12);
}

TEST(LeastSquares, UsesTheFirstRowsOfTheShortestInput) {
    // z = 2·x on the first three rows only; the later rows of the longer
    // inputs would pull the slope away.
    const Columns X = {{1.0, 2.0, 3.0, 4.0, 5.0}};
    const Vec z = {2.0, 4.0, 6.0};
    const auto beta = least_squares(X, z);
    ASSERT_TRUE(beta.has_value());
    EXPECT_NEAR((*beta)[0], 2.0, 1e-14);
    const Columns X2 = {{1.0, 2.0, 3.0}};
    const Vec z2 = {2.0, 4.0, 6.0, 100.0, -7.0};
    EXPECT_NEAR((*least_squares(X2, z2))[0], 2.0, 1e-14);
}

TEST(LeastSquares, DegenerateShapes) {
    EXPECT_EQ(*least_squares({}, Vec{1.0, 2.0}), Vec{});
    EXPECT_EQ(*least_squares({Vec{}, Vec{}}, Vec{1.0}), (Vec{0.0, 0.0}));
    EXPECT_FALSE(least_squares({Vec{1.0, 2.0}, Vec{3.0, 5.0}, Vec{0.0, 1.0}}, Vec{1.0, 2.0}).has_value());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(least_squares({Vec{1.0, nan, 3.0}}, Vec{1.0, 2.0, 3.0}).has_value());
}

}  // namespace
