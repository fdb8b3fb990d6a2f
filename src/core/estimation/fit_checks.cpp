#include "core/estimation/fit_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/QR>

#include "core/model/polynomial.hpp"
#include "core/util/format.hpp"

namespace velmora {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Residuals of rounding size: see check_series_variation.
constexpr double kNoVariationTolerance = 1e-12;
// Columns whose singular direction is this small relative to the largest
// count as dependent on the others; they add nothing to the span.
constexpr double kRankThreshold = 1e-10;

// One lag-polynomial factor of the parameter vector, for the region check.
struct Factor {
    const Vec& coefficients;
    u64 offset;  // index of its first coefficient in the parameter vector
    bool ar_side;
    std::string_view label;  // "AR", "MA", "seasonal AR", "seasonal MA"
};

// The zeros of 1 − φ_1·z − … (AR side) or 1 + θ_1·z + … (MA side) all lie
// strictly outside the unit circle. A seasonal factor is a polynomial in
// z = L^s with the same coefficients, so the same test applies to it.
bool inside_region(const Factor& f) {
    const Vec poly = f.ar_side ? ar_polynomial(f.coefficients) : ma_polynomial(f.coefficients);
    return is_stationary_polynomial(poly);
}

std::string region_message(const ModelSpec& spec, const Factor& f) {
    std::string names;
    for (std::size_t i = 0; i < f.coefficients.size(); ++i) {
        if (i > 0) names += ", ";
        names += param_name(spec, f.offset + i);
    }
    std::string msg = "start_params: ";
    msg += f.label;
    msg += " coefficients (" + names + ") are not ";
    msg += f.ar_side ? "stationary" : "invertible";
    msg += ": their lag polynomial has a zero on or inside the unit circle, which ";
    msg += f.ar_side ? "enforce_stationarity" : "enforce_invertibility";
    msg += " rules out";
    return msg;
}

double max_abs(const Vec& x) {
    double m = 0.0;
    for (double v : x) m = std::max(m, std::abs(v));
    return m;
}

bool has_linear_trend(TrendKind trend) {
    return trend == TrendKind::Linear || trend == TrendKind::ConstantLinear;
}

}  // namespace

std::string param_name(const ModelSpec& spec, u64 index) {
    auto numbered = [](const char* prefix, u64 k) {
        std::string name(prefix);
        name += std::to_string(k);
        return name;
    };
    const u64 n_trend = spec.n_trend();
    if (index < n_trend) {
        // "t" alone is a drift; "ct" is an intercept, then a drift.
        if (spec.trend == TrendKind::Linear || index == 1) return "drift";
        return "intercept";
    }
    index -= n_trend;
    if (index < spec.n_exog) return numbered("x", index + 1);
    index -= spec.n_exog;
    if (index < spec.p) return numbered("ar.L", index + 1);
    index -= spec.p;
    if (index < spec.q) return numbered("ma.L", index + 1);
    index -= spec.q;
    if (index < spec.P) return numbered("ar.S.L", (index + 1) * spec.s);
    index -= spec.P;
    if (index < spec.Q) return numbered("ma.S.L", (index + 1) * spec.s);
    return "sigma2";
}

Status check_finite_params(const Vec& params, const ModelSpec& spec, std::string_view what) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!std::isfinite(params[i])) {
            return ModelError::invalid_input(std::string(what) + ": " + param_name(spec, i) + " (index " +
                                             std::to_string(i) + ") must be finite, got " +
                                             format_double(params[i]));
        }
    }
    return ok_status();
}

Status check_start_params(const Vec& start, const ModelSpec& spec) {
    if (auto finite = check_finite_params(start, spec, "start_params"); !finite) return finite;
    Result<SplitParams> split = split_params(start, spec);
    if (!split) return std::move(split).error();
    const SplitParams& b = *split;
    const u64 ar_at = spec.n_trend() + spec.n_exog;
    const u64 ma_at = ar_at + spec.p;
    const u64 sar_at = ma_at + spec.q;
    const u64 sma_at = sar_at + spec.P;
    const Factor factors[] = {
        {b.ar, ar_at, true, "AR"},
        {b.ma, ma_at, false, "MA"},
        {b.seasonal_ar, sar_at, true, "seasonal AR"},
        {b.seasonal_ma, sma_at, false, "seasonal MA"},
    };
    for (const Factor& f : factors) {
        const bool enforced = f.ar_side ? spec.enforce_stationarity : spec.enforce_invertibility;
        if (enforced && !f.coefficients.empty() && !inside_region(f))
            return ModelError::invalid_input(region_message(spec, f));
    }
    return check_variance(b);
}

std::string no_variation_message(const ModelSpec& spec) {
    return "the series has no variation left after differencing (d=" + std::to_string(spec.d) +
           ", D=" + std::to_string(spec.D) +
           ") and removing its mean, trend and regressors: the innovation variance would be zero";
}

