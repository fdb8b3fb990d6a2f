#include "core/diagnostics/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/diagnostics/residuals.hpp"
#include "core/util/distributions.hpp"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr u64 kMaxLjungBoxLags = 10;

// Why a test fell back to its default value (see the grading of
// residual_tests). The minimum counts: Ljung–Box needs a lag-1 product,
// Jarque–Bera m > 2, and the variance ratio h = round(m/3) > 1 with 2h ≤ m,
// which m = 5 first meets.
constexpr const char* kTooFewForLjungBox = "fewer than 2 residuals";
constexpr const char* kTooFewForJarqueBera = "fewer than 3 residuals";
constexpr const char* kTooFewForVarianceRatio = "fewer than 5 residuals";
constexpr const char* kNoVariation = "the residuals have no variation";
constexpr const char* kNoVariationInFirstThird = "the first third of the residuals has no variation";
constexpr const char* kNotFinite = "its statistic is not finite";

// The mean as r_0 + mean(r_t − r_0): residuals that are all equal have
// exactly their common value as mean and so exactly zero deviations, which
// the degenerate cases below test for; a plain sum would leave deviations
// of rounding size (thirty times 0.7 does not sum to 21).
double mean_of(std::span<const double> r) {
    const double origin = r.front();
    double sum = 0.0;
    for (double x : r) sum += x - origin;
    return origin + sum / static_cast<double>(r.size());
}

// Σ (r_t − mean)² over the block.
double squared_deviations(std::span<const double> r) {
    if (r.empty()) return 0.0;
    const double mean = mean_of(r);
    double ss = 0.0;
    for (double x : r) ss += (x - mean) * (x - mean);
    return ss;
}

}  // namespace

LjungBox ljung_box(std::span<const double> r, u64 k_params) {
    const std::size_t m = r.size();
    const u64 lags = std::min<u64>(kMaxLjungBoxLags, std::max<u64>(1, m / 5));
    if (m == 0) return LjungBox{0.0, 1.0, 1, kTooFewForLjungBox};
    const double mean = mean_of(r);
    double S = 0.0;
    for (double x : r) S += (x - mean) * (x - mean);
    if (!(S > 0.0)) return LjungBox{0.0, 1.0, lags, m < 2 ? kTooFewForLjungBox : kNoVariation};

    const double md = static_cast<double>(m);
    double sum = 0.0;
    for (u64 k = 1; k <= lags; ++k) {
        double acov = 0.0;
        for (std::size_t t = 0; t + k < m; ++t) acov += (r[t] - mean) * (r[t + k] - mean);
        const double rho = acov / S;
        sum += rho * rho / (md - static_cast<double>(k));
    }
    LjungBox out;
    out.stat = md * (md + 2.0) * sum;
    out.df = k_params < lags ? lags - k_params : lags;
    out.pvalue = distributions::chi_squared_upper_tail(static_cast<double>(out.df), out.stat);
    return out;
}

TestStatistic jarque_bera(std::span<const double> r) {
    const std::size_t m = r.size();
    if (m <= 2) return TestStatistic{0.0, 1.0, kTooFewForJarqueBera};
    const double md = static_cast<double>(m);
    const double mean = mean_of(r);
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (double x : r) {
        const double e = x - mean;
        const double e2 = e * e;
        s2 += e2;
        s3 += e2 * e;
        s4 += e2 * e2;
    }
    const double var = s2 / md;
    if (!(var > 0.0)) return TestStatistic{0.0, 1.0, kNoVariation};
    const double skewness = (s3 / md) / std::pow(var, 1.5);
    const double excess = (s4 / md) / (var * var) - 3.0;
    TestStatistic out;
    out.stat = md / 6.0 * (skewness * skewness + excess * excess / 4.0);
    out.pvalue = distributions::chi_squared_upper_tail(2.0, out.stat);
    return out;
}

