#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/objective.hpp"
#include "core/estimation/runners.hpp"
#include "core/model/params.hpp"
#include "core/optimizer/trust_region.hpp"
#include "core/statespace/kalman.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double norm(const Vec& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

// ---------------------------------------------------------------------------
// Real series against statsmodels.

// The Aswan dam began operating in 1899, observation 28 of the Nile series
// (1871–1970): a step regressor for the drop in the flow.
Columns dam_step() {
    Columns x(1, Vec(100, 0.0));
    for (std::size_t t = 28; t < 100; ++t) x[0][t] = 1.0;
    return x;
}

// A regression on a constant and the dam step.
Columns level_and_dam() {
    Columns x = dam_step();
    x.insert(x.begin(), Vec(100, 1.0));
    return x;
}

struct RealCase {
    std::string name;
    Vec y;
    std::optional<Columns> exog;
    ModelSpec spec;
    Vec sm_start;       // statsmodels' start_params (constrained)
    Vec sm_params;      // statsmodels' default fit (constrained)
    double sm_loglike;  // its log-likelihood
    double optimum;     // the highest log-likelihood statsmodels reached
};

// Values from statsmodels 0.15.0:
//   m = SARIMAX(y, exog=x, order=..., seasonal_order=..., trend=...,
//               trend_offset=0)
//   sm_start = m.start_params; r = m.fit(disp=False) gives sm_params and
//   sm_loglike = r.llf. optimum: the highest llf of r and of refits started
//   from the best parameters so far with method='bfgs' (gtol=1e-10),
//   'nm' and 'powell' (xtol=1e-12, ftol=1e-14), maxiter=5000 each.
// With the dam step and d = 1 the MA coefficient runs to the invertibility
// boundary −1, where the likelihood reaches its supremum; the default fit
// stops 3.6e-5 (ARIMA(1,1,1)) and 2.5e-3 (ARIMA(0,1,1)) below it, and
// 6.2e-4 below the optimum for AR(1) errors around the level and the step.
// (A trend "c" is not compared: statsmodels starts the stationary state at
// its mean c/(1 − φ), this library at zero.)
std::vector<RealCase> real_cases() {
    const Vec nile = load_series("Nile");
    return {
        {"nile_arima111_dam", nile, dam_step(), make_spec({1, 1, 1}, TrendKind::None, 1),
         {-326.0, 0.1583953448860045, -0.6978971937242946, 20576.659957569736},
         {-248.47521940478086, 0.17106222804248186, -0.9997379410600433, 15724.973482387746},
         -620.8965287338872, -620.8964929229408},
        {"nile_arima011_dam", nile, dam_step(), make_spec({0, 1, 1}, TrendKind::None, 1),
         {-326.0, -0.539373565077482, 20720.994563239015},
         {-247.1985439249471, -0.9974937861701828, 16171.63097193228}, -622.3530036171205,
         -622.3505224405484},
        {"nile_arma100_level_and_dam", nile, level_and_dam(), make_spec({1, 0, 0}, TrendKind::None, 2),
         {1097.75, -247.77777777777777, 0.16107560933757487, 15715.447707830986},
         {1097.6890982147545, -247.9202456174516, 0.15954814625137798, 15558.24781998588},
         -624.5395997716623, -624.5389778595394},
        {"log_air_airline", log_air_passengers(), std::nullopt, make_spec({0, 1, 1, 0, 1, 1, 12}),
         {-0.3504119330487599, -0.4251365493549774, 0.0019022619571317232},
         {-0.40192455452389, -0.5571013710444236, 0.0013475777603323444}, 244.69647978215272,
         244.6964876313732},
    };
}

Vec unconstrained(const Vec& constrained, const ModelSpec& spec) {
    auto u = untransform_params(constrained, spec);
    EXPECT_TRUE(u.ok());
    return u.ok() ? *u : Vec{};
}

enum class Method { TrustRegion, ProfileWarm, ProfileGivenStart };

struct QualityCase {
    RealCase data;
    Method method;
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.data.name; }

std::vector<QualityCase> quality_cases() {
    std::vector<QualityCase> out;
    for (const RealCase& c : real_cases())
        for (Method m : {Method::TrustRegion, Method::ProfileWarm, Method::ProfileGivenStart})
            out.push_back({c, m});
    return out;
}

std::string method_name(Method m) {
    switch (m) {
        case Method::TrustRegion: return "trust_region";
        case Method::ProfileWarm: return "profile_warm_start";
        case Method::ProfileGivenStart: return "profile_given_start";
    }
    return "";
}

class TrustRegionQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(TrustRegionQuality, ReachesTheStatsmodelsOptimum) {
    const RealCase& c = GetParam().data;
    const Method method = GetParam().method;
    const Columns* exog = c.exog ? &*c.exog : nullptr;

