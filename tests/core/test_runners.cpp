#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/optimizer/nelder_mead.hpp"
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

}  // namespace
