#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/inference/score.hpp"
#include "core/inference/score_derivatives.hpp"
#include "core/model/params.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;
using Eigen::MatrixXd;


namespace {

// The pass options of a model: its scale concentrated or not.
FilterOptions options_for(const ModelSpec& spec) { return {.concentrate_scale = spec.concentrate_scale}; }

enum class Init { Stationary, Diffuse, KnownState };

struct ScoreCase {
    std::string name;
    ModelSpec spec;
    Vec params;  // constrained
    std::function<Vec()> series;
    std::function<Columns(const Vec& y)> exog;  // empty: no columns
    Init init = Init::Stationary;
    bool reaches_steady = false;

    ScoreCase(std::string name_, ModelSpec spec_, Vec params_, std::function<Vec()> series_,
              std::function<Columns(const Vec&)> exog_ = {}, Init init_ = Init::Stationary,
              bool reaches_steady_ = false)
        : name(std::move(name_)), spec(spec_), params(std::move(params_)), series(std::move(series_)),
          exog(std::move(exog_)), init(init_), reaches_steady(reaches_steady_) {}
};

std::string case_name(const ::testing::TestParamInfo<ScoreCase>& info) { return info.param.name; }
void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

// A state known exactly at the start (P0 = 0): the first observation has
// F = Z·P0·Z' = 0 and carries no information.
InitialState known_state(Eigen::Index k) {
    InitialState init;
    init.kind = InitKind::Diffuse;
    init.a0 = Eigen::VectorXd::Zero(k);
    init.a0(0) = 0.5;
    init.P0 = MatrixXd::Zero(k, k);
    init.burn = 0;
    return init;
}

struct Prepared {
    Vec y;
    std::optional<Columns> exog;
    const Columns* cols() const { return exog ? &*exog : nullptr; }
};

Prepared prepare(const ScoreCase& c) {
    Prepared p;
    Vec y = c.series();
    std::optional<Columns> x;
    if (c.exog) x = c.exog(y);
    auto diffed = simple_difference(y, c.spec, x ? &*x : nullptr);
    EXPECT_TRUE(diffed.ok());
    p.y = diffed->y;
    p.exog = diffed->exog;
    return p;
}

struct System {
    SplitParams params;
    StateSpace ss;
    InitialState init;
};

System system_at(const ScoreCase& c, const Prepared& d, const Vec& params) {
    auto sp = split_params(params, c.spec);
    EXPECT_TRUE(sp.ok());
    auto ss = build_state_space(c.spec, *sp, d.y.size(), d.cols());
    EXPECT_TRUE(ss.ok()) << (ss.ok() ? "" : ss.error().message());
    InitialState init = c.init == Init::KnownState ? known_state(ss->k_states) : initialize_state(*ss, c.spec);
    return {*sp, *ss, init};
}

// The likelihood by kalman_filter, the plain covariance recursion. The
// score follows filter_loglike, which after the first counted observation
// carries the covariance in low-rank form; that form drops components of
// ΔP at the rounding-noise floor, whose share of the value (a few 1e-7 on
// log AirPassengers) jitters with the parameters and would swamp
// differences taken of it, while its effect on the gradient is a few 1e-6
// relative.
double loglike_at(const ScoreCase& c, const Prepared& d, const Vec& params) {
    System s = system_at(c, d, params);
    auto r = kalman_filter(d.y, s.ss, s.init, {.concentrate_scale = c.spec.concentrate_scale});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r->output.loglike : std::nan("");
}

// Derivatives of the filter's log-likelihood by Ridders' extrapolation of
// central differences (see ridders() for why the steps start large).
Vec finite_difference_score(const ScoreCase& c, const Prepared& d) {
    Vec g(c.params.size());
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        auto along = [&](double xi) {
            Vec p = c.params;
            p[i] = xi;
            return loglike_at(c, d, p);
        };
        // Steps relative to the variance, which must stay positive; for the
        // other parameters at least 0.01, so that small coefficients are not
        // probed at the filter's noise level. The median over five starting
        // steps keeps one estimate thrown by that noise from deciding.
        const bool variance = !c.spec.concentrate_scale && i + 1 == c.params.size();
        const double h0 = variance ? 0.05 * c.params[i] : 0.05 * std::max(std::abs(c.params[i]), 0.2);
        std::vector<double> estimates;
        for (double f : {0.6, 0.8, 1.0, 1.25, 1.6}) estimates.push_back(ridders(along, c.params[i], h0 * f));
        std::sort(estimates.begin(), estimates.end());
        g[i] = estimates[2];
    }
    return g;
}

