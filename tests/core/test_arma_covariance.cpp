// The closed-form stationary covariance of the ARMA block and its
// derivatives against the doubling solution of the Lyapunov equations they
// solve, on a table of stationary models.
#include <gtest/gtest.h>

#include <string>

#include "core/inference/initial_derivatives.hpp"
#include "core/inference/score_derivatives.hpp"
#include "core/model/params.hpp"
#include "core/statespace/arma_covariance.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using testing_support::make_spec;
using testing_support::Orders;

struct CovarianceCase {
    std::string name;
    Orders orders;
    Vec params;  // constrained, sigma2 last
};

class ArmaCovariance : public ::testing::TestWithParam<CovarianceCase> {
protected:
    void SetUp() override {
        spec = make_spec(GetParam().orders);
        auto split = split_params(GetParam().params, spec);
        ASSERT_TRUE(split.ok());
        params = *split;
        auto built = build_state_space(spec, params, 30, nullptr);
        ASSERT_TRUE(built.ok());
        ss = *built;
        o = ss.k_diff;
        r = ss.k_states - o;
        Tb = ss.transition.block(o, o, r, r);
        Rb = ss.selection.segment(o, r);
        q = ss.state_cov(0, 0);
    }

    ModelSpec spec;
    SplitParams params;
    StateSpace ss;
    Index o = 0, r = 0;
    MatrixXd Tb;
    VectorXd Rb;
    double q = 0.0;
};

// max |A − B| relative to max |B|.
double relative_difference(const MatrixXd& A, const MatrixXd& B) {
    return (A - B).cwiseAbs().maxCoeff() / B.cwiseAbs().maxCoeff();
}

TEST_P(ArmaCovariance, CovarianceEqualsDoublingSolution) {
    ArmaStationaryCovariance closed;
    ASSERT_TRUE(closed.compute(Tb.col(0), Rb, q));
    auto doubling = solve_discrete_lyapunov(Tb, Rb * q * Rb.transpose());
    ASSERT_TRUE(doubling.has_value());
    const MatrixXd X = (*doubling + doubling->transpose()) * 0.5;
    EXPECT_LT(relative_difference(closed.covariance(), X), 1e-10);
    EXPECT_EQ(closed.covariance(), closed.covariance().transpose());
    // And it is the covariance the initial state carries.
    const InitialState init = initialize_state(ss, spec);
    ASSERT_EQ(init.kind, InitKind::StationaryBlock);
    EXPECT_LT(relative_difference(init.P0.block(o, o, r, r), X), 1e-10);
}

// ∂P0/∂θ_i solves P' = T_b·P'·T_b' + ∂T_b·P0·T_b' + T_b·P0·∂T_b' + ∂(R_b·Q·R_b'),
// the derivative of the Lyapunov equation; the score pass starts from it.
TEST_P(ArmaCovariance, DerivativesEqualDoublingSolutions) {
    const InitialState init = initialize_state(ss, spec);
    ASSERT_EQ(init.kind, InitKind::StationaryBlock);
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, nullptr, 30);
    std::vector<MatrixXd> dP(static_cast<std::size_t>(D.k_params), MatrixXd::Zero(ss.k_states, ss.k_states));
    initial_covariance_derivatives(ss, init, D, dP);
    const MatrixXd P0 = init.P0.block(o, o, r, r);
    for (Index i = 0; i < D.k_params; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        MatrixXd dT = MatrixXd::Zero(r, r);
        for (const auto& e : D.dT[ui]) dT(e.row - o, e.col - o) = e.value;
        MatrixXd C = dT * P0 * Tb.transpose();
        C += C.transpose().eval();
        if (D.dQ[ui]) C += D.dQ[ui]->dense().block(o, o, r, r);
        auto doubling = solve_discrete_lyapunov(Tb, C);
        ASSERT_TRUE(doubling.has_value()) << "parameter " << i;
        const MatrixXd Y = (*doubling + doubling->transpose()) * 0.5;
        EXPECT_LT(relative_difference(dP[ui].block(o, o, r, r), Y), 1e-10) << "parameter " << i;
        // Nothing outside the block moves.
        MatrixXd outside = dP[ui];
        outside.block(o, o, r, r).setZero();
        EXPECT_TRUE(outside.isZero(0.0)) << "parameter " << i;
    }
}