Status check_series_variation(const Vec& y, const ModelSpec& spec, const Columns* exog) {
    Vec w = difference_series(y, spec);
    // Differences that a missing observation touched are left out, with
    // the same rows of the trend and the columns (kept_rows).
    std::vector<std::size_t> kept_rows;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (!std::isnan(w[i])) kept_rows.push_back(i);
    const bool compact = kept_rows.size() != w.size();
    auto compacted = [&](const Vec& v) {
        if (!compact) return v;
        Vec out;
        out.reserve(kept_rows.size());
        for (std::size_t i : kept_rows) out.push_back(i < v.size() ? v[i] : 0.0);
        return out;
    };
    const std::size_t rows = w.size();
    w = compacted(w);
    const std::size_t m = w.size();
    if (m < 2) return ok_status();

    // Span{1, columns} contains w exactly when span{columns − their first
    // row} contains w − w_0; subtracting the first values instead of fitting
    // the constant keeps a constant w exactly zero, with no rounding from a
    // computed mean.
    std::vector<Vec> columns;
    if (has_linear_trend(spec.trend)) {
        Vec t(rows);
        for (std::size_t i = 0; i < rows; ++i) t[i] = static_cast<double>(i);
        columns.push_back(compacted(t));
    }
    if (exog) {
        for (const Vec& x : *exog) {
            if (x.size() != y.size()) return ok_status();
            columns.push_back(compacted(difference_series(x, spec)));
        }
    }

    VectorXd r(static_cast<Index>(m));
    for (std::size_t i = 0; i < m; ++i) r(static_cast<Index>(i)) = w[i] - w[0];

    // Each column shifted to start at 0 and scaled to a largest magnitude of
    // 1; a column that is constant after differencing adds nothing.
    std::vector<Vec> kept;
    for (Vec& c : columns) {
        const double first = c[0];
        for (double& v : c) v -= first;
        const double scale = max_abs(c);
        if (!(scale > 0.0) || !std::isfinite(scale)) continue;
        for (double& v : c) v /= scale;
        kept.push_back(std::move(c));
    }
    if (!kept.empty()) {
        MatrixXd X(static_cast<Index>(m), static_cast<Index>(kept.size()));
        for (std::size_t j = 0; j < kept.size(); ++j)
            for (std::size_t i = 0; i < m; ++i) X(static_cast<Index>(i), static_cast<Index>(j)) = kept[j][i];
        // The residual of the orthogonal projection onto the columns' span,
        // through the Householder reflections: r = Q·[0; Q₂ᵀ·r]. Its
        // rounding depends on |r| only, not on the size of the least-squares
        // coefficients, which nearly dependent regressors make large.
        Eigen::ColPivHouseholderQR<MatrixXd> qr(X);
        qr.setThreshold(kRankThreshold);
        const Index rank = qr.rank();
        VectorXd c = qr.householderQ().transpose() * r;
        c.head(rank).setZero();
        r = qr.householderQ() * c;
    }

    // Computed as written, the bound cannot overflow for any finite y.
    const double bound =
        kNoVariationTolerance * max_abs(y) * std::ldexp(1.0, static_cast<int>(spec.d + spec.D));
    for (Index i = 0; i < r.size(); ++i) {
        // Not finite: differences that overflowed, which is no proof of a
        // constant series; the filter reports the overflow.
        if (!(std::abs(r(i)) <= bound)) return ok_status();
    }
    return ModelError::data_error(no_variation_message(spec));
}

