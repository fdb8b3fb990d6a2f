// Line search of Moré and Thuente (1994), "Line search algorithms with
// guaranteed sufficient decrease", ACM TOMS 20(3), 286–307: finds a step
// α > 0 along a descent direction d that satisfies the strong Wolfe conditions
//
//     φ(α) ≤ φ(0) + c1·α·φ'(0)          (sufficient decrease)
//     |φ'(α)| ≤ c2·|φ'(0)|              (curvature)
//
// for φ(α) = f(x + α·d), by safeguarded cubic and quadratic interpolation in
// an interval of uncertainty that shrinks around a point of sufficient
// decrease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/util/vec.hpp"
#include "core/optimizer/run_outcome.hpp"

namespace velmora {

struct MoreThuenteSettings {
    double c1 = 1e-4;               // sufficient-decrease constant, 0 < c1 < 1/2
    double c2 = 0.9;                // curvature constant, c1 < c2 < 1
    double extrapolation = 4.0;     // before bracketing, the next step is at most α + 4·(α − α_low)
    double width_tolerance = 1e-10; // relative width of the interval at which the search ends
    double step_min = 1.4901161193847656e-8;  // √ε_mach
    double step_max = std::numeric_limits<double>::infinity();
    double first_step = 1.0;
    // Trial steps per search; the search ends at its best step when spent.
    std::uint64_t max_trials = 100;
};

// f(x) and ∇f(x) at one point; the gradient is written into g (x.size()
// entries). The gradient is asked for first, so that an objective that
// memoises its last value-and-gradient pair answers the value for free.
struct Differentiable {
    std::function<double(const Vec&)> cost;
    std::function<void(const Vec&, Vec&)> gradient;
};

// Buffers of one search, sized once per run.
struct LineSearchScratch {
    Vec trial, trial_g;  // the point being tried and its gradient
    Vec best, best_g;    // the lowest point tried so far and its gradient
    void resize(std::size_t n) {
        trial.resize(n);
        trial_g.resize(n);
        best.resize(n);
        best_g.resize(n);
    }
};

// One line search from x (cost f, gradient g) along d; returns the number of
// trial steps evaluated. On return x, f and g hold the accepted point, which
// is never worse than the start: when the conditions cannot be met (rounding
// errors, an interval narrower than the tolerance, a step at a bound, the
// trials spent) the search ends at the lowest point it evaluated, or at the
// start when none was lower. Error: d is not a descent direction (g·d ≥ 0
// or not a number).
TextResult<std::uint64_t> more_thuente_search(const Differentiable& fn, Vec& x, double& f, Vec& g,
                                              const Vec& d, LineSearchScratch& scratch,
                                              const MoreThuenteSettings& settings);

}  // namespace velmora
