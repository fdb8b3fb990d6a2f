/*
 * Tests the estimation objectives that score a parameter vector by an exact Kalman-filter
 * likelihood over a prepared, simply differenced series held in an ObjectiveContext. Case tables
 * give constrained parameters, which are mapped to unconstrained space before each evaluation. The
 * exact cost is checked against an independent likelihood, and gradients against
 * Ridders-extrapolated differences. Further tests cover the context's cached system, its in-use
 * guard, copying, and the quasi-Newton cost and gradient with their memo and difference fallback.
 * The last group covers the profiled objective, which solves the regression coefficients by GLS
 * and takes only the remaining parameters.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/objective.hpp"
#include "core/model/params.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

// One model under test. The parameters follow the layout that profiled_part and make_context rely
// on: trend terms, then regression coefficients, then the rest. exog is nullopt when the model has
// no regressors.
struct ObjectiveCase {
    std::string name;
    ModelSpec spec;
    Vec params;  // constrained
    Vec y;       // raw series
    std::optional<Columns> exog;
};

// Lets gtest print the case name rather than raw bytes in failure messages.
void PrintTo(const ObjectiveCase& c, std::ostream* os) { *os << c.name; }

// Builds two deterministic regressor columns of length n. The first is a sine plus a small drift.
// The second repeats 1, -0.5, -0.5, so t=3 gives 1.0 and t=4 gives -0.5.
Columns regressors(std::size_t n) {
    Columns x(2, Vec(n));
    for (std::size_t t = 0; t < n; ++t) {
        const double tt = static_cast<double>(t);
        x[0][t] = std::sin(tt / 4.0) + 0.1 * tt / static_cast<double>(n);
        x[1][t] = (t % 3 == 0) ? 1.0 : -0.5;
    }
    return x;
}

// In the regression case the constrained vector {0.3, 1.2, -0.8, 0.5, 0.3} has the constant first,
// then the coefficients 1.2 and -0.8 that plus_regression also used to build y.
std::vector<ObjectiveCase> objective_cases() {
    const Columns x = regressors(100);
    return {
        // The unlogged series: with log AirPassengers (sigma2 near 0.0014)
        // the diffuse variances 1e6 leave rounding noise of about 1e-7 in
        // the filter's value, the floor of any finite-difference check; the
        // score itself is checked on the logged series in constrained space.
        {"airline_air", make_spec({0, 1, 1, 0, 1, 1, 12}), {-0.3, -0.2, 130.0},
         load_series("AirPassengers"), std::nullopt},
        {"arma11_trend_c_exog2_concentrated", make_spec({1, 0, 1}, TrendKind::Constant, 2, true),
         {0.3, 1.2, -0.8, 0.5, 0.3},
         plus_regression(simulate_arima({0.5}, {0.3}, 0, 100, 50, 1.0, 0.5), x, {1.2, -0.8}), x},
        {"ar2_diffuse", diffuse(make_spec({2, 0, 0})), {0.5, -0.3, 1.3},
         simulate_arima({0.5, -0.3}, {}, 0, 80, 51, 1.1), std::nullopt},
        {"simple_differenced_arima111", simple_differenced(make_spec({1, 1, 1})), {0.4, 0.2, 0.9},
         simulate_arima({0.4}, {0.2}, 1, 90, 52), std::nullopt},
    };
}

// The context as a fit driver would set it up: the prepared series.
ObjectiveContext context_for(const ObjectiveCase& c) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
    // and so need a void return type.
    auto d = simple_difference(c.y, c.spec, c.exog ? &*c.exog : nullptr);
    EXPECT_TRUE(d.ok());
    // The context holds the differenced series and regressors, not c.y. This is why the
    // independent check below passes the raw series instead.
    return ObjectiveContext(d->y, d->exog, c.spec);
}

// Maps constrained parameters to the unconstrained space that every objective entry point takes.
Vec unconstrained(const ObjectiveCase& c) {
    auto u = untransform_params(c.params, c.spec);
    EXPECT_TRUE(u.ok());
    return *u;
}

class ObjectiveModels : public ::testing::TestWithParam<ObjectiveCase> {};

// Requires exact equality, so the differencing done by context_for and the one done inside
// loglike_unconstrained on the raw series must give bit-identical likelihoods.
TEST_P(ObjectiveModels, LoglikeIsTheExactLikelihoodAtTheTransformedPoint) {
    const auto& c = GetParam();
    ObjectiveContext ctx = context_for(c);
    const Vec x = unconstrained(c);
    auto ll = objective_loglike(ctx, x);
    ASSERT_TRUE(ll.ok()) << ll.error();
    auto independent = loglike_unconstrained(x, c.spec, c.y, c.exog ? &*c.exog : nullptr);
    ASSERT_TRUE(independent.ok());
    EXPECT_EQ(*ll, *independent);
}

// A context that is reused across points must give exactly what a newly built one gives, so its
// cached system may carry nothing over between points.
TEST_P(ObjectiveModels, SystemCacheGivesTheValuesOfFreshBuilds) {
    const auto& c = GetParam();
    ObjectiveContext reused = context_for(c);
    const Vec x0 = unconstrained(c);
    for (int step = 0; step < 4; ++step) {
        Vec x = x0;
        // Step 0 moves even entries by +0.03 and odd ones by -0.03. Step 3 moves them by ±0.12.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.03 * (step + 1) * ((i % 2) ? -1.0 : 1.0);
        ObjectiveContext fresh = context_for(c);
        auto a = objective_loglike(reused, x);
        auto b = objective_loglike(fresh, x);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(*a, *b) << "step " << step;
        auto ga = objective_value_and_gradient(reused, x);
        auto gb = objective_value_and_gradient(fresh, x);
        ASSERT_TRUE(ga.ok() && gb.ok());
        EXPECT_EQ(ga->gradient, gb->gradient) << "step " << step;
    }
    // After the evaluations the reused context holds a built system.
    EXPECT_TRUE(reused.system.has_value());
}

// The value is the negated log-likelihood. Each gradient entry is compared with Ridders
// extrapolation of the cost along that coordinate. The tolerance is 1e-5 relative, floored at 1e-5
// absolute for small derivatives.
TEST_P(ObjectiveModels, ValueAndGradientAgreeWithTheLikelihoodAndItsDifferences) {
    const auto& c = GetParam();
    ObjectiveContext ctx = context_for(c);
    const Vec x = unconstrained(c);
    auto ll = objective_loglike(ctx, x);
    auto vg = objective_value_and_gradient(ctx, x);
    auto g = objective_gradient(ctx, x);
    ASSERT_TRUE(ll.ok() && vg.ok() && g.ok());
    EXPECT_EQ(vg->value, -*ll);
    EXPECT_EQ(vg->gradient, *g);
    ASSERT_EQ(vg->gradient.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A fresh context per coordinate, so probing never touches ctx.
        ObjectiveContext probe = context_for(c);
        auto cost = [&](double xi) {
            Vec p = x;
            p[i] = xi;
            auto r = objective_loglike(probe, p);
            // A failed evaluation becomes NaN, so it cannot pass as a finite cost inside the
            // extrapolation.
            return r.ok() ? -*r : std::nan("");
        };
        const double fd = ridders(cost, x[i], ridders_step(x[i]));
        EXPECT_NEAR(vg->gradient[i], fd, 1e-5 * std::max(1.0, std::abs(fd))) << "entry " << i;
    }
}

// Case names become test names, so they must stay valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Models, ObjectiveModels, ::testing::ValuesIn(objective_cases()),
                         [](const ::testing::TestParamInfo<ObjectiveCase>& i) { return i.param.name; });

TEST(Objective, FailureValueIsHalfTheLargestDouble) {
    // The constant is finite. Its use in the difference cases below relies on this: two failed
    // evaluations give (F − F)/h = 0.
    EXPECT_EQ(kFailureValue, std::numeric_limits<double>::max() / 2.0);
    EXPECT_EQ(kFailureValue, 8.988465674311579e307);
}

ModelSpec arima011() { return make_spec({0, 1, 1}); }

// The series, the unconstrained parameters and the exact error text expected for them.
struct ErrorCase {
    std::string name;
    Vec y;
    Vec x;
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ObjectiveErrors : public ::testing::TestWithParam<ErrorCase> {};

// The exact objectives report the display text; qn_cost turns any failure
// into the failure value.
TEST_P(ObjectiveErrors, TextsAndFailureValue) {
    // ARIMA(0,1,1) takes two unconstrained entries, per the "expected 2" message. The context is
    // built straight from the series, without simple_difference.
    const auto& c = GetParam();
    ObjectiveContext ctx(c.y, std::nullopt, arima011());
    auto ll = objective_loglike(ctx, c.x);
    ASSERT_FALSE(ll.ok());
    EXPECT_EQ(ll.error(), c.message);
    auto vg = objective_value_and_gradient(ctx, c.x);
    ASSERT_FALSE(vg.ok());
    EXPECT_EQ(vg.error(), c.message);
    EXPECT_EQ(qn_cost(ctx, c.x), kFailureValue);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ObjectiveErrors,
    ::testing::Values(ErrorCase{"wrong_length", {1, 2, 3, 4}, {0.1},
                                "parameter length mismatch: expected 2, got 1"},
                      ErrorCase{"n_equal_to_burn", {1.5}, {0.1, 0.0},
                                "data error: Not enough observations: n=1 <= burn=1"},
                      ErrorCase{"nan_in_series", {1.0, 2.0, std::nan(""), 1.0}, {0.1, 0.0},
                                "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return i.param.name; });

// While a ContextUse holds the context, every entry point is refused without running the filter.
// Seven are called, so overlapping_uses reaches 7 and passes stays 0.
TEST(Objective, ContextInUseIsDetected) {
    ObjectiveContext ctx(simulate_arima({}, {0.3}, 1, 40, 60), std::nullopt, arima011());
    const Vec x{0.2, 0.1};
    {
        ContextUse evaluation(ctx);  // an evaluation in progress
        ASSERT_TRUE(evaluation.held());
        auto ll = objective_loglike(ctx, x);
        ASSERT_FALSE(ll.ok());
        EXPECT_EQ(ll.error(), kContextInUseMessage);
        EXPECT_FALSE(objective_value_and_gradient(ctx, x).ok());
        EXPECT_FALSE(objective_gradient(ctx, x).ok());
        EXPECT_FALSE(profiled_objective(ctx, x).ok());
        EXPECT_FALSE(profiled_objective_gradient(ctx, x).ok());
        EXPECT_EQ(qn_cost(ctx, x), kFailureValue);
        // Refusal shows in qn_gradient as NaN entries, not as an error.
        for (double g : qn_gradient(ctx, x)) EXPECT_TRUE(std::isnan(g));
        EXPECT_EQ(ctx.overlapping_uses.load(), 7u);
        EXPECT_EQ(ctx.passes, 0u);
    }
    // Once the guard's scope ends, evaluation succeeds. The counter stays at 7, so it counts only
    // refused entries.
    EXPECT_TRUE(objective_loglike(ctx, x).ok());
    EXPECT_EQ(ctx.overlapping_uses.load(), 7u);
}

// A copy drops the cached system, the memo and the pass count, yet gives the identical gradient in
// one pass. The caches only save work.
TEST(Objective, CopyStartsWithEmptyCaches) {
    ObjectiveContext ctx(simulate_arima({}, {0.3}, 1, 40, 61), std::nullopt, arima011());
    const Vec x{0.2, 0.1};
    const Vec g = qn_gradient(ctx, x);
    ASSERT_TRUE(ctx.system && ctx.memo);
    ObjectiveContext copy(ctx);
    EXPECT_FALSE(copy.system.has_value());
    EXPECT_FALSE(copy.memo.has_value());
    EXPECT_EQ(copy.passes, 0u);
    EXPECT_EQ(qn_gradient(copy, x), g);
    EXPECT_EQ(copy.passes, 1u);
}

// passes counts filter runs. qn_gradient stores the point, its gradient and its cost in the memo,
// and the cost equals the exact value at that point.
TEST(QuasiNewton, GradientMemoHitAndMiss) {
    ObjectiveContext ctx(simulate_arima({0.5}, {0.3}, 0, 60, 62), std::nullopt, make_spec({1, 0, 1}));
    const Vec x{0.4, -0.2, 0.1};
    const Vec g = qn_gradient(ctx, x);
    ASSERT_EQ(ctx.passes, 1u);
    ASSERT_TRUE(ctx.memo.has_value());
    EXPECT_EQ(ctx.memo->x, x);
    EXPECT_EQ(ctx.memo->gradient, g);
    auto vg = objective_value_and_gradient(ctx, x);
    ASSERT_TRUE(vg.ok());
    EXPECT_EQ(ctx.memo->cost, vg->value);
    EXPECT_EQ(g, vg->gradient);
    const std::uint64_t passes = ctx.passes;

    // Hit: the memo answers without a pass.
    EXPECT_EQ(qn_cost(ctx, x), vg->value);
    EXPECT_EQ(qn_gradient(ctx, x), g);
    EXPECT_EQ(ctx.passes, passes);
    ctx.memo->cost = 123.5;  // shows that the value came from the memo
    EXPECT_EQ(qn_cost(ctx, x), 123.5);
    ctx.memo->cost = vg->value;

    // Miss: one entry moved by the smallest representable amount.
    Vec moved = x;
    // nextafter changes one entry by a single ulp. Since the memo lookup needs exact equality,
    // this is a miss and costs one pass.
    moved[1] = std::nextafter(moved[1], 1.0);
    const double c = qn_cost(ctx, moved);
    EXPECT_EQ(ctx.passes, passes + 1);
    auto ll = objective_loglike(ctx, moved);
    ASSERT_TRUE(ll.ok());
    EXPECT_EQ(c, -*ll);
    EXPECT_EQ(ctx.memo->x, x);  // qn_cost never writes the memo

    // A NaN makes the points unequal, even against itself: the memo's cost is
    // not answered, the point is evaluated (and, having no stationary start,
    // refused with the failure value).
    Vec with_nan = x;
    with_nan[0] = std::nan("");
    // The memo is forced to hold the NaN point itself. It still misses, because NaN compares
    // unequal to NaN.
    ctx.memo->x = with_nan;
    ctx.memo->cost = 123.5;
    EXPECT_EQ(qn_cost(ctx, with_nan), kFailureValue);
}

// A series of zeros under a concentrated scale has σ̂² = 0: the likelihood
// is finite (the floor 1e-300 applies) but the score refuses, so the
// gradient falls back to finite differences of qn_cost.
TEST(QuasiNewton, GradientFallsBackToDifferencesOfTheCost) {
    // Concentrated ARMA(1,1) with no trend or regressors, so x holds only the two ARMA entries.
    ModelSpec m = make_spec({1, 0, 1}, TrendKind::None, 0, true);
    ObjectiveContext ctx(Vec(30, 0.0), std::nullopt, m);
    const Vec x{0.3, 0.2};
    ASSERT_TRUE(objective_loglike(ctx, x).ok());
    auto vg = objective_value_and_gradient(ctx, x);
    ASSERT_FALSE(vg.ok());
    EXPECT_EQ(vg.error(), "data error: concentrated sigma^2 <= 0 in score computation");
    EXPECT_FALSE(objective_gradient(ctx, x).ok());

    const Vec g = qn_gradient(ctx, x);
    // When the score fails, qn_gradient leaves the memo empty.
    EXPECT_FALSE(ctx.memo.has_value());
    ObjectiveContext other(ctx);
    // The copy starts with empty caches, so differencing qn_cost on it reproduces the fallback
    // exactly.
    EXPECT_EQ(g, difference_gradient([&](const Vec& p) { return qn_cost(other, p); }, x));
    for (std::size_t i = 0; i < x.size(); ++i) {
        auto cost = [&](double xi) {
            Vec p = x;
            p[i] = xi;
            return -*objective_loglike(other, p);
        };
        // EXPECT_NE shows the fallback gradient is not trivially zero. The Ridders step is fixed
        // at 0.05.
        const double exact = ridders(cost, x[i], 0.05);
        EXPECT_NE(exact, 0.0);
        EXPECT_NEAR(g[i], exact, 1e-5 * std::max(1.0, std::abs(exact))) << i;
    }
}

// A cost function, the point, the expected gradient and the tolerance used for each entry.
struct DifferenceCase {
    std::string name;
    std::function<double(const Vec&)> cost;
    Vec x;
    Vec expected;
    double tolerance;
};

void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.name; }

class DifferenceFallbacks : public ::testing::TestWithParam<DifferenceCase> {};

// difference_gradient takes the forward quotient for each coordinate. If that is not finite it
// takes the central one, and if that too fails it takes 0.
TEST_P(DifferenceFallbacks, ForwardThenCentralThenZero) {
    const auto& c = GetParam();
    const Vec g = difference_gradient(c.cost, c.x);
    ASSERT_EQ(g.size(), c.expected.size());
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], c.expected[i], c.tolerance) << i;
}

// Gradient (6·p0 + p1, p0 − 2). At (1, 2) this is (8, −1), the expected value in the forward case.
double quadratic(const Vec& p) { return 3.0 * p[0] * p[0] + p[0] * p[1] - 2.0 * p[1]; }

INSTANTIATE_TEST_SUITE_P(
    Stages, DifferenceFallbacks,
    ::testing::Values(
        // Forward differences: error (|x|+1)·1e-7 times the curvature.
        DifferenceCase{"forward", quadratic, {1.0, 2.0}, {8.0, -1.0}, 1e-5},
        // The cost fails at x itself: in coordinate 0 the forward quotient
        // is infinite and the central one, which does not use f(x), is
        // taken; along coordinate 1 both points fail and the forward
        // quotient (F − F)/h = 0 is finite, so it stands.
        DifferenceCase{"central_when_the_point_fails",
                       [](const Vec& p) { return p[0] == 1.0 ? kFailureValue : quadratic(p); },
                       {1.0, 2.0}, {8.0, 0.0}, 1e-5},
        // Fails beyond x_0 > 1: forward and central are both infinite in
        // that coordinate, which gets 0; the other is unaffected.
        DifferenceCase{"zero_when_both_fail",
                       [](const Vec& p) { return p[0] > 1.0 ? kFailureValue : quadratic(p); },
                       {1.0, 2.0}, {0.0, -1.0}, 1e-5},
        // A NaN cost on one side only.
        DifferenceCase{"zero_for_nan",
                       [](const Vec& p) { return p[1] > 2.0 ? std::nan("") : quadratic(p); },
                       {1.0, 2.0}, {8.0, 0.0}, 1e-5}),
    [](const ::testing::TestParamInfo<DifferenceCase>& i) { return i.param.name; });

// --- profiled objective ---------------------------------------------------

Vec profiled_part(const Vec& full, const ModelSpec& m) {
    // Keeps the entries below n_trend and those from n_trend + n_exog on, dropping the regression
    // coefficients. For example, {c, b1, b2, φ, θ} becomes {c, φ, θ}.
    Vec z;
    for (std::size_t i = 0; i < full.size(); ++i)
        if (i < m.n_trend() || i >= m.n_trend() + m.n_exog) z.push_back(full[i]);
    return z;
}

// With no regressors the profiled objective is the exact cost. Its full vector is the input
// unchanged, and it has no coefficients.
TEST(Profiled, WithoutRegressorsEqualsTheExactCost) {
    for (const ObjectiveCase& c : objective_cases()) {
        if (c.spec.n_exog != 0) continue;
        ObjectiveContext ctx = context_for(c);
        const Vec z = unconstrained(c);
        auto p = profiled_objective(ctx, z);
        auto ll = objective_loglike(ctx, z);
        ASSERT_TRUE(p.ok() && ll.ok()) << c.name;
        EXPECT_EQ(p->cost, -*ll) << c.name;
        EXPECT_EQ(p->full, z) << c.name;
        EXPECT_TRUE(p->params.exog.empty());
    }
}

// The constrained parameters carry the true coefficients, which make_context uses to build the
// series.
struct ProfiledCase {
    std::string name;
    ModelSpec spec;
    Vec params;  // constrained, with the true regression coefficients
};

void PrintTo(const ProfiledCase& c, std::ostream* os) { *os << c.name; }

class ProfiledRegression : public ::testing::TestWithParam<ProfiledCase> {
protected:
    // Simulates 120 points from a fixed seed and adds the regression with the case's own
    // coefficients, sliced from params. It then differences the series as a fit would.
    ObjectiveContext make_context() const {
        const auto& c = GetParam();
        const std::size_t n = 120;
        const Columns x = regressors(n);
        const Vec beta(c.params.begin() + static_cast<std::ptrdiff_t>(c.spec.n_trend()),
                       c.params.begin() + static_cast<std::ptrdiff_t>(c.spec.n_trend() + c.spec.n_exog));
        Vec y = plus_regression(simulate_arima({0.5}, {0.3}, c.spec.d, n, 70, 1.0, 0.0), x, beta);
        auto d = simple_difference(y, c.spec, &x);
        return ObjectiveContext(d->y, d->exog, c.spec);
    }
    // The unconstrained start without its regression coefficients, the vector the profiled
    // functions take.
    Vec profiled_start() const {
        const auto& c = GetParam();
        auto u = untransform_params(c.params, c.spec);
        return profiled_part(*u, c.spec);
    }
};

// The cost at the GLS coefficients is the exact cost there, and no other
// coefficients do better.
TEST_P(ProfiledRegression, GlsCoefficientsMinimiseTheExactCost) {
    // p->full re-inserts the GLS coefficients. Its exact cost must match to 1e-9 relative, and
    // moving any coefficient by ±0.1 or ±1e-3 must not lower it.
    const auto& c = GetParam();
    ObjectiveContext ctx = make_context();
    const Vec z = profiled_start();
    auto p = profiled_objective(ctx, z);
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->params.exog.size(), c.spec.n_exog);
    auto exact = objective_loglike(ctx, p->full);
    ASSERT_TRUE(exact.ok());
    EXPECT_NEAR(p->cost, -*exact, 1e-9 * std::abs(*exact));
    const std::size_t b0 = c.spec.n_trend();
    for (double delta : {-0.1, -1e-3, 1e-3, 0.1}) {
        for (std::size_t j = 0; j < c.spec.n_exog; ++j) {
            Vec u = p->full;
            u[b0 + j] += delta;
            auto other = objective_loglike(ctx, u);
            ASSERT_TRUE(other.ok());
            EXPECT_LE(p->cost, -*other) << "coefficient " << j << " moved by " << delta;
        }
    }
    // Also a joint move of the first two coefficients. Every case has two regressors, so b0 + 1 is
    // in range.
    Vec both = p->full;
    both[b0] += 0.05;
    both[b0 + 1] -= 0.05;
    EXPECT_LE(p->cost, -*objective_loglike(ctx, both));
}

// The profiled value equals the profiled cost, and its gradient over the reduced vector matches
// Ridders differences of that cost.
TEST_P(ProfiledRegression, GradientMatchesDifferencesOfTheProfiledCost) {
    ObjectiveContext ctx = make_context();
    const Vec z = profiled_start();
    auto vg = profiled_objective_gradient(ctx, z);
    ASSERT_TRUE(vg.ok()) << vg.error();
    auto p = profiled_objective(ctx, z);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(vg->value, p->cost);
    ASSERT_EQ(vg->gradient.size(), z.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
        auto cost = [&](double zi) {
            Vec q = z;
            q[i] = zi;
            auto r = profiled_objective(ctx, q);
            return r.ok() ? r->cost : std::nan("");
        };
        const double fd = ridders(cost, z[i], ridders_step(z[i]));
        EXPECT_NEAR(vg->gradient[i], fd, 1e-5 * std::max(1.0, std::abs(fd))) << "entry " << i;
    }
}

// The expected length is k_params minus n_exog. The check runs before any filter pass or system
// build.
TEST_P(ProfiledRegression, WrongLengthFailsBeforeFiltering) {
    const auto& c = GetParam();
    ObjectiveContext ctx = make_context();
    Vec z = profiled_start();
    z.push_back(0.0);
    const std::string message = "profiled parameter length mismatch: expected " +
                                std::to_string(c.spec.k_params() - c.spec.n_exog) + ", got " +
                                std::to_string(z.size());
    auto p = profiled_objective(ctx, z);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), message);
    auto g = profiled_objective_gradient(ctx, z);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), message);
    EXPECT_EQ(ctx.passes, 0u);
    EXPECT_FALSE(ctx.system.has_value());
}

// Each case lists trend terms, then two coefficients, then the remaining entries. The seasonal
// case uses period 4.
INSTANTIATE_TEST_SUITE_P(
    Models, ProfiledRegression,
    ::testing::Values(
        ProfiledCase{"arma11_trend_c_exog2", make_spec({1, 0, 1}, TrendKind::Constant, 2),
                     {0.2, 1.5, -0.7, 0.5, 0.3, 1.1}},
        ProfiledCase{"arima111_exog2_concentrated", make_spec({1, 1, 1}, TrendKind::None, 2, true),
                     {1.5, -0.7, 0.5, 0.3}},
        ProfiledCase{"airline_like_s4_exog2", make_spec({0, 1, 1, 0, 1, 1, 4}, TrendKind::None, 2),
                     {0.8, 0.4, -0.4, -0.5, 1.2}}),
    [](const ::testing::TestParamInfo<ProfiledCase>& i) { return i.param.name; });

}  // namespace
