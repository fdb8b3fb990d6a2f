// The model with its differencing states, started where an exactly diffuse
// start of those states ends.
//
// With the d + s·D differencing states exactly diffuse (P = P* + κ·P∞,
// κ → ∞) and the ARMA block started as usual, the exact initial Kalman
// filter (Durbin and Koopman 2012, section 5.2) spends the first k = d + s·D
// observations on the diffuse part: each fixes one diffuse direction, none
// carries likelihood, and none tells anything about the ARMA block, whose
// law at time k is its start carried forward k steps. The differencing
// states at time k are then known exactly: they are lagged values of the
// regression residual u_t = y_t − d_t, and with y*_t = u_t − Z_d·x_t the
// ARMA part of observation t, they follow
//   x_(t+1) = T_dd·x_t + t·y*_t = (T_dd − t·Z_d)·x_t + t·u_t,
// where t is the column of the first ARMA state in the differencing rows.
// T_dd − t·Z_d is nilpotent of index k (the differencing polynomial's
// companion form, each step forgetting one level), so x_k does not depend on
// the unknown x_0, and the recursion from x_0 = 0 gives it.
//
// From time k on, the ordinary filter of the full system from
//   a_k = [x_k; ARMA start carried to k],  P_k = diag(0, ARMA covariance)
// is the exact diffuse filter: its innovations are those of the differenced
// model, and its predictions are of the levels.
#pragma once

#include <optional>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/state_space.hpp"

namespace velmora {

struct ExactStart {
    // The full model (differencing states included) with the trend's clock
    // offset by k, and its system built for the observations from k on.
    ModelSpec spec;
    StateSpace ss;
    InitialState init;
    Vec y;                        // y[k..n)
    std::optional<Columns> exog;  // the regressors' rows k..n
    u64 k = 0;                    // the diffuse observations, d + s·D
    // Where the filter of the levels begins: k, plus the missing values
    // that lead the series under skip_missing.
    u64 lead = 0;
};

// The missing values at the head of y (none unless spec.skip_missing).
u64 leading_missing(const Vec& y, const ModelSpec& spec);

// spec: a model with an exact diffuse start (spec.exact_diffuse). Needs
// n > lead observations; InvalidInput / DataError as build_state_space.
//
// Missing values (spec.skip_missing): a run of them at the head of the
// series is passed over exactly (the diffuse states stay diffuse through
// it and the ARMA block's start is carried across it), so the start is made
// on the k values that follow the run. Those k values must all be observed:
// the differencing states are then known exactly. One of them missing
// leaves a diffuse direction open after k steps, which this start cannot
// represent, and is a DataError naming the value.
Result<ExactStart> exact_start(const Vec& y, const ModelSpec& spec, const SplitParams& params,
                               const Columns* exog);

}  // namespace velmora
