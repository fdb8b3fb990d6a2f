// The multistart strategies and the default runner: the seeded generators,
// the budget and best-record rules, the separation filter, the parallel
// sections (determinism, behaviour in a fork()ed child), the escalation and
// fallback chain, and the optimum they reach on real series.
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/estimation/default_runner.hpp"
#include "core/estimation/multistart.hpp"
#include "core/estimation/roots.hpp"
#include "core/estimation/start_params.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "core/estimation/runners.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A series, a model and the unconstrained starting values of the fit.
struct Problem {
    std::string name;
    Vec y;
    ModelSpec spec;
    Vec x0;
};

Problem make_problem(std::string name, Vec y, const ModelSpec& spec) {
    const Result<Vec> start = start_params(y, spec, nullptr);
    const Result<Vec> x0 = start ? untransform_params(*start, spec) : Result<Vec>(start.error());
    return {std::move(name), std::move(y), spec, x0 ? *x0 : Vec{}};
}

// The airline model on log AirPassengers: three parameters, p = 0.
const Problem& airline() {
    static const Problem p = make_problem("Airline", log_air_passengers(), make_spec({0, 1, 1, 0, 1, 1, 12}));
    return p;
}

// (2,1,1)(1,1,1,12) on log AirPassengers: statsmodels stops short here.
const Problem& air_211() {
    static const Problem p = make_problem("Air211111", log_air_passengers(), make_spec({2, 1, 1, 1, 1, 1, 12}));
    return p;
}

