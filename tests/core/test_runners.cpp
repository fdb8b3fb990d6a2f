#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/lbfgsb_runner.hpp"
#include "core/estimation/runners.hpp"
#include "core/optimizer/nelder_mead.hpp"
#include "core/optimizer/quasi_newton.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

double rosenbrock(const Vec& x) {
    double f = 0.0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        const double b = 1.0 - x[i];
        f += 100.0 * a * a + b * b;
    }
    return f;
}

// Σ_i w_i·(x_i − 1)² with weights spread over six orders of magnitude.
double scaled_quadratic(const Vec& x) {
    const double w[] = {1e-3, 1.0, 1e3};
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) f += w[i % 3] * (x[i] - 1.0) * (x[i] - 1.0);
    return f;
}

NelderMeadSettings nm_settings(std::uint64_t maxiter) {
    NelderMeadSettings s;
    s.maxiter = maxiter;
    return s;
}

TEST(NelderMead, RosenbrockFromTheClassicalStart) {
    const auto r = nelder_mead_minimize(rosenbrock, Vec{-1.2, 1.0}, nm_settings(5000));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->converged);
    EXPECT_LT(r->n_iter, 5000u);
    EXPECT_NEAR(r->x[0], 1.0, 2e-2);
    EXPECT_NEAR(r->x[1], 1.0, 4e-2);
    EXPECT_LT(r->value, 1e-4);
    EXPECT_EQ(r->value, rosenbrock(r->x));
}

TEST(NelderMead, BadlyScaledQuadratic) {
    NelderMeadSettings s = nm_settings(20000);
    s.cost_sd_tolerance = 1e-12;
    const auto r = nelder_mead_minimize(scaled_quadratic, Vec{3.0, -2.0, 0.5}, s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->converged);
    // The cost pins each coordinate to within sqrt(tolerance / w_i).
    EXPECT_NEAR(r->x[0], 1.0, 0.1);
    EXPECT_NEAR(r->x[1], 1.0, 1e-3);
    EXPECT_NEAR(r->x[2], 1.0, 1e-4);
    EXPECT_LT(r->value, 1e-8);
}

// The first n + 1 costs asked for are the vertices of the initial simplex.
TEST(NelderMead, InitialSimplexSteps) {
    struct Case {
        Vec x0;
        NelderMeadSettings settings;
        std::vector<Vec> vertices;
    };
    NelderMeadSettings css_like = nm_settings(1);
    css_like.relative_threshold = 0.1;
    css_like.absolute_step = 0.025;
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, nm_settings(1), {{0, 0, 0}, {2.5e-4, 0, 0}, {0, 2.5e-4, 0}, {0, 0, 2.5e-4}}},
        // |x0_i| = 1e-8 is not above the threshold: an absolute step.
        {{2.0, -1e-8, -4.0},
         nm_settings(1),
         {{2.0, -1e-8, -4.0}, {2.1, -1e-8, -4.0}, {2.0, -1e-8 + 2.5e-4, -4.0}, {2.0, -1e-8, -4.2}}},
        {{0.1, 0.5}, css_like, {{0.1, 0.5}, {0.125, 0.5}, {0.1, 0.525}}},
    };
    for (const Case& c : cases) {
        std::vector<Vec> asked;
        const auto r = nelder_mead_minimize(
            [&](const Vec& x) {
                asked.push_back(x);
                return rosenbrock(x);
            },
            c.x0, c.settings);
        ASSERT_TRUE(r.ok());
        ASSERT_GE(asked.size(), c.vertices.size());
        for (std::size_t j = 0; j < c.vertices.size(); ++j)
            for (std::size_t i = 0; i < c.x0.size(); ++i)
                EXPECT_DOUBLE_EQ(asked[j][i], c.vertices[j][i]) << "vertex " << j << " coordinate " << i;
    }
}

