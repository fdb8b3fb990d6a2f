#include "core/estimation/multistart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/estimation/default_runner.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "core/estimation/roots.hpp"
#include "core/estimation/runners.hpp"
#include "core/optimizer/nelder_mead.hpp"
#include "core/optimizer/quasi_newton.hpp"
#include "core/parallel/parallel.hpp"

namespace velmora {

namespace {

constexpr std::string_view kLbfgsLabel = "lbfgs";
constexpr std::string_view kMultiLabel = "lbfgsb-multi";
constexpr std::string_view kHybridLabel = "lbfgsb-hybrid";
constexpr std::string_view kAdaptiveLabel = "lbfgsb-adaptive";
constexpr std::string_view kPolishSuffix = "+nm";
constexpr std::string_view kNelderMeadFallbackLabel = "nelder-mead (fallback)";

// Perturbation scale of a coordinate: relative for coordinates away from
// zero, absolute near it.
constexpr double kRelativeThreshold = 0.1;
constexpr double kRelativeScale = 0.5;
constexpr double kAbsoluteScale = 0.1;

// Seasonal MA values tried by the grid, in constrained space.
constexpr double kSeasonalMaGrid[] = {-0.3, -0.6, -0.9};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// The label of the grid's Nelder–Mead runs: the L-BFGS-B strategies mark
// that the point came from the simplex method, "lbfgs" does not.
std::string grid_label(std::string_view base) {
    std::string label(base);
    if (base.find("lbfgsb") != std::string_view::npos) label += kPolishSuffix;
    return label;
}

std::vector<Vec> separated_only(std::vector<Vec> starts, const ModelSpec& spec) {
    std::erase_if(starts, [&](const Vec& s) { return !roots_well_separated(s, spec, kStartSeparation); });
    return starts;
}

// run_lbfgsb_single from every start with the same budget, in parallel on
// the shared pool, each on its own copy of the context (the copy starts with
// empty caches, so it shares nothing mutable with ctx or with the other
// runs). Results in start order; a failed run, or every run when the fork
// guard refuses, is empty.
std::vector<std::optional<RunOutcome>> run_starts_in_parallel(const ObjectiveContext& ctx,
                                                              const std::vector<Vec>& starts,
                                                              const Bounds& bounds, std::uint64_t budget) {
    std::vector<Result<RunOutcome>> results = parallel::parallel_map<RunOutcome>(
        starts, [&](std::size_t, const Vec& start) -> Result<RunOutcome> {
            ObjectiveContext own(ctx);
            TextResult<RunOutcome> run = run_lbfgsb_single(own, start, bounds, budget);
            if (!run) return ModelError::optimization_failed(std::move(run).error());
            return std::move(*run);
        });
    std::vector<std::optional<RunOutcome>> out(results.size());
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i]) out[i] = std::move(*results[i]);
    return out;
}

// Candidate runs of "lbfgsb-hybrid" and "lbfgsb-adaptive": in parallel, each
// success offered to the best record in candidate order; dropped when the
// fork guard refuses.
void run_candidates(const ObjectiveContext& ctx, const std::vector<Vec>& candidates, const Bounds& bounds,
                    std::uint64_t budget, BestRecord& best, std::string_view label) {
    if (candidates.empty() || parallel::fork_guard()) return;
    for (const std::optional<RunOutcome>& run : run_starts_in_parallel(ctx, candidates, bounds, budget))
        if (run) update_best(best, *run, label);
}

// The last step of "lbfgs" and "lbfgsb-multi". Without any successful run,
// Nelder–Mead from x0 gets what is left of the budget; otherwise the best
// point is polished.
Result<RunOutcome> finish(ObjectiveContext& ctx, const Vec& x0, Budget& budget, BestRecord& best) {
    if (!best) {
        TextResult<RunOutcome> nm = run_nelder_mead(ctx, x0, budget.remaining);
        if (!nm) return ModelError::optimization_failed(std::move(nm).error());
        nm->label = kNelderMeadFallbackLabel;
        nm->n_iter = saturating_add(budget.total, std::min(budget.remaining, nm->n_iter));
        return std::move(*nm);
    }
    nelder_mead_polish(ctx, budget, best);
    return RunOutcome{std::move(best->x), best->value, budget.total, best->converged, std::move(best->label)};
}

}  // namespace

void Budget::charge(std::uint64_t k) {
    const std::uint64_t used = std::min(remaining, k);
    total = saturating_add(total, used);
    remaining -= used;
}

void update_best(BestRecord& best, const RunOutcome& candidate, std::string_view label) {
    if (best && !(candidate.value < best->value)) return;
    best = BestPoint{candidate.x, candidate.value, candidate.converged, std::string(label)};
}

std::vector<Vec> perturbed_starts(const Vec& x0, std::size_t count, std::uint64_t remaining) {
    std::vector<Vec> starts;
    if (remaining == 0) return starts;
    PerturbationGenerator generator;
    starts.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        Vec x(x0.size());
        for (std::size_t j = 0; j < x0.size(); ++j) {
            const double scale = std::abs(x0[j]) > kRelativeThreshold ? kRelativeScale * std::abs(x0[j])
                                                                      : kAbsoluteScale;
            x[j] = x0[j] + scale * generator.draw();
        }
        starts.push_back(std::move(x));
    }
    return starts;
}

