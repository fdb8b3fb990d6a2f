// Cancellation and progress of a call: a parallel map stops starting items
// once its call is cancelled and counts only its own finished items, the
// runners' evaluations and the filter passes give up, and a token that is
// never cancelled changes no result.
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/fit.hpp"
#include "core/estimation/objective.hpp"
#include "core/parallel/cancel.hpp"
#include "core/parallel/parallel.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing_support;
namespace par = velmora::parallel;

const std::string kCancelledText = "invalid input: cancelled before completion";

std::vector<int> iota_items(int n) {
    std::vector<int> items(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = i;
    return items;
}

TEST(CallToken, CancellingMidBatchStopsStartingItems) {
    const auto items = iota_items(2000);
    par::CallToken token;
    const par::CallScope scope(token);
    std::atomic<int> started{0};
    auto results = par::parallel_map<int>(items, [&](std::size_t, int item) -> Result<int> {
        if (++started == 40) token.cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return item * 3;
    });
    ASSERT_EQ(results.size(), items.size());
    std::size_t ran = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]) {
            EXPECT_EQ(results[i].value(), static_cast<int>(i) * 3) << i;
            ++ran;
        } else {
            EXPECT_EQ(results[i].error().message(), kCancelledText) << i;
        }
    }
    // The items under way when the flag was raised finish; no other starts.
    EXPECT_EQ(ran, static_cast<std::size_t>(started.load()));
    EXPECT_LT(ran, 40 + 2 * static_cast<std::size_t>(std::thread::hardware_concurrency()) + 2);
    EXPECT_EQ(token.done(), ran);
}

TEST(CallToken, NestedMapsRunForTheCallButCountOnlyTheOuterItems) {
    const auto outer = iota_items(12);
    const auto inner = iota_items(7);
    par::CallToken token;
    const par::CallScope scope(token);
    std::atomic<int> foreign{0};
    auto results = par::parallel_map<int>(outer, [&](std::size_t, int o) -> Result<int> {
        if (par::current_token() != &token || par::current_depth() != 1) ++foreign;
        auto parts = par::parallel_map<int>(inner, [&](std::size_t, int k) -> Result<int> {
            if (par::current_token() != &token || par::current_depth() != 2) ++foreign;
            return o * 10 + k;
        });
        int sum = 0;
        for (const auto& part : parts) sum += part.value();
        return sum;
    });
    EXPECT_EQ(foreign.load(), 0);
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(results[i].value(), 70 * static_cast<int>(i) + 21) << i;
    }
    EXPECT_EQ(token.done(), outer.size());
    // The calling thread is back at its own call.
    EXPECT_EQ(par::current_token(), &token);
    EXPECT_EQ(par::current_depth(), 0u);
}

TEST(CallToken, MapWithoutACallCountsNothingAndRunsEveryItem) {
    ASSERT_EQ(par::current_token(), nullptr);
    const auto items = iota_items(100);
    auto results = par::parallel_map<int>(items, [](std::size_t, int item) -> Result<int> {
        return par::current_token() == nullptr ? item : -1;
    });
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(results[i].value(), static_cast<int>(i));
    }
}

// The runners' evaluations on a cancelled call fail with the cancellation
// text or the failure value, whatever the point.
TEST(CallToken, EvaluationsOfACancelledCallFail) {
    ObjectiveContext ctx(simulate_arima({0.5}, {0.3}, 0, 120, 7), std::nullopt, make_spec({1, 0, 1}));
    const Vec x{0.2, 0.1, 0.0};
    ASSERT_TRUE(objective_loglike(ctx, x));
    par::CallToken token;
    token.cancel();
    const par::CallScope scope(token);
    const std::string text(par::kCancelledMessage);
    EXPECT_EQ(objective_loglike(ctx, x).error(), text);
    EXPECT_EQ(objective_value_and_gradient(ctx, x).error(), text);
    EXPECT_EQ(objective_gradient(ctx, x).error(), text);
    EXPECT_EQ(qn_cost(ctx, x), kFailureValue);
    for (double g : qn_gradient(ctx, x)) EXPECT_TRUE(std::isnan(g));
    EXPECT_FALSE(fit(simulate_arima({0.5}, {0.3}, 0, 120, 7), make_spec({1, 0, 1}), std::nullopt, std::nullopt,
                     std::nullopt, nullptr));
}

// A cancellation that arrives while a pass runs ends that pass at the next
// step: the origin visitor raises the flag and is never called again.
TEST(CallToken, FilterPassStopsAtTheStepAfterTheCancellation) {
    const Vec y = simulate_arima({0.6}, {}, 0, 300, 11);
    const ModelSpec spec = make_spec({1, 0, 0});
    SplitParams params;
    params.sigma2 = 1.0;
    params.ar = {0.6};
    auto ss = build_state_space(spec, params, y.size(), nullptr);
    ASSERT_TRUE(ss);
    const InitialState init = initialize_state(*ss, spec);
    const std::vector<std::uint64_t> origins{10, 20, 30, 200};
    par::CallToken token;
    const par::CallScope scope(token);
    std::vector<std::uint64_t> visited;
    auto run = kalman_filter_visiting(y, *ss, init, {}, origins,
                                      [&](std::uint64_t o, const Eigen::VectorXd&, const Eigen::MatrixXd&) {
                                          visited.push_back(o);
                                          if (o == 20) token.cancel();
                                      });
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), kCancelledText);
    EXPECT_EQ(visited, (std::vector<std::uint64_t>{10, 20}));
}

// Checking a live token must not change a single bit of a result.
TEST(CallToken, ALiveTokenLeavesTheFitUnchanged) {
    const Vec y = log_air_passengers();
    const ModelSpec spec = make_spec({0, 1, 1, 0, 1, 1, 12});
    auto plain = fit(y, spec, std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(plain);
    par::CallToken token;
    const par::CallScope scope(token);
    auto watched = fit(y, spec, std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(watched);
    EXPECT_EQ(watched->params, plain->params);
    EXPECT_EQ(watched->loglike, plain->loglike);
    EXPECT_EQ(watched->n_iter, plain->n_iter);
}

}  // namespace