TEST(NelderMead, ReachingMaxiterIsNotConvergence) {
    // Each iteration here changes the best cost by far less than 1e-6, yet
    // the run stops on its iteration count and says so.
    const auto r = nelder_mead_minimize(rosenbrock, Vec{-1.2, 1.0}, nm_settings(7));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->n_iter, 7u);
    EXPECT_FALSE(r->converged);
    EXPECT_LT(r->value, rosenbrock(Vec{-1.2, 1.0}));

    const auto none = nelder_mead_minimize(rosenbrock, Vec{-1.2, 1.0}, nm_settings(0));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->n_iter, 0u);
    EXPECT_FALSE(none->converged);
}

TEST(NelderMead, CostsThatAreNotNumbersAreNeverBest) {
    // NaN left of 0.5: the simplex must move right and report a number.
    const auto cost = [](const Vec& x) { return x[0] < 0.5 ? std::nan("") : (x[0] - 2.1) * (x[0] - 2.1); };
    const auto r = nelder_mead_minimize(cost, Vec{0.5}, nm_settings(200));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->converged);
    EXPECT_NEAR(r->x[0], 2.1, 2e-3);
    EXPECT_EQ(r->value, cost(r->x));

    const auto all_nan = nelder_mead_minimize([](const Vec&) { return std::nan(""); }, Vec{0.5}, nm_settings(5));
    ASSERT_FALSE(all_nan.ok());
    EXPECT_EQ(all_nan.error(), "Nelder-Mead: no best parameter found");
}