void seasonal_ma_grid(ObjectiveContext& ctx, const ModelSpec& spec, Budget& budget, BestRecord& best,
                      std::string_view label) {
    if (!spec.enforce_invertibility || spec.Q == 0 || budget.remaining == 0) return;
    const std::size_t ma_begin = spec.n_trend() + spec.n_exog + spec.p;
    const std::size_t seasonal_ma_begin = ma_begin + spec.q + spec.P;
    for (double v : kSeasonalMaGrid) {
        if (budget.remaining == 0) break;
        Vec constrained(spec.k_params(), 0.0);
        std::fill_n(constrained.begin() + static_cast<std::ptrdiff_t>(ma_begin), spec.q, v);
        std::fill_n(constrained.begin() + static_cast<std::ptrdiff_t>(seasonal_ma_begin), spec.Q, v);
        Result<Vec> start = untransform_params(constrained, spec);
        if (!start) continue;
        TextResult<RunOutcome> run = run_nelder_mead(ctx, *start, budget.remaining);
        if (!run) continue;
        budget.charge(run->n_iter);
        update_best(best, *run, label);
    }
}

void nelder_mead_polish(ObjectiveContext& ctx, Budget& budget, BestRecord& best) {
    if (!best || best->x.size() <= 1 || budget.remaining == 0) return;
    TextResult<RunOutcome> polished = run_nelder_mead(ctx, best->x, budget.remaining);
    if (!polished) return;
    budget.charge(polished->n_iter);
    if (polished->value < best->value) {
        best->x = std::move(polished->x);
        best->value = polished->value;
        best->converged = polished->converged;
        best->label += kPolishSuffix;
    }
}

Vec candidate_scales(const Vec& x0, const Vec& centre) {
    Vec scales(x0.size());
    for (std::size_t j = 0; j < x0.size(); ++j)
        scales[j] = std::fmax(0.6 * std::fmax(std::abs(x0[j]), std::abs(centre[j])), 0.5);
    return scales;
}

Vec candidate_weights(ObjectiveContext& ctx, const Vec& x0) {
    TextResult<Vec> g = objective_gradient(ctx, x0);
    if (!g || g->size() != x0.size()) return Vec(x0.size(), 1.0);
    double largest = 1e-12;
    for (double gk : *g) largest = std::fmax(largest, std::abs(gk));
    Vec weights(x0.size());
    for (std::size_t j = 0; j < x0.size(); ++j) weights[j] = std::fmax(std::abs((*g)[j]) / largest, 0.1);
    return weights;
}

std::vector<Vec> random_candidates(const Vec& centre, double factor, const Vec& scales, const Vec& weights,
                                   CandidateGenerator& generator, std::size_t count, const ModelSpec& spec) {
    std::vector<Vec> candidates;
    candidates.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        Vec x(centre.size());
        for (std::size_t j = 0; j < centre.size(); ++j)
            x[j] = centre[j] + (2.0 * generator.draw() - 1.0) * factor * scales[j] * weights[j];
        if (roots_well_separated(x, spec, kStartSeparation)) candidates.push_back(std::move(x));
    }
    return candidates;
}

Result<RunOutcome> run_lbfgs_multistart(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                        std::uint64_t maxiter, std::uint64_t extra_starts) {
    Budget budget(maxiter);
    BestRecord best;
    const auto run_from = [&](const Vec& start) {
        TextResult<RunOutcome> run = run_lbfgs(ctx, start, budget.remaining);
        if (!run) return;
        budget.charge(run->n_iter);
        update_best(best, *run, kLbfgsLabel);
    };

    run_from(x0);
    if (extra_starts > 0 && budget.remaining > 0) {
        run_from(Vec(x0.size(), 0.0));
        seasonal_ma_grid(ctx, spec, budget, best, grid_label(kLbfgsLabel));
        for (const Vec& start : perturbed_starts(x0, extra_starts, budget.remaining)) {
            if (budget.remaining == 0) break;
            if (!roots_well_separated(start, spec, kStartSeparation)) continue;
            run_from(start);
        }
    }
    return finish(ctx, x0, budget, best);
}

