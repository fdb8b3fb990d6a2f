#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/params.hpp"
#include "core/statespace/filter_kernels.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/low_rank.hpp"
#include "core/statespace/state_space.hpp"
#include "core/statespace/steady_state.hpp"
#include "test_support.hpp"

using namespace velmora;
using velmora::testing_support::diffuse;
using velmora::testing_support::load_series;
using velmora::testing_support::simple_differenced;
using Eigen::MatrixXd;

namespace {

ModelSpec make_spec(u64 p, u64 d, u64 q, u64 P = 0, u64 D = 0, u64 Q = 0, u64 s = 0) {
    ModelSpec m;
    m.p = p; m.d = d; m.q = q; m.P = P; m.D = D; m.Q = Q; m.s = s;
    return m;
}

StateSpace build(const ModelSpec& m, const Vec& params, u64 n = 10, const Columns* exog = nullptr) {
    auto sp = split_params(params, m);
    EXPECT_TRUE(sp.ok());
    auto ss = build_state_space(m, *sp, n, exog);
    EXPECT_TRUE(ss.ok()) << (ss.ok() ? "" : ss.error().message());
    return *ss;
}

// The textbook recursion with dense products, no steady-state switch and no
// low-rank form, in the precision of Scalar: the reference every faster path
// must reproduce.
template <class Scalar = double>
Scalar dense_reference_loglike(const Vec& y, const StateSpace& ss, const InitialState& init,
                               bool concentrate_scale = false) {
    using M = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using V = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const M T = ss.transition.cast<Scalar>();
    const V Z = ss.design.transpose().cast<Scalar>();
    const Eigen::MatrixXd rqr = ss.selection * ss.state_cov(0, 0) * ss.selection.transpose();
    const M RQR = rqr.cast<Scalar>();
    M P = init.P0.cast<Scalar>();
    V a = init.a0.cast<Scalar>();
    Scalar S = 0, L = 0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const Eigen::Index ti = static_cast<Eigen::Index>(t);
        const Scalar v = Scalar(y[t]) - Z.dot(a) - Scalar(ss.obs_intercept(ti));
        const V g = P * Z;
        const Scalar F = Z.dot(g);
        a = T * (a + g * (v / F));
        a(ss.k_diff) += Scalar(ss.state_intercept(ti));
        P = T * (P - g * g.transpose() / F) * T.transpose() + RQR;
        if (static_cast<Eigen::Index>(t) >= init.burn) {
            S += v * v / F;
            L += std::log(F);
        }
    }
    const Scalar ne = Scalar(y.size()) - Scalar(init.burn);
    const Scalar log2pi = Scalar(kLog2Pi);
    if (concentrate_scale) return -ne / 2 * log2pi - ne / 2 * std::log(S / ne) - ne / 2 - L / 2;
    return -ne / 2 * log2pi - L / 2 - S / 2;
}

MatrixXd mat(std::initializer_list<std::initializer_list<double>> rows) {
    MatrixXd M(static_cast<Eigen::Index>(rows.size()),
               static_cast<Eigen::Index>(rows.begin()->size()));
    Eigen::Index i = 0;
    for (auto& r : rows) {
        Eigen::Index j = 0;
        for (double v : r) M(i, j++) = v;
        ++i;
    }
    return M;
}

}  // namespace

struct SystemCase {
    const char* name;
    ModelSpec spec;
    Vec params;
    MatrixXd T;
    Vec Z;
    Vec R;
};

class SystemTest : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemTest, Matrices) {
    const auto& c = GetParam();
    StateSpace ss = build(c.spec, c.params);
    EXPECT_EQ(ss.transition, c.T);
    ASSERT_EQ(ss.design.size(), static_cast<Eigen::Index>(c.Z.size()));
    for (std::size_t i = 0; i < c.Z.size(); ++i) EXPECT_EQ(ss.design(i), c.Z[i]) << i;
    for (std::size_t i = 0; i < c.R.size(); ++i) EXPECT_EQ(ss.selection(i), c.R[i]) << i;
}


