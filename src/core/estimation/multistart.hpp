// Multistart strategies: a base optimisation from the fit's start x0, then
// further runs from other starting points (the zero vector, a small grid of
// seasonal MA values, deterministic pseudo-random perturbations of x0 or of
// the best point), keeping the best result and possibly polishing it with
// Nelder–Mead. The likelihood of a seasonal ARMA model often has several
// local maxima (and flat ridges where AR and MA roots cancel); a few
// well-spread starts find the global one far more often than one run.
//
// Runners, by method name:
//   "lbfgs"           run_lbfgs_multistart  (L-BFGS, extra starts serially)
//   "lbfgsb-multi"    run_lbfgsb_multi      (L-BFGS-B, extra starts in parallel)
//   "lbfgsb-hybrid"   run_lbfgsb_hybrid     ("lbfgsb-multi", then random
//                                            candidates around its optimum)
//   "lbfgsb-adaptive" run_lbfgsb_adaptive   (the default runner, then random
//                                            candidates around its optimum)
//
// Every runner takes the unconstrained start x0 (k_params entries), an
// evaluation or iteration budget maxiter and the number of extra starts
// (0 to 3, see extra_starts in default_runner.hpp).
//
// Determinism. The pseudo-random numbers come from two linear congruential
// generators of this module, seeded afresh in every call; parallel runs each
// work on their own copy of the objective context and write only their own
// result slot, and the best record is updated afterwards on the calling
// thread in start order. Equal inputs therefore give bit-identical results
// whatever the number of threads or the order in which runs finish.
//
// Forked processes. Parallel sections go through parallel::parallel_map,
// which refuses to touch the pool of a parent process. Here a refusal is
// never an error: "lbfgsb-multi" then runs its extra starts one after
// another, "lbfgsb-hybrid" and "lbfgsb-adaptive" drop their candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimation/objective.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/run_outcome.hpp"
#include "core/util/error.hpp"

namespace velmora {

// Knuth's MMIX linear congruential generator: state ← a·state + c (mod 2^64).
inline constexpr std::uint64_t kLcgMultiplier = 0x5851f42d4c957f2dULL;
inline constexpr std::uint64_t kLcgIncrement = 0x14057b7ef767814fULL;

inline constexpr std::uint64_t kPerturbationSeed = 12345;
inline constexpr std::uint64_t kHybridSeed = 0xa7f35b2e1290c84bULL;
inline constexpr std::uint64_t kAdaptiveSeed = 0x9e3779b97f4a7c15ULL;

// Extra starting points whose AR and MA inverse roots lie within this
// distance of each other are discarded before they are run.
inline constexpr double kStartSeparation = 0.01;

// Generator A, for perturbations of x0: each draw advances the state and
// yields u = (state >> 33)·2^−31 − 0.5, in [−0.5, 0.5) (the top 31 bits,
// the best ones of a power-of-two LCG).
class PerturbationGenerator {
public:
    explicit PerturbationGenerator(std::uint64_t seed = kPerturbationSeed) : state_(seed) {}
    double draw() {
        state_ = state_ * kLcgMultiplier + kLcgIncrement;
        return static_cast<double>(state_ >> 33) * 0x1p-31 - 0.5;
    }

private:
    std::uint64_t state_;
};

// Generator B, for candidates around the best point: the same update; a
// draw yields U = (state >> 32)/(2^32 − 1), in [0, 1], used as 2U − 1.
class CandidateGenerator {
public:
    explicit CandidateGenerator(std::uint64_t seed) : state_(seed) {}
    double draw() {
        state_ = state_ * kLcgMultiplier + kLcgIncrement;
        return static_cast<double>(state_ >> 32) / 4294967295.0;
    }

private:
    std::uint64_t state_;
};

// The budget of one strategy call: what is left of maxiter, and what has
// been used (the n_iter it reports).
struct Budget {
    std::uint64_t remaining = 0;
    std::uint64_t total = 0;

    explicit Budget(std::uint64_t maxiter) : remaining(maxiter) {}

