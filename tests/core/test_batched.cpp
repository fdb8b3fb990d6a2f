/*
 * Checks the batched Kalman filter, which runs several equal-length series through one system,
 * against kalman_filter run on each series alone, over a table of models. The batch shares one
 * variance path, so each series must match its single run bit for bit, including where the steady
 * switch falls. Further tests cover identical series, the messages for bad input, and that
 * allocations do not depend on the length of the series.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/statespace/batched_filter.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

struct BatchCase {
    std::string name;
    ModelSpec spec;
    Vec params;
    std::size_t n;
    bool known_state;      // P0 = 0: the first step has F = 0
    // Whether the variances are expected to stop changing before the series ends; the test then
    // checks steady_from < n and constant variances after it.
    bool reaches_steady;
    bool with_intercepts;  // regression and trend intercepts in the system
};

// gtest prints each parameter through this hook, so a case shows by its name instead of a byte
// dump.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

// Three differently simulated series of the same length, all built with the model's differencing
// order d.
std::vector<Vec> three_series(std::size_t n, u64 d) {
    return {simulate_arima({0.5}, {0.3}, d, n, 31), simulate_arima({-0.2}, {0.6}, d, n, 32, 2.0, 5.0),
            simulate_arima({0.8}, {}, d, n, 33, 0.3)};
}

class BatchedAgainstSingle : public ::testing::TestWithParam<BatchCase> {};

// Every series gets the innovations kalman_filter gives it alone, and the
// shared variances are that filter's, up to and after the steady switch: to
// the last bit, since both run the same steps on the same kernels and
// switch by the same detector.
TEST_P(BatchedAgainstSingle, InnovationsAndVariancesEqualEachSeriesAlone) {
    const BatchCase& c = GetParam();
    const std::vector<Vec> series = three_series(c.n, c.spec.d);
    // One regressor column cos(0.2·t), put into the system only when the case asks for intercepts.
    Columns x{Vec(c.n)};
    for (std::size_t t = 0; t < c.n; ++t) x[0][t] = std::cos(0.2 * static_cast<double>(t));
    auto sp = split_params(c.params, c.spec);
    ASSERT_TRUE(sp.ok());
    auto ss = build_state_space(c.spec, *sp, c.n, c.with_intercepts ? &x : nullptr);
    ASSERT_TRUE(ss.ok());
    InitialState init = initialize_state(*ss, c.spec);
    // Overrides the start with a fully known state: P0 = 0 and no burn-in, so every observation
    // counts from the first step.
    if (c.known_state) {
        init.kind = InitKind::Diffuse;
        init.P0.setZero();
        init.burn = 0;
    }

    auto batched = kalman_filter_batched(series, *ss, init);
    ASSERT_TRUE(batched.ok()) << batched.error().message();
    ASSERT_EQ(batched->innovations.size(), series.size());
    ASSERT_EQ(batched->variances.size(), c.n);
    // n_eff counts the observations after burn-in; for example n = 60 with burn 1 would give 59.
    EXPECT_EQ(batched->n_eff, c.n - static_cast<std::size_t>(init.burn));

    for (std::size_t m = 0; m < series.size(); ++m) {
        auto single = kalman_filter(series[m], *ss, init, {.store = true});
        ASSERT_TRUE(single.ok()) << single.error().message();
        const FilterOutput& o = single->output;
        // The vectors are compared with ==, element by element, so any difference in the steps the
        // two filters run fails here.
        EXPECT_EQ(batched->steady_from, o.steady_from) << "series " << m;
        ASSERT_EQ(batched->innovations[m].size(), c.n);
        EXPECT_EQ(batched->innovations[m], o.innovations) << "series " << m;
        EXPECT_EQ(batched->variances, o.variances) << "series " << m;
    }
    // From steady_from on the variance no longer updates, so every later value equals the one at
    // steady_from.
    if (c.reaches_steady) {
        ASSERT_LT(batched->steady_from, c.n);
        for (std::size_t t = batched->steady_from; t < c.n; ++t)
            EXPECT_EQ(batched->variances[t], batched->variances[batched->steady_from]);
    } else {
        // Without a steady state, steady_from stays at n.
        EXPECT_EQ(batched->steady_from, c.n);
    }
    if (c.known_state) {
        EXPECT_LE(batched->variances[0], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, BatchedAgainstSingle,
    ::testing::Values(
        // Dense products (k = 2), steady mode after a few steps.
        BatchCase{"arma11_steady", make_spec({1, 0, 1}), {0.6, 0.3, 1.5}, 200, false, true, false},
        // Sparse products, differencing states, regression and trend intercepts.
        BatchCase{"sarima111_011_4_trend_exog", make_spec({1, 1, 1, 0, 1, 1, 4}, TrendKind::Constant, 1),
                  {0.1, 0.7, 0.3, 0.2, -0.5, 0.9}, 120, false, true, true},
        // Seasonal MA close to the unit circle: no steady state within the series.
        BatchCase{"airline_no_steady", make_spec({0, 1, 1, 0, 1, 1, 12}), {-0.4, -0.95, 0.01}, 80, false,
                  false, false},
        // An observation without information at t = 0.
        BatchCase{"known_state_arma11", make_spec({1, 0, 1}), {0.6, 0.3, 1.5}, 60, true, true, false}),
    [](const ::testing::TestParamInfo<BatchCase>& i) { return i.param.name; });

// Two copies of one series must give equal innovations, so a series' result cannot depend on its
// slot in the batch.
TEST(Batched, IdenticalSeriesGiveIdenticalInnovations) {
    ModelSpec m = make_spec({2, 0, 1});
    auto sp = split_params({0.4, -0.2, 0.5, 1.0}, m);
    const Vec y = simulate_arima({0.4, -0.2}, {0.5}, 0, 50, 40);
    auto ss = build_state_space(m, *sp, y.size(), nullptr);
    auto out = kalman_filter_batched({y, y}, *ss, initialize_state(*ss, m));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->innovations[0], out->innovations[1]);
}

struct BatchErrorCase {
    std::string name;
    std::vector<Vec> series;
    std::string message;
};

void PrintTo(const BatchErrorCase& c, std::ostream* os) { *os << c.name; }

class BatchedErrors : public ::testing::TestWithParam<BatchErrorCase> {};

TEST_P(BatchedErrors, Messages) {
    const auto& c = GetParam();
    // ARIMA(0,1,1): burn = 1 with the stationary block.
    ModelSpec m = make_spec({0, 1, 1});
    auto sp = split_params({0.3, 1.0}, m);
    // With no series the system is built for length 5, so only the empty-batch check can fail.
    const std::size_t n = c.series.empty() ? 5 : c.series[0].size();
    auto ss = build_state_space(m, *sp, n, nullptr);
    const InitialState init = initialize_state(*ss, m);
    ASSERT_EQ(init.burn, 1);
    auto out = kalman_filter_batched(c.series, *ss, init);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.message);
}

// Each length message names the offending series against series 0; the last case passes the length
// checks and fails because n does not exceed burn.
INSTANTIATE_TEST_SUITE_P(
    Failures, BatchedErrors,
    ::testing::Values(
        BatchErrorCase{"no_series", {},
                       "data error: kalman_filter_batched: observations must contain at least one series"},
        BatchErrorCase{"unequal_lengths", {Vec(10, 1.0), Vec(9, 1.0)},
                       "data error: kalman_filter_batched: series 1 has length 9 but series 0 has length 10"},
        BatchErrorCase{"third_series_longer", {Vec(6, 1.0), Vec(6, 2.0), Vec(7, 0.0)},
                       "data error: kalman_filter_batched: series 2 has length 7 but series 0 has length 6"},
        BatchErrorCase{"n_equal_to_burn", {Vec(1, 1.0), Vec(1, 2.0)},
                       "data error: Not enough observations: n=1 <= burn=1"}),
    [](const ::testing::TestParamInfo<BatchErrorCase>& i) { return i.param.name; });

TEST(Batched, AllocationsDoNotGrowWithTheSeries) {
    if (!allocations_counted()) GTEST_SKIP() << "allocations are counted on glibc without AddressSanitizer only";
    // Seasonal MA close to the unit circle: normal mode throughout.
    ModelSpec m = make_spec({1, 1, 1, 0, 1, 1, 12});
    auto sp = split_params({0.5, 0.3, -0.99, 1.0}, m);
    std::vector<std::uint64_t> counts;
    // Two lengths four times apart: any allocation per time step would make the two counts differ.
    for (std::size_t n : {120u, 480u}) {
        std::vector<Vec> series = three_series(n, 1);
        auto ss = build_state_space(m, *sp, n, nullptr);
        const InitialState init = initialize_state(*ss, m);
        // Only allocations inside kalman_filter_batched are counted, since the series, system and
        // initial state are built before this reading.
        const std::uint64_t before = allocation_count();
        auto out = kalman_filter_batched(series, *ss, init);
        counts.push_back(allocation_count() - before);
        ASSERT_TRUE(out.ok());
        // The near-unit seasonal MA keeps the filter out of steady mode, so every step runs the
        // full update whose allocations are under test.
        EXPECT_EQ(out->steady_from, n);
    }
    EXPECT_EQ(counts[0], counts[1]);
}

}  // namespace