INSTANTIATE_TEST_SUITE_P(
    StateSpaceForms, SystemTest,
    ::testing::Values(
        SystemCase{"arma11", make_spec(1, 0, 1), {0.6, 0.3, 1.0}, mat({{0.6, 1}, {0, 0}}), {1, 0}, {1, 0.3}},
        SystemCase{"ar2", make_spec(2, 0, 0), {0.5, -0.2, 1.0}, mat({{0.5, 1}, {-0.2, 0}}), {1, 0}, {1, 0}},
        SystemCase{"random_walk", make_spec(0, 1, 0), {1.0}, mat({{1, 1}, {0, 0}}), {1, 1}, {0, 1}},
        SystemCase{"seasonal_difference", make_spec(0, 0, 0, 0, 1, 0, 4), {1.0},
                   mat({{0, 0, 0, 1, 1}, {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}}),
                   {0, 0, 0, 1, 1}, {0, 0, 0, 0, 1}},
        SystemCase{"seasonal_simple_diff", simple_differenced(make_spec(0, 0, 0, 0, 1, 0, 4)), {1.0},
                   mat({{0}}), {1}, {1}},
        SystemCase{"both_differences", make_spec(0, 1, 0, 0, 1, 0, 2), {1.0},
                   mat({{1, 0, 1, 1}, {0, 0, 1, 1}, {0, 1, 0, 0}, {0, 0, 0, 0}}), {1, 0, 1, 1}, {0, 0, 0, 1}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(StateSpace, Errors) {
    SplitParams sp;
    sp.sigma2 = 1.0;
    auto d2 = build_state_space(make_spec(0, 0, 0, 0, 2, 0, 4), sp, 10, nullptr);
    ASSERT_FALSE(d2.ok());
    EXPECT_EQ(d2.error().message(),
              "state space construction failed: Seasonal differencing D > 1 is not yet supported");
    ModelSpec sd = make_spec(0, 0, 0, 0, 2, 0, 4);
    sd.simple_differencing = true;
    EXPECT_FALSE(build_state_space(sd, sp, 10, nullptr).ok());
    auto s1 = build_state_space(make_spec(0, 0, 0, 0, 1, 0, 1), sp, 10, nullptr);
    ASSERT_FALSE(s1.ok());
    EXPECT_EQ(s1.error().message(),
              "state space construction failed: Seasonal differencing D=1 requires seasonal period "
              "s >= 2, got s=1");
    ModelSpec ex = make_spec(0, 0, 0);
    ex.n_exog = 1;
    SplitParams spx = sp;
    spx.exog = {1.0};
    Columns short_col{Vec(9, 1.0)};
    auto e = build_state_space(ex, spx, 10, &short_col);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "data error: exog column 0 has 9 rows but y has 10 observations");
}

TEST(StateSpace, TrendInterceptAndConcentratedQ) {
    ModelSpec m = make_spec(0, 0, 0);
    m.trend = TrendKind::Linear;
    m.concentrate_scale = true;
    StateSpace ss = build(m, {2.5}, 3);
    EXPECT_EQ(ss.state_intercept, Eigen::Vector3d(0, 2.5, 5.0));
    EXPECT_EQ(ss.state_cov(0, 0), 1.0);
}

TEST(StateSpace, UpdateEqualsFreshBuild) {
    ModelSpec m = make_spec(2, 1, 1, 1, 1, 1, 4);
    m.trend = TrendKind::ConstantLinear;
    m.n_exog = 1;
    Columns x{Vec{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    StateSpace ss = build(m, {0.1, 0.01, 2.0, 0.5, -0.2, 0.3, 0.4, 0.5, 1.5}, 10, &x);
    auto sp2 = split_params({0.2, 0.02, -1.0, -0.3, 0.1, -0.4, 0.2, -0.6, 0.7}, m);
    update_state_space(ss, m, *sp2, &x);
    auto fresh = build_state_space(m, *sp2, 10, &x);
    EXPECT_EQ(ss.transition, fresh->transition);
    EXPECT_EQ(ss.selection, fresh->selection);
    EXPECT_EQ(ss.state_cov, fresh->state_cov);
    EXPECT_EQ(ss.obs_intercept, fresh->obs_intercept);
    EXPECT_EQ(ss.state_intercept, fresh->state_intercept);
}

TEST(SimpleDifference, ExogColumnTooShort) {
    ModelSpec m = make_spec(0, 1, 0);
    m.simple_differencing = true;
    Columns x{Vec{1, 2, 3}};
    auto r = simple_difference({1, 2, 3, 4}, m, &x);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid input: exog column 0 has 2 rows after simple_differencing, but y has 3 "
              "observations");
}

struct InitCase {
    const char* name;
    ModelSpec spec;
    Vec params;
    MatrixXd P0;
    Eigen::Index burn;
    InitKind kind;
};

class InitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitTest, Covariance) {
    const auto& c = GetParam();
    StateSpace ss = build(c.spec, c.params);
    InitialState init = initialize_state(ss, c.spec);
    EXPECT_EQ(init.kind, c.kind);
    EXPECT_EQ(init.burn, c.burn);
    ASSERT_EQ(init.P0.rows(), c.P0.rows());
    for (Eigen::Index i = 0; i < c.P0.rows(); ++i)
        for (Eigen::Index j = 0; j < c.P0.cols(); ++j)
            EXPECT_NEAR(init.P0(i, j), c.P0(i, j), 1e-12 * std::max(1.0, std::abs(c.P0(i, j))))
                << i << "," << j;
    EXPECT_TRUE(init.a0.isZero());
}


INSTANTIATE_TEST_SUITE_P(
    Initialisation, InitTest,
    ::testing::Values(
        InitCase{"ar1", make_spec(1, 0, 0), {0.5, 1.0}, mat({{4.0 / 3.0}}), 0, InitKind::StationaryBlock},
        InitCase{"ma1", make_spec(0, 0, 1), {0.4, 2.0}, mat({{2.32, 0.8}, {0.8, 0.32}}), 0,
                 InitKind::StationaryBlock},
        InitCase{"ma1_zero_jitter", make_spec(0, 0, 1), {0.0, 2.0}, mat({{2 + 2e-12, 0}, {0, 2e-12}}), 0,
                 InitKind::StationaryBlock},
        InitCase{"ar1_diffuse", diffuse(make_spec(1, 0, 0)), {0.5, 1.0}, mat({{1e6}}), 1, InitKind::Diffuse},
        InitCase{"ma1_diffuse", diffuse(make_spec(0, 0, 1)), {0.4, 2.0}, mat({{1e6, 0}, {0, 1e6}}), 2,
                 InitKind::Diffuse},
        InitCase{"unit_root_falls_back", make_spec(1, 0, 0), {1.0, 1.0}, mat({{1e6}}), 1, InitKind::Diffuse},
        InitCase{"ari110", make_spec(1, 1, 0), {0.5, 1.0}, mat({{1e6, 0}, {0, 4.0 / 3.0}}), 1,
                 InitKind::StationaryBlock},
        InitCase{"ari110_simple_diff", simple_differenced(make_spec(1, 1, 0)), {0.5, 1.0}, mat({{4.0 / 3.0}}), 0,
                 InitKind::StationaryBlock}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Lyapunov, EmptyAndExplosive) {
    auto empty = solve_discrete_lyapunov(MatrixXd(0, 0), MatrixXd(0, 0));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0);
    EXPECT_FALSE(solve_discrete_lyapunov(mat({{1.5}}), mat({{1.0}})).has_value());
    auto x = solve_discrete_lyapunov(mat({{0.5}}), mat({{1.0}}));
    ASSERT_TRUE(x.has_value());
    EXPECT_NEAR((*x)(0, 0), 4.0 / 3.0, 1e-14);
}

struct LoglikeCase {
    const char* name;
    bool concentrate;
    double loglike;
    double scale;
};

class Ar1Loglike : public ::testing::TestWithParam<LoglikeCase> {};

// AR(1), φ = 0.5, sigma2 = 1, y = [1, 2]: v = [1, 1.5], F = [4/3, 1].
TEST_P(Ar1Loglike, ClosedForm) {
    const auto& c = GetParam();
    ModelSpec m = make_spec(1, 0, 0);
    m.concentrate_scale = c.concentrate;
    Vec params = c.concentrate ? Vec{0.5} : Vec{0.5, 1.0};
    StateSpace ss = build(m, params, 2);
    InitialState init = initialize_state(ss, m);
    auto run = kalman_filter({1.0, 2.0}, ss, init, {.concentrate_scale = c.concentrate, .store = true});
    ASSERT_TRUE(run.ok());
    const auto& o = run->output;
    EXPECT_NEAR(o.innovations[0], 1.0, 1e-15);
    EXPECT_NEAR(o.innovations[1], 1.5, 1e-15);
    EXPECT_NEAR(o.variances[0], 4.0 / 3.0, 1e-14);
    EXPECT_NEAR(o.variances[1], 1.0, 1e-14);
    EXPECT_NEAR(o.loglike, c.loglike, 1e-12);
    EXPECT_NEAR(o.scale, c.scale, 1e-14);
    EXPECT_EQ(o.n_eff, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Ar1Loglike,
    ::testing::Values(
        LoglikeCase{"full", false, -kLog2Pi - 0.5 * std::log(4.0 / 3.0) - 1.5, 1.0},
        LoglikeCase{"concentrated", true, -kLog2Pi - std::log(1.5) - 1.0 - 0.5 * std::log(4.0 / 3.0), 1.5}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Ar1Loglike, RoundedValues) {
    // The published figures, to five decimals.
    EXPECT_NEAR(-kLog2Pi - 0.5 * std::log(4.0 / 3.0) - 1.5, -3.48172, 5e-6);
    EXPECT_NEAR(-kLog2Pi - std::log(1.5) - 1.0 - 0.5 * std::log(4.0 / 3.0), -3.38718, 5e-6);
}

TEST(Kalman, BurnAndNonFiniteErrors) {
    ModelSpec m = diffuse(make_spec(0, 0, 1));
    StateSpace ss = build(m, {0.4, 1.0}, 2);
    InitialState init = initialize_state(ss, m);
    auto r = filter_loglike({1.0, 2.0}, ss, init);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "data error: Not enough observations: n=2 <= burn=2");

    ModelSpec ar = make_spec(1, 0, 0);
    StateSpace s2 = build(ar, {0.5, 1.0}, 3);
    auto nan = filter_loglike({1.0, std::nan(""), 2.0}, s2, initialize_state(s2, ar));
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().message(),
              "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)");
}

TEST(Kalman, BurnedInnovationsAreReturnedButNotCounted) {
    ModelSpec m = diffuse(make_spec(1, 0, 0));
    StateSpace ss = build(m, {0.5, 1.0}, 3);
    auto run = kalman_filter({1.0, 2.0, 0.5}, ss, initialize_state(ss, m), {.store = true});
    ASSERT_TRUE(run.ok());
    const auto& o = run->output;
    EXPECT_EQ(o.innovations.size(), 3u);
    EXPECT_EQ(o.n_eff, 2u);
    double L = std::log(o.variances[1]) + std::log(o.variances[2]);
    double S = o.innovations[1] * o.innovations[1] / o.variances[1] +
               o.innovations[2] * o.innovations[2] / o.variances[2];
    EXPECT_NEAR(o.loglike, -kLog2Pi - 0.5 * L - 0.5 * S, 1e-12);
}

TEST(Kalman, ZeroVarianceStepCountsAsNoInformation) {
    // A white-noise model with zero variance: F = 0 at every step.
    ModelSpec m = make_spec(0, 0, 0);
    StateSpace ss = build(m, {0.0}, 2);
    auto run = kalman_filter({1.0, -2.0}, ss, initialize_state(ss, m), {.store = true});
    // sigma2 = 0 makes the stationary covariance singular; the jitter or the
    // diffuse fall-back decides P0, so check only that the pass returns a value.
    ASSERT_TRUE(run.ok());

    // A known state: T = [0], Q = 0, P0 = 0 exactly, so F = 0 at every step.
    StateSpace known = ss;
    InitialState init;
    init.kind = InitKind::StationaryBlock;
    init.a0 = Eigen::VectorXd::Zero(1);
    init.P0 = MatrixXd::Zero(1, 1);
    init.burn = 0;
    auto r = kalman_filter({1.0, -2.0}, known, init, {.store = true});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output.variances[0], 0.0);
    const double expect = -kLog2Pi - 0.5 * 2 * std::log(1e10) - 0.5 * (1.0 + 4.0) / 1e10;
    EXPECT_NEAR(r->output.loglike, expect, 1e-9);
}

TEST(Kalman, SteadyStateFreezesCovariance) {
    ModelSpec m = make_spec(1, 0, 1);
    const u64 n = 200;
    Vec y(n);
    for (u64 t = 0; t < n; ++t) y[t] = std::sin(0.3 * static_cast<double>(t)) + 0.1 * static_cast<double>(t % 7);
    StateSpace ss = build(m, {0.6, 0.3, 1.5}, n);
    auto run = kalman_filter(y, ss, initialize_state(ss, m), {.store = true});
    ASSERT_TRUE(run.ok());
    const auto& o = run->output;
    ASSERT_LT(o.steady_from, n);
    EXPECT_GE(o.steady_from, 9u);  // earliest switch: after step burn + 8
    for (u64 t = o.steady_from; t < n; ++t) EXPECT_EQ(o.variances[t], o.variances[o.steady_from]);
    // The switch leaves the likelihood unchanged to far below any tolerance
    // a caller relies on.
    const double ref = dense_reference_loglike(y, ss, initialize_state(ss, m));
    EXPECT_NEAR(o.loglike, ref, 1e-8 * std::abs(o.loglike));
}

// The steady-state detector on given gains g (one state, Z = [1], so
// F = g) and given answers of the covariance test; the call at which it
// switches, or none.
struct DetectorCase {
    std::string name;
    std::vector<double> gains;
    std::vector<bool> covariance_settled;  // per call; asked only when the gain has settled
    int switch_call;                       // −1: no switch
};

void PrintTo(const DetectorCase& c, std::ostream* os) { *os << c.name; }

class SteadyStateDetectorCases : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(SteadyStateDetectorCases, SwitchesAfterThreeSettledStepsInARow) {
    const auto& c = GetParam();
    ModelSpec m = make_spec(1, 0, 0);
    StateSpace ss = build(m, {0.5, 1.0}, 20);
    const Eigen::Index burn = 2;
    SteadyStateDetector detector(ss, burn, false);
    // The first test follows step burn + 5.
    EXPECT_FALSE(detector.tests_after(burn + 4));
    EXPECT_TRUE(detector.tests_after(burn + 5));
    int switched_at = -1;
    // A pass stops testing once steady.
    for (std::size_t i = 0; i < c.gains.size() && !detector.steady(); ++i) {
        const Eigen::VectorXd g = Eigen::VectorXd::Constant(1, c.gains[i]);
        if (detector.test(g, [&] { return bool(c.covariance_settled[i]); })) {
            switched_at = static_cast<int>(i);
            EXPECT_EQ(detector.steady_variance(), c.gains[i]);
            EXPECT_EQ(detector.steady_log_variance(), std::log(c.gains[i]));
        }
    }
    EXPECT_EQ(switched_at, c.switch_call);
    EXPECT_EQ(detector.steady(), c.switch_call >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SteadyStateDetectorCases,
    ::testing::Values(
        // The first test compares against a zero gain and cannot count, so
        // the earliest switch is at the fourth test, after step burn + 8.
        DetectorCase{"settled_from_the_start", std::vector<double>(6, 0.8), std::vector<bool>(6, true), 3},
        // A covariance still moving under a settled gain resets the count.
        DetectorCase{"covariance_still_moving", std::vector<double>(8, 0.8),
                     {true, true, true, false, true, true, true, true}, 6},
        // A relative change of 1e-6/0.8 per step is not settled.
        DetectorCase{"gain_still_moving",
                     {0.8, 0.800001, 0.800002, 0.800003, 0.800004, 0.800004, 0.800004, 0.800004},
                     std::vector<bool>(8, true), 7},
        // A frozen variance must be positive: no switch however long it settles.
        DetectorCase{"non_positive_variance", std::vector<double>(10, -0.8), std::vector<bool>(10, true),
                     -1},
        DetectorCase{"zero_variance", std::vector<double>(10, 0.0), std::vector<bool>(10, true), -1}),
    [](const ::testing::TestParamInfo<DetectorCase>& i) { return i.param.name; });

// A seasonal period longer than the time the non-seasonal part of the gain
// takes to settle: g = P·Z' stands still from about step 20 while the
// seasonal part of P moves until step 52 and beyond. A switch on the gain
// alone freezes P there and misses the likelihood by about 2%.
TEST(Kalman, NoSteadySwitchBeforeSeasonalInformationArrives) {
    const u64 n = 520;
    Vec y(n);
    // Any series will do, since the covariance recursion ignores the data:
    // uniform values from a linear congruential generator.
    std::uint64_t state = 12345;
    for (u64 t = 0; t < n; ++t) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        y[t] = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    }
    for (bool stationary : {true, false}) {
        ModelSpec m = make_spec(1, 0, 1, 1, 0, 1, 52);
        m.enforce_stationarity = stationary;
        StateSpace ss = build(m, {0.5, 0.3, 0.4, 0.2, 1.0}, n);
        InitialState init = initialize_state(ss, m);
        auto run = kalman_filter(y, ss, init, {.store = true});
        auto fast = filter_loglike(y, ss, init);
        ASSERT_TRUE(run.ok() && fast.ok());
        EXPECT_GT(run->output.steady_from, 52u);
        const double ref = dense_reference_loglike(y, ss, init);
        EXPECT_NEAR(run->output.loglike, ref, 1e-9 * std::abs(ref)) << stationary;
        EXPECT_NEAR(fast->loglike, ref, 1e-9 * std::abs(ref)) << stationary;
    }
}

TEST(Kalman, OriginSnapshots) {
    ModelSpec m = make_spec(1, 0, 0);
    StateSpace ss = build(m, {0.5, 1.0}, 5);
    InitialState init = initialize_state(ss, m);
    Vec y{1, 2, 3, 2, 1};
    std::vector<std::uint64_t> origins{0, 3, 3, 5};
    auto run = kalman_filter(y, ss, init, {.store = true}, &origins);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->snapshots.size(), 4u);
    EXPECT_EQ(run->snapshots[0].state(0), 0.0);
    EXPECT_EQ(run->snapshots[0].cov(0, 0), init.P0(0, 0));
    EXPECT_EQ(run->snapshots[1].state, run->snapshots[2].state);
    EXPECT_NEAR(run->snapshots[1].state(0), 0.5 * 3.0, 1e-15);  // AR(1): a_3 = φ·y_2
    EXPECT_EQ(run->snapshots[3].state, run->output.predicted_state);

    for (auto bad : {std::vector<std::uint64_t>{3, 1}, std::vector<std::uint64_t>{6}}) {
        auto r = kalman_filter(y, ss, init, {}, &bad);
        ASSERT_FALSE(r.ok());
        std::string list = bad.size() == 2 ? "[3, 1]" : "[6]";
        EXPECT_EQ(r.error().message(),
                  "invalid input: snapshot origins must be sorted ascending and <= n=5, got " + list);
    }
}

