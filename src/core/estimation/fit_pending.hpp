// TEMPORARY: declarations of runners that other branches are writing; removed
// when they are merged. Every runner here fails with a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/estimation/objective.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/run_outcome.hpp"

namespace velmora {

// A TextResult built from this text is a failure, so every caller of the runners below takes its
// error branch.
inline TextResult<RunOutcome> pending_runner() { return std::string("runner not merged yet"); }
// The arguments are ignored: the call fails whatever the start, model or budget.
inline TextResult<RunOutcome> run_lbfgsb(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t) {
    return pending_runner();
}
inline TextResult<RunOutcome> run_lbfgsb_multi(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t,
                                               std::size_t) {
    return pending_runner();
}
inline TextResult<RunOutcome> run_lbfgsb_hybrid(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t,
                                                std::size_t) {
    return pending_runner();
}
inline TextResult<RunOutcome> run_lbfgsb_adaptive(ObjectiveContext&, const Vec&, const ModelSpec&,
                                                  std::uint64_t, std::size_t) {
    return pending_runner();
}
inline TextResult<RunOutcome> run_lbfgs_multistart(ObjectiveContext&, const Vec&, const ModelSpec&,
                                                   std::uint64_t, std::size_t) {
    return pending_runner();
}
// Always zero, so a caller that adds starts only when the count is positive runs from its given
// start alone.
inline std::size_t extra_starts(const ModelSpec&, std::size_t) { return 0; }
// Every pair of inputs counts as well separated, whatever the tolerance passed.
inline bool arma_roots_well_separated(const Vec&, const Vec&, double) { return true; }

}  // namespace velmora