// A simulated ARMA(1,1): AR and MA roots take part in the separation test.
const Problem& arma11() {
    static const Problem p =
        make_problem("Arma11", simulate_arima({0.6}, {0.3}, 0, 200, 3), make_spec({1, 0, 1}));
    return p;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const Vec& a, const Vec& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Every field equal, the doubles bit for bit.
::testing::AssertionResult identical(const RunOutcome& a, const RunOutcome& b) {
    if (!same_bits(a.x, b.x)) return ::testing::AssertionFailure() << "x differs";
    if (!same_bits(a.value, b.value))
        return ::testing::AssertionFailure() << "value " << a.value << " vs " << b.value;
    if (a.n_iter != b.n_iter) return ::testing::AssertionFailure() << "n_iter " << a.n_iter << " vs " << b.n_iter;
    if (a.converged != b.converged) return ::testing::AssertionFailure() << "converged differs";
    if (a.label != b.label) return ::testing::AssertionFailure() << "label " << a.label << " vs " << b.label;
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The generators.

struct PerturbationCase {
    std::string name;
    Vec x0;
    std::size_t count;
    std::uint64_t remaining;
    std::vector<Vec> expected;
};

void PrintTo(const PerturbationCase& c, std::ostream* os) { *os << c.name; }

class PerturbedStarts : public ::testing::TestWithParam<PerturbationCase> {};

TEST_P(PerturbedStarts, FollowGeneratorA) {
    const PerturbationCase& c = GetParam();
    EXPECT_EQ(perturbed_starts(c.x0, c.count, c.remaining), c.expected);
}

// The expected numbers come from the generator's definition in plain Python
// integers (no library code):
//   M = 2**64; a = 0x5851f42d4c957f2d; c = 0x14057b7ef767814f; s = 12345
//   draw: s = (s*a + c) % M; u = (s >> 33) * 2.0**-31 - 0.5
// giving u = -0.39042139425873756, -0.23461470426991582, 0.385623992420733,
// 0.33573740953579545, and x0_j + s_j*u evaluated in double precision.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerturbedStarts,
    ::testing::Values(
        // A zero x0: 0.1·u_j per coordinate.
        PerturbationCase{"FirstStartOfZero", {0.0, 0.0, 0.0, 0.0}, 1, 10,
                         {{-0.039042139425873756, -0.023461470426991583, 0.0385623992420733,
                           0.033573740953579546}}},
        // One generator for all vectors: the second start goes on drawing.
        PerturbationCase{"StartsShareOneGenerator", {0.0, 0.0}, 2, 1,
                         {{-0.039042139425873756, -0.023461470426991583},
                          {0.0385623992420733, 0.033573740953579546}}},
        // |x0_j| > 0.1 gives s_j = 0.5·|x0_j|, else 0.1.
        PerturbationCase{"RelativeAndAbsoluteScales", {2.0, -0.05, 0.3}, 1, 1,
                         {{1.6095786057412624, -0.07346147042699158, 0.3578435988631099}}},
        PerturbationCase{"NothingWithoutBudget", {0.0, 0.0}, 3, 0, {}}),
    [](const auto& param_info) { return param_info.param.name; });

struct CandidateCase {
    std::string name;
    std::uint64_t seed;
    std::vector<Vec> expected;
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class RandomCandidates : public ::testing::TestWithParam<CandidateCase> {};

// Centre (0.2, −1.0), factor 1.5, scales (0.5, 0.6), weights (1, 0.1), two
// slots, on a model without AR side (every candidate separated).
TEST_P(RandomCandidates, FollowGeneratorB) {
    const CandidateCase& c = GetParam();
    CandidateGenerator generator(c.seed);
    const auto got = random_candidates({0.2, -1.0}, 1.5, {0.5, 0.6}, {1.0, 0.1}, generator, 2,
                                       make_spec({0, 0, 1}, TrendKind::None, 0, true));
    EXPECT_EQ(got, c.expected);
}

// From the definition in plain Python integers:
//   draw: s = (s*a + c) % M; U = (s >> 32) / 4294967295
//   candidate_j = c_j + (2*U - 1)*1.5*scale_j*weight_j
INSTANTIATE_TEST_SUITE_P(
    Seeds, RandomCandidates,
    ::testing::Values(CandidateCase{"Hybrid", kHybridSeed,
                                    {{0.1850276157341496, -1.0827373004222143},
                                     {0.03228826187138639, -1.073147552470478}}},
                      CandidateCase{"Adaptive", kAdaptiveSeed,
                                    {{-0.28681037459448216, -0.9701159289712357},
                                     {0.5033271096770948, -0.9575218852207814}}}),
    [](const auto& param_info) { return param_info.param.name; });

// A candidate whose roots cancel is dropped and its slot is not drawn again:
// the generator has still advanced by one draw per coordinate and slot.
TEST(RandomCandidatesFilter, CancellingCandidatesAreDroppedNotRedrawn) {
    const ModelSpec spec = make_spec({1, 0, 1});
    CandidateGenerator generator(kHybridSeed);
    // Factor 0 puts every candidate at the centre, whose AR and MA roots
    // coincide (equal unconstrained entries, see the roots tests).
    EXPECT_TRUE(random_candidates({0.4, 0.4, 0.0}, 0.0, {1, 1, 1}, {1, 1, 1}, generator, 2, spec).empty());
    CandidateGenerator fresh(kHybridSeed);
    for (int i = 0; i < 6; ++i) fresh.draw();
    EXPECT_EQ(generator.draw(), fresh.draw());
}

TEST(CandidateScales, LargerMagnitudeAtLeastHalf) {
    // σ_j = max(0.6·max(|x0_j|, |c_j|), 0.5), NaN operands ignored.
    const Vec scales = candidate_scales({0.1, -2.0, kNaN, 1.0, kNaN}, {0.3, 0.5, 0.7, kNaN, kNaN});
    const Vec expected{0.5, 0.6 * 2.0, 0.5, 0.6, 0.5};
    ASSERT_EQ(scales.size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(scales[j], expected[j]) << j;
}

TEST(CandidateWeights, RelativeGradientMagnitudesFlooredAtATenth) {
    const Problem& p = arma11();
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    // Away from the optimum the gradient entries differ in size.
    const Vec x{0.8, -0.5, 1.0};
    const TextResult<Vec> g = objective_gradient(ctx, x);
    ASSERT_TRUE(g.ok()) << g.error();
    double largest = 0.0;
    for (double v : *g) largest = std::max(largest, std::abs(v));
    const Vec w = candidate_weights(ctx, x);
    ASSERT_EQ(w.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(w[j], std::max(std::abs((*g)[j]) / largest, 0.1)) << j;

    // A vector the gradient cannot be formed for gives equal weights.
    EXPECT_EQ(candidate_weights(ctx, Vec{0.8, -0.5}), (Vec{1.0, 1.0}));
}

// ---------------------------------------------------------------------------
// Budget and best record.

struct ChargeCase {
    std::uint64_t remaining, total, k;
    std::uint64_t remaining_after, total_after;
};

class BudgetCharge : public ::testing::TestWithParam<ChargeCase> {};

TEST_P(BudgetCharge, AtMostWhatIsLeft) {
    const ChargeCase& c = GetParam();
    Budget b(c.remaining);
    b.total = c.total;
    b.charge(c.k);
    EXPECT_EQ(b.remaining, c.remaining_after);
    EXPECT_EQ(b.total, c.total_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, BudgetCharge,
                         ::testing::Values(ChargeCase{10, 0, 3, 7, 3}, ChargeCase{3, 5, 7, 0, 8},
                                           ChargeCase{0, 4, 5, 0, 4}, ChargeCase{6, 2, 6, 0, 8},
                                           ChargeCase{5, kMax - 2, 5, 0, kMax}));

RunOutcome outcome(Vec x, double value, bool converged = true) {
    return RunOutcome{std::move(x), value, 17, converged, "ignored"};
}

struct BestCase {
    std::string name;
    BestRecord before;
    RunOutcome candidate;
    BestPoint after;
};

void PrintTo(const BestCase& c, std::ostream* os) { *os << c.name; }

class UpdateBest : public ::testing::TestWithParam<BestCase> {};

TEST_P(UpdateBest, StrictlySmallerReplaces) {
    const BestCase& c = GetParam();
    BestRecord best = c.before;
    update_best(best, c.candidate, "new");
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->x, c.after.x);
    EXPECT_EQ(best->value, c.after.value);
    EXPECT_EQ(best->converged, c.after.converged);
    EXPECT_EQ(best->label, c.after.label);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateBest,
    ::testing::Values(BestCase{"EmptyTakesAnything", std::nullopt, outcome({1.0}, 5.0, false), {{1.0}, 5.0, false, "new"}},
                      BestCase{"SmallerReplaces", BestPoint{{0.0}, 5.0, true, "old"}, outcome({1.0}, 4.0, false),
                               {{1.0}, 4.0, false, "new"}},
                      BestCase{"EqualKeepsTheEarlier", BestPoint{{0.0}, 5.0, false, "old"}, outcome({1.0}, 5.0, true),
                               {{0.0}, 5.0, false, "old"}},
                      BestCase{"LargerKeeps", BestPoint{{0.0}, 5.0, false, "old"}, outcome({1.0}, 6.0),
                               {{0.0}, 5.0, false, "old"}},
                      BestCase{"NaNNeverReplaces", BestPoint{{0.0}, 5.0, false, "old"}, outcome({1.0}, kNaN),
                               {{0.0}, 5.0, false, "old"}}),
    [](const auto& param_info) { return param_info.param.name; });

struct ExtraStartsCase {
    std::string name;
    Orders orders;
    std::size_t n;
    std::uint64_t expected;
};

void PrintTo(const ExtraStartsCase& c, std::ostream* os) { *os << c.name; }

class ExtraStarts : public ::testing::TestWithParam<ExtraStartsCase> {};

TEST_P(ExtraStarts, FirstMatchingRule) {
    const ExtraStartsCase& c = GetParam();
    EXPECT_EQ(extra_starts(make_spec(c.orders), c.n), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ExtraStarts,
    ::testing::Values(ExtraStartsCase{"SeasonalArThree", {0, 0, 0, 1, 0, 0, 4}, 3, 2},
                      ExtraStartsCase{"SeasonalArOne", {0, 0, 0, 1, 0, 0, 4}, 1, 2},
                      ExtraStartsCase{"SeasonalArFour", {1, 0, 1, 1, 0, 0, 4}, 4, 3},
                      ExtraStartsCase{"Four", {2, 0, 1}, 4, 3},
                      ExtraStartsCase{"Three", {1, 0, 1}, 3, 2},
                      ExtraStartsCase{"SeasonalMaTwo", {0, 0, 0, 0, 0, 1, 4}, 2, 2},
                      ExtraStartsCase{"SeasonalMaOne", {0, 0, 0, 0, 0, 1, 4}, 1, 2},
                      ExtraStartsCase{"Two", {1, 0, 0}, 2, 1},
                      ExtraStartsCase{"One", {0, 0, 0}, 1, 0},
                      ExtraStartsCase{"None", {0, 0, 0}, 0, 0}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// Seasonal MA grid and Nelder–Mead polish.

struct GridCase {
    std::string name;
    ModelSpec spec;
    std::uint64_t budget;
    bool runs;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class SeasonalMaGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(SeasonalMaGrid, RunsOnlyWhereItsZeroVectorHasAnUnconstrainedImage) {
    const GridCase& c = GetParam();
    ObjectiveContext ctx(log_air_passengers(), std::nullopt, c.spec);
    Budget budget(c.budget);
    BestRecord best;
    seasonal_ma_grid(ctx, c.spec, budget, best, "grid");
    EXPECT_EQ(budget.remaining + budget.total, c.budget);
    if (!c.runs) {
        EXPECT_FALSE(best.has_value());
        EXPECT_EQ(budget.total, 0u);
        EXPECT_EQ(ctx.passes, 0u);
        return;
    }
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->label, "grid");
    EXPECT_GT(budget.total, 0u);
    // The best of the three Nelder–Mead runs, each from MA and seasonal MA
    // coefficients all equal to v, run here one by one.
    double lowest = std::numeric_limits<double>::infinity();
    std::uint64_t left = c.budget;
    for (double v : {-0.3, -0.6, -0.9}) {
        if (left == 0) break;
        const auto u = untransform_params({v, v}, c.spec);
        ASSERT_TRUE(u.ok());
        ObjectiveContext own(ctx);
        const auto run = run_nelder_mead(own, *u, left);
        ASSERT_TRUE(run.ok());
        left -= std::min(left, run->n_iter);
        lowest = std::min(lowest, run->value);
    }
    EXPECT_EQ(best->value, lowest);
    EXPECT_EQ(budget.remaining, left);
}

ModelSpec invertibility_off(ModelSpec m) {
    m.enforce_invertibility = false;
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeasonalMaGrid,
    ::testing::Values(
        // The estimated variance would be zero: no unconstrained image.
        GridCase{"EstimatedScaleRunsNothing", make_spec({0, 1, 1, 0, 1, 1, 12}), 500, false},
        GridCase{"ConcentratedScaleRuns", make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::None, 0, true), 500, true},
        // The first run takes the whole budget of 20 iterations.
        GridCase{"StopsWhenTheBudgetIsSpent", make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::None, 0, true), 20, true},
        GridCase{"NoSeasonalMa", make_spec({0, 1, 1, 1, 1, 0, 12}, TrendKind::None, 0, true), 500, false},
        GridCase{"InvertibilityNotEnforced",
                 invertibility_off(make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::None, 0, true)), 500, false},
        GridCase{"NoBudget", make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::None, 0, true), 0, false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(NelderMeadPolish, ImprovesAndMarksTheBestPoint) {
    const Problem& p = arma11();
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const Vec away{0.3, 0.3, 0.5};
    BestRecord best = BestPoint{away, qn_cost(ctx, away), true, "lbfgsb-multi+nm"};
    Budget budget(300);
    budget.charge(100);
    nelder_mead_polish(ctx, budget, best);

    ObjectiveContext own(ctx);
    const auto nm = run_nelder_mead(own, away, 200);
    ASSERT_TRUE(nm.ok());
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->label, "lbfgsb-multi+nm+nm");
    EXPECT_EQ(best->x, nm->x);
    EXPECT_EQ(best->value, nm->value);
    EXPECT_EQ(best->converged, nm->converged);
    EXPECT_EQ(budget.total, 100 + nm->n_iter);
}

struct PolishSkipCase {
    std::string name;
    BestRecord best;
    std::uint64_t budget;
};

void PrintTo(const PolishSkipCase& c, std::ostream* os) { *os << c.name; }

class NelderMeadPolishSkips : public ::testing::TestWithParam<PolishSkipCase> {};

TEST_P(NelderMeadPolishSkips, LeavesEverythingAsItWas) {
    const PolishSkipCase& c = GetParam();
    ObjectiveContext ctx(arma11().y, std::nullopt, arma11().spec);
    BestRecord best = c.best;
    Budget budget(c.budget);
    nelder_mead_polish(ctx, budget, best);
    EXPECT_EQ(budget.remaining, c.budget);
    EXPECT_EQ(best.has_value(), c.best.has_value());
    if (best) {
        EXPECT_EQ(best->label, c.best->label);
    }
    EXPECT_EQ(ctx.passes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NelderMeadPolishSkips,
    ::testing::Values(PolishSkipCase{"NoBestPoint", std::nullopt, 100},
                      PolishSkipCase{"OneCoordinate", BestPoint{{0.3}, 1.0, true, "lbfgs"}, 100},
                      PolishSkipCase{"NoBudget", BestPoint{{0.3, 0.3, 0.5}, 1.0, true, "lbfgs"}, 0}),
    [](const auto& param_info) { return param_info.param.name; });

// The polish is charged even when it finds nothing lower.
TEST(NelderMeadPolish, NoStrictImprovementKeepsTheBestPoint) {
    const Problem& p = arma11();
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    BestRecord best = BestPoint{{0.3, 0.3, 0.5}, -1e300, false, "lbfgs"};
    Budget budget(50);
    nelder_mead_polish(ctx, budget, best);
    EXPECT_EQ(best->label, "lbfgs");
    EXPECT_EQ(best->value, -1e300);
    EXPECT_EQ(best->x, (Vec{0.3, 0.3, 0.5}));
    EXPECT_GT(budget.total, 0u);
}

// ---------------------------------------------------------------------------
// "lbfgsb-multi" step by step.

// With no extra starts: the run from x0, then the polish of its optimum with
// what is left.
TEST(LbfgsbMulti, WithoutExtraStartsOneRunAndThePolish) {
    const Problem& p = arma11();
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const auto got = run_lbfgsb_multi(ctx, p.x0, p.spec, 500, 0);
    ASSERT_TRUE(got.ok()) << got.error().message();

    ObjectiveContext own(ctx);
    const auto base = run_lbfgsb_single(own, p.x0, lbfgsb_bounds(p.spec), 500);
    ASSERT_TRUE(base.ok());
    const auto polish = run_nelder_mead(own, base->x, 500 - base->n_iter);
    ASSERT_TRUE(polish.ok());
    RunOutcome expected = *base;
    expected.label = "lbfgsb-multi";
    if (polish->value < base->value) {
        expected.x = polish->x;
        expected.value = polish->value;
        expected.converged = polish->converged;
        expected.label += "+nm";
    }
    expected.n_iter = base->n_iter + polish->n_iter;
    EXPECT_TRUE(identical(*got, expected));
}

// A base run that spends the whole budget leaves nothing for the zero start,
// the perturbed starts or the polish: not one further evaluation.
TEST(LbfgsbMulti, BudgetSpentByTheBaseRunRunsNothingElse) {
    const Problem& p = airline();
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const auto got = run_lbfgsb_multi(ctx, p.x0, p.spec, 3, 2);
    ASSERT_TRUE(got.ok());

    ObjectiveContext own(ctx);
    auto single = run_lbfgsb_single(own, p.x0, lbfgsb_bounds(p.spec), 3);
    ASSERT_TRUE(single.ok());
    ASSERT_EQ(single->n_iter, 3u);
    single->label = "lbfgsb-multi";
    EXPECT_TRUE(identical(*got, *single));
    EXPECT_EQ(ctx.passes, own.passes);
}

// The single run handed over by an escalating default runner stands for the
// base run bit for bit, and saves its evaluations.
TEST(LbfgsbMulti, HandedOverBaseRunGivesTheSameResultWithoutRepeatingIt) {
    const Problem& p = airline();
    for (std::uint64_t budget : {3u, 60u, 500u}) {
        ObjectiveContext fresh(p.y, std::nullopt, p.spec);
        const auto repeated = run_lbfgsb_multi(fresh, p.x0, p.spec, budget, 2);
        ASSERT_TRUE(repeated.ok());

        ObjectiveContext ctx(p.y, std::nullopt, p.spec);
        const auto single = run_lbfgsb_single(ctx, p.x0, lbfgsb_bounds(p.spec), budget);
        ASSERT_TRUE(single.ok());
        const auto handed = run_lbfgsb_multi_after(ctx, p.x0, p.spec, budget, 2, &*single);
        ASSERT_TRUE(handed.ok());
        EXPECT_TRUE(identical(*handed, *repeated)) << "budget " << budget;
        // The single run and the rest of the multistart make exactly the
        // passes of the multistart alone: the base run is not made twice.
        EXPECT_EQ(ctx.passes, fresh.passes) << "budget " << budget;
    }
}

// x0 is placed so that the first perturbation of x0 has equal AR and MA
// entries (roots that cancel) and the second does not. The first is skipped
// without being charged: the second then is the only start and runs on the
// calling thread with everything that is left, as if the first had never been.
TEST(LbfgsbMulti, CancellingPerturbedStartIsSkippedWithoutCharge) {
    const Problem& p = arma11();
    // Generator A's first three draws (see PerturbedStarts): the first
    // perturbation of x0 is x0_j + 0.1·u_j for |x0_j| ≤ 0.1.
    const double u1 = -0.39042139425873756, u2 = -0.23461470426991582;
    const Vec x0{0.05 - 0.1 * u1, 0.05 - 0.1 * u2, 0.05};
    const auto starts = perturbed_starts(x0, 2, 1);
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_NEAR(starts[0][0], 0.05, 1e-15);
    ASSERT_NEAR(starts[0][1], 0.05, 1e-15);
    ASSERT_FALSE(roots_well_separated(starts[0], p.spec, kStartSeparation));
    ASSERT_TRUE(roots_well_separated(starts[1], p.spec, kStartSeparation));

    const std::uint64_t maxiter = 500;
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const auto got = run_lbfgsb_multi(ctx, x0, p.spec, maxiter, 2);
    ASSERT_TRUE(got.ok());

    // Base run, zero start, the second perturbation, the polish.
    ObjectiveContext own(ctx);
    const Bounds bounds = lbfgsb_bounds(p.spec);
    Budget budget(maxiter);
    BestRecord best;
    for (const Vec& start : {x0, Vec(3, 0.0), starts[1]}) {
        const auto run = run_lbfgsb_single(own, start, bounds, budget.remaining);
        ASSERT_TRUE(run.ok());
        budget.charge(run->n_iter);
        update_best(best, *run, "lbfgsb-multi");
    }
    nelder_mead_polish(own, budget, best);
    EXPECT_TRUE(identical(*got, RunOutcome{best->x, best->value, budget.total, best->converged, best->label}));
}

// When no L-BFGS-B run can be made (here: bounds for three coordinates, a
// start of two), Nelder–Mead from x0 takes what is left of the budget.
TEST(LbfgsbMulti, NelderMeadWhenNoRunSucceeds) {
    const Problem& p = arma11();
    const Vec x0{0.2, 0.1};
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const auto got = run_lbfgsb_multi(ctx, x0, p.spec, 40, 2);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ObjectiveContext own(ctx);
    auto nm = run_nelder_mead(own, x0, 40);
    ASSERT_TRUE(nm.ok());
    nm->label = "nelder-mead (fallback)";
    EXPECT_TRUE(identical(*got, *nm));
    EXPECT_EQ(got->value, kFailureValue);
}

// Nothing at all can be run on an empty vector: every runner fails with the
// text of the last Nelder–Mead attempt.
TEST(Multistart, NoParametersFailEveryRunner) {
    const Problem& p = arma11();
    const std::string expected = "optimization failed: Nelder-Mead failed: no parameters to vary";
    using Runner = Result<RunOutcome> (*)(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t,
                                          std::uint64_t);
    for (Runner runner : {&run_lbfgsb_multi, &run_lbfgsb_hybrid, &run_lbfgsb_adaptive}) {
        ObjectiveContext ctx(p.y, std::nullopt, p.spec);
        const auto r = runner(ctx, Vec{}, p.spec, 50, 2);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ModelError::Kind::OptimizationFailed);
        EXPECT_EQ(r.error().message(), expected);
    }
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const auto r = run_lbfgsb(ctx, Vec{}, p.spec, 50);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Nelder-Mead failed: no parameters to vary");
}

// ---------------------------------------------------------------------------
// "lbfgsb-hybrid" and "lbfgsb-adaptive".

TEST(LbfgsbHybrid, CountsOnlyItsMultistartStep) {
    for (const Problem* p : {&arma11(), &airline()}) {
        ObjectiveContext ctx(p->y, std::nullopt, p->spec);
        const std::uint64_t extra = extra_starts(p->spec, p->x0.size());
        const auto multi = run_lbfgsb_multi(ctx, p->x0, p->spec, 500, extra);
        const auto hybrid = run_lbfgsb_hybrid(ctx, p->x0, p->spec, 500, extra);
        ASSERT_TRUE(multi.ok());
        ASSERT_TRUE(hybrid.ok());
        EXPECT_EQ(hybrid->label, "lbfgsb-hybrid") << p->name;
        EXPECT_EQ(hybrid->n_iter, multi->n_iter) << p->name;
        EXPECT_LE(hybrid->value, multi->value) << p->name;
    }
}

struct AdaptiveCase {
    std::string name;
    const Problem* problem;
    std::uint64_t maxiter;
};

void PrintTo(const AdaptiveCase& c, std::ostream* os) { *os << c.name; }

class LbfgsbAdaptive : public ::testing::TestWithParam<AdaptiveCase> {};

TEST_P(LbfgsbAdaptive, ReportsMaxiterWithItsBestRecord) {
    const AdaptiveCase& c = GetParam();
    const Problem& p = *c.problem;
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const auto adaptive = run_lbfgsb_adaptive(ctx, p.x0, p.spec, c.maxiter, 0);
    const auto first = run_lbfgsb(ctx, p.x0, p.spec, c.maxiter);
    ASSERT_TRUE(adaptive.ok());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(adaptive->n_iter, c.maxiter);
    EXPECT_LE(adaptive->value, first->value);
    // Either a candidate won, or the default runner's result and label stand.
    if (adaptive->label != "lbfgsb-adaptive") {
        EXPECT_EQ(adaptive->label, first->label);
        EXPECT_EQ(adaptive->x, first->x);
    }
}

INSTANTIATE_TEST_SUITE_P(Budgets, LbfgsbAdaptive,
                         ::testing::Values(AdaptiveCase{"Arma11Short", &arma11(), 7},
                                           AdaptiveCase{"Arma11", &arma11(), 500},
                                           AdaptiveCase{"Airline", &airline(), 500}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// Determinism: the parallel sections give the same bits whatever the number
// of threads, and the same call twice gives the same result.

struct StrategyCase {
    std::string name;
    Result<RunOutcome> (*runner)(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t, std::uint64_t);
    const Problem* problem;
};

void PrintTo(const StrategyCase& c, std::ostream* os) { *os << c.name; }

class Determinism : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(Determinism, BitIdenticalAcrossCallsAndThreadCounts) {
    const StrategyCase& c = GetParam();
    const Problem& p = *c.problem;
    const std::uint64_t extra = extra_starts(p.spec, p.x0.size());
    ASSERT_GT(extra, 0u);
    const ObjectiveContext base(p.y, std::nullopt, p.spec);
    const auto run_once = [&] {
        ObjectiveContext ctx(base);
        return c.runner(ctx, p.x0, p.spec, 500, extra);
    };
    const auto in_arena = [&](int threads) {
        tbb::task_arena arena(threads);
        std::optional<Result<RunOutcome>> r;
        arena.execute([&] { r.emplace(run_once()); });
        return std::move(*r);
    };
    const auto first = run_once();
    ASSERT_TRUE(first.ok()) << first.error().message();
    const auto second = run_once();
    const auto one_thread = in_arena(1);
    const auto two_threads = in_arena(2);
    for (const auto* r : {&second, &one_thread, &two_threads}) {
        ASSERT_TRUE(r->ok());
        EXPECT_TRUE(identical(**r, *first));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, Determinism,
    ::testing::Values(StrategyCase{"MultiAirline", &run_lbfgsb_multi, &airline()},
                      StrategyCase{"MultiArma11", &run_lbfgsb_multi, &arma11()},
                      StrategyCase{"HybridAirline", &run_lbfgsb_hybrid, &airline()},
                      StrategyCase{"HybridArma11", &run_lbfgsb_hybrid, &arma11()},
                      StrategyCase{"AdaptiveAirline", &run_lbfgsb_adaptive, &airline()},
                      StrategyCase{"AdaptiveArma11", &run_lbfgsb_adaptive, &arma11()},
                      StrategyCase{"LbfgsArma11", &run_lbfgs_multistart, &arma11()}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// A process created by fork() after the pool started.

void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

void put_outcome(std::string& out, const RunOutcome& r) {
    put_u64(out, r.x.size());
    out.append(reinterpret_cast<const char*>(r.x.data()), r.x.size() * sizeof(double));
    out.append(reinterpret_cast<const char*>(&r.value), sizeof r.value);
    put_u64(out, r.n_iter);
    put_u64(out, r.converged ? 1 : 0);
    put_u64(out, r.label.size());
    out += r.label;
}

struct Reader {
    const std::string& in;
    std::size_t at = 0;
    bool ok = true;
    void take(void* dst, std::size_t n) {
        if (at + n > in.size()) {
            ok = false;
            return;
        }
        std::memcpy(dst, in.data() + at, n);
        at += n;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    RunOutcome outcome() {
        RunOutcome r;
        const std::uint64_t n = u64();
        if (!ok || n > 1000) {
            ok = false;
            return r;
        }
        r.x.resize(n);
        take(r.x.data(), n * sizeof(double));
        take(&r.value, sizeof r.value);
        r.n_iter = u64();
        r.converged = u64() == 1;
        const std::uint64_t len = u64();
        if (!ok || len > 1000) {
            ok = false;
            return r;
        }
        r.label.resize(len);
        take(r.label.data(), len);
        return r;
    }
};

// The child cannot use the parent's pool (its threads do not exist there):
// "lbfgsb-multi" runs its extra starts one after another, each with the
// whole remaining budget, and "lbfgsb-hybrid" drops its candidates. On the
// airline model the two ways differ where, after the base run and the zero
// start, an equal share of what is left is too little for either perturbed
// start while run in turn the first gets all of it: the smallest budget
// from 30 on where they differ is used, so that the case does not hang on
// the exact evaluation counts of the runs.
TEST(MultistartFork, ChildRunsExtraStartsInTurnAndDropsCandidates) {
    const Problem& p = airline();
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    std::uint64_t maxiter = 0;
    for (std::uint64_t budget = 30; budget <= 120 && maxiter == 0; ++budget) {
        // This runs the perturbed starts on the pool (and records the pid).
        const auto parallel = run_lbfgsb_multi(ctx, p.x0, p.spec, budget, 2);
        const auto serial =
            detail::run_lbfgsb_multi_with(detail::ExtraStartMode::Serial, ctx, p.x0, p.spec, budget, 2);
        ASSERT_TRUE(parallel.ok());
        ASSERT_TRUE(serial.ok());
        if (!same_bits(parallel->x, serial->x)) maxiter = budget;
    }
    ASSERT_NE(maxiter, 0u) << "the case must tell the two ways apart";
    const auto serial =
        detail::run_lbfgsb_multi_with(detail::ExtraStartMode::Serial, ctx, p.x0, p.spec, maxiter, 2);
    ASSERT_TRUE(serial.ok());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ObjectiveContext own(ctx);
        const auto multi = run_lbfgsb_multi(own, p.x0, p.spec, maxiter, 2);
        const auto hybrid = run_lbfgsb_hybrid(own, p.x0, p.spec, maxiter, 2);
        if (!multi.ok() || !hybrid.ok()) ::_exit(3);
        std::string out;
        put_outcome(out, *multi);
        put_outcome(out, *hybrid);
        std::size_t written = 0;
        while (written < out.size()) {
            const ssize_t w = ::write(fds[1], out.data() + written, out.size() - written);
            if (w <= 0) ::_exit(4);
            written += static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);

    // Read until the child closes its end; a child that hangs is killed.
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool hung = false;
    char buffer[4096];
    for (;;) {
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready > 0) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            hung = true;
            ::kill(child, SIGKILL);
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(hung) << "the child did not finish";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    Reader reader{received};
    const RunOutcome child_multi = reader.outcome();
    const RunOutcome child_hybrid = reader.outcome();
    ASSERT_TRUE(reader.ok && reader.at == received.size());
    EXPECT_TRUE(identical(child_multi, *serial));
    RunOutcome relabelled = *serial;
    relabelled.label = "lbfgsb-hybrid";
    EXPECT_TRUE(identical(child_hybrid, relabelled));
}

// ---------------------------------------------------------------------------
// The default runner's chain, with the runs it chains replaced.

RunOutcome made(Vec x, double value, std::uint64_t n_iter, std::string label = "") {
    return RunOutcome{std::move(x), value, n_iter, true, std::move(label)};
}

// Under (1,0,1): equal unconstrained AR and MA entries cancel.
const Vec kCancelled{0.4, 0.4, 0.0};
const Vec kSeparated{0.4, -0.4, 0.0};

struct ChainCase {
    std::string name;
    ModelSpec spec;
    std::optional<RunOutcome> single;  // empty: the run fails
    std::optional<RunOutcome> multi;
    std::optional<RunOutcome> nelder_mead;
    // Expected.
    int multi_calls;
    int nelder_mead_calls;
    std::optional<RunOutcome> result;  // empty: the error "nm failed"
    DefaultRunnerOptions options{};
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class DefaultRunnerChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(DefaultRunnerChain, LabelsAndCounts) {
    const ChainCase& c = GetParam();
    const Vec x0{0.1, 0.2, 0.3};
    const std::uint64_t maxiter = 77;
    int multi_calls = 0, nm_calls = 0;
    detail::DefaultRunnerSteps steps;
    steps.single = [&](ObjectiveContext&, const Vec& x, const Bounds& bounds,
                       std::uint64_t budget) -> TextResult<RunOutcome> {
        EXPECT_EQ(x, x0);
        EXPECT_EQ(bounds.size(), c.spec.k_params());
        EXPECT_EQ(budget, maxiter);
        if (!c.single) return std::string("single failed");
        return *c.single;
    };
    steps.multi = [&](ObjectiveContext&, const Vec& x, const ModelSpec&, std::uint64_t budget,
                      std::uint64_t extra, const RunOutcome* from_x0) -> Result<RunOutcome> {
        ++multi_calls;
        EXPECT_EQ(x, x0);  // from x0, not from the single run's optimum
        // An escalation hands over the single run; a fallback has none.
        if (c.single) {
            EXPECT_TRUE(from_x0 != nullptr && identical(*from_x0, *c.single));
        } else {
            EXPECT_EQ(from_x0, nullptr);
        }
        EXPECT_EQ(budget, maxiter);
        EXPECT_EQ(extra, extra_starts(c.spec, x0.size()));
        if (!c.multi) return ModelError::optimization_failed("multi failed");
        return *c.multi;
    };
    steps.nelder_mead = [&](ObjectiveContext&, const Vec& x, std::uint64_t budget) -> TextResult<RunOutcome> {
        ++nm_calls;
        EXPECT_EQ(x, x0);
        EXPECT_EQ(budget, maxiter);
        if (!c.nelder_mead) return std::string("nm failed");
        return *c.nelder_mead;
    };
    ObjectiveContext ctx(Vec(30, 0.0), std::nullopt, c.spec);
    const auto r = detail::run_lbfgsb_with(steps, ctx, x0, c.spec, maxiter, c.options);
    EXPECT_EQ(multi_calls, c.multi_calls);
    EXPECT_EQ(nm_calls, c.nelder_mead_calls);
    if (!c.result) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "nm failed");
        return;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(identical(*r, *c.result));
}

const ModelSpec kArma11 = make_spec({1, 0, 1});
// p + q = 4 with well separated roots: φ from (0.4, 0.1), θ from (−0.4, 0.1).
const ModelSpec kArma22 = make_spec({2, 0, 2});
const Vec kSeparated22{0.4, 0.1, -0.4, 0.1, 0.0};
const ModelSpec kArma31 = make_spec({3, 0, 1});
const Vec kSeparated31{0.4, 0.1, 0.1, -0.4, 0.0};
// The largest cost below 10 − 0.1: an improvement by just more than 0.1.
const double kJustBeyond = std::nextafter(10.0 - 0.1, 0.0);

INSTANTIATE_TEST_SUITE_P(
    Chains, DefaultRunnerChain,
    ::testing::Values(
        ChainCase{"SeparatedSingleRun", kArma11, made(kSeparated, 10.0, 7), made({9}, 1.0, 40, "lbfgsb-multi"),
                  std::nullopt, 0, 0, made(kSeparated, 10.0, 7, "lbfgsb")},
        ChainCase{"EscalationByExactlyTheGainNotTaken", kArma11, made(kCancelled, 10.0, 7),
                  made({9}, 10.0 - 0.1, 40, "lbfgsb-multi"), std::nullopt, 1, 0, made(kCancelled, 10.0, 7, "lbfgsb")},
        ChainCase{"EscalationBeyondTheGainTaken", kArma11, made(kCancelled, 10.0, 7),
                  made({9}, kJustBeyond, 40, "lbfgsb-multi+nm"), std::nullopt, 1, 0,
                  made({9}, kJustBeyond, 40, "lbfgsb-multi+nm (cancellation escalation)")},
        ChainCase{"EscalationKeepsTheLargerCount", kArma11, made(kCancelled, 10.0, 70),
                  made({9}, 2.0, 40, "lbfgsb-multi"), std::nullopt, 1, 0,
                  made({9}, 2.0, 70, "lbfgsb-multi (cancellation escalation)")},
        ChainCase{"FailedEscalationKeepsTheSingleRun", kArma11, made(kCancelled, 10.0, 7), std::nullopt,
                  std::nullopt, 1, 0, made(kCancelled, 10.0, 7, "lbfgsb")},
        ChainCase{"NoEscalationWithoutMa", make_spec({1, 0, 0}), made({0.4, 0.0}, 10.0, 7),
                  made({9}, 1.0, 40, "lbfgsb-multi"), std::nullopt, 0, 0, made({0.4, 0.0}, 10.0, 7, "lbfgsb")},
        ChainCase{"NoEscalationWithoutAr", make_spec({0, 0, 1}), made({0.4, 0.0}, 10.0, 7),
                  made({9}, 1.0, 40, "lbfgsb-multi"), std::nullopt, 0, 0, made({0.4, 0.0}, 10.0, 7, "lbfgsb")},
        // An optimum that cannot be transformed is not called cancelled.
        ChainCase{"UntransformableOptimumNotEscalated", kArma11, made({0.4, 0.4}, 10.0, 7),
                  made({9}, 1.0, 40, "lbfgsb-multi"), std::nullopt, 0, 0, made({0.4, 0.4}, 10.0, 7, "lbfgsb")},
        ChainCase{"FallbackToMultistart", kArma11, std::nullopt, made({9}, 3.0, 123, "lbfgsb-multi+nm"),
                  std::nullopt, 1, 0, made({9}, 3.0, 123, "lbfgsb-multi+nm (fallback)")},
        ChainCase{"FallbackToNelderMead", kArma11, std::nullopt, std::nullopt, made({8}, 4.0, 55, "whatever"), 1, 1,
                  made({8}, 4.0, 55, "nelder-mead (fallback)")},
        ChainCase{"EverythingFails", kArma11, std::nullopt, std::nullopt, std::nullopt, 1, 1, std::nullopt},
        // Four or more non-seasonal coefficients escalate on the orders alone.
        ChainCase{"OrderEscalationTaken", kArma22, made(kSeparated22, 10.0, 7), made({9}, 5.0, 40, "lbfgsb-multi"),
                  std::nullopt, 1, 0, made({9}, 5.0, 40, "lbfgsb-multi (order escalation)")},
        ChainCase{"OrderEscalationOfThreeAndOne", kArma31, made(kSeparated31, 10.0, 7),
                  made({9}, 5.0, 40, "lbfgsb-multi"), std::nullopt, 1, 0,
                  made({9}, 5.0, 40, "lbfgsb-multi (order escalation)")},
        ChainCase{"OrderEscalationWithoutGainKeepsTheSingleRun", kArma22, made(kSeparated22, 10.0, 7),
                  made({9}, 9.95, 40, "lbfgsb-multi"), std::nullopt, 1, 0, made(kSeparated22, 10.0, 7, "lbfgsb")},
        ChainCase{"OrderEscalationSwitchedOff", kArma22, made(kSeparated22, 10.0, 7),
                  made({9}, 5.0, 40, "lbfgsb-multi"), std::nullopt, 0, 0, made(kSeparated22, 10.0, 7, "lbfgsb"),
                  DefaultRunnerOptions{.order_escalation = false}},
        // Without escalation a cancelled single run stands; a failed one still falls back.
        ChainCase{"NoEscalationKeepsACancelledRun", kArma11, made(kCancelled, 10.0, 7),
                  made({9}, 1.0, 40, "lbfgsb-multi"), std::nullopt, 0, 0, made(kCancelled, 10.0, 7, "lbfgsb"),
                  DefaultRunnerOptions{.escalate = false}},
        ChainCase{"NoEscalationStillFallsBack", kArma11, std::nullopt, made({9}, 3.0, 123, "lbfgsb-multi"),
                  std::nullopt, 1, 0, made({9}, 3.0, 123, "lbfgsb-multi (fallback)"),
                  DefaultRunnerOptions{.escalate = false}},
        // A budget escalation keeps its own label when the orders would also escalate.
        ChainCase{"BudgetLabelBeforeOrderLabel", kArma22, RunOutcome{kSeparated22, 10.0, 77, false, ""},
                  made({9}, 5.0, 40, "lbfgsb-multi"), std::nullopt, 1, 0,
                  made({9}, 5.0, 77, "lbfgsb-multi (budget escalation)")}),
    [](const auto& param_info) { return param_info.param.name; });

// The real chain when the single run fails: the multistart result itself,
// labelled as a fallback.
TEST(DefaultRunner, FailedSingleRunFallsBackToTheMultistartResult) {
    const Problem& p = arma11();
    detail::DefaultRunnerSteps steps;
    // A single run on an empty box: L-BFGS-B refuses it before evaluating
    // anything.
    steps.single = [](ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds, std::uint64_t budget) {
        Bounds empty_box = bounds;
        empty_box[0] = Bound{0.5, -0.5};
        return run_lbfgsb_single(ctx, x0, empty_box, budget);
    };
    ObjectiveContext ctx(p.y, std::nullopt, p.spec);
    const auto r = detail::run_lbfgsb_with(steps, ctx, p.x0, p.spec, 500);
    ASSERT_TRUE(r.ok()) << r.error();
    ObjectiveContext own(ctx);
    auto multi = run_lbfgsb_multi(own, p.x0, p.spec, 500, extra_starts(p.spec, p.x0.size()));
    ASSERT_TRUE(multi.ok());
    EXPECT_EQ(multi->label.rfind("lbfgsb-multi", 0), 0u);
    multi->label += " (fallback)";
    EXPECT_TRUE(identical(*r, *multi));
}

// ---------------------------------------------------------------------------
// Quality: every strategy from the starting values reaches the maximum of
// the likelihood that R's arima finds on log AirPassengers.

struct QualityCase {
    std::string name;
    std::function<Result<RunOutcome>(ObjectiveContext&, const Problem&)> run;
    const Problem* problem;
    double optimum;    // log-likelihood under this library's likelihood
    double tolerance;  // below the optimum
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class ReachesTheOptimum : public ::testing::TestWithParam<QualityCase> {};

TEST_P(ReachesTheOptimum, FromTheStartingValues) {
    const QualityCase& c = GetParam();
    ObjectiveContext ctx(c.problem->y, std::nullopt, c.problem->spec);
    const auto r = c.run(ctx, *c.problem);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->converged) << r->label;
    EXPECT_GE(-r->value, c.optimum - c.tolerance) << r->label << ", n_iter " << r->n_iter;
    EXPECT_LE(-r->value, c.optimum + 1e-3);  // the same likelihood, not another one
}

Result<RunOutcome> default_runner(ObjectiveContext& ctx, const Problem& p) {
    auto r = run_lbfgsb(ctx, p.x0, p.spec, 500);
    if (!r) return ModelError::optimization_failed(r.error());
    return std::move(*r);
}

template <Result<RunOutcome> (*Runner)(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t,
                                       std::uint64_t)>
Result<RunOutcome> strategy(ObjectiveContext& ctx, const Problem& p) {
    return Runner(ctx, p.x0, p.spec, 500, extra_starts(p.spec, p.x0.size()));
}

// The optima: (2,1,1)(1,1,1,12) as R's arima(method = "ML") finds it,
// evaluated under this library's likelihood: 246.2063 (statsmodels 0.15's
// fit stops 0.38 below). The airline model: statsmodels 0.15,
// SARIMAX(np.log(y), order=(0,1,1), seasonal_order=(0,1,1,12),
// trend_offset=0).fit(disp=False).llf = 244.69648.
INSTANTIATE_TEST_SUITE_P(
    AirPassengers, ReachesTheOptimum,
    ::testing::Values(
        QualityCase{"DefaultAir211111", &default_runner, &air_211(), 246.2063, 1e-4},
        QualityCase{"DefaultAirline", &default_runner, &airline(), 244.69648, 1e-6},
        QualityCase{"MultiAir211111", &strategy<&run_lbfgsb_multi>, &air_211(), 246.2063, 1e-4},
        QualityCase{"MultiAirline", &strategy<&run_lbfgsb_multi>, &airline(), 244.69648, 1e-6},
        QualityCase{"HybridAir211111", &strategy<&run_lbfgsb_hybrid>, &air_211(), 246.2063, 1e-4},
        QualityCase{"HybridAirline", &strategy<&run_lbfgsb_hybrid>, &airline(), 244.69648, 1e-6},
        QualityCase{"AdaptiveAir211111", &strategy<&run_lbfgsb_adaptive>, &air_211(), 246.2063, 1e-4},
        QualityCase{"AdaptiveAirline", &strategy<&run_lbfgsb_adaptive>, &airline(), 244.69648, 1e-6},
        QualityCase{"LbfgsAir211111", &strategy<&run_lbfgs_multistart>, &air_211(), 246.2063, 1e-4},
        QualityCase{"LbfgsAirline", &strategy<&run_lbfgs_multistart>, &airline(), 244.69648, 1e-6}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
