// What the optimizer runners return: a point with its cost, or an error text.
#pragma once

#include <cstdint>
#include <string>

#include "core/util/error.hpp"
#include "core/util/vec.hpp"

namespace velmora {

// Errors of the optimizer layer are short texts; the fit driver wraps them
// into a ModelError.
template <class T>
using TextResult = Result<T, std::string>;

// What every optimizer runner returns on success.
struct RunOutcome {
    Vec x;               // unconstrained parameter vector
    double value = 0.0;  // objective (negative log-likelihood) at x
    std::uint64_t n_iter = 0;
    bool converged = false;
    std::string label;
};

}  // namespace velmora
