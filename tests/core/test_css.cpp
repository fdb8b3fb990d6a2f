#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/css.hpp"
#include "core/estimation/objective.hpp"
#include "core/estimation/start_params.hpp"
#include "core/model/params.hpp"
#include "core/optimizer/nelder_mead.hpp"
#include "css_optimum_oracle.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

Vec logged(Vec v) {
    for (double& x : v) x = std::log(x);
    return v;
}

// (1 − L)^d (1 − L^s)^D x, regular rounds first (the operators commute).
Vec difference_direct(Vec x, u64 d, u64 D, u64 s) {
    for (u64 r = 0; r < d; ++r) {
        Vec z(x.size() - 1);
        for (std::size_t t = 0; t < z.size(); ++t) z[t] = x[t + 1] - x[t];
        x = z;
    }
    for (u64 r = 0; r < D; ++r) {
        Vec z(x.size() - s);
        for (std::size_t t = 0; t < z.size(); ++t) z[t] = x[t + s] - x[t];
        x = z;
    }
    return x;
}

// The CSS log-likelihood written from the model equation
//   (1 − Σφ_i L^i)(1 − ΣΦ_j L^{sj}) w_t = (1 + Σθ_i L^i)(1 + ΣΘ_j L^{sj}) e_t
// with its four cross sums spelled out, residuals zero before
// t0 = max(p + sP, q + sQ).
double css_direct(const Vec& y, const ModelSpec& m, const SplitParams& prm, const Columns* exog) {
    Vec w = difference_direct(y, m.d, m.D, m.s);
    if (exog && exog->size() == prm.exog.size())
        for (std::size_t i = 0; i < exog->size(); ++i) {
            const Vec x = difference_direct((*exog)[i], m.d, m.D, m.s);
            // Both have the same length here: columns as long as the series.
            for (std::size_t t = 0; t < w.size(); ++t) w[t] -= prm.exog[i] * x[t];
        }
    const std::size_t n = w.size();
    const std::size_t t0 = std::max(m.p + m.s * m.P, m.q + m.s * m.Q);
    if (t0 >= n) return kMinusInf;
    Vec e(n, 0.0);
    double ssr = 0.0;
    for (std::size_t t = t0; t < n; ++t) {
        double ar_side = w[t];
        for (std::size_t i = 1; i <= m.p; ++i) ar_side -= prm.ar[i - 1] * w[t - i];
        for (std::size_t j = 1; j <= m.P; ++j) ar_side -= prm.seasonal_ar[j - 1] * w[t - m.s * j];
        for (std::size_t i = 1; i <= m.p; ++i)
            for (std::size_t j = 1; j <= m.P; ++j)
                ar_side += prm.ar[i - 1] * prm.seasonal_ar[j - 1] * w[t - i - m.s * j];
        double ma_side = 0.0;
        for (std::size_t i = 1; i <= m.q; ++i) ma_side += prm.ma[i - 1] * e[t - i];
        for (std::size_t j = 1; j <= m.Q; ++j) ma_side += prm.seasonal_ma[j - 1] * e[t - m.s * j];
        for (std::size_t i = 1; i <= m.q; ++i)
            for (std::size_t j = 1; j <= m.Q; ++j)
                ma_side += prm.ma[i - 1] * prm.seasonal_ma[j - 1] * e[t - i - m.s * j];
        e[t] = ar_side - ma_side;
        ssr += e[t] * e[t];
    }
    const double N = static_cast<double>(n - t0);
    return -0.5 * N * std::log(ssr / N) - 0.5 * N;
}

struct CssCase {
    std::string name;
    ModelSpec spec;
    Vec y;
    std::optional<Columns> exog;
    Vec params;  // constrained
};

void PrintTo(const CssCase& c, std::ostream* os) { *os << c.name; }

