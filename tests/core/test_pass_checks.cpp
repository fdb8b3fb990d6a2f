// Calls that do not fit together fail at once: a series filtered through a
// state space built for another number of observations (whose trend and
// regression terms have one entry per observation, so the pass would drop
// or miss some of them), and regressor columns that do not match the
// model's n_exog.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimation/objective.hpp"
#include "core/inference/score.hpp"
#include "core/statespace/batched_filter.hpp"
#include "core/statespace/initialization.hpp"
#include "core/statespace/kalman.hpp"
#include "core/statespace/state_space.hpp"
#include "test_support.hpp"

using namespace velmora;
using namespace velmora::testing_support;

namespace {

// ARMA(1,1) with a constant and one regressor: a system whose intercepts
// depend on the number of observations it was built for.
struct System {
    ModelSpec spec = make_spec({1, 0, 1}, TrendKind::Constant, 1);
    SplitParams params;
    Columns x;
    StateSpace ss;
    InitialState init;

    explicit System(std::size_t n) : x{Vec(n)} {
        for (std::size_t t = 0; t < n; ++t) x[0][t] = std::cos(0.3 * static_cast<double>(t));
        params = *split_params({0.4, 0.8, 0.5, 0.3, 1.2}, spec);
        ss = *build_state_space(spec, params, n, &x);
        init = initialize_state(ss, spec);
    }
};

// A pass over y through the system; the error text, or "" on success.
using Pass = std::function<std::string(const Vec& y, const System& s)>;

template <class R>
std::string error_of(const R& r) {
    return r.ok() ? std::string() : r.error().message();
}

struct PassCase {
    std::string name;
    Pass run;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

std::vector<PassCase> passes() {
    const std::vector<std::uint64_t> origins{0};
    return {
        {"kalman_filter", [](const Vec& y, const System& s) {
             return error_of(kalman_filter(y, s.ss, s.init, {.store = true}));
         }},
        {"kalman_filter_visiting", [origins](const Vec& y, const System& s) {
             return error_of(kalman_filter_visiting(y, s.ss, s.init, {}, origins,
                                                    [](std::uint64_t, const Eigen::VectorXd&,
                                                       const Eigen::MatrixXd&) {}));
         }},
        {"filter_loglike", [](const Vec& y, const System& s) {
             return error_of(filter_loglike(y, s.ss, s.init, {.concentrate_scale = false}));
         }},
        {"kalman_filter_batched", [](const Vec& y, const System& s) {
             return error_of(kalman_filter_batched({y, y}, s.ss, s.init));
         }},
        {"score", [](const Vec& y, const System& s) {
             return error_of(score(y, s.ss, s.init, s.spec, s.params, {}, &s.x));
         }},
        {"score_obs", [](const Vec& y, const System& s) {
             return error_of(score_obs(y, s.ss, s.init, s.spec, s.params, {}, &s.x));
         }},
        {"loglike_and_score", [](const Vec& y, const System& s) {
             return error_of(loglike_and_score(y, s.ss, s.init, s.spec, s.params, {}, &s.x));
         }},
    };
}

class SeriesLength : public ::testing::TestWithParam<std::tuple<PassCase, std::size_t>> {};

TEST_P(SeriesLength, MustBeTheLengthTheSystemWasBuiltFor) {
    const auto& [pass, length] = GetParam();
    const System s(40);
    const Vec y = simulate_arima({0.4}, {0.3}, 0, length, 90, 1.0, 2.0);
    if (length == 40) {
        EXPECT_EQ(pass.run(y, s), "");
    } else {
        EXPECT_EQ(pass.run(y, s), "invalid input: series has " + std::to_string(length) +
                                      " observations but the state space was built for n=40");
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPass, SeriesLength,
    ::testing::Combine(::testing::ValuesIn(passes()), ::testing::Values(39u, 40u, 41u)),
    [](const ::testing::TestParamInfo<std::tuple<PassCase, std::size_t>>& i) {
        return std::get<0>(i.param).name + "_n" + std::to_string(std::get<1>(i.param));
    });

struct ColumnCase {
    std::string name;
    u64 n_exog;
    std::size_t columns;
};

void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }

class ColumnCount : public ::testing::TestWithParam<ColumnCase> {
protected:
    static constexpr std::size_t kN = 60;
    ModelSpec spec() const { return make_spec({1, 0, 0}, TrendKind::None, GetParam().n_exog); }
    Vec constrained() const {
        Vec p(GetParam().n_exog, 0.5);
        p.push_back(0.6);
        p.push_back(1.0);
        return p;
    }
    Columns columns() const {
        Columns x(GetParam().columns, Vec(kN));
        for (std::size_t j = 0; j < x.size(); ++j)
            for (std::size_t t = 0; t < kN; ++t) x[j][t] = std::sin(0.1 * static_cast<double>((j + 1) * t));
        return x;
    }
    std::string message() const {
        return "invalid input: exog has " + std::to_string(GetParam().columns) +
               " columns but the model has n_exog=" + std::to_string(GetParam().n_exog);
    }
    Vec series() const { return simulate_arima({0.6}, {}, 0, kN, 91); }
};

TEST_P(ColumnCount, BuildStateSpaceRejectsIt) {
    const ModelSpec m = spec();
    const Columns x = columns();
    auto sp = split_params(constrained(), m);
    ASSERT_TRUE(sp.ok());
    auto ss = build_state_space(m, *sp, kN, &x);
    ASSERT_FALSE(ss.ok());
    EXPECT_EQ(ss.error().message(), message());
    // Without columns the system has no regression term, whatever n_exog.
    EXPECT_TRUE(build_state_space(m, *sp, kN, nullptr).ok());
}

TEST_P(ColumnCount, ScoreRejectsIt) {
    const ModelSpec m = spec();
    const Columns x = columns();
    auto sp = split_params(constrained(), m);
    auto ss = build_state_space(m, *sp, kN, nullptr);
    ASSERT_TRUE(ss.ok());
    const InitialState init = initialize_state(*ss, m);
    auto g = score(series(), *ss, init, m, *sp, {}, &x);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), message());
}

// The objective keeps its system between evaluations and only updates it;
// a cache built without columns (by the profiled objective) must not let
// the exact objective through with columns that do not fit.
TEST_P(ColumnCount, ObjectivesRejectItAlsoWithACachedSystem) {
    const ModelSpec m = spec();
    ObjectiveContext ctx(series(), columns(), m);
    auto u = untransform_params(constrained(), m);
    ASSERT_TRUE(u.ok());
    Vec z(u->begin() + static_cast<std::ptrdiff_t>(m.n_exog), u->end());
    auto profiled = profiled_objective(ctx, z);
    ASSERT_FALSE(profiled.ok());
    EXPECT_EQ(profiled.error(), message());

    ObjectiveContext cached(series(), columns(), m);
    ObjectiveContext none(series(), std::nullopt, m);
    auto fine = profiled_objective(none, z);
    ASSERT_TRUE(fine.ok()) << fine.error();
    cached.system = none.system;
    auto exact = objective_loglike(cached, *u);
    ASSERT_FALSE(exact.ok());
    EXPECT_EQ(exact.error(), message());
}

INSTANTIATE_TEST_SUITE_P(
    Mismatches, ColumnCount,
    ::testing::Values(ColumnCase{"fewer_columns_than_coefficients", 2, 1},
                      ColumnCase{"more_columns_than_coefficients", 1, 2},
                      ColumnCase{"columns_for_a_model_without_regression", 0, 1}),
    [](const ::testing::TestParamInfo<ColumnCase>& i) { return i.param.name; });

}  // namespace