Vec air() { return log_air_passengers(); }

Columns two_regressors(const Vec& y) {
    Columns cols(2, Vec(y.size()));
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double tt = static_cast<double>(t);
        cols[0][t] = std::sin(tt / 5.0);
        cols[1][t] = 0.5 + std::cos(tt / 3.0) * (tt / static_cast<double>(y.size()));
    }
    return cols;
}

Columns one_regressor(const Vec& y) {
    Columns cols(1, Vec(y.size()));
    for (std::size_t t = 0; t < y.size(); ++t) cols[0][t] = std::sqrt(static_cast<double>(t) + 1.0);
    return cols;
}

// y plus a regression term on the columns, so the coefficients matter.
std::function<Vec()> with_regression(std::function<Vec()> base, Vec beta,
                                     std::function<Columns(const Vec&)> exog) {
    return [=] {
        Vec y = base();
        return plus_regression(y, exog(y), beta);
    };
}

std::vector<ScoreCase> score_cases() {
    const auto None = TrendKind::None;
    return {
        {"ar2", make_spec({2, 0, 0}), {0.5, -0.3, 1.3},
         [] { return simulate_arima({0.5, -0.3}, {}, 0, 120, 1, 1.1); }},
        {"ma2", make_spec({0, 0, 2}), {0.4, 0.25, 0.8},
         [] { return simulate_arima({}, {0.4, 0.25}, 0, 120, 2, 0.9); }},
        {"arma11_seasonal_arma11_s4", make_spec({1, 0, 1, 1, 0, 1, 4}), {0.4, 0.3, 0.5, -0.4, 1.0},
         [] { return simulate_arima({0.4, 0, 0, 0.5, -0.2}, {0.3}, 0, 150, 3); }, {}, Init::Stationary,
         true},
        {"airline_log_air", make_spec({0, 1, 1, 0, 1, 1, 12}), {-0.4, -0.6, 0.0014}, air},
        {"airline_log_air_concentrated", make_spec({0, 1, 1, 0, 1, 1, 12}, None, 0, true),
         {-0.4, -0.6}, air},
        {"sarima211_111_12_log_air", make_spec({2, 1, 1, 1, 1, 1, 12}),
         {0.2, 0.1, -0.5, 0.3, -0.6, 0.0013}, air},
        // The pass carries the parameters' derivatives side by side, with
        // the loops over them unrolled up to eight parameters and in pairs:
        // nine parameters take the general loops, five an unpaired last
        // one, here with a trend and a regressor moving the stacked mean
        // derivatives of the low-rank steps.
        {"sarima313_111_12_log_air", make_spec({3, 1, 3, 1, 1, 1, 12}),
         {0.2, 0.1, -0.1, -0.3, 0.1, 0.05, -0.2, -0.4, 0.0014}, air},
        {"trend_c_exog1_sarima110_011_12_log_air", make_spec({1, 1, 0, 0, 1, 1, 12}, TrendKind::Constant, 1),
         {0.001, 0.05, -0.3, -0.5, 0.0015}, with_regression(air, {0.05}, one_regressor), one_regressor},
        {"arima121", make_spec({1, 2, 1}), {0.3, -0.2, 1.0},
         [] { return simulate_arima({0.3}, {-0.2}, 2, 90, 4); }},
        {"simple_differenced_sarima111_011_4", simple_differenced(make_spec({1, 1, 1, 0, 1, 1, 4})),
         {0.3, 0.2, -0.5, 0.9}, [] { return simulate_arima({0.3}, {0.2}, 1, 100, 5); }},
        {"trend_c_ar1", make_spec({1, 0, 0}, TrendKind::Constant), {0.5, 0.6, 1.0},
         [] { return simulate_arima({0.6}, {}, 0, 100, 6, 1.0, 1.2); }},
        // A constant moves the stationary mean of the first state,
        // μ = (I − T_b)⁻¹·c_0, through the trend coefficient and through
        // every AR coefficient: at a level far from zero (μ = 114 and 375
        // here) any error in that derivative dominates the score.
        {"trend_c_sar1_s4_far_level", make_spec({1, 0, 0, 1, 0, 0, 4}, TrendKind::Constant),
         {40.0, 0.5, 0.3, 2.0},
         [] { return simulate_arima({0.5, 0, 0, 0.3, -0.15}, {}, 0, 120, 17, 1.4, 114.0); }},
        {"trend_c_exog1_ar2_far_level", make_spec({2, 0, 0}, TrendKind::Constant, 1), {300.0, 0.7, 0.4, -0.2, 4.0},
         with_regression([] { return simulate_arima({0.4, -0.2}, {}, 0, 100, 18, 2.0, 375.0); }, {0.7},
                         one_regressor),
         one_regressor},
        {"trend_ct_arma21_concentrated", make_spec({2, 0, 1}, TrendKind::ConstantLinear, 0, true),
         {12.0, 0.05, 0.5, 0.2, 0.3},
         [] { return simulate_arima({0.5, 0.2}, {0.3}, 0, 110, 19, 1.0, 40.0); }},
        // With differencing states ahead of the block (k_diff > 0), and on
        // the differenced series under simple differencing.
        {"trend_c_arima110", make_spec({1, 1, 0}, TrendKind::Constant), {0.5, 0.4, 0.8},
         [] { return simulate_arima({0.4}, {}, 1, 100, 20, 0.9, 50.0); }},
        {"trend_c_sarima_011_110_4", make_spec({0, 1, 1, 1, 1, 0, 4}, TrendKind::Constant), {0.2, -0.3, 0.4, 1.1},
         [] { return simulate_arima({0.4}, {-0.3}, 1, 100, 21, 1.0, 10.0); }},
        {"simple_differenced_trend_ct_arima111", simple_differenced(make_spec({1, 1, 1}, TrendKind::ConstantLinear)),
         {0.6, 0.004, 0.5, 0.2, 1.0}, [] { return simulate_arima({0.5}, {0.2}, 1, 100, 22, 1.0, 30.0); }},
        // An exact diffuse start evaluates the differenced model with the
        // trend's clock offset by d + s·D, and the ARMA block's mean carried
        // forward over those steps: under a time trend it moves with the
        // slope and with every AR coefficient.
        {"exact_trend_t_arima210", exact_diffuse(make_spec({2, 1, 0}, TrendKind::Linear)), {0.02, 0.5, 0.2, 0.5},
         [] { return simulate_arima({0.5, 0.2}, {}, 1, 100, 23, 0.7, 30.0); }},
        {"exact_trend_ct_sarima_101_110_4", exact_diffuse(make_spec({1, 0, 1, 1, 1, 0, 4}, TrendKind::ConstantLinear)),
         {0.3, 0.01, 0.6, 0.2, 0.4, 1.1}, [] { return simulate_arima({0.6}, {0.2}, 0, 100, 24, 1.0, 10.0); }},
        {"exact_trend_c_exog1_arima111", exact_diffuse(make_spec({1, 1, 1}, TrendKind::Constant, 1)),
         {0.1, 0.8, 0.4, 0.3, 1.0},
         with_regression([] { return simulate_arima({0.4}, {0.3}, 1, 100, 25); }, {0.8}, one_regressor),
         one_regressor},
        {"trend_t_arima110", make_spec({1, 1, 0}, TrendKind::Linear), {0.02, 0.3, 0.5},
         [] { return simulate_arima({0.3}, {}, 1, 100, 7, 0.7); }},
        {"trend_ct_arma11", make_spec({1, 0, 1}, TrendKind::ConstantLinear), {0.3, 0.01, 0.5, 0.2, 1.0},
         [] { return simulate_arima({0.5}, {0.2}, 0, 100, 8, 1.0, 0.5); }},
        {"exog2_arma11", make_spec({1, 0, 1}, None, 2), {1.5, -0.7, 0.5, 0.3, 1.1},
         with_regression([] { return simulate_arima({0.5}, {0.3}, 0, 110, 9); }, {1.4, -0.6},
                         two_regressors),
         two_regressors},
        {"exog1_trend_c_ima11_concentrated", make_spec({0, 1, 1}, TrendKind::Constant, 1, true),
         {0.05, 0.8, 0.4},
         with_regression([] { return simulate_arima({}, {0.4}, 1, 100, 10); }, {0.9}, one_regressor),
         one_regressor},
        {"diffuse_arima111", make_spec({1, 1, 1}, None, 0, false, false), {0.5, 0.3, 1.0},
         [] { return simulate_arima({0.5}, {0.3}, 1, 100, 11); }, {}, Init::Diffuse},
        {"diffuse_ar2_trend_c_exog1", make_spec({2, 0, 0}, TrendKind::Constant, 1, false, false),
         {0.4, 0.7, 0.5, -0.2, 0.9},
         with_regression([] { return simulate_arima({0.5, -0.2}, {}, 0, 100, 12, 1.0, 1.0); }, {0.7},
                         one_regressor),
         one_regressor, Init::Diffuse},
        {"steady_arma11_long", make_spec({1, 0, 1}), {0.6, 0.3, 1.5},
         [] { return simulate_arima({0.6}, {0.3}, 0, 400, 13, 1.2); }, {}, Init::Stationary, true},
        {"steady_ar1_trend_c_exog1_concentrated", make_spec({1, 0, 0}, TrendKind::Constant, 1, true),
         {0.2, 0.5, 0.5},
         with_regression([] { return simulate_arima({0.5}, {}, 0, 300, 14); }, {0.5}, one_regressor),
         one_regressor, Init::Stationary, true},
        {"known_state_arma11_exog1", make_spec({1, 0, 1}, None, 1), {0.8, 0.5, 0.3, 1.2},
         with_regression([] { return simulate_arima({0.5}, {0.3}, 0, 80, 15); }, {0.8}, one_regressor),
         one_regressor, Init::KnownState},
        {"known_state_ar2_concentrated", make_spec({2, 0, 0}, None, 0, true), {0.5, -0.3},
         [] { return simulate_arima({0.5, -0.3}, {}, 0, 80, 16); }, {}, Init::KnownState},
    };
}

