/*
 * Judges whether a fit's public unconstrained estimate is a stationary point. It maps the vector
 * into the search coordinates, takes the cost gradient there, projects it onto the L-BFGS-B bounds
 * and keeps the largest component. When that component is above the polish threshold and the
 * Newton test is allowed, a difference Hessian over the coordinates the projection left unchanged
 * gives the predicted Newton gain and a clamped Newton point, mapped back to public coordinates.
 * not_stationary_warning turns a failed check into the user's message.
 */
#include "core/estimation/stationary_point.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Cholesky>

#include "core/estimation/objective.hpp"
#include "core/estimation/fit_checks.hpp"
#include "core/estimation/lbfgsb_runner.hpp"
#include "core/util/format.hpp"

namespace velmora {

namespace {

// ½·g′H⁻¹g on the free coordinates, H by forward differences of the
// gradient (symmetrised); +∞ when H is not positive definite there or a
// gradient cannot be formed.
double newton_gain(ObjectiveContext& ctx, const Vec& z, const Vec& g, const std::vector<std::size_t>& free,
                   Vec& step) {
    const auto m = static_cast<Eigen::Index>(free.size());
    // With no free coordinate the gain is zero and step stays empty, so the caller forms no Newton
    // point.
    if (m == 0) return 0.0;
    Eigen::MatrixXd H(m, m);
    Eigen::VectorXd gf(m);
    Vec zs = z;
    for (Eigen::Index a = 0; a < m; ++a) {
        const std::size_t j = free[static_cast<std::size_t>(a)];
        gf(a) = g[j];
        // The step is relative to the coordinate: z_j = 3 gives h = 3e-5, z_j = 0.2 gives 1e-5.
        const double h = 1e-5 * std::max(1.0, std::abs(z[j]));
        zs[j] = z[j] + h;
        const Vec gh = qn_gradient(ctx, zs);
        // Restored at once so each column differs from z in one coordinate only.
        zs[j] = z[j];
        if (gh.size() != g.size()) return std::numeric_limits<double>::infinity();
        for (Eigen::Index b = 0; b < m; ++b) {
            const std::size_t i = free[static_cast<std::size_t>(b)];
            // Only the rows of free coordinates are kept, matching the columns.
            H(b, a) = (gh[i] - g[i]) / h;
        }
    }
    if (!H.allFinite()) return std::numeric_limits<double>::infinity();
    // Forward differences give a slightly asymmetric matrix; a failed Cholesky means not positive
    // definite, and +∞ then makes the Newton test fail.
    const Eigen::MatrixXd Hs = 0.5 * (H + H.transpose());
    Eigen::LLT<Eigen::MatrixXd> llt(Hs);
    if (llt.info() != Eigen::Success) return std::numeric_limits<double>::infinity();
    const Eigen::VectorXd d = llt.solve(gf);
    step.assign(z.size(), 0.0);
    // The Newton step −H⁻¹g on the free coordinates, zero on those held at a bound.
    for (Eigen::Index a = 0; a < m; ++a) step[free[static_cast<std::size_t>(a)]] = -d(a);
    // For one coordinate with g = 0.5 and H = 1000 this is 0.5·0.5·0.0005 = 1.25e-4.
    const double gain = 0.5 * gf.dot(d);
    return std::isfinite(gain) && gain >= 0.0 ? gain : std::numeric_limits<double>::infinity();
}

}  // namespace

StationarityCheck check_stationary_point(const DifferencedData& data, const ModelSpec& spec,
                                         const SearchCoordinates& coords, const Vec& u, bool newton) {
    StationarityCheck check;
    ObjectiveContext ctx(data.y, data.exog, spec);
    ctx.coords = coords;
    const Vec z = from_public(coords, spec, u);
    // qn_gradient falls back to finite differences where the analytic
    // gradient cannot be formed, so every point the fit can return is judged.
    const Vec g = qn_gradient(ctx, z);
    // A gradient of the wrong length leaves evaluated false.
    if (g.size() != z.size()) return check;
    const Bounds bounds = lbfgsb_bounds(spec);
    check.evaluated = true;
    check.newton_gain = std::numeric_limits<double>::infinity();
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < g.size(); ++i) {
        double gi = g[i];
        if (!std::isfinite(gi)) {
            check.largest = gi;
            check.index = i;
            check.evaluated = false;
            return check;
        }
        // The projected gradient of L-BFGS-B: a component that points out of
        // the box at a bound counts only as far as the bound lets the point move.
        if (i < bounds.size()) {
            // At the upper bound z − upper is 0, so the component drops to 0; 0.01 below it, g =
            // −0.5 becomes −0.01.
            if (gi < 0.0 && bounds[i].upper) gi = std::max(z[i] - *bounds[i].upper, gi);
            if (gi > 0.0 && bounds[i].lower) gi = std::min(z[i] - *bounds[i].lower, gi);
        }
        // A component the projection did not change marks the coordinate as free for the Hessian.
        if (gi == g[i]) free.push_back(i);
        if (std::abs(gi) > std::abs(check.largest)) {
            check.largest = gi;
            check.index = i;
        }
    }
    check.stationary = std::abs(check.largest) <= kStationaryTolerance;
    // Above the polish threshold the Newton test runs even when the gradient test passed, so its
    // step can polish the point.
    if (std::abs(check.largest) > kPolishThreshold && newton) {
        Vec step;
        check.newton_gain = newton_gain(ctx, z, g, free, step);
        check.stationary = check.stationary || check.newton_gain <= kNewtonGainTolerance;
        if (std::isfinite(check.newton_gain) && step.size() == z.size()) {
            Vec next = z;
            for (std::size_t i = 0; i < z.size(); ++i) {
                next[i] = z[i] + step[i];
                // The Newton point is clamped to the box, like a step of L-BFGS-B.
                if (i < bounds.size() && bounds[i].lower) next[i] = std::max(next[i], *bounds[i].lower);
                if (i < bounds.size() && bounds[i].upper) next[i] = std::min(next[i], *bounds[i].upper);
            }
            check.newton_point = to_public(coords, spec, next);
        }
    }
    return check;
}

std::string not_stationary_warning(const ModelSpec& spec, const StationarityCheck& check) {
    // Covers both a gradient of the wrong length and a non-finite component.
    if (!check.evaluated)
        return "the fit did not reach a stationary point: the gradient could not be evaluated at the estimate. "
               "Try method=\"lbfgsb-multi\" or \"nelder-mead\".";
    return "the fit did not reach a stationary point: largest projected gradient component " +
           format_double(check.largest) + " for " + param_name(spec, check.index) +
           " (tolerance " + format_double(kStationaryTolerance) +
           "). The estimate may not maximise the likelihood; try method=\"lbfgsb-multi\" or a larger maxiter.";
}

}  // namespace velmora
