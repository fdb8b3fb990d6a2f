// Missing observations in the filter passes: the likelihood against the
// Gaussian density of the observed values, the fast forms held back until
// the last missing step, the score against differences of the filter, and
// the batched filter against the single one.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/start_params.hpp"
#include "core/inference/score.hpp"
#include "core/model/params.hpp"
#include "core/statespace/batched_filter.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/missing.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where the values are missing.
struct Pattern {
    std::string name;
    std::function<std::vector<std::size_t>(std::size_t n, u64 s)> at;
};

std::vector<Pattern> patterns() {
    return {
        {"isolated", [](std::size_t n, u64) { return std::vector<std::size_t>{7, 30, n / 2, n - 20}; }},
        // A run longer than the period: the seasonal states go a whole
        // season and more without an observation.
        {"run_longer_than_s",
         [](std::size_t, u64 s) {
             std::vector<std::size_t> v;
             for (std::size_t t = 40; t < 40 + 2 * std::max<u64>(s, 3) + 1; ++t) v.push_back(t);
             return v;
         }},
        {"at_start", [](std::size_t, u64) { return std::vector<std::size_t>{0, 1, 2}; }},
        {"at_end", [](std::size_t n, u64) { return std::vector<std::size_t>{n - 3, n - 2, n - 1}; }},
    };
}

Vec with_missing(Vec y, const std::vector<std::size_t>& at) {
    for (std::size_t t : at) y[t] = kNaN;
    return y;
}

ModelSpec skipping(ModelSpec m) {
    m.skip_missing = true;
    return m;
}

struct System {
    SplitParams params;
    StateSpace ss;
    InitialState init;
};

System system_for(const ModelSpec& m, const Vec& params, std::size_t n, const Columns* x = nullptr) {
    auto sp = split_params(params, m);
    EXPECT_TRUE(sp.ok());
    auto ss = build_state_space(m, *sp, n, x);
    EXPECT_TRUE(ss.ok()) << (ss.ok() ? "" : ss.error().message());
    return {*sp, *ss, initialize_state(*ss, m)};
}

// The Gaussian log-density of the observed values of a stationary model
// started from its stationary law: Cov(y_i, y_j) = Z·T^(j−i)·P0·Z' for i ≤ j
// (P0 the stationary covariance, constant along a stationary path), the
// rows and columns of missing values left out, by a Cholesky factorisation.
// Independent of the filter: no recursion, no prediction step.
double observed_density(const Vec& y, const StateSpace& ss, const InitialState& init) {
    const std::size_t n = y.size();
    std::vector<double> gamma(n);
    VectorXd col = init.P0 * ss.design.transpose();  // P0·Z'
    for (std::size_t h = 0; h < n; ++h) {
        gamma[h] = ss.design.dot(col);
        col = ss.transition * col;  // T^(h+1)·P0·Z'
    }
    std::vector<std::size_t> seen;
    for (std::size_t t = 0; t < n; ++t)
        if (!std::isnan(y[t])) seen.push_back(t);
    const auto m = static_cast<Index>(seen.size());
    MatrixXd S(m, m);
    VectorXd x(m);
    for (Index i = 0; i < m; ++i) {
        x(i) = y[seen[static_cast<std::size_t>(i)]];
        for (Index j = 0; j < m; ++j) {
            const std::size_t a = seen[static_cast<std::size_t>(i)], b = seen[static_cast<std::size_t>(j)];
            S(i, j) = gamma[a > b ? a - b : b - a];
        }
    }
    Eigen::LLT<MatrixXd> llt(S);
    EXPECT_EQ(llt.info(), Eigen::Success);
    const VectorXd z = llt.matrixL().solve(x);
    const double logdet = 2.0 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
    return -0.5 * (static_cast<double>(m) * kLog2Pi + logdet + z.squaredNorm());
}

struct DensityCase {
    std::string name;
    ModelSpec spec;
    Vec params;
    Vec y;
};

