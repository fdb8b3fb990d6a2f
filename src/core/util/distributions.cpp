#include "core/util/distributions.hpp"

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

double normal_quantile(double p) { return boost::math::quantile(Normal(0.0, 1.0), p); }

double chi_squared_upper_tail(double df, double x) {
    return boost::math::cdf(boost::math::complement(ChiSquared(df), x));
}

double fisher_f_cdf(double df1, double df2, double x) { return boost::math::cdf(FisherF(df1, df2), x); }

double fisher_f_upper_tail(double df1, double df2, double x) {
    return boost::math::cdf(boost::math::complement(FisherF(df1, df2), x));
}

}  // namespace velmora::distributions
