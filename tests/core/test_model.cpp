/*
 * Tests for the model-specification layer: the order limits and the state count they return, trend
 * parsing, the derived counts of a spec, how a parameter vector splits into blocks, the AR and
 * variance transforms with their inverses and gradient, the variance check, number formatting, and
 * the polynomial helpers, including the step-down stationarity test checked against
 * companion-matrix eigenvalues. Each test builds its own ModelSpec through make_spec and shares no
 * state with the others.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/model/params.hpp"
#include "core/model/polynomial.hpp"
#include "core/model/spec.hpp"
#include "core/util/format.hpp"

using namespace velmora;

namespace {

// Arguments follow the order p, d, q, P, D, Q, s, then trend, exogenous count and the concentrate
// flag; every other field keeps the ModelSpec default, and tests that need a different value
// (stationarity, invertibility, simple differencing) set it afterwards.
ModelSpec make_spec(u64 p, u64 d, u64 q, u64 P = 0, u64 D = 0, u64 Q = 0, u64 s = 0,
                    TrendKind trend = TrendKind::None, u64 n_exog = 0, bool conc = false) {
    ModelSpec m;
    m.p = p; m.d = d; m.q = q; m.P = P; m.D = D; m.Q = Q; m.s = s;
    m.trend = trend;
    m.n_exog = n_exog;
    m.concentrate_scale = conc;
    return m;
}

}  // namespace

// A case passes when message is empty, and k_states is then the count check_model_limits must
// return; failing cases carry 0 there, and that value is never read.
struct LimitCase {
    const char* name;
    u64 p, d, q, P, D, Q, s, n_exog;
    const char* message;  // empty when the limits pass
    u64 k_states;
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

// The expected counts fit d + D·s + max(p + P·s, q + Q·s + 1): for 20, 3, 20, 4, 1, 4, 200 that is
// 3 + 200 + max(820, 821) = 1024, and s = 201 gives 1029. The p_too_large case also has q = 25 but
// expects only the p message, so p is checked before q.
TEST_P(LimitTest, ChecksInOrder) {
    const auto& c = GetParam();
    auto r = check_model_limits(c.p, c.d, c.q, c.P, c.D, c.Q, c.s, c.n_exog);
    if (std::string(c.message).empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, c.k_states);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// s = 1 passes with no seasonal orders, but with any seasonal order it gets the same message as s
// = 0: a seasonal block needs a period of at least 2.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(
        LimitCase{"largest_nonseasonal", 20, 3, 20, 0, 0, 0, 0, 0, "", 24},
        LimitCase{"p_too_large", 21, 0, 25, 0, 0, 0, 0, 0, "AR order p=21 exceeds maximum 20", 0},
        LimitCase{"q_too_large", 0, 0, 21, 0, 0, 0, 0, 0, "MA order q=21 exceeds maximum 20", 0},
        LimitCase{"d_too_large", 0, 4, 0, 0, 0, 0, 0, 0, "differencing order d=4 exceeds maximum 3", 0},
        LimitCase{"P_too_large", 0, 0, 0, 5, 0, 0, 12, 0, "seasonal AR order P=5 exceeds maximum 4", 0},
        LimitCase{"Q_too_large", 0, 0, 0, 0, 0, 5, 12, 0, "seasonal MA order Q=5 exceeds maximum 4", 0},
        LimitCase{"D_too_large", 0, 0, 0, 0, 3, 0, 12, 0, "seasonal differencing D=3 exceeds maximum 1", 0},
        LimitCase{"s_too_large", 0, 0, 0, 0, 0, 0, 366, 0, "seasonal period s=366 exceeds maximum 365", 0},
        LimitCase{"exog_too_many", 0, 0, 0, 0, 0, 0, 0, 101, "n_exog=101 exceeds maximum 100", 0},
        LimitCase{"seasonal_needs_period", 0, 0, 0, 0, 0, 1, 1, 0,
                  "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2", 0},
        LimitCase{"seasonal_ar_needs_period", 0, 0, 0, 1, 0, 0, 0, 0,
                  "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2", 0},
        LimitCase{"period_one_alone", 0, 0, 0, 0, 0, 0, 1, 0, "", 1},
        LimitCase{"exactly_1024", 20, 3, 20, 4, 1, 4, 200, 0, "", 1024},
        LimitCase{"k_states_1029", 20, 3, 20, 4, 1, 4, 201, 0,
                  "model too large: k_states=1029 exceeds limit 1024", 0},
        // The state space carries one seasonal difference: D = 2 is refused
        // by the limits rather than by the construction.
        LimitCase{"D2_is_refused_by_the_limits", 0, 0, 0, 0, 2, 0, 4, 0, "seasonal differencing D=2 exceeds maximum 1", 0}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Only these exact strings are accepted: matching is case-sensitive, spaces are not trimmed,
// repeated letters are refused, and both "ct" and "tc" give ConstantLinear. An absent trend means
// None, yet the empty string is an error.
TEST(Trend, ParsesExactBytes) {
    EXPECT_EQ(*parse_trend(std::nullopt), TrendKind::None);
    EXPECT_EQ(*parse_trend(std::string("n")), TrendKind::None);
    EXPECT_EQ(*parse_trend(std::string("c")), TrendKind::Constant);
    EXPECT_EQ(*parse_trend(std::string("t")), TrendKind::Linear);
    EXPECT_EQ(*parse_trend(std::string("ct")), TrendKind::ConstantLinear);
    EXPECT_EQ(*parse_trend(std::string("tc")), TrendKind::ConstantLinear);
    for (const char* bad : {"", "C", " c", "cc", "ctt"}) {
        auto r = parse_trend(std::string(bad));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message,
                  "unknown trend '" + std::string(bad) + "', expected one of: 'n', 'c', 't', 'ct'");
    }
}

// Both the AR order and the trend "X" are invalid here; the limit error is the one reported.
TEST(Spec, LimitReportedBeforeTrend) {
    auto r = build_model_spec({21, 0, 0}, {0, 0, 0, 0}, 0, std::string("X"), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "AR order p=21 exceeds maximum 20");
}

// k_params counts p + q + P + Q plus one variance: 2 + 1 + 1 + 1 + 1 = 6. The 27 states match the
// formula in the limits test, and min_obs comes out one more, 28.
TEST(Spec, DerivedQuantities) {
    ModelSpec m = make_spec(2, 1, 1, 1, 1, 1, 12);
    EXPECT_EQ(m.k_params(), 6u);
    EXPECT_EQ(m.k_states(), 27u);
    EXPECT_EQ(m.min_obs(), 28u);
    m.simple_differencing = true;
    EXPECT_EQ(m.k_states(), 14u);
    EXPECT_EQ(m.min_obs(), 28u);  // counted as if the differencing states were there
    ModelSpec empty = make_spec(0, 0, 0);
    empty.concentrate_scale = true;
    EXPECT_EQ(empty.k_params(), 0u);
}

// The vector is read in this order: trend terms (two for ConstantLinear), exogenous coefficients,
// AR coefficients, then the variance last.
TEST(SplitParams, BlocksInOrder) {
    ModelSpec m = make_spec(2, 0, 0, 0, 0, 0, 0, TrendKind::ConstantLinear, 2);
    auto r = split_params({1, 2, 3, 4, 5, 6, 7}, m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->trend, (Vec{1, 2}));
    EXPECT_EQ(r->exog, (Vec{3, 4}));
    EXPECT_EQ(r->ar, (Vec{5, 6}));
    EXPECT_EQ(*r->sigma2, 7.0);

    ModelSpec arma = make_spec(1, 0, 1, 0, 0, 0, 0, TrendKind::Constant);
    arma.concentrate_scale = true;
    // With the scale concentrated there is no variance entry, so ARMA(1,1) with a constant expects
    // three values, and a fourth is a length error rather than being dropped.
    auto bad = split_params({0.1, 0.2, 0.3, 0.4}, arma);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "parameter length mismatch: expected 3, got 4");
    auto good = split_params({0.1, 0.2, 0.3}, arma);
    ASSERT_TRUE(good.ok());
    EXPECT_FALSE(good->sigma2.has_value());

    // Splitting does not validate the variance: a NaN passes through and is left for
    // check_variance.
    auto nan_sigma = split_params({0.5, std::nan("")}, make_spec(1, 0, 0));
    ASSERT_TRUE(nan_sigma.ok());
    EXPECT_TRUE(std::isnan(*nan_sigma->sigma2));
}

// constrain_ar maps 1 to −1/√2, and unconstrain_ar takes it back to 1. At the boundary 1.0 the
// inverse gives a large but finite value near −1/√(1e−15), and 2.0, outside the range, still maps
// to a finite number.
TEST(Transform, ArMapsAndInverse) {
    EXPECT_EQ(constrain_ar({0.0})[0], 0.0);
    EXPECT_NEAR(constrain_ar({1.0})[0], -1.0 / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(unconstrain_ar({-1.0 / std::sqrt(2.0)})[0], 1.0, 1e-12);
    EXPECT_NEAR(unconstrain_ar({1.0})[0], -1.0 / std::sqrt(1e-15), 1.0);
    EXPECT_TRUE(std::isfinite(unconstrain_ar({2.0})[0]));
    EXPECT_TRUE(constrain_ar({}).empty());
}

// With both transforms on, untransform followed by transform recovers stationary AR, invertible MA
// and a positive variance to 1e−12.
TEST(Transform, RoundTripStationaryInvertible) {
    ModelSpec m = make_spec(2, 0, 1);
    Vec c{0.5, -0.3, 0.4, 2.0};
    auto u = untransform_params(c, m);
    ASSERT_TRUE(u.ok());
    auto back = transform_params(*u, m);
    ASSERT_TRUE(back.ok());
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NEAR((*back)[i], c[i], 1e-12);
}

// With both enforce flags off, the AR and MA entries pass through unchanged, and only the variance
// is mapped: an unconstrained 0 becomes 1.
TEST(Transform, FlagsOffOnlyMapSigma) {
    ModelSpec m = make_spec(1, 0, 1);
    m.enforce_stationarity = false;
    m.enforce_invertibility = false;
    auto c = transform_params({3.0, -2.0, 0.0}, m);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)[0], 3.0);
    EXPECT_EQ((*c)[1], -2.0);
    EXPECT_EQ((*c)[2], 1.0);
}

// Zero and negative variances are refused with the value printed by format_double, so −1 shows as
// "-1"; a NaN is not refused and stays NaN.
TEST(Transform, SigmaMustBePositive) {
    ModelSpec m = make_spec(1, 0, 0);
    for (double s2 : {0.0, -1.0, -2.5}) {
        auto r = untransform_params({0.1, s2}, m);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "data error: variance sigma2 must be positive, got " + format_double(s2));
    }
    auto nan = untransform_params({0.1, std::nan("")}, m);
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan((*nan)[1]));
    EXPECT_EQ(untransform_params({0.1, -1.0}, m).error().message(),
              "data error: variance sigma2 must be positive, got -1");
}

// A zero gradient maps to zero under the chain rule, whatever the parameters.
TEST(Transform, GradientOfZerosIsZero) {
    ModelSpec m = make_spec(1, 0, 1);
    auto g = transform_gradient({0.3, -0.2, 0.1}, {0, 0, 0}, m);
    ASSERT_TRUE(g.ok());
    for (double x : *g) EXPECT_EQ(x, 0.0);
}

// Output is the shortest round-trip digits with no exponent: 1e−7 is written out in full, and
// infinities and NaN get fixed words.
TEST(Format, ShortestRoundTripWithoutExponent) {
    EXPECT_EQ(format_double(1.0), "1");
    EXPECT_EQ(format_double(-2.0), "-2");
    EXPECT_EQ(format_double(0.05), "0.05");
    EXPECT_EQ(format_double(1e-7), "0.0000001");
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(format_double(std::nan("")), "NaN");
    EXPECT_EQ(format_index_list({3, 1}), "[3, 1]");
}

TEST(Polynomial, ProductsAndDifferencing) {
    ModelSpec m = make_spec(1, 0, 0, 1, 0, 0, 4);
    SplitParams sp;
    sp.ar = {0.5};
    sp.seasonal_ar = {0.3};
    // The full AR polynomial is stored with leading 1 and negated coefficients: (1 − 0.5L)(1 −
    // 0.3L⁴) = 1 − 0.5L − 0.3L⁴ + 0.15L⁵.
    Vec A = full_ar_polynomial(sp, m);
    Vec expect{1, -0.5, 0, 0, -0.3, 0.15};
    ASSERT_EQ(A.size(), expect.size());
    for (std::size_t i = 0; i < A.size(); ++i) EXPECT_NEAR(A[i], expect[i], 1e-15);
    SplitParams ma;
    ma.ma = {0.4};
    EXPECT_EQ(full_ma_polynomial(ma, make_spec(0, 0, 1)), (Vec{1, 0.4}));
    EXPECT_EQ(full_ar_polynomial(SplitParams{}, make_spec(0, 0, 0)), (Vec{1}));
    EXPECT_EQ(poly_mul({1}, {2, 3}), (Vec{2, 3}));
    // An empty factor gives an empty product, not the other factor.
    EXPECT_TRUE(poly_mul({}, {2, 3}).empty());

    Vec x{1, 4, 9, 16, 25, 36, 49, 64, 81, 100};
    Vec z = difference_series(x, make_spec(0, 1, 0, 0, 1, 0, 4));
    // lag-4 differences: 24, 32, 40, 48, 56, 64; then first differences.
    EXPECT_EQ(z, (Vec{8, 8, 8, 8, 8}));
    // Three values are too few for a lag-4 difference, so only the first difference comes back;
    // likewise a single value under d = 2 is returned unchanged.
    EXPECT_EQ(difference_series({1, 2, 4}, make_spec(0, 1, 0, 0, 1, 0, 4)), (Vec{1, 2}));
    EXPECT_EQ(difference_series({7}, make_spec(0, 2, 0)), (Vec{7}));
}

// The step-down test against the roots themselves: the eigenvalues of the
// companion matrix of A are the reciprocals of its roots, so A is stationary
// exactly when they all lie inside the unit circle. Random polynomials of
// degree 1 to 8, kept away from the boundary where rounding decides.
TEST(Polynomial, StepDownAgreesWithCompanionEigenvalues) {
    // A fixed-seed 64-bit linear congruential generator keeps the 2000 trials the same on every
    // run; uniform takes the top 53 bits over 2^53, giving values in [0, 1).
    std::uint64_t state = 2024;
    auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    int stationary = 0, checked = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const int deg = 1 + trial % 8;
        Vec A(static_cast<std::size_t>(deg) + 1);
        A[0] = 1.0;
        const double scale = 0.3 + 1.2 * uniform();
        for (int j = 1; j <= deg; ++j) A[static_cast<std::size_t>(j)] = scale * (2.0 * uniform() - 1.0);
        // Companion matrix: the first column holds −A[1..deg] and the superdiagonal holds ones, so
        // its eigenvalues are the reciprocals of A's roots.
        Eigen::MatrixXd C = Eigen::MatrixXd::Zero(deg, deg);
        for (int j = 0; j < deg; ++j) C(j, 0) = -A[static_cast<std::size_t>(j) + 1];
        for (int j = 0; j + 1 < deg; ++j) C(j, j + 1) = 1.0;
        const double radius = C.eigenvalues().cwiseAbs().maxCoeff();
        // Spectral radii within 1e−6 of 1 are skipped, because there rounding rather than the
        // polynomial decides the outcome.
        if (std::abs(radius - 1.0) < 1e-6) continue;
        ++checked;
        stationary += radius < 1.0;
        EXPECT_EQ(is_stationary_polynomial(A), radius < 1.0) << "trial " << trial << " radius " << radius;
    }
    // Both outcomes are well represented.
    EXPECT_GT(stationary, 200);
    EXPECT_LT(stationary, checked - 200);
}

TEST(Polynomial, StepDownEdgeCases) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Vec A;
        bool stationary;
    };
    // Trailing zeros do not count toward the degree; any unit root, real or in a complex pair,
    // counts as not stationary, while 1 − 1e−9 still counts as stationary; a NaN or infinity
    // anywhere makes the polynomial non-stationary.
    const Case cases[] = {
        {"constant", {1.0}, true},
        {"trailing_zeros_ignored", {1.0, -0.5, 0.0, 0.0}, true},
        {"ar1_unit_root", {1.0, -1.0}, false},
        {"ar1_negative_unit_root", {1.0, 1.0}, false},
        {"ar1_explosive", {1.0, -1.5}, false},
        // (1 − L)(1 − 0.5L) and (1 − 0.3L)(1 − L^4): a unit root among others.
        {"ar2_unit_root", {1.0, -1.5, 0.5}, false},
        {"seasonal_unit_root", {1.0, -0.3, 0.0, 0.0, -1.0, 0.3}, false},
        // 1 − 2cos(ω)L + L²: a pair of roots on the unit circle.
        {"complex_pair_on_circle", {1.0, -2.0 * std::cos(0.7), 1.0}, false},
        {"complex_pair_inside", {1.0, -2.0 * 0.9 * std::cos(0.7), 0.81}, true},
        {"near_unit_root", {1.0, -(1.0 - 1e-9)}, true},
        {"nan", {1.0, std::nan("")}, false},
        {"nan_below_the_last", {1.0, std::nan(""), 0.2}, false},
        {"infinite", {1.0, 0.1, inf}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_stationary_polynomial(c.A), c.stationary) << c.name;
}

TEST(SplitParams, GivenVarianceMustBePositive) {
    ModelSpec m = make_spec(1, 0, 0);
    // Negative zero is refused along with zero, as are the smallest negative values and −∞; the
    // smallest positive value and NaN both pass.
    for (double s2 : {0.0, -0.0, -1.0, -1e-300, -std::numeric_limits<double>::infinity()}) {
        auto st = check_variance(*split_params({0.5, s2}, m));
        ASSERT_FALSE(st.ok()) << s2;
        EXPECT_EQ(st.error().message(), "data error: variance sigma2 must be positive, got " + format_double(s2));
    }
    EXPECT_EQ(check_variance(*split_params({0.5, -1.0}, m)).error().message(),
              "data error: variance sigma2 must be positive, got -1");
    EXPECT_TRUE(check_variance(*split_params({0.5, 1e-300}, m)).ok());
    EXPECT_TRUE(check_variance(*split_params({0.5, std::nan("")}, m)).ok());
    // A concentrated scale has no sigma2 to check.
    EXPECT_TRUE(check_variance(*split_params({0.5}, make_spec(1, 0, 0, 0, 0, 0, 0, TrendKind::None, 0, true))).ok());
}