class ScoreAgainstDifferences : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreAgainstDifferences, MatchesCentralDifferencesOfTheFilter) {
    const ScoreCase& c = GetParam();
    const Prepared d = prepare(c);
    const System s = system_at(c, d, c.params);

    // The case exercises what its name says.
    const bool stationary = s.init.kind == InitKind::StationaryBlock;
    EXPECT_EQ(stationary, c.init == Init::Stationary);
    auto run =
        kalman_filter(d.y, s.ss, s.init, {.concentrate_scale = c.spec.concentrate_scale, .store = true});
    ASSERT_TRUE(run.ok());
    if (c.reaches_steady) {
        EXPECT_LT(run->output.steady_from, d.y.size());
    }
    if (c.init == Init::KnownState) {
        EXPECT_LE(run->output.variances[0], 0.0);
    }

    auto g = score(d.y, s.ss, s.init, c.spec, s.params, options_for(c.spec), d.cols());
    ASSERT_TRUE(g.ok()) << g.error().message();
    ASSERT_EQ(g->size(), c.spec.k_params());
    const Vec fd = finite_difference_score(c, d);
    for (std::size_t i = 0; i < fd.size(); ++i)
        EXPECT_NEAR((*g)[i], fd[i], 1e-5 * std::max(1.0, std::abs(fd[i]))) << "parameter " << i;
}

