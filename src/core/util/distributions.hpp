// Distribution functions of the test statistics, from Boost.Math with a
// policy under which nothing throws: an argument outside a distribution's
// domain (a non-positive number of degrees of freedom, a NaN) gives NaN.
#pragma once

namespace velmora::distributions {

// Φ(x), the standard normal distribution function.
double normal_cdf(double x);
// 1 − Φ(x), computed as the upper tail itself so that it keeps its relative
// accuracy where Φ(x) rounds to 1.
double normal_upper_tail(double x);
// Φ⁻¹(p): −∞ for p ≤ 0, +∞ for p ≥ 1, NaN for NaN. The library's one
// normal quantile (forecast intervals and inference both come here).
double normal_quantile(double p);

// The quantile z of a two-sided interval at level alpha in (0, 1),
// −Φ⁻¹(alpha/2): finite for every alpha in (0, 1).
double interval_quantile(double alpha);

// Upper tail 1 − F(x) of the chi-squared distribution with df degrees of freedom.
double chi_squared_upper_tail(double df, double x);

// Distribution function and upper tail of Fisher's F(df1, df2).
double fisher_f_cdf(double df1, double df2, double x);
double fisher_f_upper_tail(double df1, double df2, double x);

}  // namespace velmora::distributions