TEST(Kalman, SparseAndDensePathsAgree) {
    // A seasonal model is on the sparse path; the same pass with every
    // product done densely must give the same likelihood to rounding.
    ModelSpec m = make_spec(1, 1, 1, 0, 1, 1, 4);
    const u64 n = 60;
    Vec y(n);
    for (u64 t = 0; t < n; ++t)
        y[t] = 0.05 * static_cast<double>(t) + std::sin(1.5708 * static_cast<double>(t)) +
               0.3 * std::cos(0.7 * static_cast<double>(t * t % 11));
    StateSpace ss = build(m, {0.3, -0.4, -0.5, 0.8}, n);
    InitialState init = initialize_state(ss, m);
    auto r = filter_loglike(y, ss, init);
    ASSERT_TRUE(r.ok());
    const double ref = dense_reference_loglike(y, ss, init);
    EXPECT_NEAR(r->loglike, ref, 1e-7 * std::abs(r->loglike));
}

namespace {

Vec read_series(const std::string& name, bool log_scale) {
    Vec y = load_series(name);
    if (log_scale)
        for (double& v : y) v = std::log(v);
    return y;
}

}  // namespace

struct LowRankCase {
    const char* name;
    const char* series;
    bool log_scale;
    OrderTriple order;
    SeasonalOrder seasonal;
    TrendKind trend;
    Vec params;
    bool stationary;
};