    // Both programs compute the same likelihood: ours at statsmodels'
    // parameters is its llf (up to the rounding of the diffuse start).
    ObjectiveContext check(c.y, c.exog, c.spec);
    auto at_sm = objective_loglike(check, unconstrained(c.sm_params, c.spec));
    ASSERT_TRUE(at_sm.ok()) << at_sm.error();
    ASSERT_NEAR(*at_sm, c.sm_loglike, 1e-5);

    const Vec x0 = unconstrained(c.sm_start, c.spec);
    ObjectiveContext ctx(c.y, c.exog, c.spec);
    const std::uint64_t maxiter = 500;
    auto r = method == Method::TrustRegion
                 ? run_trust_region(ctx, x0, c.spec, maxiter)
                 : run_profile_trust_region(ctx, x0, c.spec, maxiter, method == Method::ProfileGivenStart);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const bool profiled = method != Method::TrustRegion && c.spec.n_exog > 0;
    EXPECT_EQ(r->label, profiled ? "profile-trust-region" : "trust-region");
    EXPECT_LE(r->n_iter, maxiter);
    ASSERT_EQ(r->x.size(), c.spec.k_params());

    // The reported value is the cost at the reported point.
    auto ll = loglike_unconstrained(r->x, c.spec, c.y, exog);
    ASSERT_TRUE(ll.ok());
    EXPECT_NEAR(-r->value, *ll, 1e-8 * std::abs(*ll));

    EXPECT_GE(*ll, c.optimum - 1e-4) << "n_iter " << r->n_iter;
    EXPECT_LE(*ll, c.optimum + 1e-4);
    EXPECT_GE(*ll, c.sm_loglike - 1e-6);
}

INSTANTIATE_TEST_SUITE_P(RealSeries, TrustRegionQuality, ::testing::ValuesIn(quality_cases()),
                         [](const ::testing::TestParamInfo<QualityCase>& i) {
                             return i.param.data.name + "_" + method_name(i.param.method);
                         });

// ---------------------------------------------------------------------------
// The iteration on costs and gradients built to show one rule each.

// Records every point at which the cost is evaluated.
struct Recorder {
    std::vector<Vec> points;
    std::vector<double> step_lengths(const Vec& from) const {
        std::vector<double> out;
        for (const Vec& p : points) {
            Vec d = p;
            for (std::size_t i = 0; i < d.size(); ++i) d[i] -= from[i];
            out.push_back(norm(d));
        }
        return out;
    }
};

TEST(TrustRegionIteration, NothingToEstimateStopsAtOnceConverged) {
    int calls = 0;
    const TextCost cost = [&](const Vec&) -> TextResult<double> { ++calls; return 1.0; };
    const TextGradient grad = [&](const Vec&) -> TextResult<Vec> { ++calls; return Vec{}; };
    for (BudgetTest when : {BudgetTest::BeforeIteration, BudgetTest::AfterIteration})
        for (std::uint64_t budget : {0u, 5u}) {
            const auto r = trust_region_iterate(cost, grad, Vec{}, 3.5, Vec{}, budget, when);
            EXPECT_TRUE(r.converged);
            EXPECT_EQ(r.n_iter, 0u);
            EXPECT_EQ(r.value, 3.5);
        }
    EXPECT_EQ(calls, 0);
}

TEST(TrustRegionIteration, FlatStartEndsAtOnceConverged) {
    int calls = 0;
    const TextCost cost = [&](const Vec&) -> TextResult<double> { ++calls; return 0.0; };
    const TextGradient grad = [&](const Vec& x) -> TextResult<Vec> { ++calls; return Vec(x.size(), 0.0); };
    const Vec x0{0.3, -1.2};
    const auto r = trust_region_iterate(cost, grad, x0, 2.0, Vec{9e-6 / std::sqrt(2.0), 0.0}, 100,
                                        BudgetTest::BeforeIteration);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.n_iter, 0u);
    EXPECT_EQ(r.x, x0);
    EXPECT_EQ(r.value, 2.0);
    EXPECT_EQ(calls, 0);
}

