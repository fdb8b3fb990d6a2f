/*
 * Builds the state-space form of a SARIMAX model. build_state_space first validates the seasonal
 * differencing and the exogenous columns. It then lays down the parameter-free structure of T and
 * Z and the leading one of R, and finally calls write_parameter_entries for the AR column, the MA
 * entries, Q and both intercepts. update_state_space repeats only that last step on a system
 * already built for the same spec and n. simple_difference differences y and the columns
 * beforehand when the spec asks for simple differencing.
 */
#include "core/statespace/state_space.hpp"

#include <string>
#include <utility>

#include "core/model/polynomial.hpp"

namespace velmora {

namespace {

using Eigen::Index;

// Companion column of the ARMA block from the reduced AR polynomial A:
// T[k_diff+j][k_diff] = φ*_(j+1) = −A[j+1].
void write_ar_column(StateSpace& ss, const Vec& A, Index k_arma) {
    const Index k0 = ss.k_diff;
    // Rows past the polynomial's length are written as zero, so a rewrite with fewer AR terms
    // clears the old entries. Example: A = [1, −0.5] with k_arma = 2 gives T(k0, k0) = 0.5 and
    // T(k0+1, k0) = 0.
    for (Index j = 0; j < k_arma; ++j)
        ss.transition(k0 + j, k0) = (static_cast<std::size_t>(j + 1) < A.size()) ? -A[j + 1] : 0.0;
}

// MA entries of R from the reduced MA polynomial M: R[k_diff+j] = θ*_j.
void write_ma_entries(StateSpace& ss, const Vec& M, Index k_arma) {
    const Index k0 = ss.k_diff;
    ss.selection(k0) = 1.0;
    // As with the AR column, positions past M are zeroed rather than left from an earlier
    // parameter set.
    for (Index j = 1; j < k_arma; ++j)
        ss.selection(k0 + j) = (static_cast<std::size_t>(j) < M.size()) ? M[j] : 0.0;
}

void write_parameter_entries(StateSpace& ss, const ModelSpec& spec, const SplitParams& params,
                             const Columns* exog) {
    const Index k_arma = static_cast<Index>(spec.k_arma());
    write_ar_column(ss, full_ar_polynomial(params, spec), k_arma);
    write_ma_entries(ss, full_ma_polynomial(params, spec), k_arma);

    // With a concentrated scale, or with no sigma2 given, Q is 1, so v and F come out in units of
    // the unknown scale.
    ss.state_cov(0, 0) = (params.sigma2 && !spec.concentrate_scale) ? *params.sigma2 : 1.0;

    // Regression term: d_t = Σ_k β_k·x_k[t], summed in column order from −0.0.
    ss.obs_intercept.setZero(ss.n);
    if (exog && !params.exog.empty()) {
        // Only the first min(coefficients, columns) products enter, so a mismatch never indexes
        // past either vector.
        const std::size_t k_used = std::min(params.exog.size(), exog->size());
        for (Index t = 0; t < ss.n; ++t) {
            double acc = -0.0;
            for (std::size_t k = 0; k < k_used; ++k) acc += params.exog[k] * (*exog)[k][t];
            ss.obs_intercept(t) = acc;
        }
    }

    // Trend enters the first ARMA state: c0, c0·t or c0 + c1·t, t from 0 at
    // the first observation of the series as given (time_offset steps before
    // the first one the system is built for).
    const bool trended = spec.trend != TrendKind::None && !params.trend.empty();
    // Example: ConstantLinear with trend [2, 0.5] and time_offset 3 gives state_intercept(0) = 2 +
    // 0.5·3 = 3.5. The lead values are trend_at(0), trend_at(1) and trend_at(2).
    auto trend_at = [&](Index t) {
        const double tt = static_cast<double>(t);
        switch (spec.trend) {
            case TrendKind::Constant: return params.trend[0];
            case TrendKind::Linear: return tt * params.trend[0];
            case TrendKind::ConstantLinear:
                return params.trend[0] + tt * (params.trend.size() > 1 ? params.trend[1] : 0.0);
            case TrendKind::None: break;
        }
        return 0.0;
    };
    const Index offset = static_cast<Index>(spec.time_offset);
    ss.state_intercept.setZero(ss.n);
    // Resized on every rewrite, so a system without a trend or offset keeps an empty
    // lead_intercept.
    ss.lead_intercept.resize(trended ? offset : 0);
    if (trended) {
        for (Index t = 0; t < ss.n; ++t) ss.state_intercept(t) = trend_at(t + offset);
        for (Index t = 0; t < offset; ++t) ss.lead_intercept(t) = trend_at(t);
    }
}

}  // namespace

Status check_exog_columns(const ModelSpec& spec, u64 n, const Columns* exog) {
    if (!exog) return ok_status();
    // Fewer columns than coefficients would leave coefficients out of the
    // regression term, more would leave columns unused.
    if (exog->size() != spec.n_exog)
        return ModelError::invalid_input("exog has " + std::to_string(exog->size()) +
                                         " columns but the model has n_exog=" +
                                         std::to_string(spec.n_exog));
    // Column count is checked before any row count, so a wrong count is reported as InvalidInput,
    // not DataError.
    for (std::size_t j = 0; j < exog->size(); ++j)
        if ((*exog)[j].size() != n)
            return ModelError::data_error("exog column " + std::to_string(j) + " has " +
                                          std::to_string((*exog)[j].size()) + " rows but y has " +
                                          std::to_string(n) + " observations");
    return ok_status();
}

Result<StateSpace> build_state_space(const ModelSpec& spec, const SplitParams& params, u64 n,
                                     const Columns* exog) {
    if (spec.D >= 2)
        return ModelError::state_space_failed("Seasonal differencing D > 1 is not yet supported");
    if (spec.D == 1 && spec.s < 2)
        return ModelError::state_space_failed("Seasonal differencing D=" + std::to_string(spec.D) +
                                              " requires seasonal period s >= 2, got s=" +
                                              std::to_string(spec.s));
    const Index k_arma = static_cast<Index>(spec.k_arma());
    const Index k_diff = static_cast<Index>(spec.k_diff());
    const Index k = k_diff + k_arma;
    // Runs before any matrix is sized, so bad columns fail without building anything.
    if (auto columns = check_exog_columns(spec, n, exog); !columns) return std::move(columns).error();

    StateSpace ss;
    ss.k_states = k;
    ss.k_diff = k_diff;
    ss.k_posdef = 1;
    ss.n = static_cast<Index>(n);
    ss.transition.setZero(k, k);
    ss.design.setZero(k);
    ss.selection.setZero(k);

    // Under simple differencing the series arrives already differenced, so no differencing states
    // are laid out even though k_diff sizes the state.
    const Index d = spec.simple_differencing ? 0 : static_cast<Index>(spec.d);
    const bool seasonal_states = !spec.simple_differencing && spec.D == 1;
    const Index s = static_cast<Index>(spec.s);
    auto& T = ss.transition;
    // Regular differencing states hold the lagged levels of the d-times
    // integrated series: an upper triangle of ones.
    for (Index i = 0; i < d; ++i)
        for (Index j = i; j < d; ++j) T(i, j) = 1.0;
    if (seasonal_states) {
        // Seasonal differencing states: a cyclic shift of the last s values.
        T(d, d + s - 1) = 1.0;
        for (Index i = 0; i + 1 < s; ++i) T(d + i + 1, d + i) = 1.0;
        // Each regular differencing state also takes the seasonal state that T(d, d+s−1) moves to
        // the front.
        for (Index i = 0; i < d; ++i) T(i, d + s - 1) = 1.0;
        T(d, k_diff) = 1.0;
    }
    if (k_diff > 0)
        for (Index i = 0; i < d; ++i) T(i, k_diff) = 1.0;
    // Superdiagonal of ones: the companion shift of the ARMA block, beside the AR column written
    // later.
    for (Index j = 0; j + 1 < k_arma; ++j) T(k_diff + j, k_diff + j + 1) = 1.0;

    if (k_diff > 0) {
        // Z sums the regular differencing states, the last seasonal state and the first ARMA
        // state.
        for (Index i = 0; i < d; ++i) ss.design(i) = 1.0;
        if (seasonal_states) ss.design(d + s - 1) = 1.0;
    }
    ss.design(k_diff) = 1.0;

    write_parameter_entries(ss, spec, params, exog);
    return ss;
}

void update_state_space(StateSpace& ss, const ModelSpec& spec, const SplitParams& params,
                        const Columns* exog) {
    // T's differencing structure and Z are left as build_state_space wrote them.
    write_parameter_entries(ss, spec, params, exog);
}

Result<DifferencedData> simple_difference(const Vec& y, const ModelSpec& spec, const Columns* exog) {
    DifferencedData out;
    if (!spec.simple_differencing) {
        out.y = y;
        if (exog) out.exog = *exog;
        return out;
    }
    out.y = difference_series(y, spec);
    if (exog) {
        Columns cols;
        cols.reserve(exog->size());
        for (std::size_t j = 0; j < exog->size(); ++j) {
            Vec dc = difference_series((*exog)[j], spec);
            // Each differenced column must match the differenced y in length; otherwise
            // InvalidInput is returned and no partial columns are kept.
            if (dc.size() != out.y.size())
                return ModelError::invalid_input(
                    "exog column " + std::to_string(j) + " has " + std::to_string(dc.size()) +
                    " rows after simple_differencing, but y has " + std::to_string(out.y.size()) +
                    " observations");
            cols.push_back(std::move(dc));
        }
        out.exog = std::move(cols);
    }
    return out;
}

}  // namespace velmora