TEST_P(ScoreAgainstDifferences, ObservationRowsSumToTheScore) {
    const ScoreCase& c = GetParam();
    const Prepared d = prepare(c);
    const System s = system_at(c, d, c.params);
    auto g = score(d.y, s.ss, s.init, c.spec, s.params, options_for(c.spec), d.cols());
    auto rows = score_obs(d.y, s.ss, s.init, c.spec, s.params, options_for(c.spec), d.cols());
    ASSERT_TRUE(g.ok() && rows.ok());
    ASSERT_EQ(rows->rows(), static_cast<Eigen::Index>(d.y.size()) - s.init.burn);
    ASSERT_EQ(rows->cols(), static_cast<Eigen::Index>(c.spec.k_params()));
    for (Eigen::Index i = 0; i < rows->cols(); ++i) {
        const double total = (*g)[static_cast<std::size_t>(i)];
        EXPECT_NEAR(rows->col(i).sum(), total, 1e-10 * std::max(1.0, std::abs(total))) << i;
    }
}

TEST_P(ScoreAgainstDifferences, OnePassGivesTheFilterLikelihoodAndTheScore) {
    const ScoreCase& c = GetParam();
    const Prepared d = prepare(c);
    const System s = system_at(c, d, c.params);
    auto both = loglike_and_score(d.y, s.ss, s.init, c.spec, s.params, options_for(c.spec), d.cols());
    auto filtered = filter_loglike(d.y, s.ss, s.init, {.concentrate_scale = c.spec.concentrate_scale});
    auto g = score(d.y, s.ss, s.init, c.spec, s.params, options_for(c.spec), d.cols());
    ASSERT_TRUE(both.ok() && filtered.ok() && g.ok());
    EXPECT_EQ(both->loglike, filtered->loglike);
    EXPECT_EQ(both->scale, filtered->scale);
    EXPECT_EQ(both->gradient, *g);
}