namespace {

// A differenced regressor counts as lying in the span of the trend's terms
// and the columns before it when what is left of it after projecting it
// onto them is at most this fraction of its length: rounding in the
// differences leaves 1e-15 to 1e-13 there, and a regressor that merely
// correlates strongly with the others (seasonal harmonics beside a trend)
// leaves 1e-4 and more.
constexpr double kCollinearTolerance = 1e-9;
// A term of the combination counts when its share of the column's length
// exceeds this.
constexpr double kTermShare = 1e-8;

double norm2(const Vec& x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    return std::sqrt(s);
}

double dot(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

std::string exog_label(u64 j) { return "x" + std::to_string(j + 1) + " (exog column " + std::to_string(j) + ")"; }

std::string differencing_note(const ModelSpec& spec) {
    if (spec.d + spec.D == 0) return "";
    return " after differencing (d=" + std::to_string(spec.d) + ", D=" + std::to_string(spec.D) + ")";
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// One column of the span built so far: its values as differenced (for the
// coefficients of a combination) and its name.
struct SpanTerm {
    Vec values;
    std::string name;
    bool trend;
};

// The terms of `terms` that z is made of: least squares of z on their
// values, keeping those whose contribution is more than a rounding share
// of |z|.
std::vector<const SpanTerm*> combination_of(const Vec& z, const std::vector<SpanTerm>& terms) {
    const auto m = static_cast<Index>(z.size());
    const auto k = static_cast<Index>(terms.size());
    MatrixXd A(m, k);
    VectorXd b(m);
    for (Index i = 0; i < m; ++i) b(i) = z[static_cast<std::size_t>(i)];
    for (Index j = 0; j < k; ++j)
        for (Index i = 0; i < m; ++i) A(i, j) = terms[static_cast<std::size_t>(j)].values[static_cast<std::size_t>(i)];
    const VectorXd c = A.colPivHouseholderQr().solve(b);
    const double length = b.norm();
    std::vector<const SpanTerm*> out;
    for (Index j = 0; j < k; ++j) {
        if (std::abs(c(j)) * A.col(j).norm() > kTermShare * length) out.push_back(&terms[static_cast<std::size_t>(j)]);
    }
    return out;
}

}  // namespace

Result<std::optional<std::string>> check_regressors(const ModelSpec& spec, const Columns* exog, std::size_t n) {
    if (exog == nullptr || exog->empty()) return std::optional<std::string>();
    for (const Vec& x : *exog) {
        if (x.size() != n) return std::optional<std::string>();
    }
    const u64 lost = spec.d + spec.s * spec.D;
    if (n <= lost + 1) return std::optional<std::string>();
    const std::size_t m = n - static_cast<std::size_t>(lost);

    // The trend's terms as the differenced series sees them: the trend enters
    // the state intercept, so "c" is a constant of the differenced series (the
    // intercept without differencing, the drift with it) and "ct" adds a slope.
    // The slope of "t" alone is not a column of the regression (in intercept
    // form its level moves with the AR coefficients), so it joins nothing.
    std::vector<SpanTerm> terms;
    std::vector<Vec> basis;  // orthonormal, spanning `terms`
    auto extend = [&](const Vec& v) {
        // Gram–Schmidt twice: the second pass removes what rounding left of
        // the components along the basis.
        Vec r = v;
        for (int pass = 0; pass < 2; ++pass)
            for (const Vec& q : basis) {
                const double c = dot(q, r);
                for (std::size_t i = 0; i < m; ++i) r[i] -= c * q[i];
            }
        return r;
    };
    auto add_term = [&](Vec values, std::string name, bool trend) {
        const double length = norm2(values);
        Vec unit = values;
        for (double& v : unit) v /= length;
        Vec r = extend(unit);
        const double left = norm2(r);
        for (double& v : r) v /= left;
        basis.push_back(std::move(r));
        terms.push_back(SpanTerm{std::move(values), std::move(name), trend});
    };
    const bool has_constant = spec.trend == TrendKind::Constant || spec.trend == TrendKind::ConstantLinear;
    if (has_constant) add_term(Vec(m, 1.0), "the trend's constant", true);
    if (spec.trend == TrendKind::ConstantLinear) {
        Vec t(m);
        for (std::size_t i = 0; i < m; ++i) t[i] = static_cast<double>(i);
        add_term(std::move(t), "the trend's slope", true);
    }
    const char* trend_name = spec.trend == TrendKind::ConstantLinear ? "ct" : "c";

    std::vector<std::string> faults;
    for (std::size_t j = 0; j < exog->size(); ++j) {
        const Vec& x = (*exog)[j];
        Vec z = difference_series(x, spec);
        const double bound = kNoVariationTolerance * max_abs(x) * std::ldexp(1.0, static_cast<int>(spec.d + spec.D));
        if (!(max_abs(z) > bound)) {
            faults.push_back(exog_label(j) + " is zero" + differencing_note(spec));
            continue;
        }
        const double length = norm2(z);
        if (!std::isfinite(length)) return std::optional<std::string>();  // overflowed: the filter reports it
        Vec unit = z;
        for (double& v : unit) v /= length;
        if (basis.empty() || norm2(extend(unit)) > kCollinearTolerance) {
            add_term(std::move(z), "x" + std::to_string(j + 1), false);
            continue;
        }
        const std::vector<const SpanTerm*> parts = combination_of(z, terms);
        if (parts.empty()) {
            add_term(std::move(z), "x" + std::to_string(j + 1), false);
            continue;
        }
        bool trend_only = true;
        std::vector<std::string> names;
        for (const SpanTerm* t : parts) {
            trend_only = trend_only && t->trend;
            names.push_back(t->name);
        }
        if (trend_only) {
            const bool constant = parts.size() == 1 && parts.front() == &terms.front();
            return ModelError::invalid_input(
                "exog column " + std::to_string(j) + " (x" + std::to_string(j + 1) + ") is " +
                (constant ? "constant" : "a linear function of time") + differencing_note(spec) +
                ", which makes it collinear with the trend (trend='" + trend_name +
                "'): the coefficients of the column and of the trend are not identified; drop the column or the "
                "trend");
        }
        faults.push_back(exog_label(j) + " is a linear combination of " + joined(names));
    }
    if (faults.empty()) return std::optional<std::string>();
    std::string text = "exog is rank-deficient" + differencing_note(spec) + ": ";
    for (std::size_t i = 0; i < faults.size(); ++i) text += (i > 0 ? "; " : "") + faults[i];
    text += ". The coefficients of these columns are not identified and their standard errors are not defined; "
            "drop the dependent columns";
    return std::optional<std::string>(std::move(text));
}

}  // namespace velmora