std::vector<CssCase> css_cases() {
    const Vec air = log_air_passengers();
    const Vec nile = load_series("Nile");
    const Vec lynx = logged(load_series("lynx"));
    const Vec usacc = load_series("USAccDeaths");
    const Vec killed = logged(load_series("Seatbelts_DriversKilled"));
    const Columns front = {logged(load_series("Seatbelts_front"))};
    return {
        {"airline_log_air", make_spec({0, 1, 1, 0, 1, 1, 12}), air, std::nullopt, {-0.4, -0.6, 0.0014}},
        {"sarima211_111_log_air", make_spec({2, 1, 1, 1, 1, 1, 12}), air, std::nullopt,
         {0.3, -0.1, -0.6, 0.2, -0.7, 0.0013}},
        {"arima111_nile", make_spec({1, 1, 1}), nile, std::nullopt, {0.25, -0.85, 20000.0}},
        {"ar2_log_lynx_trend_ignored", make_spec({2, 0, 0}, TrendKind::Constant), lynx, std::nullopt,
         {6.7, 1.1, -0.4, 0.3}},
        {"sar2_sma1_usacc", make_spec({1, 1, 1, 2, 0, 1, 12}), usacc, std::nullopt,
         {0.2, -0.5, 0.5, 0.3, -0.2, 1e5}},
        {"exog_seatbelts", make_spec({1, 0, 1, 1, 0, 0, 12}, TrendKind::None, 1), killed, front,
         {0.45, 0.5, -0.2, 0.6, 0.02}},
        {"exog_no_arma_seatbelts", make_spec({0, 1, 0, 0, 1, 0, 12}, TrendKind::None, 1), killed, front,
         {0.3, 0.02}},
        {"white_noise_nile", make_spec({0, 0, 0}, TrendKind::Constant), nile, std::nullopt, {900.0, 1.0}},
    };
}

class CssAgreementTest : public ::testing::TestWithParam<CssCase> {};

TEST_P(CssAgreementTest, MatchesTheDirectResidualRecursion) {
    const CssCase& c = GetParam();
    const auto split = split_params(c.params, c.spec);
    ASSERT_TRUE(split.ok());
    const Columns* x = c.exog ? &*c.exog : nullptr;
    const double got = css_loglike(c.y, c.spec, *split, x);
    const double want = css_direct(c.y, c.spec, *split, x);
    ASSERT_TRUE(std::isfinite(want));
    EXPECT_NEAR(got, want, 1e-10 * std::abs(want));
}

// The cost is the negative log-likelihood at the transformed point, on the
// context's cached differencing, evaluation after evaluation.
TEST_P(CssAgreementTest, CostIsTheNegativeLogLikelihoodAtTheTransformedPoint) {
    const CssCase& c = GetParam();
    const auto u = untransform_params(c.params, c.spec);
    ASSERT_TRUE(u.ok());
    CssContext ctx{c.y, c.spec, c.exog, {}};
    for (double shift : {0.0, 0.05, -0.1}) {
        Vec x = *u;
        for (double& v : x) v += shift;
        const auto split = split_params(*transform_params(x, c.spec), c.spec);
        const double want = -css_direct(c.y, c.spec, *split, c.exog ? &*c.exog : nullptr);
        EXPECT_NEAR(css_cost(ctx, x), want, 1e-10 * std::abs(want)) << shift;
    }
}

INSTANTIATE_TEST_SUITE_P(RealSeries, CssAgreementTest, ::testing::ValuesIn(css_cases()),
                         [](const ::testing::TestParamInfo<CssCase>& case_info) { return case_info.param.name; });

// ---------------------------------------------------------------------------
// Cases where the log-likelihood cannot be formed.

TEST(CssLoglike, SeriesNoLongerThanThePolynomialDegreeIsMinusInfinity) {
    const Vec air = log_air_passengers();
    const ModelSpec airline = make_spec({0, 1, 1, 0, 1, 1, 12});
    const SplitParams prm = *split_params({-0.4, -0.6, 0.01}, airline);
    // t0 = 13: 26 values leave 13 after differencing (N = 0), 27 leave 14.
    const Vec short_y(air.begin(), air.begin() + 26);
    EXPECT_EQ(css_loglike(short_y, airline, prm, nullptr), kMinusInf);
    const Vec enough(air.begin(), air.begin() + 27);
    EXPECT_TRUE(std::isfinite(css_loglike(enough, airline, prm, nullptr)));

    CssContext ctx{short_y, airline, std::nullopt, {}};
    EXPECT_EQ(css_cost(ctx, *untransform_params({-0.4, -0.6, 0.01}, airline)), kFailureValue);
}

TEST(CssLoglike, ConstantDifferencedSeriesWithoutArmaIsMinusInfinity) {
    Vec y(30);
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = 3.0 + 2.0 * static_cast<double>(t);
    const ModelSpec spec = make_spec({0, 2, 0});
    EXPECT_EQ(css_loglike(y, spec, *split_params({1.0}, spec), nullptr), kMinusInf);
    CssContext ctx{y, spec, std::nullopt, {}};
    EXPECT_EQ(css_cost(ctx, {0.0}), kFailureValue);
}

