// Classical tests on the standardized one-step-ahead residuals of a model:
// Ljung–Box for autocorrelation, Jarque–Bera for normality, and a two-sided
// variance-ratio test of the last third of the sample against the first
// third for heteroskedasticity.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/util/error.hpp"

namespace velmora {

struct DiagnosticsResult {
    double ljung_box_stat = 0.0;
    double ljung_box_pvalue = 1.0;
    u64 ljung_box_df = 1;
    double jarque_bera_stat = 0.0;
    double jarque_bera_pvalue = 1.0;
    double het_stat = 1.0;    // variance of the last block over that of the first
    double het_pvalue = 1.0;  // two-sided, F(h − 1, h − 1)
    // Graded as inference grades its standard errors: "ok" when all three
    // tests were computed from the residuals, "partial" when one or two fell
    // back to their default values or came out non-finite, "failed" when all
    // three did. The message (absent when "ok") names each such test and why.
    std::string status = "ok";
    std::optional<std::string> message;
};

struct LjungBox {
    double stat = 0.0;
    double pvalue = 1.0;
    u64 df = 1;
    // Why the statistic is a default rather than computed; nullptr when it
    // was computed.
    const char* not_computed = nullptr;
};

struct TestStatistic {
    double stat = 0.0;
    double pvalue = 1.0;
    const char* not_computed = nullptr;  // as in LjungBox
};

// Ljung–Box Q over L = min(10, max(1, ⌊m/5⌋)) lags,
//   Q = m·(m + 2)·Σ_{k=1..L} ρ_k²/(m − k),
// with ρ_k the sample autocorrelation about the mean (denominator Σ(r − r̄)²).
// Q is referred to chi-squared with L − k_params degrees of freedom, or L when
// k_params ≥ L (the reduction would leave no degrees of freedom).
// Degenerate residuals (none, or all equal) give Q = 0, p = 1.
LjungBox ljung_box(std::span<const double> r, u64 k_params);

// Jarque–Bera JB = (m/6)·(skewness² + excess kurtosis²/4) with the biased
// (divide-by-m) moments, against chi-squared(2); 0 and p = 1 for m ≤ 2 or
// residuals without spread.
TestStatistic jarque_bera(std::span<const double> r);

// H = s²_last/s²_first over the first and last h = round(m/3) residuals,
// each block about its own mean with h − 1 degrees of freedom; p-value
// 2·min(F(H), 1 − F(H)) under F(h − 1, h − 1). 1 and 1 unless h > 1 and
// 2h ≤ m; +inf and 0 when the first block has no spread.
TestStatistic variance_ratio(std::span<const double> r);

// The three tests on the given standardized residuals, graded; k_params
// enters the Ljung–Box degrees of freedom. A test whose statistic or p-value
// is not finite counts as not computed ("its statistic is not finite"), and
// when any residual is not finite no test counts as computed (the residuals
// then say nothing about the model).
DiagnosticsResult residual_tests(std::span<const double> r, u64 k_params);

// Residuals of one filter pass at the constrained params, and the three
// tests on their standardized values from the `burn`-th on: the leading
// innovations of the diffuse states have prediction variances from the
// initial 1e6 and would bias the tests (towards excess kurtosis and a
// variance change between the thirds).
Result<DiagnosticsResult> diagnostics(const Vec& y, const ModelSpec& spec, const Vec& params,
                                      const Columns* exog);

}  // namespace velmora
