#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/estimation/start_params.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

bool within(const Vec& x, const Bounds& b) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (b[i].lower && x[i] < *b[i].lower) return false;
        if (b[i].upper && x[i] > *b[i].upper) return false;
    }
    return true;
}

// Every point the runner was asked to evaluate, and the gradient each
// request was answered with.
struct Requests {
    std::vector<Vec> points;
    std::vector<Vec> answers;
    detail::LbfgsbRequestObserver observer() {
        return [this](const Vec& x, double, const Vec& g) {
            points.push_back(x);
            answers.push_back(g);
        };
    }
};

TextResult<RunOutcome> observed_run(ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds,
                                    std::uint64_t budget, Requests& requests,
                                    const LbfgsbSettings& settings = {}) {
    return detail::run_lbfgsb_single_with(ctx, x0, bounds, budget, settings, requests.observer());
}

double sample_variance(const Vec& v) {
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return ss / static_cast<double>(v.size() - 1);
}

// A plain start: coefficients 0, log-variance of the series differenced
// d + D times.
Vec plain_start(const Vec& y, const ModelSpec& spec) {
    Vec w = y;
    for (u64 k = 0; k < spec.d; ++k)
        for (std::size_t t = w.size() - 1; t > 0; --t) w[t] -= w[t - 1];
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(spec.d));
    for (u64 k = 0; k < spec.D; ++k) {
        for (std::size_t t = w.size() - 1; t >= spec.s; --t) w[t] -= w[t - spec.s];
        w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(spec.s));
    }
    Vec x0(spec.k_params(), 0.0);
    if (!spec.concentrate_scale) x0.back() = std::log(sample_variance(w));
    return x0;
}

// An explosive AR(1) path (φ = 1.03) fitted as ARMA(1, 1) without the
// transformations: the AR coefficient runs into its bound 0.999, and a start
// below the log-variance floor is projected onto it.
TEST(RunLbfgsbSingle, NeverLeavesTheBounds) {
    const Vec y = simulate_arima({1.03}, {}, 0, 150, 11);
    ModelSpec spec = make_spec({1, 0, 1}, TrendKind::None, 0, false, /*stationary=*/false);
    spec.enforce_invertibility = false;
    const Bounds bounds = lbfgsb_bounds(spec);
    ASSERT_EQ(bounds.size(), 3u);
    ObjectiveContext ctx(y, std::nullopt, spec);
    Requests requests;
    const auto run = observed_run(ctx, Vec{0.0, 0.0, -60.0}, bounds, 500, requests);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_FALSE(requests.points.empty());
    EXPECT_EQ(requests.points.front()[2], -50.0);
    for (const Vec& x : requests.points) {
        EXPECT_TRUE(within(x, bounds)) << x[0] << " " << x[1] << " " << x[2];
        EXPECT_GE(x[0], -0.999);
        EXPECT_LE(x[0], 0.999);
        EXPECT_GE(x[2], -50.0);
    }
    EXPECT_EQ(run->x[0], 0.999);
    EXPECT_TRUE(within(run->x, bounds));
    EXPECT_EQ(run->n_iter, requests.points.size());
    EXPECT_TRUE(run->converged);
    EXPECT_TRUE(run->label.empty());
    EXPECT_EQ(run->value, -*objective_loglike(ctx, run->x));
}

