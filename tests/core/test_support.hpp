// Helpers shared by the score, batched-filter and objective tests: data
// files, simulated series and model specifications.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"

namespace velmora::testing_support {

// Heap allocations made so far by the test program, where the platform lets
// allocation_counter.cpp count them (allocations_counted()).
std::uint64_t allocation_count();
bool allocations_counted();

inline Vec load_series(const std::string& name) {
    std::ifstream in(std::string(VELMORA_DATA_DIR) + "/" + name + ".csv");
    Vec out;
    std::string line;
    std::getline(in, line);  // header "value"
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(std::stod(line));
    return out;
}

// y_t + Σ_j β_j·x_j[t].
inline Vec plus_regression(Vec y, const Columns& x, const Vec& beta) {
    for (std::size_t t = 0; t < y.size(); ++t)
        for (std::size_t j = 0; j < beta.size(); ++j) y[t] += beta[j] * x[j][t];
    return y;
}

inline ModelSpec simple_differenced(ModelSpec m) {
    m.simple_differencing = true;
    return m;
}

// The model with its differencing states started exactly diffuse.
inline ModelSpec exact_diffuse(ModelSpec m) {
    apply_diffuse_start(m, DiffuseStart::Exact);
    return m;
}

// The diffuse initial state: enforce_stationarity off.
inline ModelSpec diffuse(ModelSpec m) {
    m.enforce_stationarity = false;
    return m;
}

inline Vec log_air_passengers() {
    Vec y = load_series("AirPassengers");
    for (double& v : y) v = std::log(v);
    return y;
}

// Standard normal draws from a 64-bit linear congruential generator and the
// Box–Muller transform: the same numbers on every platform.
class Normals {
public:
    explicit Normals(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    double next() {
        if (have_spare_) {
            have_spare_ = false;
            return spare_;
        }
        const double u1 = uniform();
        const double u2 = uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        spare_ = r * std::sin(6.283185307179586 * u2);
        have_spare_ = true;
        return r * std::cos(6.283185307179586 * u2);
    }

private:
    double uniform() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
    }
    std::uint64_t state_;
    bool have_spare_ = false;
    double spare_ = 0.0;
};

// An ARMA(p, q) path with unit-variance shocks scaled by sd, integrated d
// times, plus offset.
inline Vec simulate_arima(const Vec& phi, const Vec& theta, u64 d, std::size_t n, std::uint64_t seed,
                          double sd = 1.0, double offset = 0.0) {
    Normals z(seed);
    const std::size_t warm = 100;
    Vec e(n + warm), x(n + warm, 0.0);
    for (double& v : e) v = sd * z.next();
    for (std::size_t t = 0; t < n + warm; ++t) {
        double acc = e[t];
        for (std::size_t i = 0; i < phi.size(); ++i)
            if (t > i) acc += phi[i] * x[t - i - 1];
        for (std::size_t j = 0; j < theta.size(); ++j)
            if (t > j) acc += theta[j] * e[t - j - 1];
        x[t] = acc;
    }
    Vec y(x.begin() + static_cast<std::ptrdiff_t>(warm), x.end());
    for (u64 r = 0; r < d; ++r)
        for (std::size_t t = 1; t < y.size(); ++t) y[t] += y[t - 1];
    for (double& v : y) v += offset;
    return y;
}

struct Orders {
    u64 p = 0, d = 0, q = 0, P = 0, D = 0, Q = 0, s = 0;
};

inline ModelSpec make_spec(Orders o, TrendKind trend = TrendKind::None, u64 n_exog = 0,
                           bool concentrate = false, bool stationary = true) {
    ModelSpec m;
    m.p = o.p; m.d = o.d; m.q = o.q;
    m.P = o.P; m.D = o.D; m.Q = o.Q; m.s = o.s;
    m.trend = trend;
    m.n_exog = n_exog;
    m.concentrate_scale = concentrate;
    m.enforce_stationarity = stationary;
    return m;
}

// Derivative of f at x: central differences extrapolated to step zero by
// Ridders' method (Press et al., Numerical Recipes, section 5.7):
// the steps shrink from h by 1.4 and a Neville tableau keeps the estimate
// with the smallest error. Large starting steps matter here: with diffuse
// states of variance 1e6 the filter's value carries rounding noise of about
// 1e-9 relative, which small steps would amplify.
inline double ridders(const std::function<double(double)>& f, double x, double h) {
    constexpr int kTable = 10;
    constexpr double kShrink = 1.4, kShrink2 = kShrink * kShrink, kSafe = 2.0;
    double a[kTable][kTable];
    double best = std::nan(""), err = 1e300;
    a[0][0] = (f(x + h) - f(x - h)) / (2.0 * h);
    for (int i = 1; i < kTable; ++i) {
        h /= kShrink;
        a[0][i] = (f(x + h) - f(x - h)) / (2.0 * h);
        double fac = kShrink2;
        for (int j = 1; j <= i; ++j) {
            a[j][i] = (a[j - 1][i] * fac - a[j - 1][i - 1]) / (fac - 1.0);
            fac *= kShrink2;
            const double e = std::max(std::abs(a[j][i] - a[j - 1][i]), std::abs(a[j][i] - a[j - 1][i - 1]));
            if (e <= err) {
                err = e;
                best = a[j][i];
            }
        }
        if (std::abs(a[i][i] - a[i - 1][i - 1]) >= kSafe * err) break;
    }
    return best;
}

// Starting step for ridders() along a parameter of value x.
inline double ridders_step(double x) { return 0.05 * (x != 0.0 ? std::abs(x) : 0.1); }

}  // namespace velmora::testing_support
