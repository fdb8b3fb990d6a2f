/*
 * Tests forecast, rolling_forecast and the normal-quantile helpers. The forecasts are checked
 * against closed forms, hand-built reference computations and exact error messages. The helpers in
 * the anonymous namespace build model specs, reproducible noise and lag polynomials.
 * differencing_polynomial, apply_poly and integrate_by_hand redo simple differencing and its
 * inversion outside the library. psi_weights, multiply and lag_poly give the reference
 * forecast-error variances. Parameter vectors are always laid out as trend coefficients,
 * regression coefficients, AR, MA, seasonal AR, seasonal MA, then σ² unless the scale is
 * concentrated, which is the layout split_params is fed.
 */
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

#include "core/forecast/forecast.hpp"
#include "core/util/distributions.hpp"
#include "core/forecast/rolling.hpp"
#include "core/model/params.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

using namespace velmora;
using velmora::testing_support::diffuse;
using velmora::testing_support::load_series;

namespace {

// Fills only the orders, trend and regressor count; every other ModelSpec field keeps its default.
// The defaults give a non-seasonal model with no trend and no regressors.
ModelSpec make_spec(u64 p, u64 d, u64 q, u64 P = 0, u64 D = 0, u64 Q = 0, u64 s = 0,
                    TrendKind trend = TrendKind::None, u64 n_exog = 0) {
    ModelSpec m;
    m.p = p; m.d = d; m.q = q; m.P = P; m.D = D; m.Q = Q; m.s = s;
    m.trend = trend;
    m.n_exog = n_exog;
    return m;
}

// Takes the spec by value and returns the modified copy, so it can wrap a make_spec call inline.
ModelSpec with_sd(ModelSpec m) {
    m.simple_differencing = true;
    return m;
}

// Records a non-fatal failure when the vector does not fit the spec's layout, so each caller must
// pass exactly the parameter count the spec asks for.
SplitParams split(const Vec& params, const ModelSpec& m) {
    auto sp = split_params(params, m);
    EXPECT_TRUE(sp.ok());
    return *sp;
}

// A reproducible Gaussian white-noise sequence (LCG + Box–Muller).
Vec white_noise(std::size_t n, std::uint64_t seed) {
    Vec out(n);
    std::uint64_t st = seed;
    auto uniform = [&] {
        // A 64-bit linear congruential step; unsigned wrap-around is the intended modulo 2^64. The
        // same seed always yields the same sequence, which keeps the tests reproducible.
        st = st * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the high bits of the state, which are better mixed than the low ones. The +0.5
        // keeps the result strictly above zero, so log(u1) below stays finite.
        return (static_cast<double>(st >> 11) + 0.5) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double u1 = uniform(), u2 = uniform();
        // The cosine branch of Box–Muller turns two uniforms into one standard normal value with
        // mean 0 and variance 1; the sine partner is not used.
        out[i] = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    return out;
}

// Coefficients of (1 − L)^d·(1 − L^s)^D, written out term by term.
Vec differencing_polynomial(u64 d, u64 D, u64 s) {
    Vec poly{1.0};
    // Multiplies poly in place by (1 − L^lag). Example: {1,0,0,0,−1} times (1 − L) gives
    // {1,−1,0,0,−1,1}, the coefficients for d = 1, D = 1, s = 4.
    auto times = [&](u64 lag) {
        Vec next(poly.size() + lag, 0.0);
        for (std::size_t i = 0; i < poly.size(); ++i) {
            next[i] += poly[i];
            next[i + lag] -= poly[i];
        }
        poly.swap(next);
    };
    // The factors commute, so applying the seasonal ones first changes nothing. With d = D = 0 the
    // result stays {1}.
    for (u64 i = 0; i < D; ++i) times(s);
    for (u64 i = 0; i < d; ++i) times(1);
    return poly;
}

// δ(L)·x for every t with a full window.
Vec apply_poly(const Vec& delta, const Vec& x) {
    // lag is the polynomial's degree, so the output has x.size() − lag values and is empty when x
    // is too short. Example: δ = {1,−1}, x = {3,5,4} gives {2,−1}.
    const std::size_t lag = delta.size() - 1;
    Vec out;
    for (std::size_t t = lag; t < x.size(); ++t) {
        double acc = 0.0;
        for (std::size_t i = 0; i < delta.size(); ++i) acc += delta[i] * x[t - i];
        out.push_back(acc);
    }
    return out;
}

// Inverts δ(L)·y = w forward from the observed y: y_(n+k) = w_k − Σ_(i≥1) δ_i·y_(n+k−i).
Vec integrate_by_hand(const Vec& delta, const Vec& y, const Vec& w) {
    // Starts from the observed levels so that the first steps take their lags from real data; y
    // needs at least delta.size() − 1 values.
    Vec ext = y;
    for (double wk : w) {
        double acc = wk;
        const std::size_t t = ext.size();
        // δ_0 is 1 for every polynomial built here, so no division is needed. Example: δ = {1,−1},
        // y ending in 10, w = {2,3} gives 12, then 15.
        for (std::size_t i = 1; i < delta.size(); ++i) acc -= delta[i] * ext[t - i];
        ext.push_back(acc);
    }
    // Returns only the appended levels, one per element of w.
    return Vec(ext.begin() + static_cast<std::ptrdiff_t>(y.size()), ext.end());
}

// ψ-weights of A(L)·y = M(L)·ε: ψ_j = M_j − Σ_(i≥1) A_i·ψ_(j−i).
Vec psi_weights(const Vec& A, const Vec& M, std::size_t count) {
    Vec psi(count, 0.0);
    for (std::size_t j = 0; j < count; ++j) {
        // Terms of M beyond its degree count as zero. A[0] is taken to be 1.
        double acc = j < M.size() ? M[j] : 0.0;
        // The bound i ≤ j uses only the ψ values already computed. Example: A = {1,−0.5}, M = {1}
        // gives ψ = 1, 0.5, 0.25.
        for (std::size_t i = 1; i < A.size() && i <= j; ++i) acc -= A[i] * psi[j - i];
        psi[j] = acc;
    }
    return psi;
}

Vec multiply(const Vec& a, const Vec& b) {
    // Plain polynomial product with a.size() + b.size() − 1 coefficients; both inputs must be
    // non-empty.
    Vec c(a.size() + b.size() - 1, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
    return c;
}

// Lag polynomial with the given coefficients at lags step, 2·step, … and
// sign applied to them: 1 + sign·c_1·L^step + ….
Vec lag_poly(const Vec& coeffs, std::size_t step, double sign) {
    // Empty coeffs gives {1}. Example: coeffs {0.5}, step 4, sign −1 gives {1,0,0,0,−0.5}.
    Vec p(coeffs.size() * step + 1, 0.0);
    p[0] = 1.0;
    // AR polynomials are built with sign −1, as in 1 − φL, and MA polynomials with +1.
    for (std::size_t j = 0; j < coeffs.size(); ++j) p[(j + 1) * step] = sign * coeffs[j];
    return p;
}

void expect_rel(double got, double want, double rel, const std::string& what) {
    // The tolerance is absolute for |want| ≤ 1 and relative above that. Example: rel 1e-12 with
    // want 300 allows 3e-10.
    EXPECT_NEAR(got, want, rel * std::max(1.0, std::abs(want))) << what;
}

}  // namespace

// ---------------------------------------------------------------- quantile

// The one normal quantile of the library, against SciPy 1.17's norm.ppf.
TEST(NormalQuantile, AgreesWithScipy) {
    const std::vector<std::pair<double, double>> cases = {
        {1e-300, -37.0470962993612},    {1e-12, -7.034483825301131},   {1e-06, -4.753424308822899},
        {0.001, -3.090232306167813},    {0.02425, -1.972961051311885}, {0.1, -1.2815515655446004},
        {0.3, -0.5244005127080409},     {0.7, 0.5244005127080407},     {0.975, 1.959963984540054},
        {0.999, 3.090232306167813},     {1 - 1e-9, 5.997807019601637},
    };
    // The tolerance is relative to |want|, so no case may have a zero reference; the median is
    // checked exactly in SpecialValues.
    for (const auto& [p, want] : cases)
        EXPECT_NEAR(distributions::normal_quantile(p), want, 1e-13 * std::abs(want)) << p;
}

TEST(NormalQuantile, SpecialValues) {
    EXPECT_EQ(distributions::normal_quantile(0.5), 0.0);
    const double inf = std::numeric_limits<double>::infinity();
    // Probabilities at or beyond the ends map to the infinities rather than NaN.
    EXPECT_EQ(distributions::normal_quantile(0.0), -inf);
    EXPECT_EQ(distributions::normal_quantile(-1.0), -inf);
    EXPECT_EQ(distributions::normal_quantile(1.0), inf);
    EXPECT_EQ(distributions::normal_quantile(2.0), inf);
    // NaN input propagates as NaN.
    EXPECT_TRUE(std::isnan(distributions::normal_quantile(std::nan(""))));
}

// z = −Φ⁻¹(α/2): finite for every α in (0, 1), where Φ⁻¹(1 − α/2) becomes
// infinite once 1 − α/2 rounds to 1 (α below about 1.1e-16).
TEST(IntervalQuantile, FiniteForEveryLevel) {
    // Boost's complement form computes the upper-tail quantile straight from α/2 without forming 1
    // − α/2, so the reference stays finite for tiny α.
    const boost::math::normal_distribution<double> nd;
    for (double alpha : {0.9, 0.5, 0.2, 0.1, 0.0485, 0.05, 0.01, 1e-4, 1e-8, 1e-12, 1e-16, 1e-17, 1e-20, 1e-100,
                         1e-300}) {
        const double want = boost::math::quantile(boost::math::complement(nd, alpha / 2.0));
        const double z = distributions::interval_quantile(alpha);
        EXPECT_TRUE(std::isfinite(z)) << alpha;
        EXPECT_NEAR(z, want, 1e-14 * want) << alpha;
    }
    // scipy.stats.norm.isf(5e-21) = 9.33604484923406.
    EXPECT_NEAR(distributions::interval_quantile(1e-20), 9.33604484923406, 1e-13 * 9.34);
    // 1 − 5e-18 rounds to exactly 1, so the old form overflows where interval_quantile does not.
    EXPECT_EQ(distributions::normal_quantile(1.0 - 1e-17 / 2.0), std::numeric_limits<double>::infinity());
    // The smallest subnormal, whose half rounds to zero.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // The assertion confirms that halving really underflows on this platform; otherwise the next
    // checks would not test the edge.
    ASSERT_EQ(tiny / 2.0, 0.0);
    EXPECT_TRUE(std::isfinite(distributions::interval_quantile(tiny)));
    // Even there, a smaller α still gives a strictly larger z.
    EXPECT_GT(distributions::interval_quantile(tiny), distributions::interval_quantile(2.0 * tiny));
}

// Where the old form Φ⁻¹(1 − α/2) is finite the two are one value up to the
// rounding of 1 − α/2: half an ulp of 1 relative to α/2, carried into z by
// d ln z / d ln p ≈ 1/z² in the tails.
TEST(IntervalQuantile, SameValueAsTheUpperQuantileWhereThatIsFinite) {
    for (double alpha : {0.9, 0.5, 0.3, 0.2, 0.1, 0.06, 0.04, 0.01, 1e-3, 1e-4, 1e-6, 1e-8, 1e-12}) {
        const double old_form = distributions::normal_quantile(1.0 - alpha / 2.0);
        // Example: α = 1e-12 with z ≈ 7.03 gives about 2.4e-6 relative slack. At α = 0.1 the
        // rounding term is about 4e-16, and the 1e-13 floor dominates.
        const double rounding = 1.2e-16 / alpha / (old_form * old_form);
        EXPECT_NEAR(distributions::interval_quantile(alpha), old_form, (rounding + 1e-13) * old_form) << alpha;
    }
}

TEST(IntervalQuantile, ForecastIntervalsStayFiniteForTinyAlpha) {
    // White noise with variance 4: the interval is ±2·z at every step.
    ModelSpec m = make_spec(0, 0, 0);
    auto r = forecast({1.0, -2.0, 0.5, 3.0}, m, split({4.0}, m), 3, 1e-20, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (std::size_t k = 0; k < 3; ++k) {
        // Exact equality: the mean is 0 and √4 is exactly 2, so the bound must be exactly twice
        // the quantile.
        EXPECT_EQ(r->ci_upper[k], 2.0 * distributions::interval_quantile(1e-20));
        EXPECT_EQ(r->ci_lower[k], -2.0 * distributions::interval_quantile(1e-20));
    }
    // A state known exactly: variance 0 and an interval of width 0, not NaN.
    auto known = forecast({1.0, 2.0, 3.0}, with_sd(make_spec(0, 1, 0)), split({1.0}, m), 1, 1e-20, nullptr, nullptr);
    ASSERT_TRUE(known.ok());
    // Arguments after the parameters are start, step and horizon. Origins 1 to 3 each give two
    // steps, and every step of a white-noise model has the same bound.
    auto rolled = rolling_forecast(Vec{1.0, -2.0, 0.5, 3.0}, m, split({4.0}, m), 1, 1, 2, 1e-20, nullptr);
    ASSERT_TRUE(rolled.ok()) << rolled.error().message();
    for (double v : rolled->ci_upper) EXPECT_EQ(v, 2.0 * distributions::interval_quantile(1e-20));
}

// Given parameters with a variance at or below zero are refused before any
// work, by every computation that starts from them; NaN goes its old way.
TEST(GivenParameters, NonPositiveVarianceIsRefused) {
    ModelSpec m = make_spec(1, 0, 0);
    const Vec y = load_series("Nile");
    // Both zero and a negative value must be refused, with identical wording across all four entry
    // points.
    for (double s2 : {-1.0, 0.0}) {
        const SplitParams sp = split({0.5, s2}, m);
        // The offending value is printed in its shortest form, "0" or "-1".
        const std::string message = "data error: variance sigma2 must be positive, got " + std::string(s2 == 0.0 ? "0" : "-1");
        auto f = forecast(y, m, sp, 3, 0.05, nullptr, nullptr);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().message(), message);
        // With p = 1 the layout is φ, σ² both with and without the difference, so the same split
        // parameters serve the differenced spec.
        auto sd = forecast(y, with_sd(make_spec(1, 1, 0)), sp, 3, 0.05, nullptr, nullptr);
        ASSERT_FALSE(sd.ok());
        EXPECT_EQ(sd.error().message(), message);
        auto roll = rolling_forecast(y, m, sp, 90, 1, 3, 0.05, nullptr);
        ASSERT_FALSE(roll.ok());
        EXPECT_EQ(roll.error().message(), message);
        auto ll = loglike_series(y, sp, m, nullptr);
        ASSERT_FALSE(ll.ok());
        EXPECT_EQ(ll.error().message(), message);
    }
    // NaN does not fail the positivity comparison. It reaches the filter, which reports non-finite
    // output instead.
    auto nan = loglike_series(y, split({0.5, std::nan("")}, m), m, nullptr);
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().message(), "data error: non-finite loglike/scale produced by Kalman filter");
}

// ------------------------------------------------------- closed-form cases

TEST(Forecast, WhiteNoise) {
    ModelSpec m = make_spec(0, 0, 0);
    // σ² = 4 with no trend, so every step has mean 0 and variance 4.
    auto r = forecast({1.0, -2.0, 0.5, 3.0}, m, split({4.0}, m), 5, 0.05, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->mean.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(r->mean[k], 0.0);
        EXPECT_EQ(r->variance[k], 4.0);
        // 3.919928 is 2 · 1.959964, the 95% quantile times the standard deviation of 2.
        EXPECT_NEAR(r->ci_upper[k], 3.919928, 1e-6);
        EXPECT_NEAR(r->ci_lower[k], -3.919928, 1e-6);
    }
}

// One parameterisation of the AR(1) closed-form test. trend_coeffs holds one value for Constant or
// Linear and two for ConstantLinear.
struct Ar1Case {
    const char* name;
    TrendKind trend;
    Vec trend_coeffs;
    bool with_exog;
    // When true, σ² is left out of the parameters and the scale is computed from the data.
    bool concentrate;
};

class Ar1Forecast : public ::testing::TestWithParam<Ar1Case> {};

// AR(1) with intercept c_t and a regression term: u_t = y_t − β·x_t,
// u_(t+1) = φ·u_t + c_t + ε. After the last observation u_(n−1) is known, so
//   mean_k = β·x_(n+k) + m_k,  m_0 = φ·u_(n−1) + c_(n−1),  m_k = φ·m_(k−1) + c_(n+k−1),
//   variance_k = σ²·Σ_(j≤k) φ^(2j).
TEST_P(Ar1Forecast, ClosedForm) {
    const auto& c = GetParam();
    const double phi = 0.7, sigma2 = 2.5, beta = 1.5;
    // One regressor when with_exog is set, none otherwise.
    ModelSpec m = make_spec(1, 0, 0, 0, 0, 0, 0, c.trend, c.with_exog ? 1 : 0);
    m.concentrate_scale = c.concentrate;
    // The push order below gives trend coefficients, β, φ, then σ², the layout split_params
    // expects.
    Vec params = c.trend_coeffs;
    if (c.with_exog) params.push_back(beta);
    params.push_back(phi);
    if (!c.concentrate) params.push_back(sigma2);
    Vec y = load_series("lynx");
    for (double& v : y) v = std::log(v);
    const std::size_t n = y.size();
    const u64 h = 8;
    // xf deliberately has h + 3 rows; the forecast must accept rows beyond the horizon.
    Columns x{Vec(n)}, xf{Vec(h + 3)};
    for (std::size_t t = 0; t < n; ++t) x[0][t] = std::sin(0.4 * static_cast<double>(t));
    // The regressor continues its observed pattern into the forecast periods, starting at time n.
    for (std::size_t k = 0; k < xf[0].size(); ++k)
        xf[0][k] = std::sin(0.4 * static_cast<double>(n + k));
    auto r = forecast(y, m, split(params, m), h, 0.1, c.with_exog ? &x : nullptr,
                      c.with_exog ? &xf : nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();

    // Intercept at time t. Constant gives c, Linear gives b·t with no constant, and ConstantLinear
    // gives a + b·t.
    auto trend_at = [&](double t) {
        switch (c.trend) {
            case TrendKind::Constant: return c.trend_coeffs[0];
            case TrendKind::Linear: return c.trend_coeffs[0] * t;
            case TrendKind::ConstantLinear: return c.trend_coeffs[0] + c.trend_coeffs[1] * t;
            default: return 0.0;
        }
    };
    // u is y with the regression term removed, the series the AR recursion acts on.
    auto u = [&](std::size_t t) { return y[t] - (c.with_exog ? beta * x[0][t] : 0.0); };
    // Concentrated: v_0 = u_0 − μ with the stationary mean μ = c_0/(1 − φ) and
    // F_0 = 1/(1 − φ²), then v_t = u_t − φ·u_(t−1) − c_(t−1), F = 1.
    double scale = sigma2;
    if (c.concentrate) {
        const double v0 = u(0) - trend_at(0.0) / (1 - phi);
        // Dividing v_0² by F_0 = 1/(1 − φ²) is the same as multiplying by 1 − φ².
        double S = v0 * v0 * (1 - phi * phi);
        for (std::size_t t = 1; t < n; ++t) {
            const double v = u(t) - phi * u(t - 1) - trend_at(static_cast<double>(t - 1));
            S += v * v;
        }
        // The concentrated scale is the average squared standardised innovation over all n
        // observations.
        scale = S / static_cast<double>(n);
    }
    // α = 0.1 gives a two-sided 90% interval, hence Φ⁻¹(0.95) ≈ 1.645.
    const double z = distributions::normal_quantile(0.95);
    // The intercept for step 0 is dated n − 1, one behind the forecast period, matching the
    // recursion in the comment above.
    double mk = phi * u(n - 1) + trend_at(static_cast<double>(n - 1));
    double var = scale, pw = 1.0;
    for (u64 k = 0; k < h; ++k) {
        if (k > 0) {
            mk = phi * mk + trend_at(static_cast<double>(n + k - 1));
            pw *= phi * phi;
            // Example with φ = 0.7 and σ² = 2.5: the variance is 2.5, then 2.5·1.49 = 3.725, then
            // 3.725 + 2.5·0.2401 = 4.32525.
            var += scale * pw;
        }
        // The regression term uses the future regressor of the same step.
        const double mean = mk + (c.with_exog ? beta * xf[0][k] : 0.0);
        expect_rel(r->mean[k], mean, 1e-12, "mean " + std::to_string(k));
        expect_rel(r->variance[k], var, 1e-12, "variance " + std::to_string(k));
        expect_rel(r->ci_lower[k], mean - z * std::sqrt(var), 1e-12, "lower");
        expect_rel(r->ci_upper[k], mean + z * std::sqrt(var), 1e-12, "upper");
    }
}

INSTANTIATE_TEST_SUITE_P(
    TrendsAndRegressors, Ar1Forecast,
    ::testing::Values(Ar1Case{"plain", TrendKind::None, {}, false, false},
                      Ar1Case{"constant", TrendKind::Constant, {0.4}, false, false},
                      Ar1Case{"linear", TrendKind::Linear, {0.01}, false, false},
                      Ar1Case{"constant_linear", TrendKind::ConstantLinear, {0.3, 0.002}, false, false},
                      Ar1Case{"exog", TrendKind::None, {}, true, false},
                      Ar1Case{"exog_ct_concentrated", TrendKind::ConstantLinear, {0.3, 0.002}, true, true},
                      Ar1Case{"concentrated", TrendKind::None, {}, false, true}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Forecast, StepsZeroReturnsEmptyEvenWithoutFutureRegressors) {
    ModelSpec m = make_spec(1, 0, 0, 0, 0, 0, 0, TrendKind::None, 1);
    Vec y{1, 2, 3, 2, 1, 2};
    Columns x{Vec{0, 1, 0, 1, 0, 1}};
    // No future regressors are given, yet h = 0 succeeds: their absence is not reported when
    // nothing is forecast.
    auto r = forecast(y, m, split({0.5, 0.5, 1.0}, m), 0, 0.05, &x, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->mean.empty() && r->variance.empty() && r->ci_lower.empty() && r->ci_upper.empty());
}

TEST(Forecast, ExplosiveModelReturnsNonFiniteValues) {
    // φ = 5: the stationary covariance does not exist (diffuse fall-back),
    // the forecasts overflow within the horizon and are returned as values.
    ModelSpec m = make_spec(1, 0, 0);
    Vec y = load_series("Nile");
    auto r = forecast(y, m, split({5.0, 1.0}, m), 10000, 0.05, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->mean.size(), 10000u);
    // The first step is still finite; only later steps overflow.
    EXPECT_TRUE(std::isfinite(r->mean[0]));
    EXPECT_FALSE(std::isfinite(r->mean.back()));
    EXPECT_FALSE(std::isfinite(r->variance.back()));
    // Written as "not negative" so that infinities and NaN, for which every comparison is false,
    // both pass.
    for (double v : r->variance) EXPECT_FALSE(v < 0.0);
}

// ------------------------------------------------------ checks and messages

struct FutureCase {
    const char* name;
    u64 h;
    bool give_future;
    // The future regressor columns handed to forecast when give_future is set.
    Columns future;
    // The exact expected error text.
    const char* message;
};

class FutureChecks : public ::testing::TestWithParam<FutureCase> {};

TEST_P(FutureChecks, Messages) {
    const auto& c = GetParam();
    // A (1,1,0) model with two regressors. The parameters below are β₁, β₂, φ, σ².
    ModelSpec m = make_spec(1, 1, 0, 0, 0, 0, 0, TrendKind::None, 2);
    const SplitParams sp = split({1.0, -1.0, 0.5, 1.0}, m);
    Columns x{Vec(20, 1.0), Vec(20, 2.0)};
    Vec y(20);
    for (std::size_t t = 0; t < 20; ++t) y[t] = std::cos(static_cast<double>(t));
    // The same checks hold on the direct path and under simple differencing.
    for (bool sd : {false, true}) {
        ModelSpec ms = m;
        ms.simple_differencing = sd;
        auto r = forecast(y, ms, sp, c.h, 0.05, &x, c.give_future ? &c.future : nullptr);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message) << "simple_differencing=" << sd;
    }
}

// A namespace-scope quiet NaN, used inside the case list below.
const double kNaN = std::nan("");

// The list follows the order in which the checks fire: presence, column count, each column's rows,
// then NaN or Inf anywhere in the column, including rows past h. Column 0 is checked completely
// before column 1. The count is checked even when h is 0.
INSTANTIATE_TEST_SUITE_P(
    InOrder, FutureChecks,
    ::testing::Values(
        FutureCase{"required", 3, false, {},
                   "invalid input: model has exogenous variables: future_exog is required for forecasting"},
        FutureCase{"count", 3, true, {Vec(3, 0.0)},
                   "invalid input: future_exog column count mismatch: expected 2, got 1"},
        FutureCase{"rows_first_short_column", 3, true, {Vec(3, 0.0), Vec(2, 0.0)},
                   "invalid input: future_exog column 1 has 2 rows but 3 forecast steps requested"},
        FutureCase{"rows_before_nan_of_later_column", 3, true, {Vec{0, 0, 0, kNaN}, Vec(1, 0.0)},
                   "invalid input: future_exog column 0 contains NaN or Inf values"},
        FutureCase{"nan_beyond_h", 3, true, {Vec(3, 0.0), Vec{0, 0, 0, 0, -INFINITY}},
                   "invalid input: future_exog column 1 contains NaN or Inf values"},
        FutureCase{"count_checked_at_h_zero", 0, true, {Vec(3, 0.0)},
                   "invalid input: future_exog column count mismatch: expected 2, got 1"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ForecastFromState, TrendStateIndexOutOfBounds) {
    // With d = 2 the model has two differencing states and one ARMA state, three in all.
    ModelSpec m = make_spec(0, 2, 0, 0, 0, 0, 0, TrendKind::Constant);
    const SplitParams sp = split({0.1, 1.0}, m);
    auto ss = build_state_space(m, sp, 5, nullptr);
    ASSERT_TRUE(ss.ok());
    // A state shorter than the differencing block cannot take the trend.
    auto r = forecast_from_state(*ss, Eigen::VectorXd::Zero(2), Eigen::MatrixXd::Zero(2, 2), 1.0,
                                 3, 0.05, nullptr, {}, TrendKind::Constant, {0.1}, 5, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "state space construction failed: trend state index 2 out of bounds (state dim=3)");
}

TEST(ForecastSimpleDifferencing, ObservedRegressorTooShortForTheDrop) {
    // Simple differencing with d = 1, D = 1, s = 4 drops d + s·D = 5 leading rows from y and from
    // each regressor.
    ModelSpec m = with_sd(make_spec(0, 1, 0, 0, 1, 0, 4, TrendKind::None, 1));
    Vec y(30);
    // A repeating pattern of period four plus a slow upward trend.
    for (std::size_t t = 0; t < 30; ++t) y[t] = static_cast<double>(t % 4) + 0.1 * static_cast<double>(t);
    Columns x{Vec(4, 1.0)};
    Columns xf{Vec(3, 1.0)};
    auto r = forecast(y, m, split({0.5, 1.0}, m), 3, 0.05, &x, &xf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid input: exog column 0 has 4 rows, but simple_differencing requires dropping 5 rows");
    // Enough rows for the drop but not the series length: the likelihood
    // path's own preparation refuses it with its message.
    Columns x2{Vec(20, 1.0)};
    auto r2 = forecast(y, m, split({0.5, 1.0}, m), 3, 0.05, &x2, &xf);
    ASSERT_FALSE(r2.ok());
    // 20 − 5 = 15 regressor rows against 30 − 5 = 25 observations.
    EXPECT_EQ(r2.error().message(),
              "invalid input: exog column 0 has 15 rows after simple_differencing, but y has 25 "
              "observations");
}

TEST(Forecast, FilterErrorsPassThrough) {
    ModelSpec m = make_spec(0, 0, 1);
    // Without enforced stationarity the start is diffuse, and the filter's burn-in of 2 leaves no
    // usable observation for n = 2.
    m.enforce_stationarity = false;
    auto r = forecast({1.0, 2.0}, m, split({0.4, 1.0}, m), 3, 0.05, nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "data error: Not enough observations: n=2 <= burn=2");
    ModelSpec d2 = with_sd(make_spec(0, 0, 0, 0, 2, 0, 4));
    auto r2 = forecast(Vec(30, 1.0), d2, split({1.0}, d2), 3, 0.05, nullptr, nullptr);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(),
              "state space construction failed: Seasonal differencing D > 1 is not yet supported");
}

// ------------------------------------------------------ simple differencing

TEST(ForecastSimpleDifferencing, RandomWalk) {
    ModelSpec m = with_sd(make_spec(0, 1, 0));
    const Vec y = load_series("Nile");
    auto r = forecast(y, m, split({1500.0}, m), 6, 0.05, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (std::size_t k = 0; k < 6; ++k) {
        // Exact: a random walk forecasts its last value at every step.
        EXPECT_EQ(r->mean[k], y.back());
        // The variance grows as k·σ²; at step 3 it is 4500.
        EXPECT_NEAR(r->variance[k], 1500.0 * static_cast<double>(k + 1), 1e-9);
        const double half = distributions::normal_quantile(0.975) * std::sqrt(1500.0 * static_cast<double>(k + 1));
        EXPECT_NEAR(r->ci_upper[k], y.back() + half, 1e-9);
        EXPECT_NEAR(r->ci_lower[k], y.back() - half, 1e-9);
    }
}

struct SdCase {
    const char* name;
    // Orders of the case; P is always 0 in this suite.
    u64 p, d, q, D, Q, s;
    bool with_exog;
    TrendKind trend;
};

class SdAgainstHand : public ::testing::TestWithParam<SdCase> {};

// The forecast under simple differencing is the forecast of the differenced
// model (differenced y, differenced regressors, the regressors of the
// forecast periods differenced behind the observed ones) integrated back.
// Here both steps are done by hand: the differencing polynomial δ(L) is
// applied directly, the differenced model is forecast on the path without
// differencing, and δ(L)·y = w is solved forward for the levels.
TEST_P(SdAgainstHand, MeanEqualsHandIntegration) {
    const auto& c = GetParam();
    Vec y = load_series("AirPassengers");
    for (double& v : y) v = std::log(v);
    const std::size_t n = y.size();
    // xf has h + 2 rows, again more than the horizon.
    const u64 h = 15;
    // A trending regressor: wrong handling (levels instead of differences)
    // shifts every forecast visibly.
    Columns x{Vec(n)}, xf{Vec(h + 2)};
    // One loop builds the regressor over observed and future periods, so xf continues x without a
    // break.
    for (std::size_t t = 0; t < n + h + 2; ++t) {
        const double tt = static_cast<double>(t);
        const double v = 0.02 * tt + 0.3 * std::sin(0.5 * tt);
        if (t < n) x[0][t] = v;
        else xf[0][t - n] = v;
    }
    const u64 n_exog = c.with_exog ? 1 : 0;
    ModelSpec m = with_sd(make_spec(c.p, c.d, c.q, 0, c.D, c.Q, c.s, c.trend, n_exog));
    Vec params;
    // The parameter order is trend, β, AR, MA, seasonal MA, σ²; no seasonal AR because P is 0.
    if (c.trend != TrendKind::None) params.push_back(0.001);
    if (c.with_exog) params.push_back(0.8);
    for (u64 i = 0; i < c.p; ++i) params.push_back(0.3);
    for (u64 i = 0; i < c.q; ++i) params.push_back(-0.4);
    for (u64 i = 0; i < c.Q; ++i) params.push_back(-0.5);
    params.push_back(0.002);
    auto r = forecast(y, m, split(params, m), h, 0.05, c.with_exog ? &x : nullptr,
                      c.with_exog ? &xf : nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();

    const Vec delta = differencing_polynomial(c.d, c.D, c.s);
    // The differenced series loses deg δ = d + s·D leading values.
    const Vec wy = apply_poly(delta, y);
    Columns wx{apply_poly(delta, x[0])};
    Vec joined = x[0];
    // Appending the first h future rows lets the differencing of the future periods reach back
    // into observed x, as the test's description requires.
    joined.insert(joined.end(), xf[0].begin(), xf[0].begin() + static_cast<std::ptrdiff_t>(h));
    const Vec wj = apply_poly(delta, joined);
    // Only the last h differenced values belong to the forecast periods.
    Columns wxf{Vec(wj.end() - static_cast<std::ptrdiff_t>(h), wj.end())};
    // d and D are set to 0 but s is kept, so the seasonal MA lag stays in place; this spec has no
    // simple differencing.
    ModelSpec plain = make_spec(c.p, 0, c.q, 0, 0, c.Q, c.s, c.trend, n_exog);
    auto w = forecast(wy, plain, split(params, plain), h, 0.05, c.with_exog ? &wx : nullptr,
                      c.with_exog ? &wxf : nullptr);
    ASSERT_TRUE(w.ok()) << w.error().message();
    // Solving δ(L)·y = w forward turns the differenced-model means into levels.
    const Vec levels = integrate_by_hand(delta, y, w->mean);
    for (std::size_t k = 0; k < h; ++k) expect_rel(r->mean[k], levels[k], 1e-12, "step " + std::to_string(k));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SdAgainstHand,
    ::testing::Values(SdCase{"d1_exog", 1, 1, 1, 0, 0, 0, true, TrendKind::None},
                      SdCase{"s4_exog", 1, 0, 0, 1, 1, 4, true, TrendKind::None},
                      SdCase{"d1_s4_exog", 0, 1, 1, 1, 1, 4, true, TrendKind::None},
                      SdCase{"d1_s12_exog_trend", 0, 1, 1, 1, 1, 12, true, TrendKind::Constant},
                      SdCase{"s12_seasonal", 1, 0, 0, 1, 1, 12, false, TrendKind::None},
                      SdCase{"d2", 1, 2, 0, 0, 0, 0, false, TrendKind::Linear},
                      SdCase{"d2_s4", 0, 2, 1, 1, 0, 4, false, TrendKind::None}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct PsiCase {
    const char* name;
    u64 p, d, q, P, D, Q, s;
    // The arma vector lists p AR, q MA, P seasonal AR and Q seasonal MA values in that order.
    Vec arma;  // φ…, θ…, Φ…, Θ…
};

class SdVariance : public ::testing::TestWithParam<PsiCase> {};

// Once the filter of the differenced series has settled, the past shocks are
// known and the h-step error of the integrated series is Σ_(j<k) ψ_j·ε_(n+k−1−j),
// ψ being the weights of φ(L)Φ(L^s)(1 − L)^d(1 − L^s)^D·y = θ(L)Θ(L^s)·ε.
TEST_P(SdVariance, EqualsPsiWeightSum) {
    const auto& c = GetParam();
    const double sigma2 = 1.7;
    ModelSpec m = with_sd(make_spec(c.p, c.d, c.q, c.P, c.D, c.Q, c.s));
    Vec params = c.arma;
    // σ² goes last, after the ARMA values.
    params.push_back(sigma2);
    const SplitParams sp = split(params, m);
    // A long series of the model itself (any series would do: the variance
    // does not depend on the data once the filter has settled).
    const std::size_t n = 800;
    Vec y = white_noise(n, 42);
    // An AR(1) with coefficient 0.5, integrated once in the next loop.
    for (std::size_t t = 1; t < n; ++t) y[t] += 0.5 * y[t - 1];
    for (std::size_t t = 1; t < n; ++t) y[t] += y[t - 1];
    const u64 h = 30;
    auto r = forecast(y, m, sp, h, 0.05, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();

    // A is φ(L)Φ(L^s) times δ(L), the full autoregressive side of the integrated model.
    Vec A = multiply(lag_poly(sp.ar, 1, -1.0), lag_poly(sp.seasonal_ar, c.s, -1.0));
    A = multiply(A, differencing_polynomial(c.d, c.D, c.s));
    const Vec M = multiply(lag_poly(sp.ma, 1, 1.0), lag_poly(sp.seasonal_ma, c.s, 1.0));
    // Example for arima011 with θ = 0.4: A = {1,−1} and M = {1,0.4} give ψ = 1, 1.4, 1.4.
    const Vec psi = psi_weights(A, M, h);
    double acc = 0.0;
    for (std::size_t k = 0; k < h; ++k) {
        acc += psi[k] * psi[k];
        // The k-th variance is σ² times the sum of the first k + 1 squared weights. For arima011
        // that is 1.7, then 1.7·2.96 = 5.032.
        expect_rel(r->variance[k], sigma2 * acc, 1e-8, "step " + std::to_string(k + 1));
    }
    // With one regular difference the running sum of the differenced
    // variances, σ²·(2 + ψ_1²) at step two, is wrong for any AR or MA term.
    if (c.d == 1 && c.D == 0) {
        // c.arma[c.p] is the first MA value, found after p AR values. For arima011 this gives
        // 3.672, against the correct 5.032.
        const double running = 2 * sigma2 + (c.q ? sigma2 * c.arma[c.p] * c.arma[c.p] : 0.0) +
                               (c.p ? sigma2 * c.arma[0] * c.arma[0] : 0.0);
        // The actual variance must differ from the running sum by more than 0.1% of it.
        EXPECT_GT(std::abs(r->variance[1] - running), 1e-3 * running);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, SdVariance,
    ::testing::Values(PsiCase{"arima011", 0, 1, 1, 0, 0, 0, 0, {0.4}},
                      PsiCase{"arima011_negative", 0, 1, 1, 0, 0, 0, 0, {-0.6}},
                      PsiCase{"arima110", 1, 1, 0, 0, 0, 0, 0, {0.6}},
                      PsiCase{"arima210", 2, 1, 0, 0, 0, 0, 0, {0.5, -0.3}},
                      PsiCase{"arima021", 0, 2, 1, 0, 0, 0, 0, {0.3}},
                      PsiCase{"airline_s4", 0, 1, 1, 0, 1, 1, 4, {-0.4, -0.5}},
                      PsiCase{"seasonal_ar_s4", 1, 0, 0, 1, 1, 0, 4, {0.5, 0.3}},
                      PsiCase{"airline_s12", 0, 1, 1, 0, 1, 1, 12, {-0.4, -0.3}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ForecastSimpleDifferencing, Arima011TwoStepClosedForm) {
    // σ²·(1 + (1 + θ)²), not the running sum σ²·(2 + θ²).
    const double theta = 0.4, sigma2 = 2.0;
    ModelSpec m = with_sd(make_spec(0, 1, 1));
    Vec y = white_noise(400, 7);
    // A random walk built from white noise.
    for (std::size_t t = 1; t < y.size(); ++t) y[t] += y[t - 1];
    auto r = forecast(y, m, split({theta, sigma2}, m), 2, 0.05, nullptr, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r->variance[0], sigma2, 1e-9);
    // ψ₁ = 1 + θ, so step two is 2·(1 + 1.96) = 5.92.
    EXPECT_NEAR(r->variance[1], sigma2 * (1 + (1 + theta) * (1 + theta)), 1e-9);
}

TEST(ForecastSimpleDifferencing, ConcentratedScaleMultipliesTheIntegratedVariance) {
    Vec y = load_series("Nile");
    ModelSpec full = with_sd(make_spec(1, 1, 1));
    ModelSpec conc = full;
    conc.concentrate_scale = true;
    // Concentrated: the parameters are only φ and θ.
    auto a = forecast(y, conc, split({0.3, -0.7}, conc), 12, 0.05, nullptr, nullptr);
    ASSERT_TRUE(a.ok());
    // The concentrated scale of the differenced series, from the filter.
    ModelSpec dm = make_spec(1, 0, 1);
    dm.concentrate_scale = true;
    Vec dy(y.size() - 1);
    // First differences, one shorter than y.
    for (std::size_t t = 0; t + 1 < y.size(); ++t) dy[t] = y[t + 1] - y[t];
    const SplitParams dsp = split({0.3, -0.7}, dm);
    auto ss = build_state_space(dm, dsp, dy.size(), nullptr);
    // The filter of the differenced model reports the concentrated scale it estimates.
    auto run = kalman_filter(dy, *ss, initialize_state(*ss, dm), {.concentrate_scale = true});
    ASSERT_TRUE(run.ok());
    // Handing that scale to the unconcentrated model as σ² must give the same forecasts.
    auto b = forecast(y, full, split({0.3, -0.7, run->output.scale}, full), 12, 0.05, nullptr, nullptr);
    ASSERT_TRUE(b.ok());
    for (std::size_t k = 0; k < 12; ++k) {
        expect_rel(a->mean[k], b->mean[k], 1e-12, "mean");
        // The variance tolerance is looser than the mean's because the scale goes through one more
        // computation.
        expect_rel(a->variance[k], b->variance[k], 1e-10, "variance");
    }
}

// ------------------------------------------------------------------ rolling

struct RollingCase {
    const char* name;
    // The spec and its flat parameter vector, in the layout described above.
    ModelSpec spec;
    Vec params;
    bool with_exog;
    // Origin of the first row, spacing between origins, and steps per row.
    u64 start, step, horizon;
};

class RollingIdentity : public ::testing::TestWithParam<RollingCase> {};

// The row of origin o is exactly the forecast from the first o observations,
// with the observed regressors of periods o..o+horizon−1 as future columns:
// the single pass reaches the same predicted state at o as a pass over the
// prefix, and both propagate it the same way.
TEST_P(RollingIdentity, RowsEqualPrefixForecasts) {
    const auto& c = GetParam();
    Vec y = load_series("USAccDeaths");
    // Rescaled to smaller magnitudes.
    for (double& v : y) v /= 1000.0;
    const std::size_t n = y.size();
    Columns x;
    if (c.with_exog) {
        x = {Vec(n), Vec(n)};
        for (std::size_t t = 0; t < n; ++t) {
            // A dummy for one month in twelve and a slowly growing log term.
            x[0][t] = static_cast<double>(t % 12 == 6);
            x[1][t] = std::log(1.0 + static_cast<double>(t));
        }
    }
    const SplitParams sp = split(c.params, c.spec);
    auto roll = rolling_forecast(y, c.spec, sp, c.start, c.step, c.horizon, 0.2,
                                 c.with_exog ? &x : nullptr);
    ASSERT_TRUE(roll.ok()) << roll.error().message();
    // At least two rows, so the single pass is compared at more than one origin.
    ASSERT_GT(roll->rows(), 1u);
    for (std::size_t i = 0; i < roll->rows(); ++i) {
        const u64 o = roll->origins[i];
        // Origins run start, start + step, and so on.
        EXPECT_EQ(o, c.start + i * c.step);
        const Vec prefix(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(o));
        Columns xp, xf;
        // Without regressors x is empty and this loop does nothing. With them, o + horizon ≤ n
        // holds because origins are capped at n − horizon.
        for (const Vec& col : x) {
            xp.emplace_back(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(o));
            xf.emplace_back(col.begin() + static_cast<std::ptrdiff_t>(o),
                            col.begin() + static_cast<std::ptrdiff_t>(o + c.horizon));
        }
        auto f = forecast(prefix, c.spec, sp, c.horizon, 0.2, c.with_exog ? &xp : nullptr,
                          c.with_exog ? &xf : nullptr);
        ASSERT_TRUE(f.ok()) << f.error().message();
        for (u64 k = 0; k < c.horizon; ++k) {
            // Rows are flattened row by row: row i, step k sits at i·horizon + k.
            const std::size_t at = i * c.horizon + k;
            // Exact equality: the single pass and the prefix pass must produce identical doubles.
            EXPECT_EQ(roll->mean[at], f->mean[k]) << "origin " << o << " step " << k;
            EXPECT_EQ(roll->variance[at], f->variance[k]) << "origin " << o << " step " << k;
            EXPECT_EQ(roll->ci_lower[at], f->ci_lower[k]);
            EXPECT_EQ(roll->ci_upper[at], f->ci_upper[k]);
        }
    }
    const u64 last = roll->origins.back();
    // Origins are capped at n − horizon with regressors and at n − 1 otherwise.
    const u64 max_origin = c.with_exog ? n - c.horizon : n - 1;
    EXPECT_LE(last, max_origin);
    // The last origin is the largest start + i·step within the cap.
    EXPECT_GT(last + c.step, max_origin);
}

// Parameter counts follow the layout. For example, seasonal_exog_ct has two trend values, two β,
// φ, Φ and σ².
INSTANTIATE_TEST_SUITE_P(
    Models, RollingIdentity,
    ::testing::Values(
        RollingCase{"ar1", make_spec(1, 0, 0), {0.6, 0.5}, false, 10, 7, 5},
        RollingCase{"arma21_constant", make_spec(2, 0, 1, 0, 0, 0, 0, TrendKind::Constant),
                    {2.0, 0.9, -0.2, 0.3, 0.4}, false, 5, 3, 12},
        RollingCase{"airline", make_spec(0, 1, 1, 0, 1, 1, 12), {-0.4, -0.5, 0.1}, false, 20, 5, 24},
        RollingCase{"seasonal_exog_ct", make_spec(1, 1, 0, 1, 0, 0, 12, TrendKind::ConstantLinear, 2),
                    {0.01, 0.0001, 0.8, -0.2, 0.3, 0.5, 0.2}, true, 30, 4, 6},
        RollingCase{"diffuse_arma11_exog", diffuse(make_spec(1, 0, 1, 0, 0, 0, 0, TrendKind::Linear, 2)),
                    {0.001, 0.5, 0.1, 0.7, 0.2, 0.3}, true, 3, 1, 60}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Rolling, ConcentratedScaleUsesTheFullPassScale) {
    Vec y = load_series("lynx");
    for (double& v : y) v = std::log(v);
    ModelSpec m = make_spec(2, 0, 0, 0, 0, 0, 0, TrendKind::Constant);
    m.concentrate_scale = true;
    // The parameters are the constant, φ₁ and φ₂, with no σ².
    const SplitParams sp = split({1.0, 1.2, -0.5}, m);
    auto roll = rolling_forecast(y, m, sp, 50, 10, 4, 0.05, nullptr);
    ASSERT_TRUE(roll.ok());
    auto full = forecast(y, m, sp, 1, 0.05, nullptr, nullptr);
    // The scale of the whole pass multiplies every row: the one-step variance
    // of an AR model with its state known is that scale.
    for (std::size_t i = 0; i < roll->rows(); ++i)
        expect_rel(roll->variance[i * 4], full->variance[0], 1e-12, "row");
}

TEST(Rolling, OriginsOfTheEdgeCases) {
    ModelSpec m = make_spec(1, 0, 0);
    const SplitParams sp = split({0.5, 1.0}, m);
    Vec y = white_noise(100, 3);
    // n = 100 with origins 90 and 95; the next, 100, exceeds n − 1. Two rows of three steps give
    // six values.
    auto r = rolling_forecast(y, m, sp, 90, 5, 3, 0.05, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->origins, (std::vector<u64>{90, 95}));
    EXPECT_EQ(r->horizon, 3u);
    EXPECT_EQ(r->mean.size(), 6u);
    auto last = rolling_forecast(y, m, sp, 99, 1, 1, 0.05, nullptr);
    ASSERT_TRUE(last.ok());
    // start = n − 1 gives exactly one origin.
    EXPECT_EQ(last->origins, (std::vector<u64>{99}));
    // A horizon longer than the series is fine without regressors.
    auto long_h = rolling_forecast(y, m, sp, 99, 1, 10000, 0.05, nullptr);
    ASSERT_TRUE(long_h.ok());
    // Without regressors nothing caps the horizon.
    EXPECT_EQ(long_h->mean.size(), 10000u);
}

struct RollingErrorCase {
    const char* name;
    bool sd;
    // Series length for the case.
    std::size_t n;
    bool with_exog;
    u64 start, step, horizon;
    const char* message;
};

class RollingErrors : public ::testing::TestWithParam<RollingErrorCase> {};

TEST_P(RollingErrors, Messages) {
    const auto& c = GetParam();
    ModelSpec m = make_spec(1, 0, 0, 0, 0, 0, 0, TrendKind::None, c.with_exog ? 1 : 0);
    m.simple_differencing = c.sd;
    // With a regressor the layout is β, φ, σ².
    const SplitParams sp = split(c.with_exog ? Vec{1.0, 0.5, 1.0} : Vec{0.5, 1.0}, m);
    Vec y = white_noise(c.n, 11);
    // Built every time but passed only when with_exog is set.
    Columns x{Vec(c.n, 1.0)};
    auto r = rolling_forecast(y, m, sp, c.start, c.step, c.horizon, 0.05, c.with_exog ? &x : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("invalid input: ") + c.message);
}

// The list follows the order in which the checks fire. Simple differencing is refused even for an
// empty series, and the start range is checked before step and horizon, which are 0 in that case.
// For n = 1 the allowed range prints as [1, 0]. With regressors the maximum origin is n − horizon:
// 95 for a horizon of 5 and 0 for 100.
INSTANTIATE_TEST_SUITE_P(
    InOrder, RollingErrors,
    ::testing::Values(
        RollingErrorCase{"simple_differencing_first", true, 0, false, 0, 0, 0,
                         "rolling_forecast does not support simple_differencing yet"},
        RollingErrorCase{"empty", false, 0, false, 0, 0, 0, "endog is empty"},
        RollingErrorCase{"start_zero_before_step", false, 100, false, 0, 0, 0,
                         "start must be in [1, n-1] = [1, 99], got 0"},
        RollingErrorCase{"start_n", false, 100, false, 100, 1, 1,
                         "start must be in [1, n-1] = [1, 99], got 100"},
        RollingErrorCase{"single_observation", false, 1, false, 1, 1, 1,
                         "start must be in [1, n-1] = [1, 0], got 1"},
        RollingErrorCase{"step", false, 100, false, 5, 0, 0, "step must be >= 1"},
        RollingErrorCase{"horizon", false, 100, false, 5, 1, 0, "horizon must be >= 1"},
        RollingErrorCase{"horizon_exceeds_n_with_exog", false, 100, true, 5, 1, 101,
                         "horizon 101 exceeds series length 100 for exog model"},
        RollingErrorCase{"max_origin_with_exog", false, 100, true, 96, 1, 5,
                         "start 96 exceeds max origin 95 (exog models cap origins at n - horizon)"},
        RollingErrorCase{"horizon_n_with_exog", false, 100, true, 1, 1, 100,
                         "start 1 exceeds max origin 0 (exog models cap origins at n - horizon)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Rolling, MemoryBoundBeforeFiltering) {
    // k_states = 1 + 341·3 = 1024, so 256 origins retain exactly 2^28
    // covariance entries (allowed) and 257 origins one matrix too many.
    ModelSpec m = make_spec(1, 0, 0, 3, 0, 0, 341);
    m.enforce_stationarity = false;  // diffuse: burn = 1024 > n, the pass fails at once
    const SplitParams sp = split({0.1, 0.1, 0.1, 0.1, 1.0}, m);
    Vec y(300, 0.0);
    // The NaN makes any pass over y fail, so the refused case shows that the size check comes
    // first.
    y[5] = std::nan("");  // any pass over y would fail on it
    // Origins 43 to 299 make 257 snapshots. 257 · 1024² entries of 8 bytes exceed 2^31 bytes.
    auto refused = rolling_forecast(y, m, sp, 43, 1, 1, 0.05, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "invalid input: rolling forecast would retain 257 origin snapshots of 1024x1024 "
              "state covariances (~2.0 GiB > 2 GiB limit); increase `step`, raise `start`, or "
              "split the series into chunks");
    // Origins 44 to 299 make 256 snapshots, exactly 2 GiB. That passes the size check and reaches
    // the filter, which fails on the burn-in before it meets the NaN.
    auto allowed = rolling_forecast(y, m, sp, 44, 1, 1, 0.05, nullptr);
    ASSERT_FALSE(allowed.ok());
    EXPECT_EQ(allowed.error().message(), "data error: Not enough observations: n=300 <= burn=1024");

    // The size is counted with the differencing states, and printed with one decimal.
    ModelSpec big = make_spec(0, 1, 0, 0, 1, 0, 365);
    big.q = 20;
    big.Q = 1;
    // 22 values are 20 MA, 1 seasonal MA and σ². The 1 + 365 states come from differencing, and 20
    // + 365 + 1 come from the MA side.
    const SplitParams bsp = split(Vec(22, 0.1), big);  // k = 1 + 365 + 386 = 752
    // Origins 1000 to 1999 make 1000 snapshots. 1000 · 752² · 8 bytes is about 4.21 GiB, printed
    // as 4.2.
    auto r = rolling_forecast(Vec(2000, 1.0), big, bsp, 1000, 1, 1, 0.05, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid input: rolling forecast would retain 1000 origin snapshots of 752x752 state "
              "covariances (~4.2 GiB > 2 GiB limit); increase `step`, raise `start`, or split the "
              "series into chunks");
}

TEST(Rolling, FilterErrorsPassThrough) {
    ModelSpec m = make_spec(0, 0, 1);
    m.enforce_stationarity = false;
    auto r = rolling_forecast({1.0, 2.0}, m, split({0.4, 1.0}, m), 1, 1, 1, 0.05, nullptr);
    ASSERT_FALSE(r.ok());
    // The filter's error passes through with the same text that forecast gives.
    EXPECT_EQ(r.error().message(), "data error: Not enough observations: n=2 <= burn=2");
}

TEST(Rolling, ExogModelWithoutColumnsNeedsFutureRegressors) {
    ModelSpec m = make_spec(1, 0, 0, 0, 0, 0, 0, TrendKind::None, 1);
    // Without observed columns the rolling path reports the same missing-future-regressor error as
    // forecast.
    auto r = rolling_forecast(white_noise(30, 5), m, split({1.0, 0.5, 1.0}, m), 10, 1, 2, 0.05, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid input: model has exogenous variables: future_exog is required for forecasting");
}