namespace detail {

Result<RunOutcome> run_lbfgsb_multi_with(ExtraStartMode mode, ObjectiveContext& ctx, const Vec& x0,
                                         const ModelSpec& spec, std::uint64_t maxiter,
                                         std::uint64_t extra_starts, const RunOutcome* from_x0) {
    const Bounds bounds = lbfgsb_bounds(spec);
    Budget budget(maxiter);
    BestRecord best;
    const auto run_from = [&](const Vec& start) {
        TextResult<RunOutcome> run = run_lbfgsb_single(ctx, start, bounds, budget.remaining);
        if (!run) return;
        budget.charge(run->n_iter);
        update_best(best, *run, kMultiLabel);
    };

    if (from_x0) {
        budget.charge(from_x0->n_iter);
        update_best(best, *from_x0, kMultiLabel);
    } else {
        run_from(x0);
    }
    if (extra_starts > 0 && budget.remaining > 0) {
        run_from(Vec(x0.size(), 0.0));
        seasonal_ma_grid(ctx, spec, budget, best, grid_label(kMultiLabel));
        const std::vector<Vec> starts =
            separated_only(perturbed_starts(x0, extra_starts, budget.remaining), spec);

        // The fork guard's refusal text is not needed: the starts then run here.
        const bool parallel = mode == ExtraStartMode::ParallelWhenAllowed && starts.size() >= 2 &&
                              budget.remaining > 0 && !parallel::fork_guard();
        if (parallel) {
            // An equal share for each start, so that the outcome does not
            // depend on which run finishes first.
            const std::uint64_t share = budget.remaining / starts.size();
            if (share > 0) {
                const std::vector<std::optional<RunOutcome>> runs =
                    run_starts_in_parallel(ctx, starts, bounds, share);
                std::uint64_t used = 0;
                for (const std::optional<RunOutcome>& run : runs)
                    if (run) used = saturating_add(used, run->n_iter);
                // Each run counted at most `share` evaluations, so the sum
                // never exceeds what was left and is charged in full.
                budget.charge(used);
                for (const std::optional<RunOutcome>& run : runs)
                    if (run) update_best(best, *run, kMultiLabel);
            }
        } else {
            for (const Vec& start : starts) {
                if (budget.remaining == 0) break;
                run_from(start);
            }
        }
    }
    return finish(ctx, x0, budget, best);
}

}  // namespace detail

Result<RunOutcome> run_lbfgsb_multi(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                    std::uint64_t maxiter, std::uint64_t extra_starts) {
    return run_lbfgsb_multi_after(ctx, x0, spec, maxiter, extra_starts, nullptr);
}

Result<RunOutcome> run_lbfgsb_multi_after(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                          std::uint64_t maxiter, std::uint64_t extra_starts,
                                          const RunOutcome* from_x0) {
    return detail::run_lbfgsb_multi_with(detail::ExtraStartMode::ParallelWhenAllowed, ctx, x0, spec, maxiter,
                                         extra_starts, from_x0);
}

Result<RunOutcome> run_lbfgsb_hybrid(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                     std::uint64_t maxiter, std::uint64_t extra_starts) {
    Result<RunOutcome> multi = run_lbfgsb_multi(ctx, x0, spec, maxiter, extra_starts);
    if (!multi) return std::move(multi).error();
    BestRecord best = BestPoint{multi->x, multi->value, multi->converged, std::string(kHybridLabel)};

    // Candidates spread one and a half scales around the optimum, so that
    // they can leave its basin.
    CandidateGenerator generator(kHybridSeed);
    const std::vector<Vec> candidates =
        random_candidates(multi->x, 1.5, candidate_scales(x0, multi->x), candidate_weights(ctx, x0), generator,
                          3, spec);
    const std::uint64_t budget = maxiter > 101 ? maxiter / 2 : 50;
    run_candidates(ctx, candidates, lbfgsb_bounds(spec), budget, best, kHybridLabel);

    // The candidate runs are not counted.
    return RunOutcome{std::move(best->x), best->value, multi->n_iter, best->converged, std::move(best->label)};
}

Result<RunOutcome> run_lbfgsb_adaptive(ObjectiveContext& ctx, const Vec& x0, const ModelSpec& spec,
                                       std::uint64_t maxiter, std::uint64_t /*extra_starts*/) {
    TextResult<RunOutcome> first = run_lbfgsb(ctx, x0, spec, maxiter);
    BestRecord best;
    Vec centre = x0;
    if (first) {
        best = BestPoint{first->x, first->value, first->converged, first->label};
        centre = first->x;
    }

    // One generator for all candidates: three random points around the
    // centre, x0 itself, and one point within a tenth of a scale of x0.
    CandidateGenerator generator(kAdaptiveSeed);
    const Vec scales = candidate_scales(x0, centre);
    std::vector<Vec> candidates =
        random_candidates(centre, 1.0, scales, candidate_weights(ctx, x0), generator, 3, spec);
    if (roots_well_separated(x0, spec, kStartSeparation)) candidates.push_back(x0);
    Vec near_start(x0.size());
    for (std::size_t j = 0; j < x0.size(); ++j)
        near_start[j] = x0[j] + (2.0 * generator.draw() - 1.0) * 0.1 * scales[j];
    if (roots_well_separated(near_start, spec, kStartSeparation)) candidates.push_back(std::move(near_start));

    run_candidates(ctx, candidates, lbfgsb_bounds(spec), std::max<std::uint64_t>(maxiter, 50), best,
                   kAdaptiveLabel);

    // Without any successful run the answer is the default runner's own:
    // it is deterministic, so running it again from x0 would fail the same way.
    if (!best) return ModelError::optimization_failed(std::move(first).error());
    return RunOutcome{std::move(best->x), best->value, maxiter, best->converged, std::move(best->label)};
}

}  // namespace velmora
