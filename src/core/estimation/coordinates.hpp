// The coordinates the optimizers search in, and their map to the public
// unconstrained parameter vector.
//
// The public vector carries the trend as a state intercept c_t, which enters
// the first ARMA state: with φ*(B) = φ(B)·Φ(B^s) = 1 − Σ φ*_j B^j the full
// AR polynomial and the (differenced) series modelled as a mean
// μ_t = α + β·(t − 1) plus ARMA errors (t the 0-based position in the
// prepared series), the intercept that keeps that mean is
//
//     c_t = μ_{t+1} − Σ φ*_j μ_{t+1−j} = A(1)·(α + β·t) + β·K,
//     A(1) = φ*(1),  K = Σ j·φ*_j = −A′(1),
//
// so trend 'c' has c = A(1)·α, 't' has c_1 = A(1)·β and 'ct' has
// c_0 = A(1)·α + K·β, c_1 = A(1)·β. In intercept form the likelihood has a
// curved valley: the intercept must move with every AR coefficient to hold
// the mean (a condition number near 1e11 for an AR(2) with a constant on a
// series whose mean is 579). In mean form (α, β) the mean no longer depends
// on the AR coefficients and the valley straightens.
//
// The regression-type coordinates (trend and exogenous coefficients) are
// also divided by ten times their least-squares standard errors (R's
// arima does the same through optim's parscale), so that a unit step means
// about as much for them as for the transformed ARMA coordinates. Every
// other coordinate is the public one.
//
// The mean form needs A(1) > 0 at every point the optimizer may visit,
// which the stationarity transformation guarantees; without it (or when
// the model has no trend) the trend stays in intercept form.
#pragma once

#include <cstddef>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"

namespace velmora {

struct SearchCoordinates {
    bool mean_form = false;  // trend entries are (α, β) rather than intercepts
    Vec scale;               // divisor of each coordinate (1 outside trend and exog)
};

// The time of the mean form, t − 1 with t the position in the prepared
// series, for the raw position τ (t = τ − (d + s·D) under simple
// differencing, t = τ otherwise).
double mean_form_time(std::size_t raw_position, const ModelSpec& spec);

// Identity coordinates for spec: no mean form, unit scales.
SearchCoordinates identity_coordinates(const ModelSpec& spec);

// Coordinates for a fit of spec to the raw series y and raw columns exog:
// the mean form when stationarity is enforced and there is a trend; scales
// ten times the standard errors of the least-squares regression of the
// differenced series on the mean-form trend columns and the differenced
// columns (1 where a standard error is not a positive finite number).
SearchCoordinates search_coordinates(const Vec& y, const ModelSpec& spec, const Columns* exog);

// The full AR polynomial's A(1) and K = Σ j·φ*_j from constrained
// non-seasonal and seasonal AR coefficients.
struct ArLevel {
    double a1 = 1.0;
    double k = 0.0;
};
ArLevel ar_level(const Vec& ar, const Vec& seasonal_ar, u64 s);

// Public trend intercepts from mean-form coefficients (α and/or β in the
// trend's own order) and back. from_mean_form is exact for any A(1);
// to_mean_form needs A(1) ≠ 0 and leaves the values unchanged otherwise.
Vec trend_from_mean_form(TrendKind trend, const Vec& mean_form, ArLevel level);
Vec trend_to_mean_form(TrendKind trend, const Vec& intercepts, ArLevel level);

// The constrained vector `to` with its trend intercepts replaced by those
// that give the mean of `from` (its intercepts under its own AR
// polynomials) under the AR polynomials of `to`. For candidates that
// change the AR part but say nothing of the mean, as the conditional sum of
// squares, which does not use the trend.
Vec keep_trend_mean(const ModelSpec& spec, const Vec& from, Vec to);

// Search vector z ↔ public unconstrained vector u.
Vec to_public(const SearchCoordinates& coords, const ModelSpec& spec, const Vec& z);
Vec from_public(const SearchCoordinates& coords, const ModelSpec& spec, const Vec& u);

// Gradient with respect to z from the gradient g_u with respect to
// u = to_public(z) and the gradient g_c with respect to the constrained
// vector: g_z = J′·g_u with J = ∂u/∂z. In mean form an AR coordinate a_j
// moves both the AR coefficients and, through A(1) and K, the intercepts;
// on level data the two terms are large and nearly cancel (5e5 against
// −5e5 for a gradient of 2 on LakeHuron), so both are formed from the
// constrained gradient with central differences of the cheap maps
// (constrain_ar and the intercept map), whose error is of the order of
// h² rather than the forward differences' h. Everything else is exact.
Vec gradient_to_search(const SearchCoordinates& coords, const ModelSpec& spec, const Vec& z, const Vec& g_u,
                       const Vec& g_c);

}  // namespace velmora