TEST(CssLoglike, WrongLengthVectorGivesTheFailureValue) {
    CssContext ctx{load_series("Nile"), make_spec({1, 1, 1}), std::nullopt, {}};
    EXPECT_EQ(css_cost(ctx, {0.1, 0.2}), kFailureValue);
}

// Columns whose count differs from the number of coefficients are left out.
TEST(CssLoglike, MismatchedColumnCountIsIgnored) {
    const Vec killed = logged(load_series("Seatbelts_DriversKilled"));
    const Vec front = logged(load_series("Seatbelts_front"));
    const ModelSpec spec = make_spec({1, 0, 1}, TrendKind::None, 1);
    const SplitParams prm = *split_params({0.4, 0.5, -0.2, 0.02}, spec);
    const Columns two = {front, front};
    const Columns one = {front};
    const double ignored = css_loglike(killed, spec, prm, &two);
    EXPECT_EQ(ignored, css_loglike(killed, spec, prm, nullptr));
    EXPECT_NE(ignored, css_loglike(killed, spec, prm, &one));
}

// A column longer than the series meets it at the end: the column's last
// values pair with the series.
TEST(CssLoglike, LongerColumnIsAlignedAtTheEnd) {
    const Vec killed = logged(load_series("Seatbelts_DriversKilled"));
    const Vec front = logged(load_series("Seatbelts_front"));
    const std::size_t n = 150, extra = front.size() - n;
    const Vec y(killed.begin(), killed.begin() + static_cast<std::ptrdiff_t>(n));
    const ModelSpec spec = make_spec({1, 1, 1}, TrendKind::None, 1);
    const SplitParams prm = *split_params({0.8, 0.2, -0.7, 0.02}, spec);
    const Columns longer = {front};
    const Columns tail = {Vec(front.begin() + static_cast<std::ptrdiff_t>(extra), front.end())};
    const Columns head = {Vec(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n))};
    const double got = css_loglike(y, spec, prm, &longer);
    EXPECT_EQ(got, css_loglike(y, spec, prm, &tail));
    EXPECT_NE(got, css_loglike(y, spec, prm, &head));
}

// ---------------------------------------------------------------------------
// The pre-fit's evaluation service and its budget.

struct Airline {
    ModelSpec spec = make_spec({0, 1, 1, 0, 1, 1, 12});
    Vec y = log_air_passengers();
    Vec x0 = *untransform_params({-0.3, -0.4, 0.002}, spec);
};

TEST(CssService, CountedRequestsGetCentralDifferencesThenZeroGradients) {
    Airline a;
    CssContext ctx{a.y, a.spec, std::nullopt, {}};
    CssContext probe{a.y, a.spec, std::nullopt, {}};
    CssService service{ctx, 2, 0, false, {}};
    Vec x = a.x0;
    for (int request = 0; request < 2; ++request) {
        double f = 0.0;
        Vec g(x.size(), 7.0);
        service(x, f, g);
        EXPECT_EQ(service.counted, static_cast<std::uint64_t>(request + 1));
        EXPECT_FALSE(service.exhausted);
        EXPECT_EQ(f, css_cost(probe, x));
        for (std::size_t i = 0; i < x.size(); ++i) {
            Vec up = x, down = x;
            up[i] += 1e-7;
            down[i] -= 1e-7;
            EXPECT_EQ(g[i], (css_cost(probe, up) - css_cost(probe, down)) / 2e-7) << i;
        }
        // The MA coordinates matter, the log-variance does not enter the CSS.
        EXPECT_NE(g[0], 0.0);
        EXPECT_EQ(g[2], 0.0);
        x[0] += 0.1;
    }
    double f = 0.0;
    Vec g(x.size(), 7.0);
    service(x, f, g);
    EXPECT_EQ(service.counted, 2u);
    EXPECT_TRUE(service.exhausted);
    EXPECT_EQ(f, css_cost(probe, x));
    EXPECT_EQ(g, Vec(x.size(), 0.0));
}

TEST(CssService, FailedEvaluationIsAnsweredWithTheFailureValue) {
    Airline a;
    CssContext ctx{Vec(a.y.begin(), a.y.begin() + 20), a.spec, std::nullopt, {}};
    CssService service{ctx, 5, 0, false, {}};
    double f = 0.0;
    Vec g(3, 7.0);
    service(a.x0, f, g);
    EXPECT_EQ(f, kFailureValue);
    EXPECT_EQ(g, Vec(3, 0.0));
    EXPECT_EQ(service.counted, 1u);
}

