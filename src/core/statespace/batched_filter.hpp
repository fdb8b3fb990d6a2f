// Several series of equal length filtered through one system in one pass.
// The covariance recursion (P, g = P·Z', F) does not depend on the data, so
// it is run once and shared; only the state means differ between series.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/params.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/state_space.hpp"
#include "core/util/error.hpp"

namespace velmora {

struct [[nodiscard]] BatchedFilterOutput {
    // One vector of n innovations per input series, in input order,
    // including the first `burn` (callers skip those in their sums).
    std::vector<Vec> innovations;
    // F_0..F_(n−1), shared by every series (values <= 0 included; the
    // frozen value in steady mode).
    Vec variances;
    std::uint64_t n_eff = 0;
    // Step from which the steady-state mode ran (n when it never did); the
    // same step as kalman_filter's for any one of the series.
    std::uint64_t steady_from = 0;
};

// skip_missing: the steps at which the first series is NaN are missing
// steps for every series (the covariance recursion is shared, so all series
// must skip the same steps): each is predicted there without an update, its
// innovation is NaN, and the step is not counted in n_eff. The regression
// columns of the profiled likelihood, which are filtered beside the series,
// skip its missing steps in this way.
Result<BatchedFilterOutput> kalman_filter_batched(const std::vector<Vec>& series,
                                                  const StateSpace& ss, const InitialState& init,
                                                  bool skip_missing = false);

}  // namespace velmora