// A cost that falls linearly along x_0 with a gradient that stays at −slope:
// every step is accepted and the gradient never vanishes, so only the
// budget stops the iteration.
struct BudgetCase {
    std::string name;
    double slope;
    std::uint64_t budget;
    BudgetTest when;
    std::uint64_t n_iter;
    bool converged;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class TrustRegionBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(TrustRegionBudget, ConvergedOnlyWhenTheGradientIsSmall) {
    const BudgetCase& c = GetParam();
    const TextCost cost = [&](const Vec& x) -> TextResult<double> { return -c.slope * x[0]; };
    const TextGradient grad = [&](const Vec&) -> TextResult<Vec> { return Vec{-c.slope}; };
    const auto r = trust_region_iterate(cost, grad, Vec{0.0}, 0.0, Vec{-c.slope}, c.budget, c.when);
    EXPECT_EQ(r.n_iter, c.n_iter);
    EXPECT_EQ(r.converged, c.converged);
    // Every iteration was a step forward.
    EXPECT_EQ(r.x[0] > 0.0, c.n_iter > 0);
    EXPECT_EQ(r.value, -c.slope * r.x[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustRegionBudget,
    ::testing::Values(BudgetCase{"small_gradient", 5e-4, 3, BudgetTest::BeforeIteration, 3, true},
                      BudgetCase{"large_gradient", 2e-3, 3, BudgetTest::BeforeIteration, 3, false},
                      BudgetCase{"budget_zero_before", 2e-3, 0, BudgetTest::BeforeIteration, 0, false},
                      BudgetCase{"budget_zero_small_gradient", 5e-4, 0, BudgetTest::BeforeIteration, 0, true},
                      BudgetCase{"budget_zero_after_runs_one", 2e-3, 0, BudgetTest::AfterIteration, 1, false},
                      BudgetCase{"budget_four_after", 5e-4, 4, BudgetTest::AfterIteration, 4, true}),
    [](const ::testing::TestParamInfo<BudgetCase>& i) { return i.param.name; });

// The caller's early stop on the same linear cost, whose gradient never
// falls below the tolerance: the test is made after every `every`-th step
// (all are accepted here) and stops the iteration, converged, the first time
// it holds. One that never holds leaves the budget to stop it.
struct EarlyStopCase {
    std::string name;
    double threshold;  // the test holds once x_0 reaches it
    std::uint64_t every;
    std::uint64_t budget;
    bool stops;
};

void PrintTo(const EarlyStopCase& c, std::ostream* os) { *os << c.name; }

class TrustRegionEarlyStop : public ::testing::TestWithParam<EarlyStopCase> {};

TEST_P(TrustRegionEarlyStop, StopsConvergedTheFirstTimeTheTestHolds) {
    const EarlyStopCase& c = GetParam();
    const TextCost cost = [](const Vec& x) -> TextResult<double> { return -x[0]; };
    const TextGradient grad = [](const Vec&) -> TextResult<Vec> { return Vec{-1.0}; };
    std::vector<double> tested;
    const EarlyStop stop{[&](const Vec& x) {
                             tested.push_back(x[0]);
                             return x[0] >= c.threshold;
                         },
                         c.every};
    const auto r = trust_region_iterate(cost, grad, Vec{0.0}, 0.0, Vec{-1.0}, c.budget,
                                        BudgetTest::BeforeIteration, &stop);
    ASSERT_FALSE(tested.empty());
    EXPECT_EQ(tested.size(), r.n_iter / c.every);
    for (std::size_t i = 0; i + 1 < tested.size(); ++i) EXPECT_LT(tested[i], c.threshold) << i;
    EXPECT_EQ(tested.back() >= c.threshold, c.stops);
    EXPECT_EQ(r.converged, c.stops);
    if (c.stops) {
        EXPECT_EQ(r.n_iter % c.every, 0u);
        EXPECT_LT(r.n_iter, c.budget);
        EXPECT_EQ(r.x[0], tested.back());
    } else {
        EXPECT_EQ(r.n_iter, c.budget);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustRegionEarlyStop,
    ::testing::Values(EarlyStopCase{"every_step", 1.0, 1, 50, true},
                      EarlyStopCase{"every_third_step", 1.0, 3, 50, true},
                      EarlyStopCase{"never_holds", 1e9, 2, 12, false}),
    [](const ::testing::TestParamInfo<EarlyStopCase>& i) { return i.param.name; });

// Trials that are never accepted. A failed evaluation gives ρ = −∞: each
// rejection quarters the radius. A NaN cost gives ρ = NaN, which leaves the
// radius alone. Either way the sixth and later consecutive rejections halve
// it as well; below 1e-8 the radius restarts at Δ0 twice, and the third time
// the iteration stops, converged, at the start.
struct RejectionCase {
    std::string name;
    TextResult<double> trial_cost;
    std::vector<double> first_steps;  // lengths of the first trial steps
    std::size_t round;                // trials from Δ0 until Δ < 1e-8
};

void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.name; }

class TrustRegionRejections : public ::testing::TestWithParam<RejectionCase> {};

TEST_P(TrustRegionRejections, RadiusShrinksAndRestartsTwice) {
    const RejectionCase& c = GetParam();
    Recorder rec;
    const TextCost cost = [&](const Vec& x) -> TextResult<double> {
        rec.points.push_back(x);
        return c.trial_cost;
    };
    const TextGradient grad = [](const Vec&) -> TextResult<Vec> { return std::string("unused"); };
    // One dimension, slope 10: the quasi-Newton step −H0·g has length 0.1,
    // inside Δ0 = 0.2.
    const Vec x0{1.0};
    const auto r = trust_region_iterate(cost, grad, x0, 5.0, Vec{10.0}, 100000, BudgetTest::BeforeIteration);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.x, x0);
    EXPECT_EQ(r.value, 5.0);
    EXPECT_EQ(r.n_iter, rec.points.size());

    const std::vector<double> len = rec.step_lengths(x0);
    ASSERT_EQ(len.size(), 3 * c.round);
    for (std::size_t round = 0; round < 3; ++round)
        for (std::size_t j = 0; j < c.first_steps.size(); ++j)
            EXPECT_NEAR(len[round * c.round + j], c.first_steps[j], 1e-15) << "round " << round << " trial " << j;
    // Each trial moves against the slope, by no more than the one before
    // within a round.
    for (const Vec& p : rec.points) EXPECT_LT(p[0], x0[0]);
    for (std::size_t j = 1; j < len.size(); ++j)
        if (j % c.round != 0) {
            EXPECT_LE(len[j], len[j - 1] * (1 + 1e-12)) << "trial " << j;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustRegionRejections,
    ::testing::Values(
        // Δ after j rejections: 0.2/4^j, and from the sixth on halved too;
        // 0.2/4^5/8^5 ≈ 6e-9 after the tenth.
        RejectionCase{"failed_evaluation", std::string("cannot evaluate"),
                      {0.1, 0.2 / 4, 0.2 / 16, 0.2 / 64, 0.2 / 256, 0.2 / 1024, 0.2 / 4096 / 2, 0.2 / 16384 / 4,
                       0.2 / 65536 / 8},
                      10},
        // Δ stays 0.2 for five rejections, then 0.1, 0.05, …; 0.2/2^25 ≈ 6e-9
        // after the thirtieth.
        RejectionCase{"nan_cost", std::nan(""), {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, 0.025, 0.0125}, 30}),
    [](const ::testing::TestParamInfo<RejectionCase>& i) { return i.param.name; });

// A cost falling linearly along x with a gradient that flattens slowly
// (g = −exp(−x/10⁴)): the BFGS update makes the quasi-Newton step far longer
// than the radius, every step has ρ ≥ 1 and lies on the boundary, so the
// radius doubles up to its cap of 100. The first step (length 0.1 inside
// Δ0 = 0.2) also has ρ > 0.75 but does not reach the boundary: the radius
// stays.
TEST(TrustRegionIteration, RadiusGrowsOnlyOnTheBoundaryAndUpTo100) {
    Recorder rec;
    const TextCost cost = [&](const Vec& x) -> TextResult<double> {
        rec.points.push_back(x);
        return -x[0];
    };
    const TextGradient grad = [](const Vec& x) -> TextResult<Vec> { return Vec{-std::exp(-x[0] / 1e4)}; };
    const auto r = trust_region_iterate(cost, grad, Vec{0.0}, 0.0, Vec{-1.0}, 20, BudgetTest::BeforeIteration);
    EXPECT_EQ(r.n_iter, 20u);
    ASSERT_EQ(rec.points.size(), 20u);
    std::vector<double> len;
    double prev = 0.0;
    for (const Vec& p : rec.points) {
        len.push_back(p[0] - prev);
        prev = p[0];
    }
    EXPECT_NEAR(len[0], 0.1, 1e-15);
    EXPECT_NEAR(len[1], 0.2, 1e-12);
    for (std::size_t j = 2; j <= 9; ++j) EXPECT_NEAR(len[j], 0.2 * std::pow(2.0, j - 1), 1e-9) << j;
    for (std::size_t j = 10; j < len.size(); ++j) EXPECT_NEAR(len[j], 100.0, 1e-9) << j;
    EXPECT_EQ(r.x[0], prev);
}

// A gradient that cannot be had at an accepted point: the point is taken,
// the old gradient and H are kept, so every step repeats the first one.
struct GradientFailureCase {
    std::string name;
    TextGradient grad;
};

void PrintTo(const GradientFailureCase& c, std::ostream* os) { *os << c.name; }

class TrustRegionGradientFailure : public ::testing::TestWithParam<GradientFailureCase> {};

TEST_P(TrustRegionGradientFailure, PointAcceptedGradientKept) {
    Recorder rec;
    const TextCost cost = [&](const Vec& x) -> TextResult<double> {
        rec.points.push_back(x);
        return -x[0] - 2.0 * x[1];
    };
    const auto r = trust_region_iterate(cost, GetParam().grad, Vec{0.0, 0.0}, 0.0, Vec{-1.0, -2.0}, 5,
                                        BudgetTest::BeforeIteration);
    EXPECT_EQ(r.n_iter, 5u);
    EXPECT_FALSE(r.converged);
    // H0 = diag(0.1/1, 0.1/2): p = (0.1, 0.1) each time.
    ASSERT_EQ(rec.points.size(), 5u);
    for (std::size_t j = 0; j < 5; ++j) {
        EXPECT_NEAR(rec.points[j][0], 0.1 * static_cast<double>(j + 1), 1e-14);
        EXPECT_NEAR(rec.points[j][1], 0.1 * static_cast<double>(j + 1), 1e-14);
    }
    EXPECT_EQ(r.x, rec.points.back());
    EXPECT_NEAR(r.value, -1.5, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustRegionGradientFailure,
    ::testing::Values(
        GradientFailureCase{"error", [](const Vec&) -> TextResult<Vec> { return std::string("no gradient"); }},
        GradientFailureCase{"wrong_length", [](const Vec&) -> TextResult<Vec> { return Vec{5.0}; }}),
    [](const ::testing::TestParamInfo<GradientFailureCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Central differences.

TEST(FdGradient, CentralDifferencesWithTheirSteps) {
    // The evaluation points show the steps h_i = (|x_i| + 1)·1e-5, one
    // coordinate at a time, up then down; for c(x) = Σ x_i³ the central
    // quotient is 3·x_i² + h_i².
    std::vector<Vec> at;
    const TextCost cube = [&](const Vec& x) -> TextResult<double> {
        at.push_back(x);
        double s = 0.0;
        for (double v : x) s += v * v * v;
        return s;
    };
    const Vec x{0.0, 2.0, -3.0};
    auto g = fd_gradient(cube, x);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g->size(), 3u);
    ASSERT_EQ(at.size(), 6u);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double h = (std::abs(x[i]) + 1.0) * 1e-5;
        Vec up = x, down = x;
        up[i] += h;
        down[i] -= h;
        EXPECT_EQ(at[2 * i], up) << i;
        EXPECT_EQ(at[2 * i + 1], down) << i;
        EXPECT_NEAR((*g)[i], 3.0 * x[i] * x[i] + h * h, 1e-9) << i;
    }
}

TEST(FdGradient, AnyFailedEvaluationFailsWithItsText) {
    const TextCost cost = [](const Vec& x) -> TextResult<double> {
        if (x[1] < 0.5) return std::string("data error: below the floor");
        return x[0] + x[1];
    };
    auto g = fd_gradient(cost, Vec{1.0, 0.5});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "data error: below the floor");
}

TEST(FdGradient, AgreesWithTheAnalyticScore) {
    const ModelSpec spec = make_spec({1, 1, 1}, TrendKind::None, 1);
    ObjectiveContext ctx(load_series("Nile"), dam_step(), spec);
    const Vec x = unconstrained({-250.0, 0.2, -0.7, 16000.0}, spec);
    auto g = fd_gradient([&](const Vec& v) -> TextResult<double> {
        auto ll = objective_loglike(ctx, v);
        if (!ll) return ll.error();
        return -*ll;
    }, x);
    auto analytic = objective_gradient(ctx, x);
    ASSERT_TRUE(g.ok() && analytic.ok());
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR((*g)[i], (*analytic)[i], 1e-5 * std::max(1.0, std::abs((*analytic)[i]))) << i;
}

// ---------------------------------------------------------------------------
// Brent's method.

struct BrentCase {
    std::string name;
    std::function<double(double)> f;
    double a, b;
    double minimum;
};

void PrintTo(const BrentCase& c, std::ostream* os) { *os << c.name; }

class Brent : public ::testing::TestWithParam<BrentCase> {};

TEST_P(Brent, FindsTheMinimumFromTheGoldenPoint) {
    const BrentCase& c = GetParam();
    std::vector<double> at;
    const auto r = brent_minimize([&](double x) { at.push_back(x); return c.f(x); }, c.a, c.b);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.front(), c.a + 0.3819660112501051 * (c.b - c.a));
    EXPECT_LE(at.size(), 41u);
    EXPECT_EQ(r.value, c.f(r.x));
    // Within a few tolerances tol1 = 1e-5·|x| + √ε of the minimum.
    EXPECT_NEAR(r.x, c.minimum, 3.0 * (1e-5 * std::abs(c.minimum) + 1.4901161193847656e-8));
    // Every evaluation lies inside the bracket.
    for (double x : at) {
        EXPECT_GT(x, c.a);
        EXPECT_LT(x, c.b);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Functions, Brent,
    ::testing::Values(BrentCase{"parabola", [](double x) { return (x - 2.0) * (x - 2.0) + 1.0; }, 0.0, 5.0, 2.0},
                      BrentCase{"cosine", [](double x) { return std::cos(x); }, 2.0, 5.0, 3.141592653589793},
                      BrentCase{"kink", [](double x) { return std::abs(x + 250.0); }, -400.0, 100.0, -250.0},
                      BrentCase{"infinite_beyond", [](double x) { return x > 1.5 ? kInf : (x - 1.0) * (x - 1.0); },
                                -3.0, 4.0, 1.0},
                      BrentCase{"quartic", [](double x) { return std::pow(x - 0.7, 4); }, 0.0, 1.0, 0.7}),
    [](const ::testing::TestParamInfo<BrentCase>& i) { return i.param.name; });

TEST(Brent, StopsAfterFortyIterations) {
    // A cusp in a bracket of width 1e6: the tolerance near the minimum is
    // about 3e-8, which golden-section steps would need some 60 iterations
    // to reach, and parabolas fit a cusp badly. The initial evaluation and
    // 40 iterations, no more.
    int calls = 0;
    double first = 0.0;
    const auto r = brent_minimize([&](double x) {
        const double v = std::sqrt(std::abs(x - 1e-3));
        if (calls++ == 0) first = v;
        return v;
    }, 0.0, 1e6);
    EXPECT_EQ(calls, 41);
    EXPECT_LT(r.value, first);
}

// ---------------------------------------------------------------------------
// Refinement of the regression coefficients.

struct RefineCase {
    std::string name;
    Vec y;
    Columns exog;
    ModelSpec spec;
    Vec others;   // constrained non-regression parameters, in order
    Vec shifts;   // displacement of each coefficient from its GLS value
    double beta_tol;  // relative
    double cost_gap;  // how far above the GLS minimum the search may stop
};

void PrintTo(const RefineCase& c, std::ostream* os) { *os << c.name; }

Columns dam_and_wave() {
    Columns x = dam_step();
    x.emplace_back(100);
    for (std::size_t t = 0; t < 100; ++t) x[1][t] = std::sin(static_cast<double>(t) / 5.0);
    return x;
}

std::vector<RefineCase> refine_cases() {
    const Vec nile = load_series("Nile");
    return {
        {"arima111_dam_up", nile, dam_step(), make_spec({1, 1, 1}, TrendKind::None, 1), {0.17, -0.9, 15800.0},
         {200.0}, 1e-7, 1e-9},
        {"arima111_dam_down", nile, dam_step(), make_spec({1, 1, 1}, TrendKind::None, 1), {0.17, -0.9, 15800.0},
         {-3000.0}, 1e-7, 1e-9},
        {"ar1_constant_dam", nile, dam_step(), make_spec({1, 0, 0}, TrendKind::Constant, 1),
         {900.0, 0.16, 15500.0}, {-40.0}, 1e-7, 1e-9},
        // One coefficient is found exactly: the cost is quadratic in it and
        // Brent's parabolic step lands on the vertex. Coordinate sweeps on
        // two stop once a sweep gains less than about 1e-9·|cost| per
        // coefficient; the flat concentrated cost then pins them only to
        // about 1e-3, a few such gains above the minimum.
        {"arima011_two_columns_concentrated", nile, dam_and_wave(),
         make_spec({0, 1, 1}, TrendKind::None, 2, true), {-0.8}, {120.0, -60.0}, 1e-3, 5e-6},
    };
}

class RefineExog : public ::testing::TestWithParam<RefineCase> {};

// The refinement minimises −loglike over the coefficients with the others
// fixed; that minimum is the generalised-least-squares solution which the
// profiled objective computes.
TEST_P(RefineExog, RecoversTheGlsCoefficients) {
    const RefineCase& c = GetParam();
    const std::size_t n_trend = c.spec.n_trend(), k = c.spec.n_exog;
    Vec constrained(c.others.begin(), c.others.begin() + static_cast<std::ptrdiff_t>(n_trend));
    constrained.insert(constrained.end(), k, 0.0);
    constrained.insert(constrained.end(), c.others.begin() + static_cast<std::ptrdiff_t>(n_trend),
                       c.others.end());
    const Vec full = unconstrained(constrained, c.spec);
    Vec z;
    for (std::size_t i = 0; i < full.size(); ++i)
        if (i < n_trend || i >= n_trend + k) z.push_back(full[i]);

    ObjectiveContext ctx(c.y, c.exog, c.spec);
    auto gls = profiled_objective(ctx, z);
    ASSERT_TRUE(gls.ok()) << gls.error();

    Vec x = gls->full;
    for (std::size_t j = 0; j < k; ++j) x[n_trend + j] += c.shifts[j];
    auto ll = objective_loglike(ctx, x);
    ASSERT_TRUE(ll.ok());
    ASSERT_GT(-*ll, gls->cost + 1e-3);

    const double refined = refine_exog_coefficients(ctx, c.spec, x, -*ll);
    for (std::size_t j = 0; j < k; ++j) {
        const double beta = gls->full[n_trend + j];
        EXPECT_NEAR(x[n_trend + j], beta, c.beta_tol * std::max(1.0, std::abs(beta))) << "coefficient " << j;
    }
    for (std::size_t i = 0; i < x.size(); ++i)
        if (i < n_trend || i >= n_trend + k) {
            EXPECT_EQ(x[i], gls->full[i]) << i;
        }
    auto at = objective_loglike(ctx, x);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(refined, -*at);
    EXPECT_GE(refined, gls->cost - 1e-9);
    EXPECT_LE(refined, gls->cost + c.cost_gap);
}

INSTANTIATE_TEST_SUITE_P(Nile, RefineExog, ::testing::ValuesIn(refine_cases()),
                         [](const ::testing::TestParamInfo<RefineCase>& i) { return i.param.name; });

TEST(RefineExog, WithoutRegressorsNothingMoves) {
    const ModelSpec spec = make_spec({0, 1, 1});
    ObjectiveContext ctx(load_series("Nile"), std::nullopt, spec);
    Vec x{-0.5, 120.0};
    const Vec before = x;
    EXPECT_EQ(refine_exog_coefficients(ctx, spec, x, 123.0), 123.0);
    EXPECT_EQ(x, before);
    EXPECT_EQ(ctx.passes, 0u);
}

// ---------------------------------------------------------------------------
// The runners.

TEST(RunTrustRegion, ZeroBudgetStillRefinesTheCoefficients) {
    const ModelSpec spec = make_spec({0, 1, 1}, TrendKind::None, 1);
    const Vec nile = load_series("Nile");
    ObjectiveContext ctx(nile, dam_step(), spec);
    const Vec x0 = unconstrained({-100.0, -0.7, 20000.0}, spec);
    auto r = run_trust_region(ctx, x0, spec, 0);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->n_iter, 0u);
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->label, "trust-region");
    EXPECT_EQ(r->x[1], x0[1]);
    EXPECT_EQ(r->x[2], x0[2]);
    // The coefficient moved to the GLS value for the fixed MA and variance.
    auto gls = profiled_objective(ctx, Vec{x0[1], x0[2]});
    ASSERT_TRUE(gls.ok());
    EXPECT_NEAR(r->x[0], gls->full[0], 1e-4 * std::abs(gls->full[0]));
    EXPECT_NEAR(r->value, gls->cost, 1e-7 * std::abs(gls->cost));
}

TEST(RunTrustRegion, RegressionOnlyModelAtItsOptimumDoesNotIterate) {
    // White noise around a regression on a constant and the dam step, with
    // concentrated scale: the parameters are the two coefficients, and at
    // their least-squares values (the two means) the difference gradient is
    // below 1e-5.
    const ModelSpec spec = make_spec({0, 0, 0}, TrendKind::None, 2, true);
    const Vec nile = load_series("Nile");
    const Columns x = level_and_dam();
    double before = 0.0, after = 0.0;
    for (std::size_t t = 0; t < 28; ++t) before += nile[t];
    for (std::size_t t = 28; t < 100; ++t) after += nile[t];
    before /= 28.0;
    after /= 72.0;
    ObjectiveContext ctx(nile, x, spec);
    const Vec x0{before, after - before};
    auto r = run_trust_region(ctx, x0, spec, 50);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->n_iter, 0u);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->x, x0);
}

