// Cost of the analytic gradient relative to one likelihood evaluation.
//
// For each model: the time of one objective_value_and_gradient divided by
// the time of one objective_loglike, both through one ObjectiveContext at
// the same point. Forward differences would cost k_params + 1 likelihood
// evaluations and central differences 2·k_params + 1; the analytic gradient
// should stay at or below the first.
//
// Usage: velmora_bench_gradient [seconds per model, default 2]
//        velmora_bench_gradient --calls N [model name prefix]
// The second form times nothing: it makes N calls of each kind per model,
// for an instruction profile (valgrind --tool=callgrind), where the two
// calls show as the inclusive costs of objective_loglike and
// objective_value_and_gradient.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/estimation/objective.hpp"
#include "bench_support.hpp"
#include "core/model/params.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"

using namespace velmora;
using bench::log_series;
using bench::seasonal;

namespace {

volatile double sink = 0.0;

// Seconds per call of fn, measured for at least `seconds`.
template <class Fn>
double seconds_per_call(Fn&& fn, double seconds) {
    using clock = std::chrono::steady_clock;
    long calls = 0;
    const auto start = clock::now();
    double elapsed = 0.0;
    do {
        fn();
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    return elapsed / static_cast<double>(calls);
}

struct Timing {
    double loglike = 0.0;   // seconds per objective_loglike (best round)
    double gradient = 0.0;  // seconds per objective_value_and_gradient (best round)
    double ratio = 0.0;     // median over rounds of the per-round ratio
};

// The two calls are timed in alternation, round by round, so that a change
// in the machine's load affects both sides of each ratio alike.
template <class A, class B>
Timing paired(A&& loglike, B&& gradient, double budget) {
    constexpr int kRounds = 9;
    std::vector<double> ratios;
    Timing t{1e300, 1e300, 0.0};
    for (int r = 0; r < kRounds; ++r) {
        const double a = seconds_per_call(loglike, budget / (2 * kRounds));
        const double b = seconds_per_call(gradient, budget / (2 * kRounds));
        t.loglike = std::min(t.loglike, a);
        t.gradient = std::min(t.gradient, b);
        ratios.push_back(b / a);
    }
    std::sort(ratios.begin(), ratios.end());
    t.ratio = ratios[kRounds / 2];
    return t;
}

struct Model {
    const char* name;
    const char* data;  // file in the data directory, logged
    ModelSpec spec;
    Vec params;  // constrained
};

}  // namespace

int main(int argc, char** argv) {
    const bool fixed_calls = argc > 2 && std::string(argv[1]) == "--calls";
    const long calls = fixed_calls ? std::atol(argv[2]) : 0;
    const std::string only = fixed_calls && argc > 3 ? argv[3] : "";
    const double budget = !fixed_calls && argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::vector<Model> models{
        {"airline (0,1,1)(0,1,1,12)", "AirPassengers", seasonal(0, 1, 1, 0, 1, 1, 12),
         {-0.402, -0.557, 0.00135}},
        {"(2,1,1)(1,1,1,12)", "AirPassengers", seasonal(2, 1, 1, 1, 1, 1, 12),
         {0.25, 0.1, -0.6, -0.1, -0.5, 0.00131}},
        // Reaches the steady state early: the covariance derivatives stop.
        {"(2,0,1) log lynx", "lynx", seasonal(2, 0, 1, 0, 0, 0, 0), {1.3, -0.7, -0.2, 0.3}},
    };
    if (!fixed_calls) {
        std::printf("%.1f s per model, 9 alternating rounds; times: best round; ratio: median of the\n"
                    "per-round ratios; steady: step from which the steady-state mode runs (of n)\n\n",
                    budget);
        std::printf("%-28s %8s %12s %14s %16s %8s %8s\n", "model", "k_params", "steady", "loglike [us]",
                    "value+grad [us]", "ratio", "goal");
    }
    for (const Model& m : models) {
        if (!only.empty() && std::string(m.name).rfind(only, 0) != 0) continue;
        const Vec y = log_series(m.data);
        if (y.empty()) {
            std::fprintf(stderr, "cannot read %s/%s.csv\n", VELMORA_DATA_DIR, m.data);
            return 1;
        }
        auto x = untransform_params(m.params, m.spec);
        if (!x) {
            std::fprintf(stderr, "%s: %s\n", m.name, x.error().message().c_str());
            return 1;
        }
        ObjectiveContext ctx(y, std::nullopt, m.spec);
        auto ll = objective_loglike(ctx, *x);
        auto vg = objective_value_and_gradient(ctx, *x);
        if (!ll || !vg) {
            std::fprintf(stderr, "%s: evaluation failed: %s\n", m.name,
                         (!ll ? ll.error() : vg.error()).c_str());
            return 1;
        }
        if (fixed_calls) {
            for (long c = 0; c < calls; ++c) sink = sink + *objective_loglike(ctx, *x);
            for (long c = 0; c < calls; ++c) sink = sink + objective_value_and_gradient(ctx, *x)->value;
            std::printf("%-28s %ld calls of each\n", m.name, calls);
            continue;
        }
        const Timing t = paired([&] { sink = sink + *objective_loglike(ctx, *x); },
                                [&] { sink = sink + objective_value_and_gradient(ctx, *x)->value; }, budget);
        const auto kp = m.spec.k_params();
        auto split = split_params(*transform_params(*x, m.spec), m.spec);
        auto ss = build_state_space(m.spec, *split, y.size(), nullptr);
        auto run = kalman_filter(y, *ss, initialize_state(*ss, m.spec),
                                 {.concentrate_scale = m.spec.concentrate_scale});
        char steady[32];
        std::snprintf(steady, sizeof steady, "%llu/%zu",
                      static_cast<unsigned long long>(run->output.steady_from), y.size());
        std::printf("%-28s %8llu %12s %14.1f %16.1f %8.2f %8llu\n", m.name,
                    static_cast<unsigned long long>(kp), steady, t.loglike * 1e6, t.gradient * 1e6, t.ratio,
                    static_cast<unsigned long long>(kp + 1));
    }
    return 0;
}