// A workspace lends the pass buffers that earlier passes left behind: those
// of a model of other dimensions (the low-rank (0,1,1)(0,1,1,12) on a
// simulated series, 27 states, three parameters), then of this model at
// another point. Whatever they hold, the pass gives the values of a pass
// with buffers of its own, bit for bit, and does so again on reuse.
TEST_P(ScoreAgainstDifferences, AReusedWorkspaceChangesNothing) {
    const ScoreCase& c = GetParam();
    const Prepared d = prepare(c);
    const System s = system_at(c, d, c.params);
    auto fresh = loglike_and_score(d.y, s.ss, s.init, c.spec, s.params, options_for(c.spec), d.cols());
    ASSERT_TRUE(fresh.ok());

    ScoreWorkspace ws;
    {
        const ModelSpec other = make_spec({0, 1, 1, 0, 1, 1, 12});
        const Vec y = simulate_arima({}, {0.4}, 1, 100, 5);
        auto sp = split_params({-0.4, -0.6, 0.5}, other);
        auto ss = build_state_space(other, *sp, y.size(), nullptr);
        ASSERT_TRUE(ss.ok());
        const InitialState init = initialize_state(*ss, other);
        ASSERT_TRUE(loglike_and_score(y, *ss, init, other, *sp, options_for(other), nullptr, &ws).ok());
    }
    Vec moved = c.params;
    for (double& p : moved) p *= 0.9;
    const System elsewhere = system_at(c, d, moved);
    // Not asserted: the call only leaves its buffers behind.
    (void)loglike_and_score(d.y, elsewhere.ss, elsewhere.init, c.spec, elsewhere.params, options_for(c.spec),
                            d.cols(), &ws);
    for (int repeat = 0; repeat < 2; ++repeat) {
        auto reused =
            loglike_and_score(d.y, s.ss, s.init, c.spec, s.params, options_for(c.spec), d.cols(), &ws);
        ASSERT_TRUE(reused.ok());
        EXPECT_EQ(reused->loglike, fresh->loglike);
        EXPECT_EQ(reused->scale, fresh->scale);
        EXPECT_EQ(reused->n_eff, fresh->n_eff);
        EXPECT_EQ(reused->gradient, fresh->gradient);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ScoreAgainstDifferences, ::testing::ValuesIn(score_cases()), case_name);

// With the scale concentrated out, the score is that of the profile
// likelihood: equal to the θ-part of the full-scale score evaluated at
// sigma2 = σ̂², whose own sigma2 entry vanishes there. (Exact for a model
// without diffuse states, where the likelihoods coincide at σ̂².)
TEST(Score, ConcentratedIsTheProfileOfTheFullScore) {
    const Vec y = simulate_arima({0.5}, {0.3}, 0, 150, 21, 1.7);
    ModelSpec conc = make_spec({1, 0, 1}, TrendKind::Constant, 0, true);
    ModelSpec full = make_spec({1, 0, 1}, TrendKind::Constant, 0, false);

    auto sc = split_params({0.2, 0.45, 0.25}, conc);
    auto ssc = build_state_space(conc, *sc, y.size(), nullptr);
    const InitialState ic = initialize_state(*ssc, conc);
    auto gc = score(y, *ssc, ic, conc, *sc, {.concentrate_scale = true}, nullptr);
    auto fc = filter_loglike(y, *ssc, ic, {.concentrate_scale = true});
    ASSERT_TRUE(gc.ok() && fc.ok());
    ASSERT_EQ(gc->size(), 3u);

    // With sigma2 = σ̂² the gains and innovations are those of the Q = 1
    // system and every F is σ̂² times larger, so the likelihoods coincide.
    const double s2 = fc->scale;
    auto sf = split_params({0.2, 0.45, 0.25, s2}, full);
    auto ssf = build_state_space(full, *sf, y.size(), nullptr);
    const InitialState iff = initialize_state(*ssf, full);
    auto gf = score(y, *ssf, iff, full, *sf, {}, nullptr);
    ASSERT_TRUE(gf.ok());
    ASSERT_EQ(gf->size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR((*gc)[i], (*gf)[i], 1e-8 * std::max(1.0, std::abs((*gc)[i]))) << i;
    EXPECT_NEAR((*gf)[3] * s2, 0.0, 1e-8 * static_cast<double>(y.size()));
}

TEST(Score, ModelWithoutParameters) {
    ModelSpec m = make_spec({0, 1, 0}, TrendKind::None, 0, true);
    const Vec y{1.0, 2.5, 2.0, 3.5, 3.0};
    auto sp = split_params({}, m);
    auto ss = build_state_space(m, *sp, y.size(), nullptr);
    const InitialState init = initialize_state(*ss, m);
    ASSERT_EQ(init.burn, 1);
    auto g = score(y, *ss, init, m, *sp, {.concentrate_scale = true}, nullptr);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g->empty());
    auto rows = score_obs(y, *ss, init, m, *sp, {.concentrate_scale = true}, nullptr);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->rows(), 4);
    EXPECT_EQ(rows->cols(), 0);
}