TEST(NelderMead, NoParametersIsAFailure) {
    const auto r = nelder_mead_minimize(rosenbrock, Vec{}, nm_settings(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Nelder-Mead failed: no parameters to vary");
}

// ---------------------------------------------------------------------------
// BFGS and L-BFGS on analytic functions.

void rosenbrock_gradient(const Vec& x, Vec& g) {
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        g[i] += -400.0 * a * x[i] - 2.0 * (1.0 - x[i]);
        g[i + 1] += 200.0 * a;
    }
}

void scaled_quadratic_gradient(const Vec& x, Vec& g) {
    const double w[] = {1e-3, 1.0, 1e3};
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * w[i % 3] * (x[i] - 1.0);
}

enum class Method { Bfgs, Lbfgs };

TextResult<RunOutcome> minimize_with(Method m, const Differentiable& fn, const Vec& x0, std::uint64_t maxiter) {
    QuasiNewtonSettings s;
    s.maxiter = maxiter;
    if (m == Method::Bfgs) return bfgs_minimize(fn, x0, Vec(x0.size(), 1.0), s);
    return lbfgs_minimize(fn, x0, s);
}

struct AnalyticCase {
    std::string name;
    Method method;
    Differentiable fn;
    Vec x0;
    double x_tolerance;
};

void PrintTo(const AnalyticCase& c, std::ostream* os) { *os << c.name; }

class QuasiNewtonAnalytic : public ::testing::TestWithParam<AnalyticCase> {};

// Minimum 0 at (1, …, 1) for both functions.
TEST_P(QuasiNewtonAnalytic, ReachesTheKnownMinimum) {
    const AnalyticCase& c = GetParam();
    const auto r = minimize_with(c.method, c.fn, c.x0, 1000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->converged);
    EXPECT_LT(r->n_iter, 1000u);
    for (double xi : r->x) EXPECT_NEAR(xi, 1.0, c.x_tolerance);
    EXPECT_LT(r->value, 1e-9);
    EXPECT_EQ(r->value, c.fn.cost(r->x));
}

const Differentiable kRosenbrock{rosenbrock, rosenbrock_gradient};
const Differentiable kScaled{scaled_quadratic, scaled_quadratic_gradient};

INSTANTIATE_TEST_SUITE_P(
    Functions, QuasiNewtonAnalytic,
    ::testing::Values(AnalyticCase{"BfgsRosenbrock", Method::Bfgs, kRosenbrock, {-1.2, 1.0}, 1e-4},
                      AnalyticCase{"LbfgsRosenbrock", Method::Lbfgs, kRosenbrock, {-1.2, 1.0}, 1e-4},
                      AnalyticCase{"BfgsRosenbrock6", Method::Bfgs, kRosenbrock, {-1.2, 1.0, -1.2, 1.0, 0.0, 0.5}, 1e-4},
                      AnalyticCase{"LbfgsRosenbrock6", Method::Lbfgs, kRosenbrock, {-1.2, 1.0, -1.2, 1.0, 0.0, 0.5}, 1e-4},
                      // The gradient test stops where |2·w·(x − 1)| < 1e-5: the
                      // weight-1e-3 coordinate is pinned only to about 5e-3.
                      AnalyticCase{"BfgsScaledQuadratic", Method::Bfgs, kScaled, {3.0, -2.0, 0.5, 10.0, 4.0, -7.0}, 5e-3},
                      AnalyticCase{"LbfgsScaledQuadratic", Method::Lbfgs, kScaled, {3.0, -2.0, 0.5, 10.0, 4.0, -7.0}, 5e-3}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(QuasiNewton, ReachingMaxiterIsNotConvergence) {
    // A shallow quadratic: every step lowers the cost by more than 1e-9 and
    // the gradient stays above 1e-5, so only the limit can stop the run.
    const Differentiable shallow{
        [](const Vec& x) { return 1e-4 * ((x[0] - 1.0) * (x[0] - 1.0) + 4.0 * (x[1] + 1.0) * (x[1] + 1.0)); },
        [](const Vec& x, Vec& g) {
            g[0] = 2e-4 * (x[0] - 1.0);
            g[1] = 8e-4 * (x[1] + 1.0);
        }};
    for (Method m : {Method::Bfgs, Method::Lbfgs}) {
        const auto r = minimize_with(m, shallow, Vec{-3.0, 2.0}, 1);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->n_iter, 1u);
        EXPECT_FALSE(r->converged);
        EXPECT_LT(r->value, shallow.cost(Vec{-3.0, 2.0}));
        const auto none = minimize_with(m, shallow, Vec{-3.0, 2.0}, 0);
        ASSERT_TRUE(none.ok());
        EXPECT_EQ(none->n_iter, 0u);
        EXPECT_FALSE(none->converged);
        EXPECT_EQ(none->x, (Vec{-3.0, 2.0}));
    }
}

// The first trial point of BFGS is x0 − H0·∇f(x0): H0 sets the first step.
TEST(QuasiNewton, BfgsFirstTrialFollowsTheInitialInverseHessian) {
    std::vector<Vec> asked;
    const Differentiable recorded{
        [&](const Vec& x) {
            asked.push_back(x);
            return scaled_quadratic(x);
        },
        scaled_quadratic_gradient};
    const Vec x0{3.0, -2.0, 0.5};
    const Vec h0{0.1, 0.2, 1e-4};
    QuasiNewtonSettings s;
    s.maxiter = 1;
    ASSERT_TRUE(bfgs_minimize(recorded, x0, h0, s).ok());
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], x0);
    Vec g(3);
    scaled_quadratic_gradient(x0, g);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(asked[1][i], x0[i] - h0[i] * g[i]) << i;
}

TEST(QuasiNewton, AGradientThatIsNotANumberFailsTheMethod) {
    const Differentiable broken{rosenbrock, [](const Vec&, Vec& g) { std::fill(g.begin(), g.end(), std::nan("")); }};
    const auto bfgs = minimize_with(Method::Bfgs, broken, Vec{-1.2, 1.0}, 10);
    ASSERT_FALSE(bfgs.ok());
    EXPECT_EQ(bfgs.error(), "BFGS failed: search direction is not a descent direction");
    const auto lbfgs = minimize_with(Method::Lbfgs, broken, Vec{-1.2, 1.0}, 10);
    ASSERT_FALSE(lbfgs.ok());
    EXPECT_EQ(lbfgs.error(), "L-BFGS failed: search direction is not a descent direction");
}

