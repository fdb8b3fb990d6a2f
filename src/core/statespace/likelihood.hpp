// The exact Gaussian log-likelihood by the prediction error decomposition
// (Durbin and Koopman 2012, section 7.2; Harvey 1989, 3.4): with one-step
// prediction errors v_t and variances F_t over the n_eff counted
// observations, S = Σ v_t²/F_t and L = Σ ln F_t,
//   full scale:    log L = −½·n_eff·ln 2π − ½·L − ½·S,
//   concentrated:  σ̂² = S/n_eff,
//                  log L = −½·n_eff·ln 2π − ½·n_eff·ln σ̂² − ½·n_eff − ½·L,
// the latter being the profile likelihood of a system built with Q = 1, in
// which v and F are in units of the unknown scale.
//
// Every pass that forms these sums (the filter, the score pass, the
// profiled objective) forms them with LikelihoodSums and turns them into a
// value with loglike_value, so the values cannot differ between them.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/util/error.hpp"

namespace velmora {

inline constexpr double kLog2Pi = 1.8378770664093453;
// Variance charged to an observation whose prediction variance is not
// positive: it carries no information and adds v²/1e10 and ln 1e10.
inline constexpr double kNoInfoVariance = 1e10;
// Floor of σ̂² inside the logarithm, so that a series the model fits
// exactly gives a finite (very large) value.
inline constexpr double kConcentratedScaleFloor = 1e-300;

struct LikelihoodSums {
    double S = 0.0;  // Σ v²/F
    double L = 0.0;  // Σ ln F

    // A counted observation with prediction error v and variance F > 0;
    // log_F = ln F where the pass keeps it (steady mode).
    void add(double v, double F, double log_F) {
        S += v * v / F;
        L += log_F;
    }
    void add(double v, double F) { add(v, F, std::log(F)); }
    // A counted observation without information (F ≤ 0 or NaN).
    void add_uninformative(double v) { add(v, kNoInfoVariance); }

    bool finite() const { return std::isfinite(S) && std::isfinite(L); }
};

struct [[nodiscard]] LoglikeValue {
    double loglike = 0.0;
    // σ̂² = S/n_eff (without the floor) when the scale is concentrated, else
    // the state variance as given.
    double scale = 0.0;
};

// The formulas above, without checks: the one place where the sums become a
// log-likelihood.
LoglikeValue loglike_value(const LikelihoodSums& sums, std::uint64_t n_eff,
                           bool concentrate_scale, double state_variance);

// loglike_value with the filter's checks: non-finite sums, then a
// non-finite value or scale, each a DataError.
Result<LoglikeValue> loglike_from_sums(const LikelihoodSums& sums, std::uint64_t n_eff,
                                       bool concentrate_scale, double state_variance);

}  // namespace velmora
