// Unconstrained quasi-Newton minimisation with the line search of Moré and
// Thuente (1994): BFGS with a dense inverse-Hessian approximation, and
// limited-memory BFGS (Nocedal 1980; Liu and Nocedal 1989) with its two-loop
// recursion (Nocedal and Wright 2006, algorithm 7.4).
//
// No library served here. LBFGSpp 0.1.0 (Debian liblbfgspp-dev) has no dense
// BFGS; its Moré–Thuente search belongs to the bounded solver only, with a
// fixed extrapolation factor 1.1 (not 4), no interval-width tolerance and at
// most a fixed number of trials; its L-BFGS tests the change of cost relative
// to max(|f|, 1) rather than absolutely and tries 1/‖g‖ as its first step;
// and it reports every failure by throwing. The settings and stopping rules
// below could not be had from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/optimizer/more_thuente.hpp"
#include "core/optimizer/run_outcome.hpp"
#include "core/util/error.hpp"
#include "core/util/vec.hpp"

namespace velmora {

struct QuasiNewtonSettings {
    // At most this many iterations (one line search each); reaching it is
    // not convergence.
    std::uint64_t maxiter = 0;
    // Converged when the Euclidean norm of the gradient is below this ...
    double gradient_tolerance = 1e-5;
    // ... or when the cost changed by less than this (absolutely) in the
    // last iteration.
    double cost_change_tolerance = 1e-9;
    // Correction pairs kept by L-BFGS.
    std::size_t memory = 10;
    MoreThuenteSettings line_search;
};

// BFGS from x0 with the diagonal initial inverse Hessian h0 (x0.size()
// entries). The outcome holds the best point and its cost, unlabelled.
// Errors: "BFGS failed: {}", "BFGS: no best parameter found".
TextResult<RunOutcome> bfgs_minimize(const Differentiable& fn, const Vec& x0, const Vec& h0,
                                     const QuasiNewtonSettings& settings);

// L-BFGS from x0; the first direction is the steepest descent. Errors:
// "L-BFGS failed: {}", "L-BFGS: no best parameter found".
TextResult<RunOutcome> lbfgs_minimize(const Differentiable& fn, const Vec& x0,
                                      const QuasiNewtonSettings& settings);

}  // namespace velmora