std::vector<DensityCase> density_cases() {
    std::vector<DensityCase> out;
    struct Model {
        std::string name;
        ModelSpec spec;
        Vec params;
        Vec y;
    };
    const Model models[] = {
        {"arma11", make_spec({1, 0, 1}), {0.6, 0.3, 1.5}, simulate_arima({0.6}, {0.3}, 0, 160, 31, 1.2)},
        // Six states: the likelihood pass tries its low-rank form.
        {"sarma11_11_4", make_spec({1, 0, 1, 1, 0, 1, 4}), {0.4, 0.3, 0.5, -0.4, 1.0},
         simulate_arima({0.4, 0, 0, 0.5, -0.2}, {0.3}, 0, 160, 32)},
        {"ar2_s12", make_spec({2, 0, 0, 1, 0, 0, 12}), {0.5, -0.2, 0.4, 0.9},
         simulate_arima({0.5, -0.2}, {}, 0, 160, 33)},
    };
    for (const Model& m : models)
        for (const Pattern& p : patterns())
            out.push_back({m.name + "_" + p.name, skipping(m.spec), m.params,
                           with_missing(m.y, p.at(m.y.size(), m.spec.s))});
    return out;
}

class MissingDensity : public ::testing::TestWithParam<DensityCase> {};

// Both passes (the dense one and the likelihood pass with its fast forms)
// give the density of the observed values.
TEST_P(MissingDensity, FilterLikelihoodIsTheDensityOfTheObservedValues) {
    const DensityCase& c = GetParam();
    const System s = system_for(c.spec, c.params, c.y.size());
    ASSERT_EQ(s.init.kind, InitKind::StationaryBlock);
    const double want = observed_density(c.y, s.ss, s.init);
    auto dense = kalman_filter(c.y, s.ss, s.init, filter_options(c.spec, true));
    auto fast = filter_loglike(c.y, s.ss, s.init, filter_options(c.spec));
    ASSERT_TRUE(dense.ok()) << dense.error().message();
    ASSERT_TRUE(fast.ok()) << fast.error().message();
    EXPECT_NEAR(dense->output.loglike, want, 1e-9 * std::abs(want));
    EXPECT_NEAR(fast->loglike, want, 1e-9 * std::abs(want));
    EXPECT_EQ(fast->n_eff, count_observed(c.y));
    for (std::size_t t = 0; t < c.y.size(); ++t) {
        EXPECT_EQ(std::isnan(dense->output.innovations[t]), std::isnan(c.y[t])) << t;
        // The prediction's variance is kept at a missing step too.
        EXPECT_GT(dense->output.variances[t], 0.0) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, MissingDensity, ::testing::ValuesIn(density_cases()),
                         [](const auto& i) { return i.param.name; });

// Without skip_missing a NaN still fails the pass with the filter's message.
TEST(Missing, NaNIsAnErrorUnlessSkipped) {
    const ModelSpec m = make_spec({1, 0, 0});
    const Vec y{1.0, kNaN, 2.0, 0.5};
    const System s = system_for(m, {0.5, 1.0}, y.size());
    auto refused = filter_loglike(y, s.ss, s.init);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)");
    auto skipped = filter_loglike(y, s.ss, s.init, {.skip_missing = true});
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(skipped->n_eff, 3u);

    const Vec none(4, kNaN);
    auto empty = filter_loglike(none, s.ss, s.init, {.skip_missing = true});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(),
              "data error: Not enough observations: every observation after burn=0 is missing (n=4)");
}

// The fast forms begin only after the last missing step, and a series
// without missing values is filtered exactly as before.
TEST(Missing, SteadyStateBeginsAfterTheLastMissingStep) {
    const ModelSpec m = skipping(make_spec({1, 0, 1}));
    const Vec full = simulate_arima({0.6}, {0.3}, 0, 400, 34);
    const System s = system_for(m, {0.6, 0.3, 1.0}, full.size());
    auto plain = kalman_filter(full, s.ss, s.init, filter_options(m));
    ASSERT_TRUE(plain.ok());
    ASSERT_LT(plain->output.steady_from, 100u);
    auto unskipped = kalman_filter(full, s.ss, s.init, {});
    ASSERT_TRUE(unskipped.ok());
    EXPECT_EQ(plain->output.loglike, unskipped->output.loglike);
    EXPECT_EQ(plain->output.steady_from, unskipped->output.steady_from);

    const Vec gappy = with_missing(full, {150, 151, 300});
    auto run = kalman_filter(gappy, s.ss, s.init, filter_options(m));
    ASSERT_TRUE(run.ok());
    EXPECT_GT(run->output.steady_from, 300u);
    EXPECT_LT(run->output.steady_from, full.size());
    EXPECT_EQ(run->output.n_eff, full.size() - 3);
}