class LowRankAgreement : public ::testing::TestWithParam<LowRankCase> {};

// The likelihood pass switches to the low-rank covariance recursion after
// the first counted observation; the stored pass never does. Both carry the
// rounding noise of the 1e6 start of the differencing states. The dense
// recursion, kept symmetric, stays within 2e-9 of a long-double evaluation;
// the low-rank one keeps the noise present at the switch instead of letting
// the Riccati recursion forget it, and stays within 1e-8, still well below
// the 1e-7 at which results are compared with other software.
TEST_P(LowRankAgreement, SameLikelihoodAsDenseRecursion) {
    const auto& c = GetParam();
    Vec y = read_series(c.series, c.log_scale);
    ASSERT_FALSE(y.empty());
    for (bool conc : {false, true}) {
        ModelFlags flags;
        flags.enforce_stationarity = c.stationary;
        flags.concentrate_scale = conc;
        auto spec = build_model_spec(c.order, c.seasonal, 0, std::nullopt, flags);
        ASSERT_TRUE(spec.ok());
        ModelSpec m = *spec;
        m.trend = c.trend;
        Vec params = c.params;
        if (conc) params.pop_back();  // no sigma2: the system is built with Q = 1
        auto sp = split_params(params, m);
        ASSERT_TRUE(sp.ok()) << sp.error().message();
        auto ss = build_state_space(m, *sp, y.size(), nullptr);
        ASSERT_TRUE(ss.ok());
        InitialState init = initialize_state(*ss, m);
        auto fast = filter_loglike(y, *ss, init, {.concentrate_scale = conc});
        auto dense = kalman_filter(y, *ss, init, {.concentrate_scale = conc, .store = true});
        ASSERT_TRUE(fast.ok() && dense.ok());
        const double ref =
            static_cast<double>(dense_reference_loglike<long double>(y, *ss, init, conc));
        EXPECT_NEAR(fast->loglike, ref, 1e-8 * std::abs(ref)) << (conc ? "concentrated" : "full");
        EXPECT_NEAR(dense->output.loglike, ref, 2e-9 * std::abs(ref)) << (conc ? "concentrated" : "full");
        ASSERT_EQ(fast->innovations.size(), y.size());
        for (std::size_t t = 0; t < y.size(); ++t)
            EXPECT_NEAR(fast->innovations[t], dense->output.innovations[t], 1e-7 * (1.0 + std::abs(y[t])));
    }
}

const LowRankCase kLowRankCases[] = {
        LowRankCase{"airline", "AirPassengers", true, {0, 1, 1}, {0, 1, 1, 12}, TrendKind::None, {-0.4, -0.56, 0.0013}, true},
        LowRankCase{"airline_diffuse", "AirPassengers", true, {0, 1, 1}, {0, 1, 1, 12}, TrendKind::None, {-0.4, -0.56, 0.0013}, false},
        LowRankCase{"sarima_211_111", "AirPassengers", true, {2, 1, 1}, {1, 1, 1, 12}, TrendKind::None, {0.2, 0.1, -0.6, -0.1, -0.5, 0.0013}, true},
        LowRankCase{"sarima_211_111_diffuse", "AirPassengers", true, {2, 1, 1}, {1, 1, 1, 12}, TrendKind::None, {0.2, 0.1, -0.6, -0.1, -0.5, 0.0013}, false},
        LowRankCase{"sarima_211_111_fitted_diffuse", "AirPassengers", true, {2, 1, 1}, {1, 1, 1, 12}, TrendKind::None, {0.416, 0.1721, -0.8235, -0.07343, -0.5231, 0.001319}, false},
        LowRankCase{"arima_121", "AirPassengers", true, {1, 2, 1}, {0, 0, 0, 0}, TrendKind::None, {0.2036, -0.95, 0.01089}, true},
        LowRankCase{"deaths_seasonal_arma", "USAccDeaths", false, {1, 0, 1}, {1, 0, 1, 12}, TrendKind::Constant, {800.0, 0.7, 0.2, 0.9, -0.4, 100000.0}, true},
        LowRankCase{"nile_arima_drift", "Nile", false, {2, 1, 1}, {0, 0, 0, 0}, TrendKind::Linear, {0.1, 0.3, -0.1, -0.8, 15000.0}, true},
        LowRankCase{"lynx_ar4", "lynx", true, {4, 0, 0}, {0, 0, 0, 0}, TrendKind::Constant, {2.0, 1.1, -0.3, 0.1, -0.2, 0.3}, true}};

INSTANTIATE_TEST_SUITE_P(
    RealSeries, LowRankAgreement,
    ::testing::ValuesIn(kLowRankCases),
    [](const auto& tc) { return std::string(tc.param.name); });