// The initial state carries the closed form its covariance came from, and
// the derivatives reuse it only for the system it belongs to: an initial
// state of other parameters (here another variance and the first
// coefficient moved) must give the derivatives of the system passed.
TEST_P(ArmaCovariance, DerivativesIgnoreTheClosedFormOfAnotherSystem) {
    const InitialState own = initialize_state(ss, spec);
    ASSERT_NE(own.block_covariance, nullptr);
    Vec other = GetParam().params;
    other.back() *= 1.5;
    other.front() *= 0.5;
    auto split = split_params(other, spec);
    ASSERT_TRUE(split.ok());
    auto built = build_state_space(spec, *split, 30, nullptr);
    ASSERT_TRUE(built.ok());
    const InitialState foreign = initialize_state(*built, spec);
    ASSERT_NE(foreign.block_covariance, nullptr);
    const ScoreDerivatives D = build_score_derivatives(spec, params, ss, nullptr, 30);
    const auto k = static_cast<std::size_t>(D.k_params);
    std::vector<MatrixXd> expected(k, MatrixXd::Zero(ss.k_states, ss.k_states)), got = expected;
    initial_covariance_derivatives(ss, own, D, expected);
    initial_covariance_derivatives(ss, foreign, D, got);
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(got[i], expected[i]) << "parameter " << i;
}

INSTANTIATE_TEST_SUITE_P(
    StationaryModels, ArmaCovariance,
    ::testing::Values(
        CovarianceCase{"ar1", {1, 0, 0}, {0.5, 1.0}},
        CovarianceCase{"ar1_near_unit", {1, 0, 0}, {0.99, 2.0}},
        CovarianceCase{"ar3", {3, 0, 0}, {0.5, -0.3, 0.2, 0.7}},
        CovarianceCase{"ma2", {0, 0, 2}, {0.4, -0.3, 1.5}},
        CovarianceCase{"ma1_zero", {0, 0, 1}, {0.0, 2.0}},
        CovarianceCase{"arma21", {2, 0, 1}, {1.3, -0.7, -0.2, 0.3}},
        CovarianceCase{"arma12_near_unit", {1, 0, 2}, {-0.99, 0.5, 0.2, 1.0}},
        CovarianceCase{"arima111", {1, 1, 1}, {0.6, -0.4, 1.0}},
        CovarianceCase{"airline", {0, 1, 1, 0, 1, 1, 12}, {-0.4, -0.56, 0.0013}},
        CovarianceCase{"sarima_211_111", {2, 1, 1, 1, 1, 1, 12}, {0.25, 0.1, -0.6, -0.1, -0.5, 0.0013}},
        CovarianceCase{"seasonal_ar_near_unit", {1, 0, 0, 1, 0, 1, 4}, {0.3, 0.99, -0.5, 1.0}},
        CovarianceCase{"seasonal_ar2", {0, 0, 1, 2, 0, 0, 4}, {0.3, 0.5, -0.3, 1.0}},
        CovarianceCase{"weekly_seasonal", {1, 0, 1, 1, 0, 1, 52}, {0.5, 0.3, 0.4, 0.2, 1.0}}),
    [](const auto& tc) { return tc.param.name; });

// Near a unit root the AR part decides the size of the covariance: at
// φ = 0.99 the variance is q/(1 − φ²), about fifty times q.
TEST(ArmaCovarianceValues, Ar1HasTheTextbookVariance) {
    ArmaStationaryCovariance closed;
    VectorXd phi(1), m(1);
    phi << 0.99;
    m << 1.0;
    ASSERT_TRUE(closed.compute(phi, m, 2.0));
    EXPECT_NEAR(closed.covariance()(0, 0), 2.0 / (1.0 - 0.99 * 0.99), 1e-12);
}

// At a unit root the autocovariance system is singular.
TEST(ArmaCovarianceValues, UnitRootFails) {
    ArmaStationaryCovariance closed;
    VectorXd phi(2), m(2);
    phi << 1.0, 0.0;
    m << 1.0, 0.5;
    EXPECT_FALSE(closed.compute(phi, m, 1.0));
}

}  // namespace
}  // namespace velmora