struct ScoreErrorCase {
    std::string name;
    Vec y;
    bool concentrate;
    std::string score_message;
    std::string score_obs_message;
};
void PrintTo(const ScoreErrorCase& c, std::ostream* os) { *os << c.name; }

class ScoreErrors : public ::testing::TestWithParam<ScoreErrorCase> {};

TEST_P(ScoreErrors, Messages) {
    const auto& c = GetParam();
    ModelSpec m = make_spec({1, 1, 0}, TrendKind::None, 0, c.concentrate);
    Vec params{0.5};
    if (!c.concentrate) params.push_back(1.0);
    auto sp = split_params(params, m);
    auto ss = build_state_space(m, *sp, c.y.size(), nullptr);
    const InitialState init = initialize_state(*ss, m);
    auto g = score(c.y, *ss, init, m, *sp, {.concentrate_scale = c.concentrate}, nullptr);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), c.score_message);
    auto rows = score_obs(c.y, *ss, init, m, *sp, {.concentrate_scale = c.concentrate}, nullptr);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), c.score_obs_message);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ScoreErrors,
    ::testing::Values(
        ScoreErrorCase{"n_equal_to_burn", {3.0}, false,
                       "data error: Not enough observations: n=1 <= burn=1",
                       "data error: Not enough observations: n=1 <= burn=1"},
        ScoreErrorCase{"zero_series_concentrated", {0.0, 0.0, 0.0, 0.0, 0.0}, true,
                       "data error: concentrated sigma^2 <= 0 in score computation",
                       "data error: concentrated sigma^2 <= 0 in score_obs computation"}),
    [](const ::testing::TestParamInfo<ScoreErrorCase>& i) { return i.param.name; });