    // A run that reported k iterations or evaluations: it is charged for at
    // most what was left.
    void charge(std::uint64_t k);
};

// The best point found so far.
struct BestPoint {
    Vec x;  // unconstrained
    double value = 0.0;
    bool converged = false;
    std::string label;
};
using BestRecord = std::optional<BestPoint>;

// Replaces the record when it is empty or the candidate's value is strictly
// smaller: of equal values the earlier one stays.
void update_best(BestRecord& best, const RunOutcome& candidate, std::string_view label);

// count perturbations of x0 from a fresh generator A, coordinate by
// coordinate: x_j = x0_j + s_j·u with s_j = 0.5·|x0_j| when |x0_j| > 0.1,
// else 0.1. Nothing when remaining is 0.
std::vector<Vec> perturbed_starts(const Vec& x0, std::size_t count, std::uint64_t remaining);

// Nelder–Mead from the points whose non-seasonal and seasonal MA
// coefficients all equal v, for v = −0.3, −0.6, −0.9 (every other entry zero,
// in constrained space), while budget remains. Only when invertibility is
// enforced and Q > 0. A value whose zero vector cannot be mapped to
// unconstrained space is skipped; that is always the case when the variance
// is estimated (a zero variance has no logarithm), so in effect the grid runs
// only under a concentrated scale.
void seasonal_ma_grid(ObjectiveContext& ctx, const ModelSpec& spec, Budget& budget, BestRecord& best,
                      std::string_view label);

// Nelder–Mead from the best point with the remaining budget, when there is a
// best point with more than one coordinate and budget remains. A strictly
// lower cost replaces the best point, labelled "{}+nm".
void nelder_mead_polish(ObjectiveContext& ctx, Budget& budget, BestRecord& best);

// Scales of the random candidates: σ_j = max(0.6·max(|x0_j|, |c_j|), 0.5),
// a NaN operand of either maximum ignored.
Vec candidate_scales(const Vec& x0, const Vec& centre);

// Weights of the random candidates from the gradient g of the cost at x0
// (ones when it cannot be computed or has the wrong length):
// w_j = max(|g_j| / max(max_k |g_k|, 1e-12), 0.1), NaN operands ignored.
// Steep coordinates are perturbed more, flat ones at least a tenth as much.
Vec candidate_weights(ObjectiveContext& ctx, const Vec& x0);

// count slots, each drawing one value per coordinate:
// candidate_j = c_j + (2U − 1)·factor·σ_j·w_j; a candidate whose AR and MA
// inverse roots nearly cancel is discarded (its slot is not drawn again).
std::vector<Vec> random_candidates(const Vec& centre, double factor, const Vec& scales, const Vec& weights,
                                   CandidateGenerator& generator, std::size_t count, const ModelSpec& spec);

// Method "lbfgs": L-BFGS from x0, then (with extra starts) from the zero
// vector, the seasonal MA grid and the separated perturbations of x0, all on
// the calling thread and each with the remaining budget. Labels "lbfgs",
// "lbfgs+nm" or "nelder-mead (fallback)"; OptimizationFailed when no run
// succeeded and the Nelder–Mead fallback failed.
Result<RunOutcome> run_lbfgs_multistart(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                        std::uint64_t maxiter, std::uint64_t extra_starts);

// Method "lbfgsb-multi": one bounded L-BFGS-B run from x0, then (with extra
// starts) from the zero vector and the seasonal MA grid, then the separated
// perturbations of x0 in parallel, sharing the remaining budget equally.
// Labels "lbfgsb-multi" with "+nm" appended up to twice, or "nelder-mead
// (fallback)"; OptimizationFailed as for "lbfgs".
Result<RunOutcome> run_lbfgsb_multi(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                    std::uint64_t maxiter, std::uint64_t extra_starts);

// The same, with the base run already made: from_x0 is the outcome of
// run_lbfgsb_single from x0 on this context with the bounds of lbfgsb_bounds
// and the whole budget (the default runner escalating). The run is
// deterministic, so it is taken, and charged, in place of running it again.
// nullptr: run_lbfgsb_multi.
Result<RunOutcome> run_lbfgsb_multi_after(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                          std::uint64_t maxiter, std::uint64_t extra_starts,
                                          const RunOutcome* from_x0);

// Method "lbfgsb-hybrid": "lbfgsb-multi", then up to three random candidates
// around its optimum run in parallel (budget maxiter/2 each, at least 50 when
// maxiter ≤ 101). Labelled "lbfgsb-hybrid"; n_iter is that of the
// "lbfgsb-multi" step. Fails only when that step fails.
Result<RunOutcome> run_lbfgsb_hybrid(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                     std::uint64_t maxiter, std::uint64_t extra_starts);

// Method "lbfgsb-adaptive": the default runner from x0, then up to five
// candidates run in parallel (budget max(maxiter, 50) each): three random
// ones around its optimum, x0 itself and one point near x0. The best result
// is labelled "lbfgsb-adaptive" unless the default runner's own result stays
// best, and reports n_iter = maxiter. The number of extra starts is not used:
// the default runner derives its own.
Result<RunOutcome> run_lbfgsb_adaptive(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                       std::uint64_t maxiter, std::uint64_t extra_starts);

namespace detail {

// How "lbfgsb-multi" may run its extra starts.
enum class ExtraStartMode {
    ParallelWhenAllowed,  // in parallel, unless the fork guard refuses
    Serial,               // one after another, as after a refusal
};

Result<RunOutcome> run_lbfgsb_multi_with(ExtraStartMode mode, ObjectiveContext& ctx, const Vec& x0,
                                         const ModelSpec& spec, std::uint64_t maxiter,
                                         std::uint64_t extra_starts, const RunOutcome* from_x0 = nullptr);

}  // namespace detail

}  // namespace velmora