TEST(LbfgsbBounds, FollowTheBlocksAndFlags) {
    ModelSpec spec = make_spec({2, 1, 1, 1, 0, 1, 12}, TrendKind::ConstantLinear, 1);
    Bounds b = lbfgsb_bounds(spec);
    ASSERT_EQ(b.size(), spec.k_params());
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        EXPECT_FALSE(b[i].lower) << i;
        EXPECT_FALSE(b[i].upper) << i;
    }
    EXPECT_EQ(b.back().lower, -50.0);
    EXPECT_FALSE(b.back().upper);

    spec.enforce_stationarity = false;  // AR blocks bounded, MA blocks free
    b = lbfgsb_bounds(spec);
    const std::vector<bool> bounded{false, false, false, true, true, false, true, false};
    ASSERT_EQ(b.size(), bounded.size() + 1);
    for (std::size_t i = 0; i < bounded.size(); ++i) {
        EXPECT_EQ(b[i].lower.has_value(), bounded[i]) << i;
        if (bounded[i]) {
            EXPECT_EQ(*b[i].lower, -0.999);
            EXPECT_EQ(*b[i].upper, 0.999);
        }
    }

    spec.enforce_stationarity = true;
    spec.enforce_invertibility = false;
    spec.concentrate_scale = true;  // MA blocks bounded, no variance entry
    b = lbfgsb_bounds(spec);
    const std::vector<bool> ma_bounded{false, false, false, false, false, true, false, true};
    ASSERT_EQ(b.size(), ma_bounded.size());
    for (std::size_t i = 0; i < ma_bounded.size(); ++i) EXPECT_EQ(b[i].upper.has_value(), ma_bounded[i]) << i;
}

struct Nile111 : ::testing::Test {
    ModelSpec spec = make_spec({1, 1, 1});
    Vec y = load_series("Nile");
    ObjectiveContext ctx{y, std::nullopt, spec};
    Vec x0 = plain_start(y, spec);
};

TEST_F(Nile111, BudgetOneCountsOneEvaluationAndDoesNotConverge) {
    Requests requests;
    const auto run = observed_run(ctx, x0, lbfgsb_bounds(spec), 1, requests);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->n_iter, 1u);
    EXPECT_FALSE(run->converged);
    // A further request was made and answered with a zero gradient.
    ASSERT_GE(requests.answers.size(), 2u);
    EXPECT_NE(requests.answers[0], Vec(3, 0.0));
    for (std::size_t k = 1; k < requests.answers.size(); ++k) EXPECT_EQ(requests.answers[k], Vec(3, 0.0));
    EXPECT_EQ(run->value, -*objective_loglike(ctx, run->x));
}

TEST_F(Nile111, BudgetsBoundTheCountedEvaluations) {
    const Bounds bounds = lbfgsb_bounds(spec);
    const auto zero = run_lbfgsb_single(ctx, x0, bounds, 0);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero->n_iter, 0u);
    EXPECT_FALSE(zero->converged);
    EXPECT_EQ(zero->x, x0);

    const auto few = run_lbfgsb_single(ctx, x0, bounds, 5);
    ASSERT_TRUE(few.ok());
    EXPECT_EQ(few->n_iter, 5u);
    EXPECT_FALSE(few->converged);

    const auto full = run_lbfgsb_single(ctx, x0, bounds, 500);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(full->converged);
    EXPECT_GT(full->n_iter, 5u);
    EXPECT_LT(full->n_iter, 500u);
    EXPECT_LT(full->value, few->value);
}

// How the run ended decides `converged`: with pgtol and factr 0 no
// convergence test can pass, and the run goes on until the arithmetic stops
// its progress (asked to warn then: a success, not converged); an iteration
// limit stops it (not converged either); the default settings converge.
TEST_F(Nile111, OnlyAConvergedRunConverges) {
    const Bounds bounds = lbfgsb_bounds(spec);
    Requests requests;
    LbfgsbSettings exhaustive;
    exhaustive.pgtol = 0.0;
    exhaustive.factr = 0.0;
    exhaustive.warn_when_stalled = true;
    const auto warned = observed_run(ctx, x0, bounds, 1000, requests, exhaustive);
    ASSERT_TRUE(warned.ok()) << warned.error();
    EXPECT_FALSE(warned->converged);
    EXPECT_LT(warned->n_iter, 1000u);
    EXPECT_EQ(warned->value, -*objective_loglike(ctx, warned->x));

    LbfgsbSettings limited;
    limited.max_iterations = 2;
    const auto stopped = observed_run(ctx, x0, bounds, 100, requests, limited);
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_FALSE(stopped->converged);
    EXPECT_GE(stopped->n_iter, 3u);

    const auto converged = run_lbfgsb_single(ctx, x0, bounds, 100);
    ASSERT_TRUE(converged.ok());
    EXPECT_TRUE(converged->converged);
    // The exhaustive run ends no higher than the converged one.
    EXPECT_LE(warned->value, converged->value + 1e-9);
    EXPECT_LT(converged->value, stopped->value);
}

