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

Result<BatchedFilterOutput> kalman_filter_batched(const std::vector<Vec>& series,
                                                  const StateSpace& ss, const InitialState& init);

}  // namespace velmora