TEST(RunTrustRegion, UnusableStartFallsBackToNelderMead) {
    const ModelSpec spec = make_spec({0, 1, 1});
    ObjectiveContext ctx(load_series("Nile"), std::nullopt, spec);
    // One entry too many: no cost at the start.
    auto r = run_trust_region(ctx, Vec{-0.5, 120.0, 1.0}, spec, 20);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->label, "nelder-mead (fallback)");
}

TEST(RunTrustRegion, FailedFallbackIsOptimizationFailed) {
    // Nothing to estimate and a series the filter rejects.
    const ModelSpec spec = make_spec({0, 0, 0}, TrendKind::None, 0, true);
    ObjectiveContext ctx(Vec{1.0, std::nan(""), 2.0}, std::nullopt, spec);
    auto r = run_trust_region(ctx, Vec{}, spec, 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ModelError::Kind::OptimizationFailed);
    EXPECT_EQ(r.error().message(), "optimization failed: Nelder-Mead failed: no parameters to vary");
}

TEST(RunProfileTrustRegion, WithoutRegressorsIsTheTrustRegionRun) {
    const ModelSpec spec = make_spec({1, 1, 1});
    const Vec nile = load_series("Nile");
    const Vec x0 = unconstrained({0.2, -0.6, 20000.0}, spec);
    for (bool given : {false, true}) {
        ObjectiveContext a(nile, std::nullopt, spec), b(nile, std::nullopt, spec);
        auto tr = run_trust_region(a, x0, spec, 40);
        auto pr = run_profile_trust_region(b, x0, spec, 40, given);
        ASSERT_TRUE(tr.ok() && pr.ok());
        EXPECT_EQ(pr->label, "trust-region");
        EXPECT_EQ(pr->x, tr->x);
        EXPECT_EQ(pr->value, tr->value);
        EXPECT_EQ(pr->n_iter, tr->n_iter);
        EXPECT_EQ(pr->converged, tr->converged);
    }
}

