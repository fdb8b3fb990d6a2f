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
};

// Limits first, then the trend, so a limit violation wins over a bad trend.
Checked<ModelSpec> build_model_spec(OrderTriple order, SeasonalOrder seasonal, u64 n_exog,
                                    const std::optional<std::string>& trend, ModelFlags flags);

}  // namespace velmora