TestStatistic variance_ratio(std::span<const double> r) {
    const std::size_t m = r.size();
    // round(m/3), halves away from zero; m/3 is never negative or NaN.
    const std::size_t h = static_cast<std::size_t>(std::round(static_cast<double>(m) / 3.0));
    if (!(h > 1 && 2 * h <= m)) return TestStatistic{1.0, 1.0, kTooFewForVarianceRatio};
    const double dof = static_cast<double>(h - 1);
    const double first = squared_deviations(r.first(h)) / dof;
    const double last = squared_deviations(r.last(h)) / dof;
    if (!(first > 0.0)) return TestStatistic{kInf, 0.0, kNoVariationInFirstThird};
    TestStatistic out;
    out.stat = last / first;
    const double lower = distributions::fisher_f_cdf(dof, dof, out.stat);
    const double upper = distributions::fisher_f_upper_tail(dof, dof, out.stat);
    const double tail = std::min(lower, upper);
    out.pvalue = std::isnan(tail) ? 2.0 * lower : 2.0 * tail;
    return out;
}

DiagnosticsResult residual_tests(std::span<const double> r, u64 k_params) {
    DiagnosticsResult d;
    LjungBox lb = ljung_box(r, k_params);
    d.ljung_box_stat = lb.stat;
    d.ljung_box_pvalue = lb.pvalue;
    d.ljung_box_df = lb.df;
    TestStatistic jb = jarque_bera(r);
    d.jarque_bera_stat = jb.stat;
    d.jarque_bera_pvalue = jb.pvalue;
    TestStatistic het = variance_ratio(r);
    d.het_stat = het.stat;
    d.het_pvalue = het.pvalue;

    const auto non_finite = static_cast<std::size_t>(
        std::count_if(r.begin(), r.end(), [](double x) { return !std::isfinite(x); }));
    if (non_finite > 0) {
        d.status = "failed";
        d.message = std::to_string(non_finite) + " of " + std::to_string(r.size()) +
                    " standardized residuals are not finite; no test is computed from them";
        return d;
    }
    auto grade = [](const char*& reason, double stat, double pvalue) {
        if (!reason && !(std::isfinite(stat) && std::isfinite(pvalue))) reason = kNotFinite;
    };
    grade(lb.not_computed, lb.stat, lb.pvalue);
    grade(jb.not_computed, jb.stat, jb.pvalue);
    grade(het.not_computed, het.stat, het.pvalue);
    const std::pair<const char*, const char*> tests[] = {
        {"Ljung-Box", lb.not_computed}, {"Jarque-Bera", jb.not_computed}, {"heteroskedasticity", het.not_computed}};
    std::string message;
    int missing = 0;
    for (const auto& [name, reason] : tests) {
        if (!reason) continue;
        if (missing++ > 0) message += "; ";
        message += name;
        message += " not computed: ";
        message += reason;
    }
    if (missing > 0) {
        d.status = missing == 3 ? "failed" : "partial";
        d.message = std::move(message);
    }
    return d;
}

Result<DiagnosticsResult> diagnostics(const Vec& y, const ModelSpec& spec, const Vec& params,
                                      const Columns* exog) {
    auto split = split_params(params, spec);
    if (!split) return std::move(split).error();
    auto res = residuals(y, spec, *split, exog);
    if (!res) return std::move(res).error();
    const std::span<const double> all(res->standardized_residuals);
    // The filter fails unless burn < the number of innovations.
    const std::size_t burn = std::min<std::size_t>(res->burn, all.size());
    if (!spec.skip_missing) return residual_tests(all.subspan(burn), params.size());
    // The tests run on the observed residuals, in order (the missing values
    // and the differences they touch have none), as statsmodels drops them.
    Vec observed;
    observed.reserve(all.size() - burn);
    for (std::size_t t = burn; t < all.size(); ++t)
        if (!std::isnan(res->residuals[t])) observed.push_back(all[t]);
    return residual_tests(observed, params.size());
}

}  // namespace velmora
