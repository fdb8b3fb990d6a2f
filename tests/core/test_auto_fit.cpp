#include <algorithm>
// The pieces of the automatic order search: limits, starting models,
// neighbours, criteria and the root test. The search as a whole is checked
// from Python against a reference search written on top of sarimax_fit.
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/selection/auto_fit.hpp"

using namespace velmora;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Smallest |zero| of the expanded product (1 + sign·Σ c_i z^i)(1 + sign·Σ C_j z^{s·j}),
// from the eigenvalues of its companion matrix: an independent route to what
// min_root_modulus reads off the factors.
double expanded_smallest_zero(const Vec& c, const Vec& C, u64 s, double sign) {
    std::vector<double> a(c.size() + 1, 0.0), b(C.size() * s + 1, 0.0);
    a[0] = b[0] = 1.0;
    for (std::size_t i = 0; i < c.size(); ++i) a[i + 1] = sign * c[i];
    for (std::size_t j = 0; j < C.size(); ++j) b[(j + 1) * s] = sign * C[j];
    std::vector<double> prod(a.size() + b.size() - 1, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) prod[i + j] += a[i] * b[j];
    while (prod.size() > 1 && prod.back() == 0.0) prod.pop_back();
    const Eigen::Index k = static_cast<Eigen::Index>(prod.size()) - 1;
    if (k == 0) return kInf;
    // Zeros of Σ prod_i z^i: eigenvalues of the companion of the monic polynomial.
    Eigen::MatrixXd comp = Eigen::MatrixXd::Zero(k, k);
    for (Eigen::Index i = 0; i < k; ++i) comp(0, i) = -prod[static_cast<std::size_t>(k - 1 - i)] / prod.back();
    for (Eigen::Index i = 1; i < k; ++i) comp(i, i - 1) = 1.0;
    const Eigen::VectorXcd zeros = comp.eigenvalues();
    double smallest = kInf;
    for (Eigen::Index i = 0; i < k; ++i) smallest = std::min(smallest, std::abs(zeros(i)));
    return smallest;
}

struct RootCase {
    Vec c, C;
    u64 s;
    bool ar;
};

class MinRootModulus : public ::testing::TestWithParam<RootCase> {};

TEST_P(MinRootModulus, EqualsTheSmallestZeroOfTheExpandedProduct) {
    const RootCase& k = GetParam();
    const double got = min_root_modulus(k.c, k.C, k.s, k.ar);
    const double want = expanded_smallest_zero(k.c, k.C, k.s, k.ar ? -1.0 : 1.0);
    EXPECT_NEAR(got, want, 1e-8 * want);
}

INSTANTIATE_TEST_SUITE_P(
    Factors, MinRootModulus,
    ::testing::Values(RootCase{{0.5}, {}, 0, true}, RootCase{{0.5, 0.3}, {0.9}, 12, true},
                      RootCase{{-0.4}, {-0.56}, 12, false}, RootCase{{0.2, -0.1, 0.4}, {0.3, 0.2}, 4, true},
                      RootCase{{}, {0.995}, 12, true}, RootCase{{1.2, -0.5}, {-0.7, 0.2}, 7, false},
                      RootCase{{0.99}, {0.5}, 2, true}));

TEST(MinRootModulusEdges, NoCoefficientsIsInfiniteAndNonFiniteIsNaN) {
    EXPECT_EQ(min_root_modulus({}, {}, 12, true), kInf);
    EXPECT_EQ(min_root_modulus({0.0}, {0.0}, 12, false), kInf);
    EXPECT_TRUE(std::isnan(min_root_modulus({std::nan("")}, {}, 0, true)));
}

