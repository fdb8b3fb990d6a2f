// Whether a fit ended at a stationary point of the likelihood.
//
// A runner's own "converged" says only that its stopping rule fired: a
// relative change of the cost below factr·ε, a simplex that shrank, a
// trust region that collapsed. On a badly scaled or curved likelihood those
// rules fire far from the maximum. A fit is therefore called converged only
// when the gradient of the cost, projected onto the bounds and taken in the
// search coordinates (mean-form trend, regression coefficients in units of
// ten standard errors), has no component above kStationaryTolerance, or,
// failing that, when the Newton step from the estimate would gain at most
// kNewtonGainTolerance of log-likelihood: ½·g′H⁻¹g over the coordinates not
// held at a bound, with H the Hessian of the cost by differences of the
// gradient and positive definite. The second test costs one gradient per
// free coordinate and is made only when the first fails; it accepts the
// long series (thousands of observations) whose curvature makes a gradient
// of 0.5 worth 1e-4 of log-likelihood.
#pragma once

#include <cstddef>
#include <string>

#include "core/estimation/coordinates.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

// In the search coordinates a unit step moves a transformed ARMA
// coefficient by about its own range and a regression coefficient by ten
// standard errors, and the cost is a log-likelihood. A component g left at
// the end, with a curvature h of the order of 1 to n in those units, leaves
// about g²/(2h) of log-likelihood on the table; 0.05 keeps that well below
// 0.01 for every curvature above 0.125, while the factr rule of L-BFGS-B
// itself (a relative change below 2.2e-9 of a cost of hundreds) stops with
// components of 1e-3 to 1e-2 on a well-posed fit.
inline constexpr double kStationaryTolerance = 0.05;
// Below this no Hessian is formed: L-BFGS-B's own stop leaves components of
// 1e-4 to 2e-3 on well-posed fits (airline, LakeHuron, Nile, lynx). Above it
// the Newton test runs even when the gradient test passes, and its step
// polishes the point (a long series' flat direction, where 0.02 is still
// worth 3e-6 of log-likelihood).
inline constexpr double kPolishThreshold = 5e-3;
// A tenth of the 0.01 of log-likelihood by which a fit may miss the best
// value known.
inline constexpr double kNewtonGainTolerance = 1e-3;

struct StationarityCheck {
    bool stationary = false;
    double largest = 0.0;     // largest projected gradient component, in magnitude
    std::size_t index = 0;    // its coordinate
    double newton_gain = 0.0; // ½·g′H⁻¹g when the Hessian was formed, else +∞
    Vec newton_point;         // public unconstrained z − H⁻¹g (clamped to the bounds), when formed
    bool evaluated = false;   // false when no gradient could be formed
};

// The check at the public unconstrained vector u of a fit of spec to the
// prepared data, in the coordinates coords.
// newton: whether the Newton test (and its step) may be made when the
// gradient test fails; a run cut by its budget gets the gradient test only.
StationarityCheck check_stationary_point(const DifferencedData& data, const ModelSpec& spec,
                                         const SearchCoordinates& coords, const Vec& u, bool newton = true);

// The warning of a fit that did not end at a stationary point.
std::string not_stationary_warning(const ModelSpec& spec, const StationarityCheck& check);

}  // namespace velmora