// An observation without information (F = 0) contributes −v·dv_i·1e-10/σ²:
// through a regression coefficient dv = −x_t, and nothing through the
// variance terms.
TEST(Score, UninformativeObservationRow) {
    ModelSpec m = make_spec({1, 0, 0}, TrendKind::None, 1, false);
    const Vec y{2.0, 1.0, 0.5, -0.5, 0.3, 1.1};
    Columns x{{3.0, 1.0, -1.0, 0.5, 2.0, 0.0}};
    auto sp = split_params({0.7, 0.4, 1.5}, m);
    auto ss = build_state_space(m, *sp, y.size(), &x);
    const InitialState init = known_state(ss->k_states);
    auto rows = score_obs(y, *ss, init, m, *sp, {}, &x);
    ASSERT_TRUE(rows.ok());
    const double v0 = y[0] - 0.5 - 0.7 * x[0][0];
    EXPECT_DOUBLE_EQ((*rows)(0, 0), v0 * x[0][0] * 1e-10);  // β: −v·(−x_0)·1e-10
    EXPECT_DOUBLE_EQ((*rows)(0, 1), 0.0);                    // φ: a_0 is fixed
    EXPECT_DOUBLE_EQ((*rows)(0, 2), 0.0);                    // sigma2: F_0 = 0 regardless
}