TEST(InformationCriterion, Formulas) {
    // loglike 100, k = 3, m = 50.
    EXPECT_DOUBLE_EQ(information_criterion(InformationCriterion::Aic, 100.0, 3, 50), -194.0);
    EXPECT_DOUBLE_EQ(information_criterion(InformationCriterion::Bic, 100.0, 3, 50), -200.0 + 3.0 * std::log(50.0));
    EXPECT_DOUBLE_EQ(information_criterion(InformationCriterion::Aicc, 100.0, 3, 50), -194.0 + 24.0 / 46.0);
    // m − k − 1 ≤ 0 leaves AICc undefined: the candidate cannot win.
    EXPECT_EQ(information_criterion(InformationCriterion::Aicc, 100.0, 3, 4), kInf);
    EXPECT_DOUBLE_EQ(information_criterion(InformationCriterion::Aicc, 100.0, 3, 5), -194.0 + 24.0);
    EXPECT_EQ(information_criterion(InformationCriterion::Bic, 100.0, 3, 0), kInf);
}

TEST(SearchLimits, CapsByLengthLibraryAndSeason) {
    AutoFitOptions o;
    o.season_length = 12;
    const SearchLimits l = search_limits(60, 1, 1, o);  // ⌊60/3⌋ = 20, ⌊20/12⌋ = 1
    EXPECT_EQ(l.max_p, 5u);
    EXPECT_EQ(l.max_P, 1u);
    EXPECT_EQ(l.max_Q, 1u);
    EXPECT_FALSE(l.constant_allowed);  // d + D = 2
    o.season_length = 1;
    o.max_p = 50;
    const SearchLimits n = search_limits(300, 0, 0, o);
    EXPECT_EQ(n.max_p, kMaxP);
    EXPECT_EQ(n.max_P, 0u);
    EXPECT_TRUE(n.constant_allowed);
    EXPECT_EQ(search_limits(7, 1, 0, o).max_q, 2u);
}

TEST(StartingModels, RsFiveClampedAndDeduped) {
    SearchLimits l;
    l.max_p = 1;
    l.max_q = 5;
    l.max_P = l.max_Q = 0;
    l.max_order = 5;
    l.constant_allowed = true;
    // R's order: (2,2,1,1), (0,0,0,0), (1,0,1,0), (0,1,0,1) with the constant,
    // then (0,0,0,0) without it; clamped to max_p = 1 and no seasonal part.
    const std::vector<Candidate> want = {{1, 2, 0, 0, true}, {0, 0, 0, 0, true}, {1, 0, 0, 0, true},
                                         {0, 1, 0, 0, true}, {0, 0, 0, 0, false}};
    EXPECT_EQ(starting_models(l, 100), want);
    // Without a constant the null model appears once.
    l.constant_allowed = false;
    const std::vector<Candidate> plain = {{1, 2, 0, 0, false}, {0, 0, 0, 0, false}, {1, 0, 0, 0, false},
                                          {0, 1, 0, 0, false}};
    EXPECT_EQ(starting_models(l, 100), plain);
    // Seasonal limits; a series of fewer than 10 values starts from (1,1,0,0).
    l.max_p = 5;
    l.max_P = l.max_Q = 2;
    const std::vector<Candidate> seasonal = {{2, 2, 1, 1, false}, {0, 0, 0, 0, false}, {1, 0, 1, 0, false},
                                             {0, 1, 0, 1, false}};
    EXPECT_EQ(starting_models(l, 100), seasonal);
    EXPECT_EQ(starting_models(l, 9).front(), (Candidate{1, 1, 0, 0, false}));
}

