// Inverse roots of the AR and MA polynomials and the near-cancellation test.
#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/roots.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Complex> sorted(std::vector<Complex> v) {
    std::sort(v.begin(), v.end(), [](const Complex& a, const Complex& b) {
        return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
    });
    return v;
}

struct RootsCase {
    std::string name;
    LagSide side;
    Vec coefficients;
    std::vector<Complex> expected;  // sorted by real, then imaginary part
};

void PrintTo(const RootsCase& c, std::ostream* os) { *os << c.name; }

class InverseRootsAgainstNumpy : public ::testing::TestWithParam<RootsCase> {};

TEST_P(InverseRootsAgainstNumpy, AgreeToRounding) {
    const RootsCase& c = GetParam();
    const std::vector<Complex> roots = sorted(inverse_roots(c.coefficients, c.side));
    ASSERT_EQ(roots.size(), c.expected.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        EXPECT_NEAR(roots[i].real(), c.expected[i].real(), 1e-12) << i;
        EXPECT_NEAR(roots[i].imag(), c.expected[i].imag(), 1e-12) << i;
    }
}

// Computed with NumPy 2.4.6: np.roots([1, -φ_1, ..., -φ_p]) on the AR side,
// np.roots([1, θ_1, ..., θ_q]) on the MA side, sorted by (real, imag).
INSTANTIATE_TEST_SUITE_P(
    Polynomials, InverseRootsAgainstNumpy,
    ::testing::Values(
        RootsCase{"ArComplexPair", LagSide::Ar, {0.5, -0.3},
                  {{0.24999999999999997, -0.48733971724044817}, {0.24999999999999997, 0.48733971724044817}}},
        RootsCase{"ArTwoReal", LagSide::Ar, {0.3, 0.4}, {{-0.5000000000000001, 0.0}, {0.7999999999999999, 0.0}}},
        RootsCase{"ArCubic", LagSide::Ar, {1.2, -0.5, 0.1},
                  {{0.25912728138810665, -0.28202015627844257},
                   {0.25912728138810665, 0.28202015627844257},
                   {0.6817454372237877, 0.0}}},
        RootsCase{"ArQuintic", LagSide::Ar, {0.1, 0.2, 0.3, 0.2, 0.1},
                  {{-0.4396496551979815, -0.304719351836856},
                   {-0.4396496551979815, 0.304719351836856},
                   {0.006774666408736765, -0.601515038576099},
                   {0.006774666408736765, 0.601515038576099},
                   {0.9657499775784892, 0.0}}},
        RootsCase{"MaQuartic", LagSide::Ma, {0.4, 0.2, -0.1, 0.05},
                  {{-0.41581495888603903, -0.5236703690860365},
                   {-0.41581495888603903, 0.5236703690860365},
                   {0.21581495888603858, -0.25543594315145896},
                   {0.21581495888603858, 0.25543594315145896}}},
        RootsCase{"MaSingle", LagSide::Ma, {-0.9}, {{0.9, 0.0}}},
        RootsCase{"MaComplexPair", LagSide::Ma, {1.5, 0.9},
                  {{-0.7499999999999999, -0.5809475019311126}, {-0.7499999999999999, 0.5809475019311126}}},
        RootsCase{"ArEmpty", LagSide::Ar, {}, {}}),
    [](const auto& param_info) { return param_info.param.name; });

// A 1×1 companion matrix is its own eigenvalue, exactly and on the real axis.
TEST(InverseRoots, SingleCoefficientIsExact) {
    EXPECT_EQ(inverse_roots({0.37}, LagSide::Ar), (std::vector<Complex>{{0.37, 0.0}}));
    EXPECT_EQ(inverse_roots({0.37}, LagSide::Ma), (std::vector<Complex>{{-0.37, 0.0}}));
}

// Coefficients that are not finite numbers give no roots (not NaN roots).
TEST(InverseRoots, NoRootsWhenTheDecompositionCannotConverge) {
    const double nan = std::nan("");
    EXPECT_TRUE(inverse_roots({nan, 0.2}, LagSide::Ar).empty());
    EXPECT_TRUE(inverse_roots({0.1, kInf, 0.3}, LagSide::Ma).empty());
    // Without AR roots nothing can cancel.
    EXPECT_EQ(min_inverse_root_distance({nan, 0.2}, {0.5}), kInf);
}

struct DistanceCase {
    std::string name;
    Vec phi;
    Vec theta;
    double distance;
};

void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.name; }