// The batched filter of the profiled likelihood skips the first series'
// missing steps in every series; each series gets the innovations the single
// filter gives it with those steps missing.
TEST(Missing, BatchedFilterSkipsTheFirstSeriesMissingSteps) {
    const ModelSpec m = skipping(make_spec({1, 0, 1, 1, 0, 0, 4}));
    const Vec y = with_missing(simulate_arima({0.5, 0, 0, 0.3, -0.15}, {0.2}, 0, 120, 35), {3, 50, 51, 52, 53, 54, 119});
    const Vec x = simulate_arima({0.3}, {}, 0, 120, 36);
    const System s = system_for(m, {0.5, 0.2, 0.3, 1.0}, y.size());
    auto batch = kalman_filter_batched({y, x}, s.ss, s.init, true);
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->n_eff, count_observed(y));
    Vec x_masked = x;
    for (std::size_t t = 0; t < y.size(); ++t)
        if (std::isnan(y[t])) x_masked[t] = kNaN;
    for (const auto& [k, series] : {std::pair{0, y}, std::pair{1, x_masked}}) {
        auto single = kalman_filter(series, s.ss, s.init, filter_options(m, true));
        ASSERT_TRUE(single.ok());
        for (std::size_t t = 0; t < y.size(); ++t) {
            const double a = batch->innovations[static_cast<std::size_t>(k)][t];
            const double b = single->output.innovations[t];
            if (std::isnan(b)) {
                EXPECT_TRUE(std::isnan(a)) << k << " " << t;
            } else {
                EXPECT_NEAR(a, b, 1e-12 * std::max(1.0, std::abs(b))) << k << " " << t;
            }
            EXPECT_NEAR(batch->variances[t], single->output.variances[t], 1e-12 * single->output.variances[t]);
        }
    }
}

// ---- the score ---------------------------------------------------------------

struct ScoreCase {
    std::string name;
    ModelSpec spec;
    Vec params;
    Vec y;
    Columns x;  // empty: none
};

Columns regressor(std::size_t n) {
    Columns c(1, Vec(n));
    for (std::size_t t = 0; t < n; ++t) c[0][t] = std::sin(static_cast<double>(t) / 4.0) + 0.01 * static_cast<double>(t);
    return c;
}

std::vector<ScoreCase> score_cases() {
    const Vec air = log_air_passengers();
    Vec air100 = air;
    for (double& v : air100) v *= 100.0;
    std::vector<ScoreCase> out;
    struct Model {
        std::string name;
        ModelSpec spec;
        Vec params;
        Vec y;
        bool with_x;
    };
    const Vec long_arma = simulate_arima({0.6}, {0.3}, 0, 400, 37);
    Vec with_trend = simulate_arima({0.5}, {}, 0, 140, 38, 1.0, 3.0);
    const Columns x140 = regressor(140);
    for (std::size_t t = 0; t < 140; ++t) with_trend[t] += 0.7 * x140[0][t];
    const Model models[] = {
        // Sparse T, differencing states under the approximate start (burn 13),
        // the low-rank and the steady forms after the last missing step. On
        // log AirPassengers (σ² = 0.0014) the states' variance 1e6 is 7e8
        // times the shocks', and after missing steps in the diffuse stretch
        // the rounding of P leaves noise of 1e-4 in differences of the
        // likelihood (the score agrees with them to 2e-8 on the series ×100).
        {"airline_air_x100", make_spec({0, 1, 1, 0, 1, 1, 12}), {-0.4, -0.6, 14.0}, air100, false},
        {"airline_log_air_concentrated", make_spec({0, 1, 1, 0, 1, 1, 12}, TrendKind::None, 0, true), {-0.4, -0.6},
         air, false},
        {"steady_arma11_long", make_spec({1, 0, 1}), {0.6, 0.3, 1.0}, long_arma, false},
        // The trend's intercept and the regression's derivatives pass the
        // missing steps without their update terms.
        {"trend_c_exog1_sar1_s4", make_spec({1, 0, 0, 1, 0, 0, 4}, TrendKind::Constant, 1), {1.0, 0.7, 0.5, 0.2, 1.0},
         with_trend, true},
    };
    for (const Model& m : models)
        for (const Pattern& p : patterns())
            out.push_back({m.name + "_" + p.name, skipping(m.spec), m.params,
                           with_missing(m.y, p.at(m.y.size(), m.spec.s)),
                           m.with_x ? regressor(m.y.size()) : Columns{}});
    return out;
}

