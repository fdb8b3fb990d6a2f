#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/diagnostics.hpp"
#include "core/diagnostics/residuals.hpp"
#include "core/model/params.hpp"
#include "core/statespace/kalman.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Vec normals(std::size_t m, std::uint64_t seed) {
    Normals z(seed);
    Vec r(m);
    for (double& x : r) x = z.next();
    return r;
}

// Upper tail of chi-squared(k) in closed form: for even k,
// e^(−x/2)·Σ_{j<k/2} (x/2)^j/j!; for odd k, erfc(√(x/2)) plus
// e^(−x/2)·Σ_{j=1}^{(k−1)/2} (x/2)^(j−1/2)/Γ(j + 1/2).
double chi_squared_upper(u64 k, double x) {
    const double h = x / 2.0;
    double sum = 0.0;
    if (k % 2 == 0) {
        double term = 1.0;
        for (u64 j = 0; j < k / 2; ++j) {
            sum += term;
            term *= h / static_cast<double>(j + 1);
        }
        return std::exp(-h) * sum;
    }
    for (u64 j = 1; j <= (k - 1) / 2; ++j)
        sum += std::pow(h, static_cast<double>(j) - 0.5) / std::tgamma(static_cast<double>(j) + 0.5);
    return std::erfc(std::sqrt(h)) + std::exp(-h) * sum;
}

// ---------------------------------------------------------------------------
// Ljung–Box: the lag count and degrees of freedom, and Q against the
// autocorrelations written out with Eigen.

struct LagCase {
    std::size_t m;
    u64 k_params;
    u64 lags;
    u64 df;
};

void PrintTo(const LagCase& c, std::ostream* os) { *os << "m=" << c.m << " k=" << c.k_params; }

class LjungBoxLags : public ::testing::TestWithParam<LagCase> {};

