#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/optimizer/lbfgsb.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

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

// Errors the reference code reports for its input, through the real library.
struct InputErrorCase {
    std::string name;
    Vec x;
    Bounds bounds;
    LbfgsbSettings settings;
    int code;
};

void PrintTo(const InputErrorCase& c, std::ostream* os) { *os << c.name; }

class LbfgsbInputError : public ::testing::TestWithParam<InputErrorCase> {};

TEST_P(LbfgsbInputError, IsAnErrorWithItsTaskCode) {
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
    ReferenceCode, LbfgsbInputError,
    ::testing::Values(InputErrorCase{"Infeasible", {0.0}, {{1.0, -1.0}}, {}, 201},
                      InputErrorCase{"NegativeFactr", {0.0}, {{}}, {10, -1.0, 1e-5}, 202},
                      InputErrorCase{"NoMemory", {0.0}, {{}}, {0, 1e7, 1e-5}, 211},
                      InputErrorCase{"NoCoordinates", {}, {}, {}, 212}),
    [](const auto& param_info) { return param_info.param.name; });

// A gradient that is not a number at every trial point: each line search
// runs out of its 20 trials, and with no correction pairs to drop the
// reference code gives up.
TEST(LbfgsbDrive, ALineSearchThatCannotSucceedEndsAbnormally) {
    Vec x{1.0, -2.0};
    int requests = 0;
    const auto result = lbfgsb_drive(x, Bounds(2), [&](const Vec& at, double& f, Vec& g) {
        f = at[0] * at[0] + at[1] * at[1];
        g[0] = ++requests == 1 ? 2.0 * at[0] : std::nan("");
        g[1] = 2.0 * at[1];
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "L-BFGS-B terminated with error (task code 3)");
    EXPECT_GT(requests, 20);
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

TEST(LbfgsbTaskCode, EveryTextOfTheReferenceCodeFallsInItsClass) {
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
        // As the library returns it: blank-padded to 60 characters.
        std::string padded(c.text);
        padded.resize(60, ' ');
        EXPECT_EQ(lbfgsb_task_code(padded), c.code) << c.text;
        EXPECT_EQ(lbfgsb_task_code(c.text), c.code) << c.text;
    }
}

// Stand-ins for setulb that ask for one evaluation and then end on a task the
// reference code does not return by itself (the 3.0 code turns line-search
// warnings into NEW_X); the save area isave carries their state like the real
// one's.
template <const char* Final>
void scripted_step(const int*, const int*, double*, const double*, const double*, const int*, double*,
                   double*, const double*, const double*, double*, int*, char* task, const int*, char*, int*,
                   int* isave, double*, std::size_t task_len, std::size_t) {
    const char* text = isave[0]++ == 0 ? "FG_START" : Final;
    std::memset(task, ' ', task_len);
    std::memcpy(task, text, std::strlen(text));
}

constexpr char kWarningText[] = "WARNING: ROUNDING ERRORS PREVENT PROGRESS";
constexpr char kStopText[] = "STOP: CPU";
constexpr char kErrorText[] = "ERROR: STPMAX .LT. STPMIN";
constexpr char kConvergedText[] = "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH";

TEST(LbfgsbDrive, FinalTasksMapOntoTheirClasses) {
    const LbfgsbService serve = [](const Vec&, double& f, Vec& g) {
        f = 3.0;
        g[0] = 1.0;
    };
    Vec x{0.5};
    auto warn = detail::lbfgsb_drive_with(&scripted_step<kWarningText>, x, Bounds(1), serve, {});
    ASSERT_TRUE(warn.ok());
    EXPECT_EQ(warn->stop, LbfgsbStop::Warning);
    EXPECT_EQ(warn->task, kWarningText);
    EXPECT_EQ(warn->f, 3.0);
    auto stop = detail::lbfgsb_drive_with(&scripted_step<kStopText>, x, Bounds(1), serve, {});
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(stop->stop, LbfgsbStop::Stopped);
    auto conv = detail::lbfgsb_drive_with(&scripted_step<kConvergedText>, x, Bounds(1), serve, {});
    ASSERT_TRUE(conv.ok());
    EXPECT_EQ(conv->stop, LbfgsbStop::Converged);
    auto err = detail::lbfgsb_drive_with(&scripted_step<kErrorText>, x, Bounds(1), serve, {});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), "L-BFGS-B terminated with error (task code 209)");
}

}  // namespace
