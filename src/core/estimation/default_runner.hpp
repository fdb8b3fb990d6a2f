// The runner of the default method "lbfgsb": one bounded L-BFGS-B run, which
// escalates to the multistart strategy "lbfgsb-multi" when its optimum has
// nearly cancelling AR and MA roots (a ridge of the likelihood on which a
// single run stops wherever it first reaches the ridge), and falls back to
// "lbfgsb-multi" and then to Nelder–Mead when it fails. Also the number of
// extra starting points every multistart runner is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/estimation/lbfgsb_runner.hpp"
#include "core/estimation/multistart.hpp"
#include "core/estimation/objective.hpp"
#include "core/estimation/runners.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/run_outcome.hpp"

namespace velmora {

// AR and MA inverse roots closer than this make the default runner escalate
// (and the fit warn).
inline constexpr double kCancellationThreshold = 0.05;
// The escalation's result is taken only when it lowers the cost by more
// than this.
inline constexpr double kEscalationGain = 0.1;
// From this many non-seasonal AR and MA coefficients (p + q) the default
// runner escalates after every single run: such models have several local
// maxima, and a single run ends in whichever basin its start lies (UKgas
// (2,1,2)(1,0,1,4) 1.6 below the best, LakeHuron (2,0,2) "c" 0.2 below).
inline constexpr u64 kOrderEscalation = 4;

// What a caller of the default runner may switch off. `escalate` false: the
// single run stands whatever it shows (the fallbacks after a failed run
// remain); the automatic search fits many neighbouring orders only to
// compare them, and gives the escalations to the model it chooses.
// `order_escalation` false: no escalation on the orders alone; a warm start
// leaves that to the fit it starts.
struct DefaultRunnerOptions {
    bool escalate = true;
    bool order_escalation = true;
};

// Whether a default run that ended at the fitted coefficients would
// escalate on them: p + q ≥ kOrderEscalation, or the φ and θ, or the
// seasonal Φ and Θ (as polynomials in L^s), have inverse roots within
// kCancellationThreshold.
bool escalates_at(const SplitParams& fitted, const ModelSpec& spec);
// Extra starting points for the multistart runners, from the length n of the
// unconstrained vector and the seasonal orders; the first rule that applies:
// P > 0: 3 when n ≥ 4, else 2; n ≥ 4: 3; n = 3 or Q > 0: 2; n ≥ 2: 1; else 0.
// Larger models, and seasonal ones, have more local optima to escape.
std::uint64_t extra_starts(const ModelSpec& spec, std::size_t n);

// Method "lbfgsb", from the unconstrained x0 (in the context's search
// coordinates) with budget maxiter:
//   1. run_lbfgsb_single from x0. If it succeeds with outcome S and either
//      S's φ and θ, or its seasonal Φ and Θ (as polynomials in L^s), have
//      inverse roots within kCancellationThreshold (a point that cannot be
//      transformed counts as not cancelling), or S spent its whole budget
//      without converging, or p + q ≥ kOrderEscalation (the options can
//      switch off this reason, or every reason): run_lbfgsb_multi from x0 (not from S.x) with the
//      full budget; its outcome M replaces S only when
//      M.value < S.value − kEscalationGain, labelled "{M's label} (budget
//      escalation)", "(cancellation escalation)" or "(order escalation)",
//      the first that applies, with n_iter = max(S.n_iter, M.n_iter).
//      Otherwise S, labelled "lbfgsb".
//   2. If the single run fails: run_lbfgsb_multi from x0, labelled
//      "{its label} (fallback)"; if that fails too, Nelder–Mead from x0,
//      labelled "nelder-mead (fallback)"; if that fails, its error text.
TextResult<RunOutcome> run_lbfgsb(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                  std::uint64_t maxiter, const DefaultRunnerOptions& options = {});

namespace detail {

// The three kinds of run the default runner chains, replaceable so that every
// branch of the chain can be exercised.
struct DefaultRunnerSteps {
    std::function<TextResult<RunOutcome>(ObjectiveContext&, const Vec&, const Bounds&, std::uint64_t)> single =
        run_lbfgsb_single;
    // The last argument: the single run from x0 when it was made, which the
    // multistart takes instead of repeating it.
    std::function<Result<RunOutcome>(ObjectiveContext&, const Vec&, const ModelSpec&, std::uint64_t,
                                     std::uint64_t, const RunOutcome*)>
        multi = run_lbfgsb_multi_after;
    std::function<TextResult<RunOutcome>(ObjectiveContext&, const Vec&, std::uint64_t)> nelder_mead =
        run_nelder_mead;
};

TextResult<RunOutcome> run_lbfgsb_with(const DefaultRunnerSteps& steps, ObjectiveContext& ctx, const Vec& x0,
                                       const ModelSpec& spec, std::uint64_t maxiter,
                                       const DefaultRunnerOptions& options = {});

}  // namespace detail

}  // namespace velmora