TEST_P(LjungBoxLags, LagsDegreesOfFreedomAndStatistic) {
    const LagCase& c = GetParam();
    const Vec r = normals(c.m, 7 + c.m);

    const LjungBox lb = ljung_box(r, c.k_params);

    EXPECT_EQ(lb.df, c.df);
    const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(r.data(), static_cast<Eigen::Index>(c.m));
    const Eigen::VectorXd e = x.array() - x.mean();
    const double m = static_cast<double>(c.m);
    double q = 0.0;
    for (u64 k = 1; k <= c.lags; ++k) {
        const auto len = static_cast<Eigen::Index>(c.m - k);
        const double rho = e.head(len).dot(e.tail(len)) / e.squaredNorm();
        q += rho * rho / (m - static_cast<double>(k));
    }
    q *= m * (m + 2.0);
    EXPECT_NEAR(lb.stat, q, 1e-12 * q);
    EXPECT_NEAR(lb.pvalue, chi_squared_upper(c.df, lb.stat), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LjungBoxLags,
    ::testing::Values(LagCase{20, 3, 4, 1},     // L = 4, reduced by 3
                      LagCase{20, 4, 4, 4},     // k_params = L: not reduced to 0
                      LagCase{20, 7, 4, 4},     // k_params > L
                      LagCase{100, 0, 10, 10},  // L = 10
                      LagCase{131, 3, 10, 7},   // the airline model's residuals after burn
                      LagCase{1000, 2, 10, 8},  // capped at 10
                      LagCase{4, 0, 1, 1},      // ⌊4/5⌋ = 0 raised to 1
                      LagCase{9, 0, 1, 1},
                      LagCase{10, 1, 2, 1},
                      LagCase{54, 2, 10, 8}),
    [](const auto& param_info) {
        std::string name = "m";
        name += std::to_string(param_info.param.m);
        name += "_k";
        name += std::to_string(param_info.param.k_params);
        return name;
    });

// ---------------------------------------------------------------------------
// Jarque–Bera and the variance ratio on small samples with closed forms.

TEST(JarqueBera, ClosedFormOnFourValues) {
    // r = (0, 0, 0, 1): mean 1/4, central moments m2 = 3/16, m3 = 3/32,
    // m4 = 21/256, so skewness² = m3²/m2³ = 4/3 and kurtosis m4/m2² = 7/3.
    const Vec r = {0.0, 0.0, 0.0, 1.0};
    const double excess = 7.0 / 3.0 - 3.0;
    const double jb = 4.0 / 6.0 * (4.0 / 3.0 + excess * excess / 4.0);
    const TestStatistic t = jarque_bera(r);
    EXPECT_NEAR(t.stat, jb, 1e-14);
    EXPECT_NEAR(t.pvalue, std::exp(-jb / 2.0), 1e-15);  // chi-squared(2) upper tail
}

TEST(VarianceRatio, ClosedFormsOfTheFDistribution) {
    // m = 5: h = round(5/3) = 2, blocks (1, 3) and (2, 6), each with one
    // degree of freedom; SS = 2 and 8, H = 4. F(1, 1) has the distribution
    // function (2/π)·atan(√x).
    {
        const TestStatistic t = variance_ratio(Vec{1.0, 3.0, 100.0, 2.0, 6.0});
        EXPECT_DOUBLE_EQ(t.stat, 4.0);
        const double c = 2.0 / std::numbers::pi * std::atan(2.0);
        EXPECT_NEAR(t.pvalue, 2.0 * (1.0 - c), 1e-14);
    }
    // m = 9: h = 3, two degrees of freedom; F(2, 2) has x/(1 + x). The last
    // block has the smaller spread, so the lower tail is the one doubled.
    {
        const Vec r = {0.0, 2.0, 4.0, 50.0, -50.0, 7.0, 1.0, 1.5, 2.0};
        const TestStatistic t = variance_ratio(r);
        const double H = 0.5 / 8.0;  // SS 0.5 over SS 8, equal degrees of freedom
        EXPECT_DOUBLE_EQ(t.stat, H);
        EXPECT_NEAR(t.pvalue, 2.0 * H / (1.0 + H), 1e-14);
    }
}

// ---------------------------------------------------------------------------
// Degenerate residuals give the default statistics, never a failure.

// A test left empty (nullopt) is not degenerate for that sample: it must
// give a finite statistic and p-value.
struct DegenerateCase {
    std::string name;
    Vec r;
    u64 k_params;
    std::optional<LjungBox> ljung_box;
    std::optional<TestStatistic> jarque_bera;
    std::optional<TestStatistic> variance_ratio;
    // The grading: status, and the message (nothing when "ok").
    std::string status;
    std::optional<std::string> message;
};

void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

class Degenerate : public ::testing::TestWithParam<DegenerateCase> {};

void expect_test(const char* what, double stat, double pvalue, const std::optional<TestStatistic>& expected) {
    SCOPED_TRACE(what);
    if (!expected) {
        EXPECT_TRUE(std::isfinite(stat) && stat > 0.0) << stat;
        EXPECT_TRUE(pvalue > 0.0 && pvalue < 1.0) << pvalue;
        return;
    }
    EXPECT_EQ(stat, expected->stat);
    EXPECT_EQ(pvalue, expected->pvalue);
}

TEST_P(Degenerate, DefaultStatistics) {
    const DegenerateCase& c = GetParam();
    const DiagnosticsResult d = residual_tests(c.r, c.k_params);
    std::optional<TestStatistic> lb;
    if (c.ljung_box) {
        lb = TestStatistic{c.ljung_box->stat, c.ljung_box->pvalue};
        EXPECT_EQ(d.ljung_box_df, c.ljung_box->df);
    }
    expect_test("Ljung-Box", d.ljung_box_stat, d.ljung_box_pvalue, lb);
    expect_test("Jarque-Bera", d.jarque_bera_stat, d.jarque_bera_pvalue, c.jarque_bera);
    expect_test("variance ratio", d.het_stat, d.het_pvalue, c.variance_ratio);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.message, c.message);
}