TEST_F(Nile111, InconsistentInputFailsTheRun) {
    Bounds infeasible = lbfgsb_bounds(spec);
    infeasible[0] = Bound{0.5, -0.5};
    const auto error = run_lbfgsb_single(ctx, x0, infeasible, 100);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error(), "L-BFGS-B failed: L-BFGS-B terminated with error (task code 201)");
}

// An infinite observation: no likelihood can be formed anywhere.
TEST(RunLbfgsbSingle, NoEvaluationFormedIsNotConvergence) {
    Vec y = load_series("Nile");
    y[40] = std::numeric_limits<double>::infinity();
    const ModelSpec spec = make_spec({1, 1, 1});
    ObjectiveContext ctx(y, std::nullopt, spec);
    ASSERT_FALSE(objective_loglike(ctx, Vec{0.1, 0.1, 9.0}).ok());
    const Vec x0{0.1, -0.2, 9.0};
    const auto run = run_lbfgsb_single(ctx, x0, lbfgsb_bounds(spec), 50);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->x, x0);
    EXPECT_EQ(run->value, 8.988465674311579e307);
    EXPECT_EQ(run->n_iter, 1u);
    EXPECT_FALSE(run->converged);
}

// With the scale concentrated, a zero series and a zero mean leave no
// residual: the concentrated variance is 0, the score cannot be formed, but
// the likelihood can. The request is answered by forward differences of the
// log-likelihood.
TEST(RunLbfgsbSingle, ForwardDifferencesWhenTheScoreFails) {
    ModelSpec spec = make_spec({1, 0, 0}, TrendKind::Constant, 0, /*concentrate=*/true);
    ObjectiveContext ctx(Vec(40, 0.0), std::nullopt, spec);
    const Vec x0{0.0, 0.3};
    ASSERT_FALSE(objective_value_and_gradient(ctx, x0).ok());
    const double ll = *objective_loglike(ctx, x0);
    Requests requests;
    // However the run ends on this degenerate series, its first request was
    // answered by the differences.
    (void)observed_run(ctx, x0, lbfgsb_bounds(spec), 10, requests);
    ASSERT_GE(requests.answers.size(), 1u);
    EXPECT_EQ(requests.points[0], x0);
    const Vec& g = requests.answers[0];
    for (std::size_t i = 0; i < x0.size(); ++i) {
        Vec shifted = x0;
        const double h = (std::abs(x0[i]) + 1.0) * 1e-7;
        shifted[i] += h;
        EXPECT_EQ(g[i], (ll - *objective_loglike(ctx, shifted)) / h) << i;
    }
    EXPECT_GT(g[0], 1e9);  // the mean: away from 0 the residuals grow
}

