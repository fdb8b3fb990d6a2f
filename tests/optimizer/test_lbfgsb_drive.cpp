// L-BFGS-B on plain functions: built and run with the optimizer sources
// alone, no model code.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/optimizer/lbfgsb.hpp"

using namespace velmora;

namespace {

// f(x) = Σ_i 100·(x_{i+1} − x_i²)² + (1 − x_i)², minimum 0 at (1, …, 1).
void rosenbrock(const Vec& x, double& f, Vec& g) {
    f = 0.0;
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        const double b = 1.0 - x[i];
        f += 100.0 * a * a + b * b;
        g[i] += -400.0 * a * x[i] - 2.0 * b;
        g[i + 1] += 200.0 * a;
    }
}

// The test problem of the reference distribution's first driver:
// f(x) = 4·(0.25·(x_1 − 1)² + Σ_{i≥2} (x_i − x_{i−1}²)²), n = 25, x_i = 3 at
// the start, odd coordinates (counting from 1) in [1, 100], even ones in
// [−100, 100].
void chained(const Vec& x, double& f, Vec& g) {
    const std::size_t n = x.size();
    f = 0.25 * (x[0] - 1.0) * (x[0] - 1.0);
    std::fill(g.begin(), g.end(), 0.0);
    g[0] = 0.5 * (x[0] - 1.0);
    for (std::size_t i = 1; i < n; ++i) {
        const double t = x[i] - x[i - 1] * x[i - 1];
        f += t * t;
        g[i] += 2.0 * t;
        g[i - 1] += -4.0 * t * x[i - 1];
    }
    f *= 4.0;
    for (double& gi : g) gi *= 4.0;
}

// An ill-conditioned quadratic ½·Σ a_i (x_i − c_i)², a_i = 10^(4i/11) for
// i = 0..11, c_i = 3 for even i (outside the box [−1, 1]) and −0.5 for odd i.
void ill_conditioned(const Vec& x, double& f, Vec& g) {
    f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double a = std::pow(10.0, 4.0 * static_cast<double>(i) / 11.0);
        const double c = i % 2 == 0 ? 3.0 : -0.5;
        f += 0.5 * a * (x[i] - c) * (x[i] - c);
        g[i] = a * (x[i] - c);
    }
}

Bounds chained_bounds(std::size_t n) {
    Bounds b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = i % 2 == 0 ? Bound{1.0, 100.0} : Bound{-100.0, 100.0};
    return b;
}

bool within(const Vec& x, const Bounds& b) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (b[i].lower && x[i] < *b[i].lower) return false;
        if (b[i].upper && x[i] > *b[i].upper) return false;
    }
    return true;
}