// advance_with_mean walks T once for the mean and the factors, with a path
// of its own for rank one; both must give, bit for bit, the mean product and
// the separate factor step (advance), which the score pass takes for the
// same recursion. Over the models of the table, from the switch after the
// first counted observation (as the likelihood pass makes it), with a
// made-up filtered mean; the table holds factors of rank one and of rank
// two or more, so both paths are checked.
TEST(LowRankSteps, FusedStepEqualsSeparateProducts) {
    bool rank_one = false, higher_rank = false;
    auto same_bits = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
    };
    for (const LowRankCase& c : kLowRankCases) {
        SCOPED_TRACE(c.name);
        Vec y = read_series(c.series, c.log_scale);
        ASSERT_FALSE(y.empty());
        ModelFlags flags;
        flags.enforce_stationarity = c.stationary;
        auto spec = build_model_spec(c.order, c.seasonal, 0, std::nullopt, flags);
        ASSERT_TRUE(spec.ok());
        ModelSpec m = *spec;
        m.trend = c.trend;
        auto sp = split_params(c.params, m);
        ASSERT_TRUE(sp.ok());
        auto ss = build_state_space(m, *sp, y.size(), nullptr);
        ASSERT_TRUE(ss.ok());
        const InitialState init = initialize_state(*ss, m);
        const FilterKernels kern(*ss);
        const Eigen::Index k = ss->k_states;
        Eigen::MatrixXd P = init.P0, P_next(k, k), Pf(k, k), work(k, k);
        Eigen::VectorXd g(k), gs(k);
        LowRankCovariance fused;
        bool started = false;
        for (Eigen::Index t = 0; t <= init.burn && !started; ++t) {
            kern.cov_times_design(P, g);
            const double F = kern.design_dot(g);
            ASSERT_GT(F, 0.0);
            kern.predict_updated_cov(P, g, F, gs, Pf, work, P_next);
            if (t == init.burn)
                started = fused.start(P, P_next, F, init.P0.cwiseAbs().maxCoeff(), kern, low_rank_max_rank(k));
            P.swap(P_next);
        }
        if (!started) continue;  // the pass stays dense for this model
        (fused.W().cols() == 1 ? rank_one : higher_rank) = true;
        LowRankCovariance separate = fused;
        Eigen::VectorXd af(k), a_fused(k), a_separate(k);
        for (int step = 0; step < 40; ++step) {
            for (Eigen::Index i = 0; i < k; ++i) af(i) = std::sin(0.7 * static_cast<double>(i + 3 * step)) + 0.1 * static_cast<double>(i);
            fused.advance_with_mean(kern, af, a_fused);
            kern.transition_times(af, a_separate);
            separate.advance(kern);
            const double F_fused = fused.F(), F_separate = separate.F();
            ASSERT_TRUE(same_bits(a_fused, a_separate)) << "step " << step;
            ASSERT_TRUE(same_bits(fused.g(), separate.g())) << "step " << step;
            ASSERT_TRUE(same_bits(fused.Tg(), separate.Tg())) << "step " << step;
            ASSERT_TRUE(same_bits(fused.W(), separate.W())) << "step " << step;
            ASSERT_TRUE(same_bits(fused.M(), separate.M())) << "step " << step;
            ASSERT_EQ(std::memcmp(&F_fused, &F_separate, sizeof(double)), 0) << "step " << step;
        }
    }
    EXPECT_TRUE(rank_one);
    EXPECT_TRUE(higher_rank);
}

// Without AR terms the stationary block is a finite sum; it must be the
// matrix the doubling iteration converges to.
TEST(Initialisation, MovingAverageBlockEqualsLyapunovSolution) {
    ModelSpec m = make_spec(0, 1, 2, 0, 1, 1, 12);
    StateSpace ss = build(m, {-0.4, 0.2, -0.56, 0.0013}, 20);
    InitialState init = initialize_state(ss, m);
    ASSERT_EQ(init.kind, InitKind::StationaryBlock);
    const Eigen::Index m0 = ss.k_diff, r = ss.k_states - m0;
    const Eigen::VectorXd R = ss.selection.segment(m0, r);
    auto X = solve_discrete_lyapunov(ss.transition.block(m0, m0, r, r),
                                     R * ss.state_cov(0, 0) * R.transpose());
    ASSERT_TRUE(X.has_value());
    const MatrixXd block = init.P0.block(m0, m0, r, r);
    EXPECT_LT((block - *X).cwiseAbs().maxCoeff(), 1e-14 * X->cwiseAbs().maxCoeff());
}

// Visiting the origins during the pass sees exactly what the stored
// snapshots hold, and the same origin checks apply.
TEST(Kalman, OriginVisitorSeesTheSnapshots) {
    ModelSpec m = make_spec(1, 1, 1, 0, 1, 0, 4);
    const Vec y{1, 3, 2, 5, 4, 6, 5, 8, 7, 9, 8, 11};
    StateSpace ss = build(m, {0.4, 0.3, 1.0}, y.size());
    InitialState init = initialize_state(ss, m);
    const std::vector<std::uint64_t> origins{0, 5, 5, 9, 12};
    auto stored = kalman_filter(y, ss, init, {}, &origins);
    ASSERT_TRUE(stored.ok());
    std::vector<OriginSnapshot> seen;
    auto visited = kalman_filter_visiting(y, ss, init, {}, origins,
                                          [&](std::uint64_t o, const Eigen::VectorXd& a,
                                              const MatrixXd& P) { seen.push_back({o, a, P}); });
    ASSERT_TRUE(visited.ok());
    EXPECT_TRUE(visited->snapshots.empty());
    ASSERT_EQ(seen.size(), stored->snapshots.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].origin, stored->snapshots[i].origin);
        EXPECT_EQ(seen[i].state, stored->snapshots[i].state);
        EXPECT_EQ(seen[i].cov, stored->snapshots[i].cov);
    }
    EXPECT_EQ(visited->output.loglike, stored->output.loglike);

    const std::vector<std::uint64_t> unsorted{5, 2};
    auto bad = kalman_filter_visiting(y, ss, init, {}, unsorted,
                                      [](std::uint64_t, const Eigen::VectorXd&, const MatrixXd&) {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "invalid input: snapshot origins must be sorted ascending and <= n=12, got [5, 2]");
}

// ------------------------------------------------------------ initial mean

struct MeanCase {
    const char* name;
    ModelSpec spec;
    Vec params;
    Vec a0;
};

class InitialMean : public ::testing::TestWithParam<MeanCase> {};

// The ARMA block starts at the mean of the stationary process,
// μ = (I − T_b)⁻¹·c_0; the differencing states and every diffuse start at 0.
TEST_P(InitialMean, StationaryMeanOfTheArmaBlock) {
    const auto& c = GetParam();
    StateSpace ss = build(c.spec, c.params, 20);
    InitialState init = initialize_state(ss, c.spec);
    ASSERT_EQ(init.a0.size(), static_cast<Eigen::Index>(c.a0.size()));
    for (std::size_t i = 0; i < c.a0.size(); ++i)
        EXPECT_NEAR(init.a0(static_cast<Eigen::Index>(i)), c.a0[i], 1e-13 * std::max(1.0, std::abs(c.a0[i]))) << i;
}