double loglike_at(const ScoreCase& c, const Vec& params) {
    const System s = system_for(c.spec, params, c.y.size(), c.x.empty() ? nullptr : &c.x);
    auto r = kalman_filter(c.y, s.ss, s.init, filter_options(c.spec));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r->output.loglike : kNaN;
}

class MissingScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(MissingScore, MatchesCentralDifferencesOfTheFilter) {
    const ScoreCase& c = GetParam();
    const Columns* x = c.x.empty() ? nullptr : &c.x;
    const System s = system_for(c.spec, c.params, c.y.size(), x);
    auto g = score(c.y, s.ss, s.init, c.spec, s.params, filter_options(c.spec), x);
    ASSERT_TRUE(g.ok()) << g.error().message();
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        auto along = [&](double v) {
            Vec p = c.params;
            p[i] = v;
            return loglike_at(c, p);
        };
        const bool variance = !c.spec.concentrate_scale && i + 1 == c.params.size();
        const double h0 = variance ? 0.05 * c.params[i] : 0.05 * std::max(std::abs(c.params[i]), 0.2);
        std::vector<double> estimates;
        for (double f : {0.6, 0.8, 1.0, 1.25, 1.6}) estimates.push_back(ridders(along, c.params[i], h0 * f));
        std::sort(estimates.begin(), estimates.end());
        const double fd = estimates[2];
        EXPECT_NEAR((*g)[i], fd, 1e-5 * std::max(1.0, std::abs(fd))) << "parameter " << i;
    }
}

// One pass gives the likelihood pass's value bit for bit (the same mode
// switches at the same steps), and rows for the observed values only.
TEST_P(MissingScore, OnePassGivesTheFilterLikelihoodAndObservedRows) {
    const ScoreCase& c = GetParam();
    const Columns* x = c.x.empty() ? nullptr : &c.x;
    const System s = system_for(c.spec, c.params, c.y.size(), x);
    auto both = loglike_and_score(c.y, s.ss, s.init, c.spec, s.params, filter_options(c.spec), x);
    auto filtered = filter_loglike(c.y, s.ss, s.init, filter_options(c.spec));
    auto rows = score_obs(c.y, s.ss, s.init, c.spec, s.params, filter_options(c.spec), x);
    ASSERT_TRUE(both.ok() && filtered.ok() && rows.ok());
    EXPECT_EQ(both->loglike, filtered->loglike);
    EXPECT_EQ(both->n_eff, filtered->n_eff);
    ASSERT_EQ(rows->rows(), static_cast<Index>(counted_observations(c.y, s.init.burn, true)));
    for (Index i = 0; i < rows->cols(); ++i) {
        const double total = both->gradient[static_cast<std::size_t>(i)];
        EXPECT_NEAR(rows->col(i).sum(), total, 1e-10 * std::max(1.0, std::abs(total))) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, MissingScore, ::testing::ValuesIn(score_cases()),
                         [](const auto& i) { return i.param.name; });

// The observed values' statistics: interpolation fills runs linearly and
// holds the ends.
TEST(Missing, InterpolationFillsRunsLinearly) {
    const Vec y{kNaN, 1.0, kNaN, kNaN, 4.0, kNaN};
    const Vec filled = interpolate_missing(y);
    EXPECT_EQ(filled, (Vec{1.0, 1.0, 2.0, 3.0, 4.0, 4.0}));
    EXPECT_EQ(observed_values(y), (Vec{1.0, 4.0}));
    EXPECT_EQ(last_missing_index(y), 5);
    EXPECT_EQ(last_missing_index(Vec{1.0}), -1);
}

}  // namespace

namespace {

// The start values' regressions on the rows a missing value leaves
// complete: least_squares on those rows, and least_squares itself when
// there is none (where a NaN still fails it).
TEST(Missing, LeastSquaresOnTheCompleteRows) {
    const Columns X{Vec{1.0, 2.0, kNaN, 4.0, 5.0}, Vec{1.0, 1.0, 1.0, 1.0, kNaN}};
    const Vec z{2.0, 3.5, 1.0, kNaN, 6.0};
    auto got = least_squares_observed(X, z);
    auto want = least_squares(Columns{Vec{1.0, 2.0}, Vec{1.0, 1.0}}, Vec{2.0, 3.5});
    ASSERT_TRUE(got && want);
    EXPECT_EQ(*got, *want);
    EXPECT_FALSE(least_squares(X, z).has_value());
}

}  // namespace