TEST(LbfgsbDrive, RosenbrockFromTheClassicalStart) {
    Vec x{-1.2, 1.0, -1.2, 1.0};
    int requests = 0;
    const auto result = lbfgsb_drive(x, Bounds(4), [&](const Vec& at, double& f, Vec& g) {
        ++requests;
        rosenbrock(at, f, g);
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stop, LbfgsbStop::Converged);
    EXPECT_EQ(result->task.rfind("CONVERGENCE", 0), 0u) << result->task;
    for (double xi : x) EXPECT_NEAR(xi, 1.0, 1e-4);
    EXPECT_LT(result->f, 1e-9);
    EXPECT_GT(requests, 10);
}

// SciPy 1.17.1's L-BFGS-B (a translation of the reference 3.0 code), with
// factr 1e7 and pgtol 1e-5 as here:
//   minimize(f, x0, jac=True, method="L-BFGS-B", bounds=...,
//            options=dict(ftol=1e7*np.finfo(float).eps, gtol=1e-5))
// The same algorithm takes the same path: the same optimum, and the same
// number of evaluations.
struct OracleCase {
    std::string name;
    Vec x0;
    Bounds bounds;
    void (*fn)(const Vec&, double&, Vec&);
    double f;
    Vec x;  // empty: not compared
    int evaluations;
    std::uint64_t iterations;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class LbfgsbAgainstScipy : public ::testing::TestWithParam<OracleCase> {};

TEST_P(LbfgsbAgainstScipy, ReachesTheSameOptimumWithTheSameEvaluations) {
    const OracleCase& c = GetParam();
    Vec x = c.x0;
    int requests = 0;
    bool inside = true;
    const auto result = lbfgsb_drive(x, c.bounds, [&](const Vec& at, double& f, Vec& g) {
        ++requests;
        inside = inside && within(at, c.bounds);
        c.fn(at, f, g);
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stop, LbfgsbStop::Converged);
    EXPECT_TRUE(inside);
    EXPECT_NEAR(result->f, c.f, 1e-12 + 1e-9 * std::abs(c.f));
    for (std::size_t i = 0; i < c.x.size(); ++i) EXPECT_NEAR(x[i], c.x[i], 1e-8) << i;
    EXPECT_EQ(requests, c.evaluations);
    if (c.iterations != 0) {
        EXPECT_EQ(result->iterations, c.iterations);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Oracle, LbfgsbAgainstScipy,
    ::testing::Values(
        OracleCase{"BoxedRosenbrock", {-1.2, 1.0, -1.2, 1.0}, Bounds(4, Bound{-2.0, 0.8}), rosenbrock,
                   0.502618441612788, {0.8, 0.6509190837433294, 0.4294018010255837, 0.18438585027173013}, 38, 0},
        OracleCase{"FreeRosenbrock", {-1.2, 1.0, -1.2, 1.0}, Bounds(4), rosenbrock, 8.082815186624072e-12,
                   {}, 45, 0},
        OracleCase{"ReferenceDriverOne", Vec(25, 3.0), chained_bounds(25), chained, 6.689966904827786e-10, {},
                   28, 23},
        // The relative-reduction test ends this run with the free
        // coordinates some 1e-4 from their minimiser −0.5; the bounded ones
        // are exactly at 1.
        OracleCase{"IllConditionedQuadratic", Vec(12, 0.0), Bounds(12, Bound{-1.0, 1.0}), ill_conditioned,
                   10653.400556467237,
                   {1.0, -0.499965640645929, 1.0, -0.4998694878868774, 1.0, -0.5000350277544136, 1.0,
                    -0.5000189776537736, 1.0, -0.49999209463377603, 1.0, -0.5000025112086058},
                   34, 32}),
    [](const auto& param_info) { return param_info.param.name; });

// Σ (x_i − c_i)² with c outside the box on three coordinates, one per bound
// kind: both sides, lower only, upper only; the fourth is free.
TEST(LbfgsbDrive, BoundedQuadraticEndsExactlyOnItsBounds) {
    const Vec c{2.0, -3.0, 0.5, 4.0};
    const Bounds bounds{{-1.0, 1.0}, {-2.0, std::nullopt}, {std::nullopt, 0.0}, {}};
    Vec x{0.0, 0.0, -1.0, 0.0};
    bool stayed_inside = true;
    const auto result = lbfgsb_drive(x, bounds, [&](const Vec& at, double& f, Vec& g) {
        stayed_inside = stayed_inside && within(at, bounds);
        f = 0.0;
        for (std::size_t i = 0; i < at.size(); ++i) {
            f += (at[i] - c[i]) * (at[i] - c[i]);
            g[i] = 2.0 * (at[i] - c[i]);
        }
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stop, LbfgsbStop::Converged);
    EXPECT_TRUE(stayed_inside);
    // The projection puts active coordinates exactly on their bounds.
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], -2.0);
    EXPECT_EQ(x[2], 0.0);
    EXPECT_NEAR(x[3], 4.0, 1e-6);
    EXPECT_NEAR(result->f, 1.0 + 1.0 + 0.25, 1e-10);
}

TEST(LbfgsbDrive, AStartOutsideTheBoxIsProjectedBeforeTheFirstRequest) {
    const Bounds bounds{{0.0, 1.0}};
    Vec x{5.0};
    Vec first;
    const auto result = lbfgsb_drive(x, bounds, [&](const Vec& at, double& f, Vec& g) {
        if (first.empty()) first = at;
        f = (at[0] - 0.25) * (at[0] - 0.25);
        g[0] = 2.0 * (at[0] - 0.25);
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(first, Vec{1.0});
    EXPECT_NEAR(x[0], 0.25, 1e-8);
}

// A workspace kept between runs of different sizes gives the very results
// of a fresh one.
TEST(LbfgsbDrive, AReusedWorkspaceGivesTheResultsOfAFreshOne) {
    LbfgsbWorkspace kept;
    const auto run = [](LbfgsbWorkspace& w, Vec x, const Bounds& b, void (*fn)(const Vec&, double&, Vec&)) {
        auto r = lbfgsb_drive(x, b, fn, LbfgsbSettings{}, w);
        return std::make_pair(x, r.ok() ? r->f : std::nan(""));
    };
    const Bounds b4(4, Bound{-2.0, 0.8});
    for (int round = 0; round < 2; ++round) {
        LbfgsbWorkspace fresh_a, fresh_b;
        const auto kept_a = run(kept, {-1.2, 1.0, -1.2, 1.0}, b4, rosenbrock);
        const auto kept_b = run(kept, Vec(25, 3.0), chained_bounds(25), chained);
        const auto new_a = run(fresh_a, {-1.2, 1.0, -1.2, 1.0}, b4, rosenbrock);
        const auto new_b = run(fresh_b, Vec(25, 3.0), chained_bounds(25), chained);
        EXPECT_EQ(kept_a.first, new_a.first);
        EXPECT_EQ(std::memcmp(&kept_a.second, &new_a.second, sizeof(double)), 0);
        EXPECT_EQ(kept_b.first, new_b.first);
        EXPECT_EQ(std::memcmp(&kept_b.second, &new_b.second, sizeof(double)), 0);
    }
}

// ---- how runs end -----------------------------------------------------------

struct InputErrorCase {
    std::string name;
    Vec x;
    Bounds bounds;
    LbfgsbSettings settings;
    int code;
};

void PrintTo(const InputErrorCase& c, std::ostream* os) { *os << c.name; }

class LbfgsbInputError : public ::testing::TestWithParam<InputErrorCase> {};

TEST_P(LbfgsbInputError, IsAnErrorWithItsTaskCodeBeforeAnyRequest) {
    InputErrorCase c = GetParam();
    int requests = 0;
    const auto result = lbfgsb_drive(c.x, c.bounds, [&](const Vec&, double& f, Vec&) {
        ++requests;
        f = 0.0;
    }, c.settings);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "L-BFGS-B terminated with error (task code " + std::to_string(c.code) + ")");
    EXPECT_EQ(requests, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LbfgsbInputError,
    ::testing::Values(InputErrorCase{"Infeasible", {0.0}, {{1.0, -1.0}}, {}, 201},
                      InputErrorCase{"NegativeFactr", {0.0}, {{}}, {10, -1.0, 1e-5}, 202},
                      InputErrorCase{"NoMemory", {0.0}, {{}}, {0, 1e7, 1e-5}, 211},
                      InputErrorCase{"NoCoordinates", {}, {}, {}, 212}),
    [](const auto& param_info) { return param_info.param.name; });

// A gradient that is not a number at every trial point: the line search
// spends its 20 trials without a usable point, and with no correction pairs
// to drop the run ends abnormally, even when asked to warn on a stall.
TEST(LbfgsbDrive, ALineSearchWithoutAUsablePointEndsAbnormally) {
    Vec x{1.0, -2.0};
    int requests = 0;
    LbfgsbSettings settings;
    settings.warn_when_stalled = true;
    const auto result = lbfgsb_drive(x, Bounds(2), [&](const Vec& at, double& f, Vec& g) {
        f = at[0] * at[0] + at[1] * at[1];
        g[0] = ++requests == 1 ? 2.0 * at[0] : std::nan("");
        g[1] = 2.0 * at[1];
    }, settings);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "L-BFGS-B terminated with error (task code 3)");
    EXPECT_EQ(requests, 21);
    EXPECT_EQ(x, (Vec{1.0, -2.0}));
}

// A gradient that points the wrong way (f = x², but ∇f reported as −1
// everywhere): every trial along the claimed descent direction is higher, so
// no progress can be made though every answer is a number. By default an
// abnormal termination, as in the reference code; asked to, a warning, with
// the start kept.
TEST(LbfgsbDrive, NoProgressWithUsableAnswersIsAbnormalOrAWarning) {
    const LbfgsbService wrong_way = [](const Vec& at, double& f, Vec& g) {
        f = at[0] * at[0];
        g[0] = -1.0;
    };
    Vec start{0.0};
    const auto abnormal = lbfgsb_drive(start, Bounds(1), wrong_way);
    ASSERT_FALSE(abnormal.ok());
    EXPECT_EQ(abnormal.error(), "L-BFGS-B terminated with error (task code 3)");

    Vec x{0.0};
    LbfgsbSettings settings;
    settings.warn_when_stalled = true;
    const auto result = lbfgsb_drive(x, Bounds(1), wrong_way, settings);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stop, LbfgsbStop::Warning);
    EXPECT_EQ(result->task, "WARNING: ROUNDING ERRORS PREVENT PROGRESS");
    EXPECT_EQ(lbfgsb_task_code(result->task), 101);
    EXPECT_EQ(x, Vec{0.0});
    EXPECT_EQ(result->f, 0.0);
}

TEST(LbfgsbDrive, AnIterationLimitStops) {
    Vec x{-1.2, 1.0};
    LbfgsbSettings settings;
    settings.max_iterations = 3;
    const auto result = lbfgsb_drive(x, Bounds(2), rosenbrock, settings);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stop, LbfgsbStop::Stopped);
    EXPECT_EQ(result->iterations, 3u);
    EXPECT_EQ(lbfgsb_task_code(result->task), 30);
    double f = 0.0;
    Vec g(2);
    rosenbrock(x, f, g);
    EXPECT_EQ(result->f, f);
    EXPECT_LT(f, 24.2);  // below the start's value
}

TEST(LbfgsbDrive, BothConvergenceTestsEndRuns) {
    // A zero gradient at the start: the projected-gradient test, no step.
    Vec x{0.3};
    int requests = 0;
    auto flat = lbfgsb_drive(x, Bounds(1), [&](const Vec&, double& f, Vec& g) {
        ++requests;
        f = 1.0;
        g[0] = 0.0;
    });
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat->task, "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL");
    EXPECT_EQ(lbfgsb_task_code(flat->task), 21);
    EXPECT_EQ(requests, 1);

    // With pgtol 0 the relative reduction ends the free Rosenbrock.
    Vec y{-1.2, 1.0};
    LbfgsbSettings settings;
    settings.pgtol = 0.0;
    auto reduced = lbfgsb_drive(y, Bounds(2), rosenbrock, settings);
    ASSERT_TRUE(reduced.ok());
    EXPECT_EQ(reduced->task, "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH");
    EXPECT_EQ(lbfgsb_task_code(reduced->task), 22);
}

TEST(LbfgsbDrive, MismatchedBoundsAreRefused) {
    Vec x{0.0, 0.0};
    const auto result = lbfgsb_drive(x, Bounds(3), [](const Vec&, double& f, Vec&) { f = 0.0; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "L-BFGS-B bounds cover 3 coordinates, the start has 2");
}

struct TaskCase {
    const char* text;
    int code;
};

TEST(LbfgsbTaskCode, EveryTextFallsInItsClass) {
    const TaskCase cases[] = {
        {"START", 1},
        {"NEW_X", 2},
        {"ABNORMAL_TERMINATION_IN_LNSRCH", 3},
        {"FG_START", 10},
        {"FG_LNSRCH", 11},
        {"CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL", 21},
        {"CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH", 22},
        {"STOP: CPU", 31},
        {"STOP: TOTAL NO. of f AND g EVALUATIONS EXCEEDS LIMIT", 30},
        {"STOP: TOTAL NO. of ITERATIONS REACHED LIMIT", 30},
        {"WARNING: ROUNDING ERRORS PREVENT PROGRESS", 101},
        {"WARNING: STP = STPMAX", 102},
        {"WARNING: STP = STPMIN", 103},
        {"WARNING: XTOL TEST SATISFIED", 104},
        {"ERROR: NO FEASIBLE SOLUTION", 201},
        {"ERROR: FACTR .LT. 0", 202},
        {"ERROR: M .LE. 0", 211},
        {"ERROR: N .LE. 0", 212},
        {"ERROR: INVALID NBD", 213},
        {"ERROR: SOMETHING NEW", 200},
        {"CONVERGENCE: SOMETHING NEW", 20},
        {"WARNING: SOMETHING NEW", 100},
        {"GIBBERISH", 200},
    };
    for (const TaskCase& c : cases) {
        // Also as the reference code returns them: blank-padded to 60.
        std::string padded(c.text);
        padded.resize(60, ' ');
        EXPECT_EQ(lbfgsb_task_code(padded), c.code) << c.text;
        EXPECT_EQ(lbfgsb_task_code(c.text), c.code) << c.text;
    }
}

}  // namespace
