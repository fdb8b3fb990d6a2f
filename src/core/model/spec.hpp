// The model specification: orders, trend and flags of one SARIMAX model, the
// library's size limits, and the quantities derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace velmora {

using u64 = std::uint64_t;

enum class TrendKind { None, Constant, Linear, ConstantLinear };

// How the d + s·D differencing states start. Approximate: mean zero with the
// variance 1e6 in the data's own units (statsmodels' default), which is an
// informative prior whenever the level or the noise of the series is large
// against 1,000, so the estimates then move with the units and the level.
// Exact: the states are exactly diffuse (Durbin and Koopman 2012, ch. 5: P =
// P* + κ·P∞ with κ → ∞). For a model whose diffuse states are all
// differencing states the exact diffuse likelihood equals the likelihood of
// the differenced series and regressors with the ARMA block started as usual
// (the diffuse observations carry no likelihood), and that is how it is
// computed: the model is evaluated in its differenced form.
enum class DiffuseStart { Approximate, Exact };

// Inclusive maxima of the orders and of the state dimension.
inline constexpr u64 kMaxP = 20;
inline constexpr u64 kMaxQ = 20;
inline constexpr u64 kMaxD = 3;
inline constexpr u64 kMaxSeasonalP = 4;
inline constexpr u64 kMaxSeasonalQ = 4;
// The state space carries one round of seasonal differencing (s states);
// the limit says so rather than admitting D = 2 for the construction to
// refuse.
inline constexpr u64 kMaxSeasonalD = 1;
inline constexpr u64 kMaxPeriod = 365;
inline constexpr u64 kMaxExog = 100;
inline constexpr u64 kMaxStates = 1024;

struct ModelSpec {
    u64 p = 0, d = 0, q = 0;
    u64 P = 0, D = 0, Q = 0, s = 0;
    u64 n_exog = 0;
    TrendKind trend = TrendKind::None;
    bool enforce_stationarity = true;
    bool enforce_invertibility = true;
    bool concentrate_scale = false;
    bool simple_differencing = false;
    // Set with simple_differencing by build_model_spec when the differencing
    // states start exactly diffuse (and there are any): the model is then
    // evaluated in its differenced form, but reports on the series as given
    // (n observations, residuals and forecasts of the levels) and keeps the
    // time of the levels for its trend.
    bool exact_diffuse = false;
    // Time, on the clock of the trend (which counts the first observation of
    // the series as given as 0), of the first observation the system is
    // built for: d + s·D under an exact diffuse start, else 0. The ARMA
    // block's start belongs to time 0 and is carried forward to this time
    // without observations (its mean moves only under a time trend).
    u64 time_offset = 0;
    // A NaN in the series is a missing observation: the filter predicts
    // through it without an update and without a likelihood term. Off, a NaN
    // is an error of the data, as it always was for callers that do not ask.
    bool skip_missing = false;

    // 0, 1, 1, 2 for "n", "c", "t", "ct".
    u64 n_trend() const;
    // Differencing states at the head of the state vector (0 under simple differencing).
    u64 k_diff() const { return simple_differencing ? 0 : d + s * D; }
    // max(p + s·P, q + s·Q + 1), always at least 1.
    u64 k_arma() const;
    u64 k_states() const { return k_diff() + k_arma(); }
    // Length of the parameter vector: trend, exog, AR, MA, seasonal AR,
    // seasonal MA and sigma2 unless the scale is concentrated.
    u64 k_params() const;
    // max(k_params, d + s·D + k_arma + 1), saturating: fitting needs n > min_obs.
    u64 min_obs() const;
};

Checked<TrendKind> parse_trend(const std::optional<std::string>& trend);

// Checks the size limits in a fixed order and returns k_states as counted with
// the differencing states included.
Checked<u64> check_model_limits(u64 p, u64 d, u64 q, u64 P, u64 D, u64 Q, u64 s, u64 n_exog);

struct OrderTriple {
    u64 p = 0, d = 0, q = 0;
};
struct SeasonalOrder {
    u64 P = 0, D = 0, Q = 0, s = 0;
};

struct ModelFlags {
    bool concentrate_scale = false;
    bool enforce_stationarity = true;
    bool enforce_invertibility = true;
    bool simple_differencing = false;
    DiffuseStart diffuse = DiffuseStart::Approximate;
    bool skip_missing = false;
};

// "approximate" or "exact"; anything else is a CheckError naming both.
Checked<DiffuseStart> parse_diffuse(std::string_view name);
std::string_view diffuse_name(DiffuseStart start);
// Gives a spec built with `simple_differencing` as the caller asked the
// start `start`: under Exact (with differencing states to start) the spec is
// evaluated in its differenced form, with exact_diffuse and time_offset set.
void apply_diffuse_start(ModelSpec& spec, DiffuseStart start);

// Limits first, then the trend, so a limit violation wins over a bad trend.
Checked<ModelSpec> build_model_spec(OrderTriple order, SeasonalOrder seasonal, u64 n_exog,
                                    const std::optional<std::string>& trend, ModelFlags flags);

}  // namespace velmora
