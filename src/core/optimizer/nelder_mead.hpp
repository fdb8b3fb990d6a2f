// Derivative-free minimisation by the Nelder–Mead simplex method (Nelder and
// Mead 1965) with the standard coefficients: reflection 1, expansion 2,
// contraction 0.5, shrink 0.5.
#pragma once

#include <cstdint>
#include <functional>

#include "core/optimizer/run_outcome.hpp"
#include "core/util/vec.hpp"

namespace velmora {

struct NelderMeadSettings {
    // The initial simplex is x0 and, for each coordinate i, x0 moved along e_i
    // by relative_step·x0_i when |x0_i| > relative_threshold, else by
    // absolute_step.
    double relative_threshold = 1e-8;
    double relative_step = 0.05;
    double absolute_step = 2.5e-4;
    // Converged when the sample standard deviation of the n + 1 vertex costs,
    // sqrt(Σ (f_j − mean)² / n), falls below this.
    double cost_sd_tolerance = 1e-6;
    // At most this many iterations (reflect, expand, contract or shrink
    // each count one); reaching it is not convergence.
    std::uint64_t maxiter = 0;
};

using CostFunction = std::function<double(const Vec&)>;

// Minimises cost from x0. The outcome holds the best vertex and its cost,
// unlabelled. Errors: "Nelder-Mead failed: {}", "Nelder-Mead: no best
// parameter found".
TextResult<RunOutcome> nelder_mead_minimize(const CostFunction& cost, const Vec& x0,
                                            const NelderMeadSettings& settings);

}  // namespace velmora