struct ShortBudgetCase {
    std::string name;
    std::uint64_t maxiter;
    bool start_given;
};

void PrintTo(const ShortBudgetCase& c, std::ostream* os) { *os << c.name; }

class ProfileShortBudget : public ::testing::TestWithParam<ShortBudgetCase> {};

// maxiter below 2 skips the warm start, and the budget test after the
// iteration lets exactly one run.
TEST_P(ProfileShortBudget, OneIterationNoWarmStart) {
    const ShortBudgetCase& c = GetParam();
    const ModelSpec spec = make_spec({1, 1, 1}, TrendKind::None, 1);
    const Vec nile = load_series("Nile");
    const Vec x0 = unconstrained({-300.0, 0.2, -0.6, 20000.0}, spec);
    ObjectiveContext ctx(nile, dam_step(), spec);
    auto r = run_profile_trust_region(ctx, x0, spec, c.maxiter, c.start_given);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->label, "profile-trust-region");
    EXPECT_EQ(r->n_iter, 1u);
    EXPECT_FALSE(r->converged);
    // The result carries the GLS coefficient of its reduced point.
    ObjectiveContext check(nile, dam_step(), spec);
    auto gls = profiled_objective(check, Vec{r->x[1], r->x[2], r->x[3]});
    ASSERT_TRUE(gls.ok());
    EXPECT_EQ(r->x, gls->full);
    EXPECT_EQ(r->value, gls->cost);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileShortBudget,
                         ::testing::Values(ShortBudgetCase{"maxiter_1", 1, false},
                                           ShortBudgetCase{"maxiter_0", 0, false},
                                           ShortBudgetCase{"maxiter_1_given", 1, true}),
                         [](const ::testing::TestParamInfo<ShortBudgetCase>& i) { return i.param.name; });