TEST(RefinementNeighbours, SinglesPairsAndToggleWithinLimits) {
    SearchLimits l;
    l.max_p = l.max_q = 5;
    l.max_P = l.max_Q = 1;
    l.max_order = 5;
    l.constant_allowed = true;
    const std::vector<Candidate> got = refinement_neighbours(Candidate{1, 0, 1, 0, true}, l);
    const std::vector<Candidate> want = {
        // singles: p−1, p+1, q+1, P−1, Q+1 (q−1, P+1 out of the limits)
        {0, 0, 1, 0, true}, {2, 0, 1, 0, true}, {1, 1, 1, 0, true}, {1, 0, 0, 0, true}, {1, 0, 1, 1, true},
        // (p, q): (−1, +1), (+1, +1)
        {0, 1, 1, 0, true}, {2, 1, 1, 0, true},
        // (P, Q): (−1, +1)
        {1, 0, 0, 1, true},
        // (p, P): (−1, −1), (+1, −1)
        {0, 0, 0, 0, true}, {2, 0, 0, 0, true},
        // (p, Q): (−1, +1), (+1, +1)
        {0, 0, 1, 1, true}, {2, 0, 1, 1, true},
        // (q, P): (+1, −1)
        {1, 1, 0, 0, true},
        // (q, Q): (+1, +1)
        {1, 1, 1, 1, true},
        {1, 0, 1, 0, false}};
    EXPECT_EQ(got, want);
    l.max_order = 2;
    l.constant_allowed = false;
    for (const Candidate& c : refinement_neighbours(Candidate{1, 0, 1, 0, false}, l)) {
        EXPECT_LE(c.p + c.q + c.P + c.Q, 2u);
        EXPECT_FALSE(c.constant);
    }
}

TEST(StepwiseNeighbours, OrderLimitsBoundTheMovesMaxOrderDoesNot) {
    SearchLimits l;
    l.max_p = l.max_q = 5;
    l.max_P = l.max_Q = 2;
    l.max_order = 5;
    l.constant_allowed = true;
    const std::vector<Candidate> got = stepwise_neighbours(Candidate{1, 1, 0, 1, false}, l);
    const std::vector<Candidate> want = {
        {1, 1, 0, 0, false}, {1, 1, 1, 1, false}, {1, 1, 0, 2, false}, {1, 1, 1, 0, false},
        {1, 1, 1, 2, false},  // P, Q moves (P − 1 impossible)
        {0, 1, 0, 1, false}, {1, 0, 0, 1, false}, {2, 1, 0, 1, false}, {1, 2, 0, 1, false},
        {0, 0, 0, 1, false}, {0, 2, 0, 1, false}, {2, 0, 0, 1, false}, {2, 2, 0, 1, false},
        {1, 1, 0, 1, true}};
    EXPECT_EQ(got, want);
    // As in R, max_order does not bound the walk: the same moves, less the
    // constant's toggle.
    l.max_order = 3;
    l.constant_allowed = false;
    const std::vector<Candidate> bounded = stepwise_neighbours(Candidate{1, 1, 0, 1, false}, l);
    EXPECT_EQ(bounded, std::vector<Candidate>(want.begin(), want.end() - 1));
    EXPECT_TRUE(std::any_of(bounded.begin(), bounded.end(),
                            [](const Candidate& c) { return c.p + c.q + c.P + c.Q > 3; }));
}

TEST(AllModels, CountsWithinMaxOrder) {
    SearchLimits l;
    l.max_p = l.max_q = 2;
    l.max_order = 3;
    l.constant_allowed = true;
    EXPECT_EQ(all_models(l).size(), 16u);  // 8 pairs (p, q) with p + q ≤ 3, twice
    l.constant_allowed = false;
    l.max_P = l.max_Q = 1;
    l.max_order = 5;
    EXPECT_EQ(all_models(l).size(), 35u);  // 36 less (2, 2, 1, 1)
}

TEST(RegressionResiduals, RemoveConstantAndRegressors) {
    const Vec x = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
    Vec y(x.size());
    for (std::size_t t = 0; t < x.size(); ++t) y[t] = 4.0 + 2.5 * x[t] + (t % 2 ? 0.1 : -0.1);
    const Vec r = regression_residuals(y, Columns{x});
    double sum = 0.0, cross = 0.0;
    for (std::size_t t = 0; t < r.size(); ++t) {
        sum += r[t];
        cross += r[t] * x[t];
    }
    EXPECT_NEAR(sum, 0.0, 1e-12);
    EXPECT_NEAR(cross, 0.0, 1e-12);
    EXPECT_EQ(regression_residuals(y, Columns{}), y);
}

}  // namespace