namespace {

ModelSpec with_trend(ModelSpec m, TrendKind t) {
    m.trend = t;
    return m;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Trends, InitialMean,
    ::testing::Values(
        // AR(1): μ = c/(1 − φ).
        MeanCase{"ar1_c", with_trend(make_spec(1, 0, 0), TrendKind::Constant), {3.0, 0.4, 1.0}, {5.0}},
        // ARMA(1,1): the second state, θ·ε, has mean 0.
        MeanCase{"arma11_c", with_trend(make_spec(1, 0, 1), TrendKind::Constant), {3.0, 0.4, 0.3, 1.0}, {5.0, 0.0}},
        // AR(2): μ_0 = c/(1 − φ_1 − φ_2), μ_1 = φ_2·μ_0.
        MeanCase{"ar2_c", with_trend(make_spec(2, 0, 0), TrendKind::Constant), {2.0, 0.5, 0.3, 1.0}, {10.0, 3.0}},
        // The constant of "ct" at t = 0 is c0 alone.
        MeanCase{"ar1_ct", with_trend(make_spec(1, 0, 0), TrendKind::ConstantLinear), {3.0, 0.7, 0.4, 1.0}, {5.0}},
        // A time trend has no intercept at t = 0.
        MeanCase{"ar1_t", with_trend(make_spec(1, 0, 0), TrendKind::Linear), {3.0, 0.4, 1.0}, {0.0}},
        // MA(1): μ = [c, 0] (T_b is the shift).
        MeanCase{"ma1_c", with_trend(make_spec(0, 0, 1), TrendKind::Constant), {3.0, 0.4, 1.0}, {3.0, 0.0}},
        // Seasonal AR: (1 − 0.5L)(1 − 0.2L^2) = 1 − 0.5L − 0.2L² + 0.1L³;
        // μ_0 = c/(0.5·0.8), μ_j = Σ_(i>j) φ*_i·μ_0 for the later states.
        MeanCase{"sar_c", with_trend(make_spec(1, 0, 0, 1, 0, 0, 2), TrendKind::Constant), {2.0, 0.5, 0.2, 1.0},
                 {5.0, 0.5, -0.5}},
        // The differencing state starts at 0, the ARMA block at its mean.
        MeanCase{"ari110_c", with_trend(make_spec(1, 1, 0), TrendKind::Constant), {3.0, 0.4, 1.0}, {0.0, 5.0}},
        MeanCase{"ari110_c_simple_diff", simple_differenced(with_trend(make_spec(1, 1, 0), TrendKind::Constant)),
                 {3.0, 0.4, 1.0}, {5.0}},
        // No stationary law: the diffuse start, at 0.
        MeanCase{"ar1_c_unit_root", with_trend(make_spec(1, 0, 0), TrendKind::Constant), {3.0, 1.0, 1.0}, {0.0}},
        MeanCase{"ar1_c_diffuse", diffuse(with_trend(make_spec(1, 0, 0), TrendKind::Constant)), {3.0, 0.4, 1.0},
                 {0.0}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(InitialMean, SingularSystemKeepsZero) {
    // I − T_b singular: a unit root that the Lyapunov step would not let
    // through, given to the mean directly.
    const MatrixXd T = mat({{1.0, 1.0}, {0.0, 0.0}});
    EXPECT_TRUE(stationary_block_mean(T, 2.0).isZero(0.0));
    EXPECT_TRUE(stationary_block_mean(mat({{0.5}}), 0.0).isZero(0.0));
    EXPECT_EQ(stationary_block_mean(mat({{0.5}}), 2.0)(0), 4.0);
}

// The exact Gaussian log-likelihood of n observations of a stationary
// ARMA(1,1) with intercepts c_t, from its dense n×n autocovariance matrix:
//   γ_0 = σ²(1 + 2φθ + θ²)/(1 − φ²), γ_1 = σ²(1 + φθ)(φ + θ)/(1 − φ²),
//   γ_k = φ^(k−1)·γ_1,
// and the mean path m_0 = c_0/(1 − φ), m_(t+1) = φ·m_t + c_t:
//   ℓ = −½·(n·ln 2π + ln det Γ + (y − m)'·Γ⁻¹·(y − m)).
// On a series at a level far from zero a filter started at mean zero is far
// off (by hundreds of log-likelihood units here).
struct ExactCase {
    const char* name;
    TrendKind trend;
    double c0, c1, phi, theta, sigma2;
    double level;
};

class ExactGaussianLikelihood : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactGaussianLikelihood, EqualsTheDenseFormula) {
    const auto& c = GetParam();
    const std::size_t n = 50;
    const Vec y = velmora::testing_support::simulate_arima({c.phi}, {c.theta}, 0, n, 77, 1.3, c.level);
    ModelSpec m = with_trend(make_spec(1, 0, c.theta != 0.0 ? 1 : 0), c.trend);
    Vec params{c.c0};
    if (c.trend == TrendKind::ConstantLinear) params.push_back(c.c1);
    params.push_back(c.phi);
    if (c.theta != 0.0) params.push_back(c.theta);
    params.push_back(c.sigma2);
    auto sp = split_params(params, m);
    ASSERT_TRUE(sp.ok());
    auto got = loglike_series(y, *sp, m, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().message();

    const double phi = c.phi, th = c.theta, s2 = c.sigma2;
    const double g0 = s2 * (1 + 2 * phi * th + th * th) / (1 - phi * phi);
    const double g1 = s2 * (1 + phi * th) * (phi + th) / (1 - phi * phi);
    const auto N = static_cast<Eigen::Index>(n);
    MatrixXd G(N, N);
    for (Eigen::Index i = 0; i < N; ++i)
        for (Eigen::Index j = 0; j < N; ++j) {
            const auto k = static_cast<double>(std::abs(i - j));
            G(i, j) = k == 0 ? g0 : g1 * std::pow(phi, k - 1);
        }
    Eigen::VectorXd dev(N);
    double mean = c.c0 / (1 - phi);
    for (Eigen::Index t = 0; t < N; ++t) {
        dev(t) = y[static_cast<std::size_t>(t)] - mean;
        const double ct = c.trend == TrendKind::ConstantLinear ? c.c0 + c.c1 * static_cast<double>(t) : c.c0;
        mean = phi * mean + ct;
    }
    Eigen::LLT<MatrixXd> llt(G);
    ASSERT_EQ(llt.info(), Eigen::Success);
    const double logdet = 2.0 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
    const double quad = dev.dot(llt.solve(dev));
    const double exact = -0.5 * (static_cast<double>(n) * kLog2Pi + logdet + quad);
    EXPECT_NEAR(got->loglike, exact, 1e-10 * std::abs(exact));
}

INSTANTIATE_TEST_SUITE_P(
    FarFromZero, ExactGaussianLikelihood,
    ::testing::Values(ExactCase{"ar1_c", TrendKind::Constant, 231.6, 0.0, 0.6, 0.0, 1.7, 579.0},
                      ExactCase{"arma11_c", TrendKind::Constant, 173.7, 0.0, 0.7, 0.35, 0.9, 579.0},
                      ExactCase{"arma11_ct", TrendKind::ConstantLinear, 289.5, 0.02, 0.5, -0.3, 1.1, 579.0}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ------------------------------------------- Lyapunov step on non-stationary AR

namespace {

// initialize_state's covariance as it was built before the step-down test
// and the early stop: the doubling runs until it converges or has made 100
// doublings; a failure, or a solution no jitter makes positive definite,
// gives the diffuse start.
std::optional<MatrixXd> plain_doubling(const MatrixXd& A, const MatrixXd& B) {
    MatrixXd X = B, Ak = A;
    for (int iter = 0; iter < 100; ++iter) {
        MatrixXd Xnew = X + Ak * X * Ak.transpose();
        Ak = (Ak * Ak).eval();
        double normX = X.norm();
        if (std::isnan(normX)) normX = 1.0;
        if ((Xnew - X).norm() < 1e-14 * std::max(1.0, normX)) {
            if (!Xnew.allFinite()) return std::nullopt;
            return Xnew;
        }
        X = Xnew;
    }
    return std::nullopt;
}

InitialState plain_initial_state(const StateSpace& ss) {
    const Eigen::Index m0 = ss.k_diff, r = ss.k_states - m0;
    const MatrixXd Tb = ss.transition.block(m0, m0, r, r);
    const Eigen::VectorXd Rb = ss.selection.segment(m0, r);
    auto solved = plain_doubling(Tb, Rb * ss.state_cov(0, 0) * Rb.transpose());
    if (!solved) return diffuse_initial_state(ss.k_states);
    MatrixXd X = (*solved + solved->transpose()) * 0.5;
    auto positive = [](const MatrixXd& M) { return M.allFinite() && Eigen::LLT<MatrixXd>(M).info() == Eigen::Success; };
    if (!positive(X)) {
        double W = 1.0;
        for (Eigen::Index i = 0; i < r; ++i)
            if (!std::isnan(X(i, i))) W = std::max(W, std::abs(X(i, i)));
        bool ok = false;
        double step = W * 1e-12;
        for (int attempt = 0; attempt < 8 && !ok; ++attempt, step *= 10.0) {
            X.diagonal().array() += step;
            ok = positive(X);
        }
        if (!ok) return diffuse_initial_state(ss.k_states);
    }
    InitialState init;
    init.kind = InitKind::StationaryBlock;
    init.block_offset = m0;
    init.block_size = r;
    init.a0 = Eigen::VectorXd::Zero(ss.k_states);
    init.P0 = MatrixXd::Zero(ss.k_states, ss.k_states);
    for (Eigen::Index i = 0; i < m0; ++i) init.P0(i, i) = kDiffuseVariance;
    init.P0.block(m0, m0, r, r) = X;
    init.burn = m0;
    return init;
}

}  // namespace

struct DoublingCase {
    const char* name;
    ModelSpec spec;
    Vec params;
    InitKind kind;
};

class LyapunovShortcut : public ::testing::TestWithParam<DoublingCase> {};

// A non-stationary AR side is recognised by the step-down test and an
// overflowing iterate ends the doubling; the initial state is the one the
// plain doubling reaches: to the bit where it is diffuse, and where it is
// stationary up to the rounding of the doubling itself, since the
// stationary covariance is formed in closed form.
TEST_P(LyapunovShortcut, SameInitialStateAsThePlainDoubling) {
    const auto& c = GetParam();
    StateSpace ss = build(c.spec, c.params, 20);
    const InitialState got = initialize_state(ss, c.spec);
    const InitialState want = plain_initial_state(ss);
    EXPECT_EQ(want.kind, c.kind);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.burn, want.burn);
    EXPECT_EQ(got.a0, want.a0);
    if (want.kind == InitKind::Diffuse) {
        EXPECT_EQ(got.P0, want.P0);
    } else {
        ASSERT_EQ(got.P0.rows(), want.P0.rows());
        EXPECT_LT((got.P0 - want.P0).cwiseAbs().maxCoeff(), 1e-10 * want.P0.cwiseAbs().maxCoeff())
            << got.P0 - want.P0;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ArSides, LyapunovShortcut,
    ::testing::Values(
        DoublingCase{"ar1_explosive", make_spec(1, 0, 0), {1.5, 1.0}, InitKind::Diffuse},
        DoublingCase{"ar1_far_explosive", make_spec(1, 0, 0), {5.0, 1.0}, InitKind::Diffuse},
        DoublingCase{"ar1_unit_root", make_spec(1, 0, 0), {1.0, 1.0}, InitKind::Diffuse},
        DoublingCase{"ar1_negative_unit_root", make_spec(1, 0, 0), {-1.0, 2.0}, InitKind::Diffuse},
        DoublingCase{"ar1_barely_explosive", make_spec(1, 0, 0), {1.0 + 1e-6, 1.0}, InitKind::Diffuse},
        DoublingCase{"ar1_barely_stationary", make_spec(1, 0, 0), {1.0 - 1e-6, 1.0}, InitKind::StationaryBlock},
        DoublingCase{"ar1_near_unit_root", make_spec(1, 0, 0), {0.999, 0.01}, InitKind::StationaryBlock},
        DoublingCase{"ar2_unit_root", make_spec(2, 0, 0), {1.5, -0.5, 1.0}, InitKind::Diffuse},
        DoublingCase{"ar2_roots_on_the_circle_overflowing", make_spec(2, 0, 0), {2.0 * std::cos(0.3), -1.0, 1.0},
                     InitKind::Diffuse},
        DoublingCase{"ar2_complex_explosive", make_spec(2, 0, 0), {1.0, -1.1, 1.0}, InitKind::Diffuse},
        DoublingCase{"ar2_complex_stationary", make_spec(2, 0, 0), {1.0, -0.9, 1.0}, InitKind::StationaryBlock},
        DoublingCase{"arma11_unit_root", make_spec(1, 0, 1), {1.0, 0.4, 1.0}, InitKind::Diffuse},
        DoublingCase{"arma22_explosive", make_spec(2, 0, 2), {0.3, 0.8, 0.5, 0.2, 3.0}, InitKind::Diffuse},
        DoublingCase{"seasonal_unit_root", make_spec(1, 0, 0, 1, 0, 0, 4), {0.3, 1.0, 1.0}, InitKind::Diffuse},
        DoublingCase{"seasonal_explosive_with_ma", make_spec(0, 0, 1, 1, 0, 1, 4), {0.4, 1.2, -0.3, 1.0},
                     InitKind::Diffuse},
        DoublingCase{"seasonal_near_unit_root", make_spec(1, 0, 0, 1, 0, 0, 4), {0.3, 0.9999, 1.0},
                     InitKind::StationaryBlock},
        DoublingCase{"arima111_explosive", make_spec(1, 1, 1), {1.3, 0.2, 1.0}, InitKind::Diffuse},
        DoublingCase{"sarima_seasonal_unit_root_with_differences", make_spec(1, 1, 1, 1, 1, 0, 4),
                     {0.2, -0.4, 1.0, 1.0}, InitKind::Diffuse},
        DoublingCase{"sarima_stationary_with_differences", make_spec(1, 1, 1, 1, 1, 0, 4), {0.2, -0.4, 0.5, 1.0},
                     InitKind::StationaryBlock},
        DoublingCase{"ar1_nan", make_spec(1, 0, 0), {std::nan(""), 1.0}, InitKind::Diffuse},
        DoublingCase{"ar1_infinite", make_spec(1, 0, 0), {std::numeric_limits<double>::infinity(), 1.0},
                     InitKind::Diffuse},
        // Stationary AR with a variance whose iterates overflow: the early
        // stop on a non-finite iterate.
        DoublingCase{"ar1_overflowing_variance", make_spec(1, 0, 0), {0.9, 1e308}, InitKind::Diffuse},
        DoublingCase{"ar1_infinite_variance", make_spec(1, 0, 0), {0.5, std::numeric_limits<double>::infinity()},
                     InitKind::Diffuse},
        DoublingCase{"ar1_nan_variance", make_spec(1, 0, 0), {0.5, std::nan("")}, InitKind::Diffuse}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Where the plain doubling stopped early on a non-stationary AR side and
// reported a "stationary" covariance, the block now takes the diffuse start
// like every other non-stationary block. Three ways that happened: a
// variance so small that the whole iterate stays under the doubling's
// absolute floor 1e-14; an MA factor that cancels the unit root to within
// 1e-7, so that its mode is hardly excited and the first increment already
// passes the test; and a pair of roots exactly on the unit circle, whose
// powers the rounding of the repeated squaring pulls inside the circle, so
// that the iteration settles after some 60 doublings on a "covariance" of
// order 1e17 (with ω = 0.3 in the table above the same rounding overflows
// instead).
TEST(LyapunovShortcut, NonStationaryBlockIsNeverStartedAsStationary) {
    struct Case {
        const char* name;
        ModelSpec spec;
        Vec params;
    };
    const Case cases[] = {
        {"unit_root_tiny_variance", make_spec(1, 0, 0), {1.0, 1e-16}},
        {"unit_root_cancelled_by_ma", make_spec(1, 0, 1), {1.0, -0.9999999, 1.0}},
        {"complex_roots_on_the_circle", make_spec(2, 0, 0), {2.0 * std::cos(0.7), -1.0, 1.0}},
    };
    for (const auto& c : cases) {
        StateSpace ss = build(c.spec, c.params, 20);
        EXPECT_EQ(plain_initial_state(ss).kind, InitKind::StationaryBlock) << c.name;
        const InitialState init = initialize_state(ss, c.spec);
        EXPECT_EQ(init.kind, InitKind::Diffuse) << c.name;
        EXPECT_EQ(init.burn, ss.k_states) << c.name;
    }
}

TEST(Lyapunov, NonFiniteIterateFails) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(solve_discrete_lyapunov(mat({{0.5}}), mat({{inf}})).has_value());
    EXPECT_FALSE(solve_discrete_lyapunov(mat({{0.9}}), mat({{1e308}})).has_value());
    EXPECT_FALSE(solve_discrete_lyapunov(mat({{std::nan("")}}), mat({{1.0}})).has_value());
    // Explosive: the iterate overflows after a few doublings.
    EXPECT_FALSE(solve_discrete_lyapunov(mat({{1.5, 1.0}, {0.0, 0.0}}), mat({{1.0, 0.3}, {0.3, 0.09}})).has_value());
}

// The sparse kernels against the dense products they stand for. They split T
// into unit runs and other entries, read single-entry rows of T in place, sum
// each row's other entries in a register and average the two triangles of
// the predicted covariance in 2x2 tiles; the cases cover an odd and an even
// state size (the tiles' remainder), a model whose rows of T mix a run with
// other entries (AR terms), overlapping short diagonals (d = 2) and a NaN
// coefficient, which must reach exactly the rows it reaches densely.
namespace {

struct KernelCase {
    const char* name;
    ModelSpec spec;
    Vec params;
};

class KernelAgreement : public ::testing::TestWithParam<KernelCase> {};

MatrixXd seeded(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MatrixXd X(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) X(i, j) = u(gen);
    return X;
}

// Entry by entry within 1e-14 of the larger magnitude, a NaN only where the
// reference has one.
void expect_matches(const MatrixXd& got, const MatrixXd& want, const char* what) {
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    for (Eigen::Index j = 0; j < want.cols(); ++j)
        for (Eigen::Index i = 0; i < want.rows(); ++i) {
            if (std::isnan(want(i, j))) {
                EXPECT_TRUE(std::isnan(got(i, j))) << what << " (" << i << ", " << j << ")";
                continue;
            }
            EXPECT_NEAR(got(i, j), want(i, j), 1e-14 * std::max(1.0, std::abs(want(i, j))))
                << what << " (" << i << ", " << j << ")";
        }
}

}  // namespace

TEST_P(KernelAgreement, SparseProductsEqualTheDenseOnes) {
    const KernelCase& c = GetParam();
    const StateSpace ss = build(c.spec, c.params);
    const Eigen::Index k = ss.k_states;
    const FilterKernels kern(ss);
    ASSERT_TRUE(kern.sparse());
    const MatrixXd& T = ss.transition;

    const Eigen::VectorXd x = seeded(k, 1, 1).col(0);
    Eigen::VectorXd Tx(k);
    kern.transition_times(x, Tx);
    expect_matches(Tx, T * x, "T·x");

    const MatrixXd X = seeded(k, 3, 2);
    MatrixXd TX(k, 3);
    kern.transition_times_matrix(X, TX);
    expect_matches(TX, T * X, "T·X");

    // M close to a covariance, with the small asymmetry the measurement
    // update leaves in it.
    if (T.allFinite()) {
        const MatrixXd A = seeded(k, k, 3);
        const MatrixXd M = A * A.transpose() / static_cast<double>(k) + 1e-3 * seeded(k, k, 4);
        MatrixXd work(k, k), out(k, k);
        kern.sandwich(M, work, out);
        expect_matches(out, T * M * T.transpose(), "T·M·T'");
        kern.predict_cov(M, work, out);
        const MatrixXd P = T * M * T.transpose() + kern.rqr();
        expect_matches(out, 0.5 * (P + P.transpose()), "predicted covariance");
        // Each pair is averaged once and written to both places.
        EXPECT_TRUE(out == out.transpose());
    }
}

// The filters predict through predict_cov_lower: with disjoint unit runs it
// forms T·M·T' + R·Q·R' on and below the diagonal and mirrors it (the cases
// with runs sharing rows fall back to predict_cov's average), and
// predict_updated_cov gives, bit for bit, what predict_cov_lower gives on
// the updated covariance P − g·g'/F that it never forms.
TEST_P(KernelAgreement, LowerTrianglePredictionEqualsTheDenseOne) {
    const KernelCase& c = GetParam();
    const StateSpace ss = build(c.spec, c.params);
    const Eigen::Index k = ss.k_states;
    const FilterKernels kern(ss);
    const MatrixXd& T = ss.transition;
    // Bit patterns, so that a NaN compares equal to the same NaN.
    auto same_bits = [](const MatrixXd& x, const MatrixXd& y) {
        return x.rows() == y.rows() && x.cols() == y.cols() &&
               std::memcmp(x.data(), y.data(), sizeof(double) * static_cast<std::size_t>(x.size())) == 0;
    };

    const MatrixXd A = seeded(k, k, 3);
    const MatrixXd M = A * A.transpose() / static_cast<double>(k) + 1e-3 * seeded(k, k, 4);
    MatrixXd work(k, k), out(k, k);
    kern.predict_cov_lower(M, work, out);
    const MatrixXd Pd = T * M * T.transpose() + kern.rqr();
    MatrixXd want(k, k);
    for (Eigen::Index j = 0; j < k; ++j)
        for (Eigen::Index i = 0; i < k; ++i)
            want(i, j) = kern.runs_disjoint() ? Pd(std::max(i, j), std::min(i, j))
                                              : 0.5 * (Pd(i, j) + Pd(j, i));
    expect_matches(out, want, "predicted covariance from the lower triangle");
    EXPECT_TRUE(same_bits(out, out.transpose()));

    // A covariance P and its gain g = P·Z'.
    const MatrixXd P = A * A.transpose() / static_cast<double>(k);
    Eigen::VectorXd g(k), gs(k), gs_fused(k);
    kern.cov_times_design(P, g);
    const double F = kern.design_dot(g);
    ASSERT_GT(F, 0.0);
    MatrixXd Pf(k, k), two_steps(k, k), Pf_fused = MatrixXd::Zero(k, k), fused(k, k);
    rank_one_update(P, g, F, gs, Pf);
    kern.predict_cov_lower(Pf, work, two_steps);
    kern.predict_updated_cov(P, g, F, gs_fused, Pf_fused, work, fused);
    EXPECT_TRUE(same_bits(fused, two_steps));
    EXPECT_TRUE(same_bits(gs_fused, gs));
}

INSTANTIATE_TEST_SUITE_P(
    Models, KernelAgreement,
    ::testing::Values(KernelCase{"airline_s12", make_spec(0, 1, 1, 0, 1, 1, 12), {-0.4, -0.56, 1.0}},
                      KernelCase{"sarima211x111_s12", make_spec(2, 1, 1, 1, 1, 1, 12),
                                 {0.25, 0.1, -0.6, -0.1, -0.5, 1.3}},
                      KernelCase{"arma11x011_s4_even", make_spec(1, 0, 1, 0, 1, 1, 4), {0.3, -0.4, -0.5, 0.8}},
                      KernelCase{"ima22x011_s12_d2", make_spec(0, 2, 2, 0, 1, 1, 12), {-1.2, 0.4, -0.6, 2.0}},
                      KernelCase{"ar3x100_s7_nan", make_spec(3, 0, 0, 1, 0, 0, 7),
                                 {0.5, std::nan(""), 0.1, 0.4, 1.0}}),
    [](const ::testing::TestParamInfo<KernelCase>& p) { return std::string(p.param.name); });
