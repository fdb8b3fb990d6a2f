// Cost of the estimation pieces of one fit, piece by piece.
//
// For each model, every repetition runs from the raw series what the fit
// driver runs before it hands over a result:
//   start     start_params (differencing, least squares, Hannan–Rissanen),
//   css       css_prefit from that start with the fit's budget of 300,
//   compare   the exact log-likelihood of the start and of the CSS candidate
//             (the candidate is kept only when it is higher, by more than
//             2.0 for a non-seasonal model), then untransform_params,
//   lbfgsb    one run_lbfgsb_single on the exact objective, bounds from
//             lbfgsb_bounds, budget 500, in a fresh ObjectiveContext.
// After the repetitions, one exact objective evaluation (cost and analytic
// gradient, and the log-likelihood alone) at the optimum and one CSS cost at
// the start, each timed in isolation, show how much of a piece is the
// objective and how much the optimizer around it. The optimizer's own share
// is also timed directly: the L-BFGS-B run is replayed with every request
// answered from a record of the real run's answers (the same path, with no
// likelihood evaluated), so its time is the optimizer's work alone.
//
// Times are taken on two clocks: the wall clock and the CPU time of the
// process (CLOCK_PROCESS_CPUTIME_ID). On a machine shared with other work a
// run of a few milliseconds is often preempted, which the wall clock charges
// to it and the CPU clock does not; the pieces run on one thread, so on an
// idle machine the two agree.
//
// Output, one record a line, fields `key=value` separated by blanks, times in
// microseconds (`*_cpu_us` CPU time, the other `*_us` wall time); lines
// starting with '#' are comments:
//   rep   model= rep= start_us= css_us= compare_us= lbfgsb_us= total_us=
//         start_cpu_us= css_cpu_us= compare_cpu_us= lbfgsb_cpu_us= total_cpu_us=
//   model model= order= k_params= css_requests= css_evals= css_fallback=
//         css_kept= loglike_start= loglike_css= n_iter= passes= converged=
//         loglike= params= objective_cpu_us= loglike_cpu_us= css_cost_cpu_us=
//         replay_requests= optimizer_cpu_us=
// css_requests counts the budgeted evaluation requests of the pre-fit's
// L-BFGS-B stage, css_evals the CSS cost evaluations they made (with the
// central differences, 2·k_params + 1 per request whose cost could be
// formed); css_fallback is 1 when that stage failed and css_prefit went on
// to Nelder–Mead. n_iter is the run's count of evaluation requests (each one
// cost and gradient), passes the filter and score passes it made. The last
// three fields are the best CPU time of one call (the fastest of 201 timed
// batches): a median over so short a stretch would follow whatever else the
// machine does in those milliseconds. optimizer_cpu_us is the best CPU time
// of one replayed run, replay_requests the requests it answered.
//
// Usage: velmora_bench_estimation [repetitions per model, default 20]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/estimation/css.hpp"
#include "core/estimation/objective.hpp"
#include "core/estimation/start_params.hpp"
#include "bench_support.hpp"
#include "core/model/params.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "core/optimizer/lbfgsb.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"

using namespace velmora;
using bench::log_series;
using bench::seasonal;