// With budget B the run counts at most B requests; a run that wants more is
// ended by the zero gradient and marked exhausted, without an error.
TEST(CssLbfgsb, BudgetBoundsTheCountedEvaluations) {
    Airline a;
    CssContext ctx{a.y, a.spec, std::nullopt, {}};
    const CssLbfgsbRun free_run = css_lbfgsb(ctx, a.x0, 1000);
    ASSERT_TRUE(free_run.drive.ok()) << free_run.drive.error();
    ASSERT_FALSE(free_run.exhausted);
    ASSERT_GT(free_run.counted, 3u);
    for (std::uint64_t budget : {1u, 2u, 3u}) {
        const CssLbfgsbRun run = css_lbfgsb(ctx, a.x0, budget);
        ASSERT_TRUE(run.drive.ok()) << run.drive.error();
        EXPECT_EQ(run.counted, budget);
        EXPECT_TRUE(run.exhausted);
        EXPECT_LE(css_cost(ctx, run.x), css_cost(ctx, a.x0));
    }
    const CssLbfgsbRun exact = css_lbfgsb(ctx, a.x0, free_run.counted);
    EXPECT_EQ(exact.counted, free_run.counted);
    EXPECT_FALSE(exact.exhausted);
}

TEST(CssLbfgsb, StaysInTheBox) {
    // A variance of 30000 lies outside the box on the log scale
    // (ln 30000 ≈ 10.3); the library projects it onto the bound.
    const ModelSpec spec = make_spec({1, 1, 1});
    CssContext ctx{load_series("Nile"), spec, std::nullopt, {}};
    const Vec x0 = *untransform_params({0.2, -0.6, 30000.0}, spec);
    ASSERT_GT(x0[2], 10.0);
    const CssLbfgsbRun run = css_lbfgsb(ctx, x0, 300);
    ASSERT_TRUE(run.drive.ok());
    for (double v : run.x) {
        EXPECT_GE(v, -10.0);
        EXPECT_LE(v, 10.0);
    }
    EXPECT_EQ(run.x[2], 10.0);
}

// ---------------------------------------------------------------------------
// The pre-fit on real data: from the starting values, the candidate's CSS
// log-likelihood is never below the start's, and where the CSS maximum is
// known from an independent computation (css_optimum_oracle.hpp, made by
// tests/core/oracles/make_css_optimum_oracle.py with SciPy), it reaches it.

struct PrefitCase {
    std::string name;
    ModelSpec spec;
    Vec y;
    std::optional<Columns> exog;
};

void PrintTo(const PrefitCase& c, std::ostream* os) { *os << c.name; }

std::vector<PrefitCase> prefit_cases() {
    const Vec air = log_air_passengers();
    const Vec killed = logged(load_series("Seatbelts_DriversKilled"));
    const Columns front = {logged(load_series("Seatbelts_front"))};
    return {
        {"airline_log_air", make_spec({0, 1, 1, 0, 1, 1, 12}), air, std::nullopt},
        {"sarima211_111_log_air", make_spec({2, 1, 1, 1, 1, 1, 12}), air, std::nullopt},
        {"airline_usacc", make_spec({0, 1, 1, 0, 1, 1, 12}), load_series("USAccDeaths"), std::nullopt},
        {"arima111_nile", make_spec({1, 1, 1}), load_series("Nile"), std::nullopt},
        {"arma21_log_lynx_c", make_spec({2, 0, 1}, TrendKind::Constant), logged(load_series("lynx")),
         std::nullopt},
        {"ar3_log_lynx_concentrated", make_spec({3, 0, 0}, TrendKind::Constant, 0, true),
         logged(load_series("lynx")), std::nullopt},
        {"exog_seatbelts", make_spec({1, 0, 1, 1, 0, 0, 12}, TrendKind::Constant, 1), killed, front},
        {"exog_airline_seatbelts", make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::None, 1), killed, front},
    };
}

class CssPrefitTest : public ::testing::TestWithParam<PrefitCase> {};

TEST_P(CssPrefitTest, CandidateIsNeverWorseThanTheStart) {
    const PrefitCase& c = GetParam();
    const Columns* x = c.exog ? &*c.exog : nullptr;
    const auto start = start_params(c.y, c.spec, x);
    ASSERT_TRUE(start.ok());
    const auto candidate = css_prefit(c.y, x, c.spec, *start, 300);
    ASSERT_TRUE(candidate.has_value());
    ASSERT_EQ(candidate->size(), start->size());
    // The pre-fit's objective: the series less the start's trend mean.
    const Vec mean = css_trend_mean(c.y, c.spec, *start);
    const double before = css_loglike(c.y, c.spec, *split_params(*start, c.spec), x, &mean);
    const double after = css_loglike(c.y, c.spec, *split_params(*candidate, c.spec), x, &mean);
    EXPECT_GE(after, before);
    for (const CssOptimumOracle& known : css_optimum_oracle())
        if (known.name == c.name) {
            EXPECT_NEAR(after, known.loglike, 1e-5);
        }
}