// A cost that is not a number past x = 2 (a region where the objective cannot
// be evaluated): the line search must come back inside and the run go on.
TEST(QuasiNewton, LineSearchBacksOffFromCostsThatAreNotNumbers) {
    const Differentiable walled{
        [](const Vec& x) { return x[0] > 2.0 ? std::nan("") : (x[0] - 1.5) * (x[0] - 1.5); },
        [](const Vec& x, Vec& g) { g[0] = x[0] > 2.0 ? std::nan("") : 2.0 * (x[0] - 1.5); }};
    for (Method m : {Method::Bfgs, Method::Lbfgs}) {
        const auto r = minimize_with(m, walled, Vec{-30.0}, 100);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->converged);
        EXPECT_NEAR(r->x[0], 1.5, 1e-5);
    }
}

// ---------------------------------------------------------------------------
// The runners on the exact likelihood.

struct NileRunners : ::testing::Test {
    ModelSpec spec = make_spec({1, 1, 1});
    Vec y = load_series("Nile");
    ObjectiveContext ctx{y, std::nullopt, spec};
    Vec x0{0.2, -0.3, std::log(20000.0)};
};

TEST_F(NileRunners, AllRunnersAgreeWithTheBoundedRun) {
    ObjectiveContext reference_ctx(ctx);
    const auto reference = run_lbfgsb_single(reference_ctx, x0, lbfgsb_bounds(spec), 500);
    ASSERT_TRUE(reference.ok());
    ASSERT_TRUE(reference->converged);

    ObjectiveContext bfgs_ctx(ctx), lbfgs_ctx(ctx), nm_ctx(ctx);
    const auto bfgs = run_bfgs(bfgs_ctx, x0, 500);
    ASSERT_TRUE(bfgs.ok()) << bfgs.error().message();
    EXPECT_EQ(bfgs->label, "bfgs");
    EXPECT_TRUE(bfgs->converged);
    const auto lbfgs = run_lbfgs(lbfgs_ctx, x0, 500);
    ASSERT_TRUE(lbfgs.ok()) << lbfgs.error();
    EXPECT_TRUE(lbfgs->label.empty());
    EXPECT_TRUE(lbfgs->converged);
    const auto nm = run_nelder_mead(nm_ctx, x0, 5000);
    ASSERT_TRUE(nm.ok()) << nm.error();
    EXPECT_TRUE(nm->label.empty());
    EXPECT_TRUE(nm->converged);

    for (const RunOutcome* r : {&*bfgs, &*lbfgs, &*nm}) {
        EXPECT_NEAR(r->value, reference->value, 1e-3);
        EXPECT_EQ(r->value, qn_cost(ctx, r->x));
        EXPECT_EQ(ctx.overlapping_uses.load(), 0u);
    }
}

// A zero series with a zero mean under a concentrated scale: the score needs
// the concentrated variance, which is 0, so the analytic gradient fails.
TEST(BfgsInitialInverseHessian, IsATenthOfTheIdentityWhenTheGradientFails) {
    const ModelSpec spec = make_spec({1, 0, 0}, TrendKind::Constant, 0, /*concentrate=*/true);
    ObjectiveContext ctx(Vec(40, 0.0), std::nullopt, spec);
    const Vec x0{0.0, 0.3};
    ASSERT_FALSE(objective_gradient(ctx, x0).ok());
    EXPECT_EQ(bfgs_initial_inverse_hessian(ctx, x0), (Vec{0.1, 0.1}));
}

TEST_F(NileRunners, InitialInverseHessianScalesByTheGradient) {
    const Vec h = bfgs_initial_inverse_hessian(ctx, x0);
    const auto g = objective_gradient(ctx, x0);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(h.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // 0.1 / max(|g_i|, 0.001): a first step of 0.1 along each coordinate.
        EXPECT_DOUBLE_EQ(h[i] * std::max(std::abs((*g)[i]), 1e-3), 0.1) << i;
    }
}

// BFGS fails at once when every gradient is not a number (here: the context
// is held by another evaluation), and Nelder–Mead takes over.
TEST_F(NileRunners, BfgsFallsBackToNelderMead) {
    ContextUse held(ctx);
    ASSERT_TRUE(held.held());
    const auto r = run_bfgs(ctx, x0, 50);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->label, "nelder-mead (fallback)");
    EXPECT_EQ(r->value, 8.988465674311579e307);
    EXPECT_GT(ctx.overlapping_uses.load(), 0u);
}

}  // namespace