// Eight different problems, each with its own context, run at once on the
// thread pool and one after another: the optimizer keeps its whole
// state in the workspace of its thread, so the results agree to the bit.
TEST(RunLbfgsbSingle, ParallelRunsMatchSerialRunsBitForBit) {
    struct Problem {
        Vec y;
        ModelSpec spec;
    };
    std::vector<Problem> problems{
        {log_air_passengers(), make_spec({0, 1, 1, 0, 1, 1, 12})},
        {load_series("USAccDeaths"), make_spec({0, 1, 1, 0, 1, 1, 12})},
        {load_series("Nile"), make_spec({1, 1, 1})},
        {load_series("lynx"), make_spec({2, 0, 0}, TrendKind::Constant)},
        {simulate_arima({0.6}, {0.3}, 0, 200, 3), make_spec({1, 0, 1})},
        {simulate_arima({0.5, -0.3}, {}, 1, 150, 4, 2.0, 10.0), make_spec({2, 1, 0})},
        {simulate_arima({}, {0.4, 0.2}, 0, 120, 5), make_spec({0, 0, 2}, TrendKind::Constant, 0, true)},
        {log_air_passengers(), make_spec({1, 1, 0, 1, 1, 0, 12})},
    };
    for (double& v : problems[3].y) v = std::log10(v);
    const std::size_t n = problems.size();

    const auto run_one = [&](std::size_t i) {
        ObjectiveContext ctx(problems[i].y, std::nullopt, problems[i].spec);
        return run_lbfgsb_single(ctx, plain_start(problems[i].y, problems[i].spec),
                                 lbfgsb_bounds(problems[i].spec), 200);
    };
    std::vector<TextResult<RunOutcome>> serial, parallel;
    for (std::size_t i = 0; i < n; ++i) serial.push_back(run_one(i));

    // Each task waits at a gate until all eight have started (a thread held
    // at the gate cannot take another item), so the runs overlap however
    // short they are; the deadline only keeps a starved pool from hanging.
    parallel.assign(n, std::string("not run"));
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> passed_together{0};
    {
        tbb::global_control threads(tbb::global_control::max_allowed_parallelism, n);
        tbb::task_arena arena(static_cast<int>(n));
        arena.execute([&] {
            tbb::parallel_for(std::size_t{0}, n, std::size_t{1}, [&](std::size_t i) {
                ++started;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (started.load() < n && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                if (started.load() == n) ++passed_together;
                parallel[i] = run_one(i);
            });
        });
    }
    EXPECT_EQ(passed_together.load(), n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(serial[i].ok()) << i << ": " << serial[i].error();
        ASSERT_TRUE(parallel[i].ok()) << i << ": " << parallel[i].error();
        ASSERT_EQ(serial[i]->x.size(), parallel[i]->x.size());
        EXPECT_EQ(std::memcmp(serial[i]->x.data(), parallel[i]->x.data(), serial[i]->x.size() * sizeof(double)), 0) << i;
        EXPECT_EQ(std::memcmp(&serial[i]->value, &parallel[i]->value, sizeof(double)), 0) << i;
        EXPECT_EQ(serial[i]->n_iter, parallel[i]->n_iter) << i;
        EXPECT_EQ(serial[i]->converged, parallel[i]->converged) << i;
        EXPECT_GT(serial[i]->n_iter, 3u) << i;
    }
}

// From the starting values, one bounded run on the exact likelihood with the
// fit's default budget of 500 reaches statsmodels' maximum.
struct QualityCase {
    std::string name;
    Vec y;
    ModelSpec spec;
    double statsmodels_llf;
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class RunLbfgsbSingleQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(RunLbfgsbSingleQuality, ReachesTheStatsmodelsLoglike) {
    const QualityCase& c = GetParam();
    const auto start = start_params(c.y, c.spec, nullptr);
    ASSERT_TRUE(start.ok()) << start.error().message();
    const auto x0 = untransform_params(*start, c.spec);
    ASSERT_TRUE(x0.ok()) << x0.error().message();
    ObjectiveContext ctx(c.y, std::nullopt, c.spec);
    const auto run = run_lbfgsb_single(ctx, *x0, lbfgsb_bounds(c.spec), 500);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->converged);
    EXPECT_GE(-run->value, c.statsmodels_llf - 1e-4) << "evaluations " << run->n_iter;
    EXPECT_LE(-run->value, c.statsmodels_llf + 1e-2);  // the same likelihood, not a different one
}

// Log-likelihoods computed once with statsmodels 0.15.0:
//   SARIMAX(y, order=..., seasonal_order=..., trend_offset=0).fit(disp=False).llf
// on the series of data/ (AirPassengers after np.log).
INSTANTIATE_TEST_SUITE_P(
    RealSeries, RunLbfgsbSingleQuality,
    ::testing::Values(
        QualityCase{"AirPassengersLogAirline", log_air_passengers(), make_spec({0, 1, 1, 0, 1, 1, 12}),
                    244.69647978215272},
        QualityCase{"USAccDeathsAirline", load_series("USAccDeaths"), make_spec({0, 1, 1, 0, 1, 1, 12}),
                    -423.5292824355662},
        QualityCase{"NileArima111", load_series("Nile"), make_spec({1, 1, 1}), -630.6093487379975}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
