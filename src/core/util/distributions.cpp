#include "core/util/distributions.hpp"

#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/policies/policy.hpp>

namespace velmora::distributions {

namespace {

namespace bp = boost::math::policies;

// Every error category returns a value (NaN, or the limit for overflow)
// instead of throwing.
using NoThrow = bp::policy<bp::domain_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>,
                           bp::overflow_error<bp::ignore_error>, bp::underflow_error<bp::ignore_error>,
                           bp::denorm_error<bp::ignore_error>, bp::evaluation_error<bp::ignore_error>,
                           bp::rounding_error<bp::ignore_error>,
                           bp::indeterminate_result_error<bp::ignore_error>>;

using Normal = boost::math::normal_distribution<double, NoThrow>;
using ChiSquared = boost::math::chi_squared_distribution<double, NoThrow>;
using FisherF = boost::math::fisher_f_distribution<double, NoThrow>;

}  // namespace

double normal_cdf(double x) { return boost::math::cdf(Normal(0.0, 1.0), x); }

double normal_upper_tail(double x) { return boost::math::cdf(boost::math::complement(Normal(0.0, 1.0), x)); }

double normal_quantile(double p) {
    if (std::isnan(p)) return p;
    if (p <= 0.0) return -std::numeric_limits<double>::infinity();
    if (p >= 1.0) return std::numeric_limits<double>::infinity();
    return boost::math::quantile(Normal(0.0, 1.0), p);
}

// z = Φ⁻¹(1 − α/2) = −Φ⁻¹(α/2) by the symmetry of the normal law. The
// second form keeps the tail probability as given: 1 − α/2 rounds to 1 for
// α below about 1.1e-16 (Φ⁻¹(1) = ∞ would give infinite limits, and NaN
// where the variance is 0), while α/2 is exact down to the subnormals. Only
// the smallest subnormal α has α/2 = 0; there z(α/2) is z(α) + ln 2/z(α),
// the first-order step of the Mills-ratio tail ln p ≈ −z²/2 − ln z − ln √(2π)
// (an error below 1e-4, at z ≈ 38.5).
double interval_quantile(double alpha) {
    const double p = alpha / 2.0;
    if (p > 0.0 || !(alpha > 0.0)) return -normal_quantile(p);
    const double z = -normal_quantile(alpha);
    return z + std::log(2.0) / z;
}

double chi_squared_upper_tail(double df, double x) {
    return boost::math::cdf(boost::math::complement(ChiSquared(df), x));
}

double fisher_f_cdf(double df1, double df2, double x) { return boost::math::cdf(FisherF(df1, df2), x); }

double fisher_f_upper_tail(double df1, double df2, double x) {
    return boost::math::cdf(boost::math::complement(FisherF(df1, df2), x));
}

}  // namespace velmora::distributions