INSTANTIATE_TEST_SUITE_P(RealSeries, CssPrefitTest, ::testing::ValuesIn(prefit_cases()),
                         [](const ::testing::TestParamInfo<PrefitCase>& case_info) { return case_info.param.name; });

TEST(CssPrefit, EveryKnownOptimumHasItsCase) {
    const auto cases = prefit_cases();
    for (const CssOptimumOracle& known : css_optimum_oracle())
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const PrefitCase& c) { return c.name == known.name; }))
            << known.name;
}

// Stand-ins for lbfgsb_drive: one that ends as the reference code does after
// a failed line search, one that ends with a warning where it started.
TextResult<LbfgsbDriveResult> abnormal_drive(Vec&, const Bounds&, const LbfgsbService&, const LbfgsbSettings&) {
    return std::string("L-BFGS-B terminated with error (task code 3)");
}
TextResult<LbfgsbDriveResult> warning_drive(Vec&, const Bounds&, const LbfgsbService&, const LbfgsbSettings&) {
    return LbfgsbDriveResult{LbfgsbStop::Warning, "WARNING: ROUNDING ERRORS PREVENT PROGRESS", 0.0};
}

// After an L-BFGS-B error the candidate is Nelder–Mead's from the same start
// with the pre-fit's simplex (steps 0.05·x0_i above 0.1 in magnitude, 0.025
// below), tolerance 1e-4 and budget as the iteration limit. The Nile start
// has one coordinate on each side of 0.1.
TEST(CssPrefit, NelderMeadTakesOverAfterAnLbfgsbError) {
    const ModelSpec spec = make_spec({1, 1, 1});
    const Vec y = load_series("Nile");
    const Vec start = *start_params(y, spec, nullptr);
    const Vec x0 = *untransform_params(start, spec);
    ASSERT_LT(std::abs(x0[0]), 0.1);
    ASSERT_GT(std::abs(x0[1]), 0.1);

    CssContext ctx{y, spec, std::nullopt, {}};
    NelderMeadSettings settings;
    settings.relative_threshold = 0.1;
    settings.absolute_step = 0.025;
    settings.relative_step = 0.05;
    settings.cost_sd_tolerance = 1e-4;
    for (std::uint64_t budget : {5u, 300u}) {
        settings.maxiter = budget;
        const auto simplex = nelder_mead_minimize([&](const Vec& x) { return css_cost(ctx, x); }, x0, settings);
        ASSERT_TRUE(simplex.ok());
        const auto candidate = detail::css_prefit_with(&abnormal_drive, y, nullptr, spec, start, budget);
        ASSERT_TRUE(candidate.has_value());
        EXPECT_EQ(*candidate, *transform_params(simplex->x, spec)) << budget;
        EXPECT_GE(css_loglike(y, spec, *split_params(*candidate, spec), nullptr),
                  css_loglike(y, spec, *split_params(start, spec), nullptr));
    }
}

// A warning is not an error: the library's final point is the candidate.
TEST(CssPrefit, WarningKeepsTheLbfgsbPoint) {
    const ModelSpec spec = make_spec({1, 1, 1});
    const Vec y = load_series("Nile");
    const Vec start = *start_params(y, spec, nullptr);
    const auto candidate = detail::css_prefit_with(&warning_drive, y, nullptr, spec, start, 300);
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(*candidate, *transform_params(*untransform_params(start, spec), spec));
}

TEST(CssPrefit, StartWithoutPositiveVarianceGivesNothing) {
    Airline a;
    EXPECT_FALSE(css_prefit(a.y, nullptr, a.spec, {-0.3, -0.4, 0.0}, 300).has_value());
}

// No coordinates: L-BFGS-B refuses n = 0 with an error, and so does the
// Nelder–Mead fallback; the fit keeps its (empty) start.
TEST(CssPrefit, NoParametersGivesNothing) {
    const ModelSpec spec = make_spec({0, 1, 0}, TrendKind::None, 0, true);
    EXPECT_FALSE(css_prefit(load_series("Nile"), nullptr, spec, {}, 300).has_value());
}

}  // namespace