class InverseRootDistance : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(InverseRootDistance, SmallestDistanceAndTheStrictThreshold) {
    const DistanceCase& c = GetParam();
    const double d = min_inverse_root_distance(c.phi, c.theta);
    if (std::isinf(c.distance)) {
        EXPECT_EQ(d, kInf);
    } else {
        EXPECT_NEAR(d, c.distance, 1e-12);
    }
    // Separated exactly when the threshold is below the distance.
    for (double threshold : {1e-300, 0.01, 0.05, 0.5, 1.0, 5.0})
        EXPECT_EQ(inverse_roots_separated(c.phi, c.theta, threshold), threshold < d) << threshold;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, InverseRootDistance,
    ::testing::Values(
        // 1 − 0.5z and 1 − 0.5z: the factors cancel.
        DistanceCase{"SameRootCancels", {0.5}, {-0.5}, 0.0},
        // Roots 0.5 and −0.5.
        DistanceCase{"OppositeRoots", {0.5}, {0.5}, 1.0},
        // AR roots 0.25 ± 0.48733971724044817i (NumPy, above) against the MA
        // root 0.3: |(−0.05, 0.48733971724044817)| = 0.48989794855663565.
        DistanceCase{"ComplexPairAgainstReal", {0.5, -0.3}, {-0.3}, 0.48989794855663565},
        // MA roots 0.8 and −0.5 (1 − 0.3z − 0.4z²); the nearest AR root is 0.7.
        DistanceCase{"NearestOfSeveral", {0.7}, {-0.3, -0.4}, 0.10000000000000009},
        DistanceCase{"NoArRoots", {}, {0.5}, kInf},
        DistanceCase{"NoMaRoots", {0.5}, {}, kInf},
        // A NaN root gives NaN distances, which are ignored.
        DistanceCase{"NaNRootIgnored", {std::nan("")}, {0.5}, kInf}),
    [](const auto& param_info) { return param_info.param.name; });

struct SeparatedCase {
    std::string name;
    ModelSpec spec;
    Vec x;
    bool separated;
};

void PrintTo(const SeparatedCase& c, std::ostream* os) { *os << c.name; }

class RootsWellSeparated : public ::testing::TestWithParam<SeparatedCase> {};

TEST_P(RootsWellSeparated, OnUnconstrainedVectors) {
    const SeparatedCase& c = GetParam();
    EXPECT_EQ(roots_well_separated(c.x, c.spec, 0.01), c.separated);
}

// For one coefficient, φ_1 = −x/√(1 + x²) and θ_1 = x/√(1 + x²): the AR root φ_1
// and the MA root −θ_1 coincide when both unconstrained entries are equal.
INSTANTIATE_TEST_SUITE_P(
    Vectors, RootsWellSeparated,
    ::testing::Values(
        SeparatedCase{"EqualEntriesCancel", make_spec({1, 0, 1}), {0.4, 0.4, 0.0}, false},
        SeparatedCase{"OppositeEntriesSeparate", make_spec({1, 0, 1}), {0.4, -0.4, 0.0}, true},
        // Without an MA or an AR side nothing can cancel, whatever the vector.
        SeparatedCase{"NoMaSide", make_spec({1, 0, 0}), {0.4, 0.0}, true},
        SeparatedCase{"NoArSide", make_spec({0, 0, 1, 1, 0, 0, 4}), {0.4, 0.4, 0.0}, true},
        SeparatedCase{"NoArSideWrongLength", make_spec({0, 0, 1}), {0.4}, true},
        // A vector that cannot be transformed is not called separated.
        SeparatedCase{"WrongLength", make_spec({1, 0, 1}), {0.4, -0.4}, false},
        // Seasonal AR and MA entries equal (their roots cancel), the
        // non-seasonal ones opposite: only the latter are tested.
        SeparatedCase{"SeasonalIgnored", make_spec({1, 0, 1, 1, 0, 1, 4}), {0.4, -0.4, 0.7, 0.7, 0.0}, true},
        SeparatedCase{"NonSeasonalCancel", make_spec({1, 0, 1, 1, 0, 1, 4}), {0.4, 0.4, 0.7, -0.7, 0.0}, false},
        // Without the transformation the entries are the coefficients:
        // φ = 0.5, θ = −0.5 cancel.
        SeparatedCase{"UntransformedCancel",
                      [] {
                          ModelSpec m = make_spec({1, 0, 1}, TrendKind::None, 0, true, false);
                          m.enforce_invertibility = false;
                          return m;
                      }(),
                      {0.5, -0.5},
                      false}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