namespace {

constexpr std::uint64_t kCssBudget = 300;
constexpr std::uint64_t kLbfgsbBudget = 500;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

double cpu_micros() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

// A moment on both clocks, and the span between two moments.
struct Stamp {
    std::chrono::steady_clock::time_point wall;
    double cpu_us;
    static Stamp now() { return {std::chrono::steady_clock::now(), cpu_micros()}; }
};
struct Span {
    double wall_us = 0.0;
    double cpu_us = 0.0;
};
Span between(const Stamp& a, const Stamp& b) {
    return {std::chrono::duration<double, std::micro>(b.wall - a.wall).count(), b.cpu_us - a.cpu_us};
}

volatile double sink = 0.0;

// Best CPU microseconds per call of fn over 201 batches of `batch` calls,
// after one call to warm the caches.
template <class Fn>
double best_cpu_micros(Fn&& fn, int batch) {
    constexpr int kBatches = 201;
    double best = std::numeric_limits<double>::infinity();
    fn();
    for (int b = 0; b < kBatches; ++b) {
        const double start = cpu_micros();
        for (int i = 0; i < batch; ++i) fn();
        best = std::min(best, (cpu_micros() - start) / batch);
    }
    return best;
}

// The exact log-likelihood of a constrained vector on the series, as the fit
// driver compares a pre-fit candidate with its start; −∞ when it cannot be
// formed.
double exact_loglike(const Vec& y, const ModelSpec& spec, const Vec& constrained) {
    auto split = split_params(constrained, spec);
    if (!split) return kMinusInf;
    auto ss = build_state_space(spec, *split, y.size(), nullptr);
    if (!ss) return kMinusInf;
    auto summary = filter_loglike(y, *ss, initialize_state(*ss, spec), {.concentrate_scale = spec.concentrate_scale});
    return summary && std::isfinite(summary->loglike) ? summary->loglike : kMinusInf;
}

// Whether the fit driver runs the CSS pre-fit for spec, and the margin by
// which the candidate's log-likelihood must exceed the start's.
struct PrefitRule {
    bool run = false;
    double margin = 0.0;
};
PrefitRule prefit_rule(const ModelSpec& spec) {
    const u64 m = spec.p + spec.q + spec.P + spec.Q;
    const bool seasonal = spec.P + spec.Q > 0 && spec.s >= 2;
    return {m >= 2 || (m == 1 && seasonal), seasonal ? 0.0 : 2.0};
}

struct Pipeline {
    Span start_t, css_t, compare_t, lbfgsb_t;
    Vec start;
    double loglike_start = kMinusInf;
    double loglike_css = kMinusInf;  // −∞ when there was no candidate
    bool kept = false;
    RunOutcome run;
    std::uint64_t passes = 0;
};

// One repetition; nothing when a piece fails (the message is printed).
std::optional<Pipeline> run_pipeline(const char* name, const Vec& y, const ModelSpec& spec) {
    Pipeline out;
    const PrefitRule rule = prefit_rule(spec);

    const Stamp t0 = Stamp::now();
    auto start = start_params(y, spec, nullptr);
    const Stamp t1 = Stamp::now();
    if (!start) {
        std::fprintf(stderr, "%s: start_params: %s\n", name, start.error().message().c_str());
        return std::nullopt;
    }
    std::optional<Vec> candidate;
    if (rule.run) candidate = css_prefit(y, nullptr, spec, *start, kCssBudget);
    const Stamp t2 = Stamp::now();
    out.loglike_start = exact_loglike(y, spec, *start);
    if (candidate) {
        out.loglike_css = exact_loglike(y, spec, *candidate);
        out.kept = out.loglike_css > out.loglike_start + rule.margin;
    }
    auto x0 = untransform_params(out.kept ? *candidate : *start, spec);
    const Stamp t3 = Stamp::now();
    if (!x0) {
        std::fprintf(stderr, "%s: untransform_params: %s\n", name, x0.error().message().c_str());
        return std::nullopt;
    }
    ObjectiveContext ctx(y, std::nullopt, spec);
    auto run = run_lbfgsb_single(ctx, *x0, lbfgsb_bounds(spec), kLbfgsbBudget);
    const Stamp t4 = Stamp::now();
    if (!run) {
        std::fprintf(stderr, "%s: %s\n", name, run.error().c_str());
        return std::nullopt;
    }

    out.start_t = between(t0, t1);
    out.css_t = between(t1, t2);
    out.compare_t = between(t2, t3);
    out.lbfgsb_t = between(t3, t4);
    out.start = std::move(*start);
    out.run = std::move(*run);
    out.passes = ctx.passes;
    return out;
}

// The counters of the pre-fit's L-BFGS-B stage, from a second run of that
// stage outside the timings: the same service, from the same point, in a
// counting wrapper.
struct CssCount {
    std::uint64_t requests = 0;
    std::uint64_t evals = 0;
    bool fallback = false;
};
CssCount count_css(const Vec& y, const ModelSpec& spec, const Vec& start) {
    CssCount c;
    auto x0 = untransform_params(start, spec);
    if (!x0) return c;
    CssContext ctx{y, spec, std::nullopt, {}};
    CssService service{ctx, kCssBudget, 0, false, {}};
    const auto n = static_cast<std::uint64_t>(x0->size());
    const LbfgsbService serve = [&](const Vec& x, double& f, Vec& g) {
        const std::uint64_t before = service.counted;
        service(x, f, g);
        // A budgeted request whose cost could be formed also evaluated the
        // two neighbours in every coordinate.
        c.evals += service.counted > before && f != kFailureValue ? 2 * n + 1 : 1;
    };
    const Bounds box(x0->size(), Bound{-10.0, 10.0});
    Vec x = *x0;
    c.fallback = !lbfgsb_drive(x, box, serve).ok();
    c.requests = service.counted;
    return c;
}

// The optimizer alone: the run from x0 replayed with every request answered
// from the recorded answers of the real run, on a workspace kept between
// replays as the runner keeps it.
struct Replay {
    std::uint64_t requests = 0;
    double optimizer_cpu_us = 0.0;
};
Replay replay_optimizer(const Vec& y, const ModelSpec& spec, const Vec& x0) {
    struct Answer {
        double f;
        Vec g;
    };
    std::vector<Answer> answers;
    ObjectiveContext ctx(y, std::nullopt, spec);
    const Bounds bounds = lbfgsb_bounds(spec);
    auto run = detail::run_lbfgsb_single_with(ctx, x0, bounds, kLbfgsbBudget, LbfgsbSettings{},
                                              [&](const Vec&, double f, const Vec& g) { answers.push_back({f, g}); });
    if (!run) return {};
    LbfgsbWorkspace work;
    std::size_t next = 0;
    const LbfgsbService serve = [&](const Vec&, double& f, Vec& g) {
        const Answer& a = answers[std::min(next++, answers.size() - 1)];
        f = a.f;
        std::copy(a.g.begin(), a.g.end(), g.begin());
    };
    Vec x;
    const double best = best_cpu_micros(
        [&] {
            next = 0;
            x = x0;
            auto r = lbfgsb_drive(x, bounds, serve, LbfgsbSettings{}, work);
            sink = sink + (r ? r->f : 0.0);
        },
        5);
    return {static_cast<std::uint64_t>(next), best};
}

std::string join(const Vec& v) {
    std::string s;
    char buf[32];
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.10g", i ? "," : "", v[i]);
        s += buf;
    }
    return s;
}

