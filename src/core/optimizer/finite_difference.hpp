// The forward-difference gradient every runner falls back to when a cost has
// no analytic gradient at a point.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/util/vec.hpp"

namespace velmora {

// Forward differences of cost at x, where cost(x) = f0: steps
// h_i = (|x_i| + 1)·1e-7 (a relative step near √ε_mach); where the forward
// quotient is not finite the central one, and where that is not finite
// either, 0. cost returns a value that is not finite where it cannot be
// computed. g has x.size() entries.
template <class Cost>
void difference_gradient(Cost&& cost, const Vec& x, double f0, Vec& g) {
    Vec xs = x;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double h = (std::abs(x[i]) + 1.0) * 1e-7;
        xs[i] = x[i] + h;
        const double f_plus = cost(xs);
        double gi = (f_plus - f0) / h;
        if (!std::isfinite(gi)) {
            xs[i] = x[i] - h;
            const double f_minus = cost(xs);
            gi = (f_plus - f_minus) / (2.0 * h);
            if (!std::isfinite(gi)) gi = 0.0;
        }
        xs[i] = x[i];
        g[i] = gi;
    }
}

template <class Cost>
Vec difference_gradient(Cost&& cost, const Vec& x) {
    const double f0 = cost(x);
    Vec g(x.size(), 0.0);
    difference_gradient(cost, x, f0, g);
    return g;
}

}  // namespace velmora
