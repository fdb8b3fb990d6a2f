#include "core/optimizer/nelder_mead.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace {

constexpr double kReflection = 1.0;
constexpr double kExpansion = 2.0;
constexpr double kContraction = 0.5;
constexpr double kShrink = 0.5;

// Costs are ordered with NaN after every number, so that a vertex whose cost
// is not a number is the first to be replaced and never reported as best.
bool cost_less(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// out = c + coef·(p − c)
void along(const Vec& c, const Vec& p, double coef, Vec& out) {
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[i] + coef * (p[i] - c[i]);
}

}  // namespace

TextResult<RunOutcome> nelder_mead_minimize(const CostFunction& cost, const Vec& x0,
                                            const NelderMeadSettings& settings) {
    const std::size_t n = x0.size();
    if (n == 0) return std::string("Nelder-Mead failed: no parameters to vary");

    // Vertices in storage; order[0] is the best, order[n] the worst.
    std::vector<Vec> vertex(n + 1, x0);
    Vec f(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = x0[i];
        vertex[i + 1][i] = xi + (std::abs(xi) > settings.relative_threshold ? settings.relative_step * xi
                                                                            : settings.absolute_step);
    }
    for (std::size_t j = 0; j <= n; ++j) f[j] = cost(vertex[j]);
    std::vector<std::size_t> order(n + 1);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto sort_vertices = [&] {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return cost_less(f[a], f[b]); });
    };
    sort_vertices();

    // Sample standard deviation of the vertex costs, sqrt(Σ (f_j − mean)² / n),
    // computed from the deviations f_j − f_best so that costs near the
    // failure value do not overflow the sums.
    const auto cost_sd = [&] {
        const double base = f[order[0]];
        double mean = 0.0;
        for (double v : f) mean += v - base;
        mean /= static_cast<double>(n + 1);
        double ss = 0.0;
        for (double v : f) ss += (v - base - mean) * (v - base - mean);
        return std::sqrt(ss / static_cast<double>(n));
    };

    Vec centroid(n), reflected(n), trial(n);
    std::uint64_t iter = 0;
    bool converged = false;
    // The stopping rules, in their order: the spread of the costs, the
    // iteration limit, then a target cost of −∞ that only a cost of −∞ meets.
    const auto stop = [&] {
        if (cost_sd() < settings.cost_sd_tolerance) return converged = true;
        if (iter >= settings.maxiter) return true;
        if (f[order[0]] <= -std::numeric_limits<double>::infinity()) return converged = true;
        return false;
    };

    while (!stop()) {
        const std::size_t best = order[0], second_worst = order[n - 1], worst = order[n];
        std::fill(centroid.begin(), centroid.end(), 0.0);
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t i = 0; i < n; ++i) centroid[i] += vertex[order[k]][i];
        for (double& c : centroid) c /= static_cast<double>(n);

        along(centroid, vertex[worst], -kReflection, reflected);
        const double f_reflected = cost(reflected);
        bool shrink = false;
        if (!cost_less(f_reflected, f[best]) && cost_less(f_reflected, f[second_worst])) {
            vertex[worst] = reflected;
            f[worst] = f_reflected;
        } else if (cost_less(f_reflected, f[best])) {
            along(centroid, reflected, kExpansion, trial);
            const double f_expanded = cost(trial);
            if (cost_less(f_expanded, f_reflected)) {
                vertex[worst] = trial;
                f[worst] = f_expanded;
            } else {
                vertex[worst] = reflected;
                f[worst] = f_reflected;
            }
        } else {
            // The reflected point is no better than the second worst:
            // contract towards the worst vertex.
            along(centroid, vertex[worst], kContraction, trial);
            const double f_contracted = cost(trial);
            if (cost_less(f_contracted, f[worst])) {
                vertex[worst] = trial;
                f[worst] = f_contracted;
            } else {
                shrink = true;
            }
        }
        if (shrink) {
            for (std::size_t k = 1; k <= n; ++k) {
                Vec& v = vertex[order[k]];
                along(vertex[best], v, kShrink, v);
                f[order[k]] = cost(v);
            }
        }
        sort_vertices();
        ++iter;
    }

    const std::size_t best = order[0];
    if (std::isnan(f[best])) return std::string("Nelder-Mead: no best parameter found");
    return RunOutcome{vertex[best], f[best], iter, converged, std::string()};
}

}  // namespace velmora
