/*
 * Builds a SARIMAX model specification from orders, trend text and flags, and derives its sizes
 * from the stored fields. build_model_spec first checks the size limits, then parses the trend,
 * then copies the orders and flags. Last, it applies the diffuse start, which can switch the spec
 * to its differenced form. The derived counts (n_trend, k_arma, k_params, min_obs) read only the
 * fields, so they can be called on any spec.
 */
#include "core/model/spec.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace velmora {

u64 ModelSpec::n_trend() const {
    switch (trend) {
        case TrendKind::None: return 0;
        case TrendKind::Constant:
        case TrendKind::Linear: return 1;
        case TrendKind::ConstantLinear: return 2;
    }
    // Reached only by a TrendKind value outside the four named ones.
    return 0;
}

// Example: p=2, P=1, s=12, q=1, Q=1 gives max(14, 14) = 14. The +1 on the MA side keeps the result
// at least 1 even when every order is zero.
u64 ModelSpec::k_arma() const { return std::max(p + s * P, q + s * Q + 1); }

u64 ModelSpec::k_params() const {
    // Example: trend "ct", p=1, q=1, no exog, scale not concentrated gives 2+1+1+1 = 5.
    return n_trend() + n_exog + p + q + P + Q + (concentrate_scale ? 0 : 1);
}

u64 ModelSpec::min_obs() const {
    const u64 k_full = d + s * D + k_arma();
    // Saturating: adding one to the u64 maximum would wrap to 0 and shrink min_obs, so the maximum
    // is kept instead.
    const u64 plus_one = k_full == std::numeric_limits<u64>::max() ? k_full : k_full + 1;
    return std::max(k_params(), plus_one);
}

Checked<TrendKind> parse_trend(const std::optional<std::string>& trend) {
    // An absent trend means None, the same as "n".
    if (!trend) return TrendKind::None;
    const std::string& t = *trend;
    if (t == "t") return TrendKind::Linear;
    if (t == "n") return TrendKind::None;
    if (t == "c") return TrendKind::Constant;
    if (t == "ct" || t == "tc") return TrendKind::ConstantLinear;
    return CheckError{"unknown trend '" + t + "', expected one of: 'n', 'c', 't', 'ct'"};
}

Checked<DiffuseStart> parse_diffuse(std::string_view name) {
    if (name == "approximate") return DiffuseStart::Approximate;
    if (name == "exact") return DiffuseStart::Exact;
    return CheckError{"diffuse must be 'approximate' or 'exact', got '" + std::string(name) + "'"};
}

void apply_diffuse_start(ModelSpec& spec, DiffuseStart start) {
    // Under simple differencing there are no differencing states to start,
    // and without differencing nothing is diffuse: both starts are one.
    if (start != DiffuseStart::Exact || spec.simple_differencing || spec.d + spec.s * spec.D == 0) return;
    // Example: d=1, s=12, D=1 gives time_offset 13, so the first differenced observation sits at
    // time 13 on the trend clock.
    spec.simple_differencing = true;
    spec.exact_diffuse = true;
    spec.time_offset = spec.d + spec.s * spec.D;
}

std::string_view diffuse_name(DiffuseStart start) {
    return start == DiffuseStart::Exact ? "exact" : "approximate";
}

namespace {
// `what` ends with "=", so the message reads, for example, "AR order p=25 exceeds maximum 20".
CheckError exceeds(const char* what, u64 value, u64 limit) {
    return CheckError{std::string(what) + std::to_string(value) + " exceeds maximum " +
                      std::to_string(limit)};
}
}  // namespace

Checked<u64> check_model_limits(u64 p, u64 d, u64 q, u64 P, u64 D, u64 Q, u64 s, u64 n_exog) {
    if (p > kMaxP) return exceeds("AR order p=", p, kMaxP);
    if (q > kMaxQ) return exceeds("MA order q=", q, kMaxQ);
    if (d > kMaxD) return exceeds("differencing order d=", d, kMaxD);
    if (P > kMaxSeasonalP) return exceeds("seasonal AR order P=", P, kMaxSeasonalP);
    if (Q > kMaxSeasonalQ) return exceeds("seasonal MA order Q=", Q, kMaxSeasonalQ);
    if (D > kMaxSeasonalD) return exceeds("seasonal differencing D=", D, kMaxSeasonalD);
    if (s > kMaxPeriod) return exceeds("seasonal period s=", s, kMaxPeriod);
    if (n_exog > kMaxExog) return exceeds("n_exog=", n_exog, kMaxExog);
    // Any period up to kMaxPeriod passes here while all seasonal orders are zero.
    if ((P > 0 || D > 0 || Q > 0) && s < 2)
        return CheckError{"seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"};
    // Every factor is bounded above, so none of these products can overflow.
    const u64 k_states = d + s * D + std::max(p + s * P, q + s * Q + 1);
    // Counts the differencing states even under simple differencing, so the limit applies to the
    // larger size. Example: p=2, d=1, D=1, Q=1, s=12 gives 1+12+max(2,13) = 26.
    if (k_states > kMaxStates)
        return CheckError{"model too large: k_states=" + std::to_string(k_states) +
                          " exceeds limit " + std::to_string(kMaxStates)};
    return k_states;
}

Checked<ModelSpec> build_model_spec(OrderTriple order, SeasonalOrder seasonal, u64 n_exog,
                                    const std::optional<std::string>& trend, ModelFlags flags) {
    auto limits = check_model_limits(order.p, order.d, order.q, seasonal.P, seasonal.D, seasonal.Q,
                                     seasonal.s, n_exog);
    if (!limits) return limits.error();
    auto kind = parse_trend(trend);
    if (!kind) return kind.error();
    ModelSpec spec;
    spec.p = order.p;
    spec.d = order.d;
    spec.q = order.q;
    spec.P = seasonal.P;
    spec.D = seasonal.D;
    spec.Q = seasonal.Q;
    spec.s = seasonal.s;
    spec.n_exog = n_exog;
    spec.trend = *kind;
    spec.concentrate_scale = flags.concentrate_scale;
    spec.enforce_stationarity = flags.enforce_stationarity;
    spec.enforce_invertibility = flags.enforce_invertibility;
    spec.simple_differencing = flags.simple_differencing;
    spec.skip_missing = flags.skip_missing;
    // Must come after simple_differencing is copied, since it reads that flag and the orders.
    apply_diffuse_start(spec, flags.diffuse);
    return spec;
}

}  // namespace velmora