std::vector<DegenerateCase> degenerate_cases() {
    const TestStatistic none{0.0, 1.0};       // Jarque–Bera's default
    const TestStatistic no_blocks{1.0, 1.0};  // the variance ratio's without two blocks
    const TestStatistic flat_first{kInf, 0.0};
    const std::string too_few =
        "Ljung-Box not computed: fewer than 2 residuals; Jarque-Bera not computed: fewer than 3 residuals; "
        "heteroskedasticity not computed: fewer than 5 residuals";
    const std::string flat =
        "Ljung-Box not computed: the residuals have no variation; Jarque-Bera not computed: the residuals have "
        "no variation; heteroskedasticity not computed: the first third of the residuals has no variation";
    Normals z(17);
    Vec normal(60);
    for (double& v : normal) v = z.next();
    return {
        {"empty", {}, 2, LjungBox{0, 1, 1}, none, no_blocks, "failed", too_few},
        // All equal: L = 6 not reduced by k_params; the first block has no
        // spread, so the variance ratio is +inf with p = 0.
        {"constant_30", Vec(30, 0.7), 3, LjungBox{0, 1, 6}, none, flat_first, "failed", flat},
        // Zeros (residuals of observations without a positive prediction
        // variance) count like any other value.
        {"zeros_12", Vec(12, 0.0), 0, LjungBox{0, 1, 2}, none, flat_first, "failed", flat},
        // One value: the Ljung-Box of 0 with p = 1 that used to pass unremarked.
        {"one_value", {2.5}, 0, LjungBox{0, 1, 1}, none, no_blocks, "failed", too_few},
        // m = 2: Jarque–Bera needs three values; h = 1.
        {"two_values", {1.0, -1.0}, 0, std::nullopt, none, no_blocks, "partial",
         "Jarque-Bera not computed: fewer than 3 residuals; heteroskedasticity not computed: fewer than 5 "
         "residuals"},
        // m = 3: h = 1, so no variance ratio, but Jarque–Bera is computed.
        {"three_values", {1.0, 2.0, 4.0}, 0, std::nullopt, std::nullopt, no_blocks, "partial",
         "heteroskedasticity not computed: fewer than 5 residuals"},
        // m = 5: h = 2 and 2h ≤ 5; a flat first block.
        {"five_flat_start", {1.0, 1.0, 3.0, -2.0, 5.0}, 0, std::nullopt, std::nullopt, flat_first, "partial",
         "heteroskedasticity not computed: the first third of the residuals has no variation"},
        {"sixty_normals", normal, 2, std::nullopt, std::nullopt, std::nullopt, "ok", std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Residuals, Degenerate, ::testing::ValuesIn(degenerate_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Residuals that are not finite make every statistic meaningless, whatever
// numbers come out; finite residuals whose sums overflow give statistics that
// are not finite, each graded as such.
TEST(DiagnosticsGrading, NonFiniteResidualsAndStatistics) {
    const DiagnosticsResult with_inf = residual_tests(Vec{1.0, kInf, 2.0, -1.0, 0.5, 3.0}, 0);
    EXPECT_EQ(with_inf.status, "failed");
    EXPECT_EQ(with_inf.message, "1 of 6 standardized residuals are not finite; no test is computed from them");

    const DiagnosticsResult overflowed = residual_tests(Vec{1e200, -1e200, 1e200, -1e200, 1e200, -1e200}, 0);
    EXPECT_TRUE(std::isnan(overflowed.ljung_box_stat));
    EXPECT_EQ(overflowed.status, "failed");
    EXPECT_EQ(overflowed.message,
              "Ljung-Box not computed: its statistic is not finite; Jarque-Bera not computed: its statistic is "
              "not finite; heteroskedasticity not computed: its statistic is not finite");
}

// ---------------------------------------------------------------------------
// Residuals of real models.

struct ResidualCase {
    std::string name;
    ModelSpec spec;
    Vec params;
    std::function<Vec()> series;
    std::size_t length;  // innovations recorded
    u64 burn;
};

void PrintTo(const ResidualCase& c, std::ostream* os) { *os << c.name; }

class Residuals : public ::testing::TestWithParam<ResidualCase> {};

// The standardized residuals and prediction variances from the `burn`-th
// on rebuild the log-likelihood: −½·Σ (ln 2π + ln(F_t·f) + r_t²). Under a
// concentrated scale f = σ̂² = S/n_eff makes Σ r_t² = n_eff, and the sum is
// the profile likelihood.
TEST_P(Residuals, RebuildTheLogLikelihood) {
    const ResidualCase& c = GetParam();
    const Vec y = c.series();
    auto split = split_params(c.params, c.spec);
    ASSERT_TRUE(split.ok());
    auto res = residuals(y, c.spec, *split, nullptr);
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_EQ(res->residuals.size(), c.length);
    ASSERT_EQ(res->standardized_residuals.size(), c.length);
    ASSERT_EQ(res->prediction_variances.size(), c.length);
    EXPECT_EQ(res->burn, c.burn);

    double ll = 0.0, sum_r2 = 0.0;
    for (std::size_t t = c.burn; t < c.length; ++t) {
        const double r = res->standardized_residuals[t];
        EXPECT_DOUBLE_EQ(r * std::sqrt(res->prediction_variances[t]), res->residuals[t]);
        ll += -0.5 * (kLog2Pi + std::log(res->prediction_variances[t]) + r * r);
        sum_r2 += r * r;
    }
    auto expected = loglike_series(y, *split, c.spec, nullptr);
    ASSERT_TRUE(expected.ok());
    EXPECT_NEAR(ll, expected->loglike, 1e-9 * std::abs(expected->loglike));
    if (c.spec.concentrate_scale) {
        EXPECT_NEAR(sum_r2, static_cast<double>(c.length - c.burn), 1e-9 * static_cast<double>(c.length));
    }
}

std::vector<ResidualCase> residual_cases() {
    const ModelSpec airline = make_spec({0, 1, 1, 0, 1, 1, 12});
    const Vec airline_params = {-0.4019, -0.5571, 0.0013476};
    return {
        {"airline", airline, airline_params, log_air_passengers, 144, 13},
        {"airline_concentrated", make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::None, 0, true), {-0.4019, -0.5571},
         log_air_passengers, 144, 13},
        // The differenced series is 13 shorter and nothing is burnt.
        {"airline_simple_differenced", simple_differenced(airline), airline_params, log_air_passengers, 131, 0},
        {"airline_diffuse", diffuse(airline), airline_params, log_air_passengers, 144, 27},
        {"ar1_trend_c_nile", make_spec({1, 0, 0}, TrendKind::Constant), {452.8, 0.5076, 21030.0},
         [] { return load_series("Nile"); }, 100, 0},
    };
}

INSTANTIATE_TEST_SUITE_P(Models, Residuals, ::testing::ValuesIn(residual_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The tests run on the standardized residuals from `burn` on: with d = 1,
// D = 1 and s = 12 the first 13 have prediction variances from the 1e6
// start and are near zero, which would push the variance ratio towards
// heteroskedasticity and Jarque–Bera towards excess kurtosis.
TEST(Diagnostics, TestsStartAfterTheBurntObservations) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({0, 1, 1, 0, 1, 1, 12});
    const Vec params = {-0.4019, -0.5571, 0.0013476};
    auto d = diagnostics(y, spec, params, nullptr);
    ASSERT_TRUE(d.ok()) << d.error().message();

    auto res = residuals(y, spec, *split_params(params, spec), nullptr);
    ASSERT_TRUE(res.ok());
    const std::span<const double> all(res->standardized_residuals);
    const DiagnosticsResult after_burn = residual_tests(all.subspan(13), 3);
    const DiagnosticsResult everything = residual_tests(all, 3);

    EXPECT_EQ(d->ljung_box_df, 7u);  // 131 residuals: 10 lags less 3 parameters
    EXPECT_EQ(d->ljung_box_stat, after_burn.ljung_box_stat);
    EXPECT_EQ(d->jarque_bera_stat, after_burn.jarque_bera_stat);
    EXPECT_EQ(d->het_stat, after_burn.het_stat);
    EXPECT_EQ(d->het_pvalue, after_burn.het_pvalue);
    // The burnt residuals would make a difference.
    EXPECT_GT(everything.jarque_bera_stat, 2.0 * after_burn.jarque_bera_stat);
    EXPECT_NE(everything.het_stat, after_burn.het_stat);
}

TEST(Diagnostics, ErrorsOfTheSplitTheVarianceAndTheFilter) {
    const Vec y = load_series("Nile");
    auto wrong_length = diagnostics(y, make_spec({1, 0, 0}), Vec{0.5}, nullptr);
    ASSERT_FALSE(wrong_length.ok());
    EXPECT_EQ(wrong_length.error().message(), "parameter length mismatch: expected 2, got 1");

    auto no_variance = diagnostics(y, make_spec({1, 0, 0}), Vec{0.5, 0.0}, nullptr);
    ASSERT_FALSE(no_variance.ok());
    EXPECT_EQ(no_variance.error().message(), "data error: variance sigma2 must be positive, got 0");

    // Every state diffuse: the airline model burns 27 observations.
    const Vec short_y(y.begin(), y.begin() + 27);
    auto too_short = diagnostics(short_y, diffuse(make_spec({0, 1, 1, 0, 1, 1, 12})), Vec{-0.4, -0.5, 1.0}, nullptr);
    ASSERT_FALSE(too_short.ok());
    EXPECT_EQ(too_short.error().message(), "data error: Not enough observations: n=27 <= burn=27");
}

}  // namespace