// The pre-fit's candidate, as run_pipeline computes it.
std::optional<Vec> css_candidate(const Vec& y, const ModelSpec& spec, const Vec& start) {
    return css_prefit(y, nullptr, spec, start, kCssBudget);
}

struct Model {
    const char* name;
    const char* order;  // as the statsmodels side writes it
    ModelSpec spec;
};

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const Vec y = log_series("AirPassengers");
    if (y.empty()) {
        std::fprintf(stderr, "cannot read %s/AirPassengers.csv\n", VELMORA_DATA_DIR);
        return 1;
    }
    const std::vector<Model> models{
        {"airline", "0,1,1,0,1,1,12", seasonal(0, 1, 1, 0, 1, 1, 12)},
        {"sarima211_111", "2,1,1,1,1,1,12", seasonal(2, 1, 1, 1, 1, 1, 12)},
    };
    std::printf("# log AirPassengers, n=%zu; %d repetitions per model; times in microseconds\n", y.size(), reps);
    for (const Model& m : models) {
        std::optional<Pipeline> last;
        for (int r = 0; r < reps; ++r) {
            last = run_pipeline(m.name, y, m.spec);
            if (!last) return 1;
            const Pipeline& p = *last;
            std::printf("rep model=%s rep=%d start_us=%.1f css_us=%.1f compare_us=%.1f lbfgsb_us=%.1f total_us=%.1f "
                        "start_cpu_us=%.1f css_cpu_us=%.1f compare_cpu_us=%.1f lbfgsb_cpu_us=%.1f "
                        "total_cpu_us=%.1f\n",
                        m.name, r, p.start_t.wall_us, p.css_t.wall_us, p.compare_t.wall_us, p.lbfgsb_t.wall_us,
                        p.start_t.wall_us + p.css_t.wall_us + p.compare_t.wall_us + p.lbfgsb_t.wall_us,
                        p.start_t.cpu_us, p.css_t.cpu_us, p.compare_t.cpu_us, p.lbfgsb_t.cpu_us,
                        p.start_t.cpu_us + p.css_t.cpu_us + p.compare_t.cpu_us + p.lbfgsb_t.cpu_us);
        }
        // Every repetition computes the same values; the last one reports them.
        const Pipeline& p = *last;
        const CssCount css = prefit_rule(m.spec).run ? count_css(y, m.spec, p.start) : CssCount{};
        auto params = transform_params(p.run.x, m.spec);
        const auto x_start = untransform_params(p.start, m.spec);
        if (!params || !x_start) {
            std::fprintf(stderr, "%s: parameter transformation failed\n", m.name);
            return 1;
        }

        ObjectiveContext ctx(y, std::nullopt, m.spec);
        const double objective_us =
            best_cpu_micros([&] { sink = sink + objective_value_and_gradient(ctx, p.run.x)->value; }, 1);
        const double loglike_us = best_cpu_micros([&] { sink = sink + *objective_loglike(ctx, p.run.x); }, 1);
        CssContext css_ctx{y, m.spec, std::nullopt, {}};
        const double css_cost_us = best_cpu_micros([&] { sink = sink + css_cost(css_ctx, *x_start); }, 20);
        auto x_run_start = untransform_params(p.kept ? *css_candidate(y, m.spec, p.start) : p.start, m.spec);
        const Replay replay = x_run_start ? replay_optimizer(y, m.spec, *x_run_start) : Replay{};

        std::printf("model model=%s order=%s k_params=%llu css_requests=%llu css_evals=%llu css_fallback=%d "
                    "css_kept=%d loglike_start=%.10f loglike_css=%.10f n_iter=%llu passes=%llu converged=%d "
                    "loglike=%.10f params=%s objective_cpu_us=%.2f loglike_cpu_us=%.2f css_cost_cpu_us=%.3f "
                    "replay_requests=%llu optimizer_cpu_us=%.3f\n",
                    m.name, m.order, static_cast<unsigned long long>(m.spec.k_params()),
                    static_cast<unsigned long long>(css.requests), static_cast<unsigned long long>(css.evals),
                    css.fallback ? 1 : 0, p.kept ? 1 : 0, p.loglike_start, p.loglike_css,
                    static_cast<unsigned long long>(p.run.n_iter), static_cast<unsigned long long>(p.passes),
                    p.run.converged ? 1 : 0, -p.run.value, join(*params).c_str(), objective_us, loglike_us,
                    css_cost_us, static_cast<unsigned long long>(replay.requests), replay.optimizer_cpu_us);
    }
    return 0;
}
