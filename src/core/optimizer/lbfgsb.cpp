#include "core/optimizer/lbfgsb.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

// The reference L-BFGS-B 3.0 ships no header; this is its entry point as
// gfortran compiles it (see detail::SetulbRoutine).
extern "C" void setulb_(const int* n, const int* m, double* x, const double* l, const double* u,
                        const int* nbd, double* f, double* g, const double* factr, const double* pgtol,
                        double* wa, int* iwa, char* task, const int* iprint, char* csave, int* lsave,
                        int* isave, double* dsave, std::size_t task_len, std::size_t csave_len);

namespace velmora {

namespace {

// The Fortran routine speaks in task texts. This one table gives each text
// its numeric code; the ranges are the classes the driver acts on:
//
//   class         codes     texts of the reference code
//   START         1         START (set by the caller only)
//   NEW_X         2         NEW_X: an iteration has ended, call again
//   ABNORMAL      3         ABNORMAL_TERMINATION_IN_LNSRCH
//   FG            10–15     FG_START, FG_LNSRCH: evaluate f and g at x
//   CONVERGENCE   20–25     CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL,
//                           CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH
//   STOP          30–40     STOP… (only when a caller writes it into task)
//   WARNING       100–110   WARNING: … from the line search (the 3.0 code
//                           turns these into NEW_X before returning, so they
//                           are listed for completeness)
//   ERROR         200–240   ERROR: … (inconsistent input, infeasible bounds)
//
// A text of a known class that is not listed gets its class's first code; a
// text of no known class is treated as an error (code 200), never as success.
struct TaskEntry {
    std::string_view text;
    int code;
};

constexpr TaskEntry kTaskTexts[] = {
    {"START", 1},
    {"NEW_X", 2},
    {"ABNORMAL_TERMINATION_IN_LNSRCH", 3},
    {"FG_START", 10},
    {"FG_LNSRCH", 11},
    {"CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL", 21},
    {"CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH", 22},
    {"STOP: CPU", 31},
    {"WARNING: ROUNDING ERRORS PREVENT PROGRESS", 101},
    {"WARNING: STP = STPMAX", 102},
    {"WARNING: STP = STPMIN", 103},
    {"WARNING: XTOL TEST SATISFIED", 104},
    {"ERROR: NO FEASIBLE SOLUTION", 201},
    {"ERROR: FACTR .LT. 0", 202},
    {"ERROR: FTOL .LT. ZERO", 203},
    {"ERROR: GTOL .LT. ZERO", 204},
    {"ERROR: XTOL .LT. ZERO", 205},
    {"ERROR: STP .LT. STPMIN", 206},
    {"ERROR: STP .GT. STPMAX", 207},
    {"ERROR: STPMIN .LT. ZERO", 208},
    {"ERROR: STPMAX .LT. STPMIN", 209},
    {"ERROR: INITIAL G .GE. ZERO", 210},
    {"ERROR: M .LE. 0", 211},
    {"ERROR: N .LE. 0", 212},
    {"ERROR: INVALID NBD", 213},
};

// Class prefixes as the Fortran code itself tests them (task(1:2) = 'FG',
// task(1:4) = 'CONV', …).
constexpr TaskEntry kTaskClasses[] = {
    {"FG", 10}, {"CONV", 20}, {"STOP", 30}, {"WARN", 100}, {"ERROR", 200}, {"ABNO", 3}, {"NEW_X", 2},
};

enum class TaskClass { Start, NewX, Abnormal, Evaluate, Converged, Stopped, Warning, Error };

TaskClass task_class(int code) {
    if (code == 1) return TaskClass::Start;
    if (code == 2) return TaskClass::NewX;
    if (code == 3) return TaskClass::Abnormal;
    if (code >= 10 && code <= 15) return TaskClass::Evaluate;
    if (code >= 20 && code <= 25) return TaskClass::Converged;
    if (code >= 30 && code <= 40) return TaskClass::Stopped;
    if (code >= 100 && code <= 110) return TaskClass::Warning;
    return TaskClass::Error;
}

std::string_view trimmed(const char* task) {
    std::size_t len = detail::kTaskLength;
    while (len > 0 && (task[len - 1] == ' ' || task[len - 1] == '\0')) --len;
    return {task, len};
}

void set_task(char* task, std::string_view text) {
    std::memset(task, ' ', detail::kTaskLength);
    std::memcpy(task, text.data(), std::min(text.size(), detail::kTaskLength));
}

bool all_finite(const Vec& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Bound on an AR or MA coefficient that no transformation keeps inside the
// unit circle.
constexpr double kCoefficientBound = 0.999;
// Lower bound of the log-variance: exp(−50) ≈ 2e-22 is as small as a variance
// needs to be.
constexpr double kLogVarianceFloor = -50.0;

}  // namespace

int lbfgsb_task_code(std::string_view task) {
    while (!task.empty() && (task.back() == ' ' || task.back() == '\0')) task.remove_suffix(1);
    for (const TaskEntry& e : kTaskTexts)
        if (task == e.text) return e.code;
    for (const TaskEntry& e : kTaskClasses)
        if (task.substr(0, e.text.size()) == e.text) return e.code;
    return 200;
}

namespace detail {

TextResult<LbfgsbDriveResult> lbfgsb_drive_with(SetulbRoutine step, Vec& x, const Bounds& bounds,
                                                const LbfgsbService& serve, const LbfgsbSettings& settings) {
    if (bounds.size() != x.size())
        return std::string("L-BFGS-B bounds cover ") + std::to_string(bounds.size()) +
               " coordinates, the start has " + std::to_string(x.size());
    const std::size_t n_coords = x.size();
    const int n = static_cast<int>(n_coords);
    const int m = settings.memory;
    const std::size_t mm = static_cast<std::size_t>(std::max(m, 0));

    // Bound kinds as the library numbers them: none 0, lower only 1, both 2,
    // upper only 3.
    Vec lower(n_coords, 0.0), upper(n_coords, 0.0);
    std::vector<int> kind(n_coords, 0);
    for (std::size_t i = 0; i < n_coords; ++i) {
        const Bound& b = bounds[i];
        if (b.lower) lower[i] = *b.lower;
        if (b.upper) upper[i] = *b.upper;
        kind[i] = b.lower ? (b.upper ? 2 : 1) : (b.upper ? 3 : 0);
    }

    // Work storage as the 3.0 code requires, (2m + 5)n + 11m² + 8m doubles
    // and 3n integers, and its save areas; all zeroed.
    Vec wa((2 * mm + 5) * n_coords + 11 * mm * mm + 8 * mm + 1, 0.0);
    std::vector<int> iwa(3 * n_coords + 1, 0);
    char task[kTaskLength];
    char csave[kTaskLength];
    set_task(task, "START");
    set_task(csave, "");
    int lsave[4] = {0, 0, 0, 0};
    int isave[44] = {};
    double dsave[29] = {};
    const int iprint = -1;

    double f = 0.0;
    Vec g(n_coords, 0.0);
    // The library reads x, f and g through pointers; an empty x still needs
    // valid (if unused) storage.
    double empty_slot = 0.0;
    double* xp = n_coords ? x.data() : &empty_slot;
    double* gp = n_coords ? g.data() : &empty_slot;

    for (;;) {
        step(&n, &m, xp, lower.data(), upper.data(), kind.data(), &f, gp, &settings.factr,
             &settings.pgtol, wa.data(), iwa.data(), task, &iprint, csave, lsave, isave, dsave,
             kTaskLength, kTaskLength);
        const std::string_view text = trimmed(task);
        const int code = lbfgsb_task_code(text);
        switch (task_class(code)) {
            case TaskClass::Evaluate:
                serve(x, f, g);
                continue;
            case TaskClass::NewX:
                continue;
            case TaskClass::Abnormal:
            case TaskClass::Error:
                return "L-BFGS-B terminated with error (task code " + std::to_string(code) + ")";
            case TaskClass::Converged:
                return LbfgsbDriveResult{LbfgsbStop::Converged, std::string(text), f};
            case TaskClass::Warning:
                return LbfgsbDriveResult{LbfgsbStop::Warning, std::string(text), f};
            case TaskClass::Start:
            case TaskClass::Stopped:
                return LbfgsbDriveResult{LbfgsbStop::Stopped, std::string(text), f};
        }
    }
}

TextResult<RunOutcome> run_lbfgsb_single_with(SetulbRoutine step, ObjectiveContext& ctx, const Vec& x0,
                                              const Bounds& bounds, std::uint64_t budget) {
    // The run state: evaluations counted against the budget, whether a
    // request arrived after the budget was spent, and whether any answer was
    // a value that could be formed.
    std::uint64_t counted = 0;
    bool exhausted = false;
    bool formed = false;
    Vec shifted;  // x + h_i·e_i for the difference quotients

    const auto loglike_or_nan = [&ctx](const Vec& at) {
        TextResult<double> ll = objective_loglike(ctx, at);
        return (ll && std::isfinite(*ll)) ? *ll : std::nan("");
    };

    const LbfgsbService serve = [&](const Vec& x, double& f, Vec& g) {
        if (counted >= budget) {
            // The budget is spent: a zero gradient passes the projected-
            // gradient test, so the library ends the run at its next check.
            exhausted = true;
            std::fill(g.begin(), g.end(), 0.0);
            const double ll = loglike_or_nan(x);
            f = std::isfinite(ll) ? -ll : kFailureValue;
            formed = formed || f != kFailureValue;
            return;
        }
        ++counted;
        TextResult<ValueGradient> vg = objective_value_and_gradient(ctx, x);
        if (vg && std::isfinite(vg->value) && vg->gradient.size() == g.size() && all_finite(vg->gradient)) {
            f = vg->value;
            std::copy(vg->gradient.begin(), vg->gradient.end(), g.begin());
            formed = true;
            return;
        }
        const double ll = loglike_or_nan(x);
        if (!std::isfinite(ll)) {
            f = kFailureValue;
            std::fill(g.begin(), g.end(), 0.0);
            return;
        }
        // Forward differences of the log-likelihood, h_i = (|x_i| + 1)·1e-7;
        // a shifted point without a finite value contributes a zero quotient.
        f = -ll;
        formed = true;
        shifted = x;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double h = (std::abs(x[i]) + 1.0) * 1e-7;
            shifted[i] = x[i] + h;
            double ll_i = loglike_or_nan(shifted);
            if (!std::isfinite(ll_i)) ll_i = ll;
            const double gi = (ll - ll_i) / h;
            g[i] = std::isfinite(gi) ? gi : 0.0;
            shifted[i] = x[i];
        }
    };

