// Trust-region minimisation: a quasi-Newton step p = −H·g from a BFGS
// inverse-Hessian approximation H, cut back to the trust radius Δ, with Δ
// adapted from the ratio of actual to predicted decrease (Nocedal and Wright
// 2006, ch. 4, with the linear model −g'·p as the predicted decrease); and
// Brent's one-dimensional minimiser. The runners on the likelihood that use
// them live with the estimation code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/optimizer/run_outcome.hpp"
#include "core/util/error.hpp"
#include "core/util/vec.hpp"

namespace velmora {

// A cost to minimise, or the text of why it cannot be computed at x.
using TextCost = std::function<TextResult<double>(const Vec&)>;
// A gradient of such a cost, or the text of why it cannot be computed.
using TextGradient = std::function<TextResult<Vec>(const Vec&)>;

// Central differences of cost at x: h_i = (|x_i| + 1)·1e-5 and
// g_i = (c(x + h_i·e_i) − c(x − h_i·e_i)) / (2·h_i). The first evaluation
// that fails fails the whole gradient with its text.
TextResult<Vec> fd_gradient(const TextCost& cost, const Vec& x);

// Where the iteration tests its budget B: at the top of each iteration
// (B = 0 runs none), or after each iteration (at least one runs).
enum class BudgetTest { BeforeIteration, AfterIteration };

// A caller's own test of an accepted point, for a cost whose gradient norm
// says too little about how far the minimum is (a cost that keeps falling
// by rounding-sized amounts along a flat valley never brings ‖g‖ below its
// tolerance). Made after every `every`-th accepted step; when it holds the
// iteration stops, converged.
struct EarlyStop {
    std::function<bool(const Vec&)> holds;
    std::uint64_t every = 1;
};

struct TrustRegionResult {
    Vec x;               // the lowest accepted point (the start if none)
    double value = 0.0;  // the cost at x
    std::uint64_t n_iter = 0;
    bool converged = false;
};

// The trust-region iteration from x0, at which the cost is f0 and the
// gradient g0 (of the same length as x0). Stops, tested at the top of every
// iteration in this order: the budget (converged when ‖g‖ < 0.001, or when
// there is nothing to estimate); an empty vector (converged); ‖g‖ < 1e-5
// (converged); a radius below 1e-8 after two restarts at the initial radius
// (converged); the caller's early stop, when given, after an accepted step
// (converged). A failed cost at a trial point counts as +∞ and rejects the
// step; a failed gradient at an accepted point keeps the previous gradient
// and skips the BFGS update.
TrustRegionResult trust_region_iterate(const TextCost& cost, const TextGradient& gradient, Vec x0,
                                       double f0, Vec g0, std::uint64_t budget, BudgetTest when,
                                       const EarlyStop* stop = nullptr);

// A minimum of f on [a, b] by Brent's method (Brent 1973, "Algorithms for
// Minimization without Derivatives", ch. 5), from the golden-section point
// a + 0.3819660112501051·(b − a), with tolerance
// tol1 = 1e-5·|x| + 1.4901161193847656e-8 and at most 40 iterations.
struct LineMinimum {
    double x = 0.0;
    double value = 0.0;
};
LineMinimum brent_minimize(const std::function<double(double)>& f, double a, double b);

}  // namespace velmora