// With a budget of 8 and no start given, three quarters go to a trust-region
// warm start and the profiled iteration continues from its point with the
// rest: the same run as a profiled one given that point and 2 iterations.
TEST(RunProfileTrustRegion, WarmStartTakesThreeQuartersOfTheBudget) {
    const ModelSpec spec = make_spec({1, 1, 1}, TrendKind::None, 1);
    const Vec nile = load_series("Nile");
    const Vec x0 = unconstrained({-300.0, 0.2, -0.6, 20000.0}, spec);
    ObjectiveContext a(nile, dam_step(), spec), b(nile, dam_step(), spec), c(nile, dam_step(), spec);
    auto warm = run_trust_region(a, x0, spec, 6);
    ASSERT_TRUE(warm.ok());
    ASSERT_EQ(warm->n_iter, 6u);
    auto rest = run_profile_trust_region(b, warm->x, spec, 2, true);
    auto whole = run_profile_trust_region(c, x0, spec, 8, false);
    ASSERT_TRUE(rest.ok() && whole.ok());
    EXPECT_EQ(whole->n_iter, 8u);
    EXPECT_EQ(rest->n_iter, 2u);
    EXPECT_EQ(whole->x, rest->x);
    EXPECT_EQ(whole->value, rest->value);
}

struct ProfileErrorCase {
    std::string name;
    bool with_columns;
    Vec x0;
    ModelError::Kind kind;
    std::string message;
};

void PrintTo(const ProfileErrorCase& c, std::ostream* os) { *os << c.name; }

class ProfileErrors : public ::testing::TestWithParam<ProfileErrorCase> {};

TEST_P(ProfileErrors, Messages) {
    const ProfileErrorCase& c = GetParam();
    const ModelSpec spec = make_spec({0, 1, 1}, TrendKind::None, 1);
    ObjectiveContext ctx(load_series("Nile"),
                         c.with_columns ? std::optional<Columns>(dam_step()) : std::nullopt, spec);
    auto r = run_profile_trust_region(ctx, c.x0, spec, 50, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileErrors,
    ::testing::Values(
        ProfileErrorCase{"no_columns", false, {-250.0, -0.5, 120.0}, ModelError::Kind::InvalidInput,
                         "invalid input: profile-trust-region requires exog columns when n_exog > 0"},
        ProfileErrorCase{"start_too_long", true, {-250.0, -0.5, 120.0, 1.0}, ModelError::Kind::OptimizationFailed,
                         "optimization failed: profile-trust-region: initial cost failed: profiled parameter "
                         "length mismatch: expected 2, got 3"}),
    [](const ::testing::TestParamInfo<ProfileErrorCase>& i) { return i.param.name; });

}  // namespace