    Vec x = x0;
    TextResult<LbfgsbDriveResult> run = lbfgsb_drive_with(step, x, bounds, serve, LbfgsbSettings{});
    if (!run) return "L-BFGS-B failed: " + run.error();

    // A converged task counts only when every request was answered within
    // the budget and at least one answer was a formed value: a run whose
    // every answer was the failure value stops at once on its zero gradient,
    // which is no convergence.
    const bool converged = run->stop == LbfgsbStop::Converged && !exhausted && formed;
    return RunOutcome{std::move(x), run->f, counted, converged, std::string()};
}

}  // namespace detail

TextResult<LbfgsbDriveResult> lbfgsb_drive(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                           const LbfgsbSettings& settings) {
    return detail::lbfgsb_drive_with(&setulb_, x, bounds, serve, settings);
}

TextResult<RunOutcome> run_lbfgsb_single(ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds,
                                         std::uint64_t budget) {
    return detail::run_lbfgsb_single_with(&setulb_, ctx, x0, bounds, budget);
}

Bounds lbfgsb_bounds(const ModelSpec& spec) {
    const Bound free{};
    const Bound coefficient{-kCoefficientBound, kCoefficientBound};
    Bounds b;
    b.reserve(spec.k_params());
    b.insert(b.end(), spec.n_trend() + spec.n_exog, free);
    const Bound ar = spec.enforce_stationarity ? free : coefficient;
    const Bound ma = spec.enforce_invertibility ? free : coefficient;
    b.insert(b.end(), spec.p, ar);
    b.insert(b.end(), spec.q, ma);
    b.insert(b.end(), spec.P, ar);
    b.insert(b.end(), spec.Q, ma);
    if (!spec.concentrate_scale) b.push_back(Bound{kLogVarianceFloor, std::nullopt});
    return b;
}

}  // namespace velmora