TEST(Score, DerivativeStructure) {
    // (1,0,1)(1,0,1,4), scale estimated: the AR derivatives sit in the
    // companion column, the MA ones in R·Q·R'.
    ModelSpec m = make_spec({1, 0, 1, 1, 0, 1, 4}, TrendKind::ConstantLinear, 0, false);
    auto sp = split_params({0.1, 0.2, 0.5, 0.3, 0.4, 0.6, 2.0}, m);
    auto ss = build_state_space(m, *sp, 6, nullptr);
    const ScoreDerivatives D = build_score_derivatives(m, *sp, *ss, nullptr, 6);
    ASSERT_EQ(D.k_params, 7);
    EXPECT_EQ(D.dc[0], (Vec{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(D.dc[1], (Vec{0, 1, 2, 3, 4, 5}));
    // ∂/∂φ of (1 − φL)(1 − ΦL⁴) = −L + Φ·L⁵: T entries +1 at lag 1, −Φ at lag 5.
    ASSERT_EQ(D.dT[2].size(), 2u);
    EXPECT_EQ(D.dT[2][0].row, 0);
    EXPECT_EQ(D.dT[2][0].value, 1.0);
    EXPECT_EQ(D.dT[2][1].row, 4);
    EXPECT_EQ(D.dT[2][1].value, -0.4);
    // ∂/∂θ of (1 + θL)(1 + ΘL⁴) = L + Θ·L⁵: dR = e_1 + Θ·e_5, dQ = q·(R·dR' + dR·R').
    ASSERT_TRUE(D.dQ[3].has_value());
    Eigen::VectorXd dR = Eigen::VectorXd::Zero(ss->k_states);
    dR(1) = 1.0;
    dR(5) = 0.6;
    const MatrixXd expect = 2.0 * (ss->selection * dR.transpose() + dR * ss->selection.transpose());
    EXPECT_TRUE(D.dQ[3]->dense().isApprox(expect, 1e-15));
    EXPECT_TRUE(D.dQ[6]->dense().isApprox(ss->selection * ss->selection.transpose(), 1e-15));
    EXPECT_FALSE(D.dQ[2].has_value());
    EXPECT_TRUE(D.dT[3].empty());
}

// The passes allocate their work buffers once: the number of allocations
// does not grow with the length of the series, in normal or steady mode.
struct AllocationCase {
    std::string name;
    ModelSpec spec;
    Vec params;
    bool reaches_steady;
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class NoAllocationPerStep : public ::testing::TestWithParam<AllocationCase> {
protected:
    // Allocations made by `passes` on series of 120 and of 480 observations.
    template <class Passes>
    std::vector<std::uint64_t> counts_for(Passes passes) {
        const auto& c = GetParam();
        std::vector<std::uint64_t> counts;
        for (std::size_t n : {120u, 480u}) {
            const Vec y = simulate_arima({0.5}, {0.3}, c.spec.d + c.spec.D, n, 80);
            Columns x{Vec(n, 1.0)};
            for (std::size_t t = 0; t < n; ++t) x[0][t] = std::sin(static_cast<double>(t));
            auto sp = split_params(c.params, c.spec);
            auto ss = build_state_space(c.spec, *sp, n, &x);
            const InitialState init = initialize_state(*ss, c.spec);
            auto run = kalman_filter(y, *ss, init, {.concentrate_scale = c.spec.concentrate_scale});
            EXPECT_TRUE(run.ok());
            if (run.ok()) {
                EXPECT_EQ(run->output.steady_from < n, c.reaches_steady) << "n = " << n;
            }
            const std::uint64_t before = allocation_count();
            passes(y, *ss, init, *sp, x);
            counts.push_back(allocation_count() - before);
        }
        return counts;
    }
};

TEST_P(NoAllocationPerStep, ScorePasses) {
    const auto& c = GetParam();
    if (!allocations_counted()) GTEST_SKIP() << "allocations are counted on glibc without AddressSanitizer only";
    auto counts = counts_for([&](const Vec& y, const StateSpace& ss, const InitialState& init,
                                 const SplitParams& sp, const Columns& x) {
        auto g = score(y, ss, init, c.spec, sp, options_for(c.spec), &x);
        auto rows = score_obs(y, ss, init, c.spec, sp, options_for(c.spec), &x);
        auto both = loglike_and_score(y, ss, init, c.spec, sp, options_for(c.spec), &x);
        EXPECT_TRUE(g.ok() && rows.ok() && both.ok());
    });
    EXPECT_EQ(counts[0], counts[1]);
}

// With a workspace that a pass of the model has sized, the pass state's
// buffers are not allocated again: a pass makes fewer allocations than one
// without it, and the same number on every reuse.
TEST_P(NoAllocationPerStep, WorkspaceKeepsThePassBuffers) {
    const auto& c = GetParam();
    if (!allocations_counted()) GTEST_SKIP() << "allocations are counted on glibc without AddressSanitizer only";
    std::vector<std::uint64_t> own, reused;
    own.reserve(2);  // so that recording allocates nothing inside the count
    reused.reserve(4);
    auto counts = counts_for([&](const Vec& y, const StateSpace& ss, const InitialState& init,
                                 const SplitParams& sp, const Columns& x) {
        ScoreWorkspace ws;
        EXPECT_TRUE(loglike_and_score(y, ss, init, c.spec, sp, options_for(c.spec), &x, &ws).ok());
        std::uint64_t before = allocation_count();
        EXPECT_TRUE(loglike_and_score(y, ss, init, c.spec, sp, options_for(c.spec), &x).ok());
        own.push_back(allocation_count() - before);
        for (int repeat = 0; repeat < 2; ++repeat) {
            before = allocation_count();
            EXPECT_TRUE(loglike_and_score(y, ss, init, c.spec, sp, options_for(c.spec), &x, &ws).ok());
            reused.push_back(allocation_count() - before);
        }
    });
    ASSERT_EQ(reused.size(), 4u);
    EXPECT_LT(reused[0], own[0]);
    EXPECT_EQ(reused[0], reused[1]);
    EXPECT_EQ(reused[0], reused[2]);
    EXPECT_EQ(reused[2], reused[3]);
    EXPECT_EQ(counts[0], counts[1]);
}

// The same for the likelihood passes, whose low-rank phase and steady-state
// test run inside the step loop.
TEST_P(NoAllocationPerStep, FilterPasses) {
    const auto& c = GetParam();
    if (!allocations_counted()) GTEST_SKIP() << "allocations are counted on glibc without AddressSanitizer only";
    auto counts = counts_for([&](const Vec& y, const StateSpace& ss, const InitialState& init,
                                 const SplitParams&, const Columns&) {
        auto fast = filter_loglike(y, ss, init, {.concentrate_scale = c.spec.concentrate_scale});
        auto stored =
            kalman_filter(y, ss, init, {.concentrate_scale = c.spec.concentrate_scale, .store = true});
        EXPECT_TRUE(fast.ok() && stored.ok());
    });
    EXPECT_EQ(counts[0], counts[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Models, NoAllocationPerStep,
    ::testing::Values(AllocationCase{"sarima_exog_trend_normal_mode",
                                     make_spec({1, 1, 1, 0, 1, 1, 12}, TrendKind::Constant, 1),
                                     {0.1, 0.5, 0.3, 0.2, -0.99, 1.0}, false},
                      AllocationCase{"arma11_exog_steady_mode", make_spec({1, 0, 1}, TrendKind::None, 1),
                                     {0.5, 0.6, 0.3, 1.0}, true}),
    [](const ::testing::TestParamInfo<AllocationCase>& i) { return i.param.name; });

}  // namespace
