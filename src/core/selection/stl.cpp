// No C++ library offers STL (Eigen, Boost and oneTBB have no loess, and the
// reference code is Fortran 77 with its own work-array conventions), so the
// decomposition is written here. The routines follow the authors' Fortran
// (stlest, stless, stlss, stlfts, stlma, stlrwt, stlstp) one to one,
// including its 1-based abscissae, the order of its sums and its end rules,
// because agreement with R and statsmodels to rounding depends on them.

#include "core/selection/stl.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "core/selection/differencing.hpp"
#include "core/util/format.hpp"

namespace velmora {

namespace {

// The loess estimate at abscissa xs from the points j = nleft..nright
// (1-based positions; y[j − 1] is the value at j) with tricube weights
//   w_j = (1 − (|j − xs|/h)³)³,  h = max(xs − nleft, nright − xs)
// (widened by ⌊(len − n)/2⌋ when the span exceeds the series), times the
// robustness weights when given. Degree 1 fits a weighted line through the
// points by reweighting: w_j ← w_j·(1 + b·(j − ā)), b = (xs − ā)/Σw(j − ā)²,
// so that Σ w_j y_j is the line's value at xs. False when all weights
// vanish. w is scratch of at least nright entries.
bool loess_estimate(std::span<const double> y, u64 len, int degree, double xs, double& ys, u64 nleft,
                    u64 nright, std::span<double> w, bool use_rw, std::span<const double> rw) {
    const u64 n = y.size();
    const double range = static_cast<double>(n) - 1.0;
    double h = std::max(xs - static_cast<double>(nleft), static_cast<double>(nright) - xs);
    if (len > n) h += static_cast<double>((len - n) / 2);
    const double h9 = 0.999 * h;
    const double h1 = 0.001 * h;
    double a = 0.0;
    for (u64 j = nleft; j <= nright; ++j) {
        double& wj = w[j - 1];
        wj = 0.0;
        const double r = std::fabs(static_cast<double>(j) - xs);
        if (r <= h9) {
            if (r <= h1) {
                wj = 1.0;
            } else {
                const double q = r / h;
                const double t = 1.0 - q * q * q;
                wj = t * t * t;
            }
            if (use_rw) wj *= rw[j - 1];
            a += wj;
        }
    }
    if (a <= 0.0) return false;
    for (u64 j = nleft; j <= nright; ++j) w[j - 1] /= a;
    if (h > 0.0 && degree > 0) {
        double mean = 0.0;
        for (u64 j = nleft; j <= nright; ++j) mean += w[j - 1] * static_cast<double>(j);
        double b = xs - mean;
        double c = 0.0;
        for (u64 j = nleft; j <= nright; ++j) {
            const double dj = static_cast<double>(j) - mean;
            c += w[j - 1] * dj * dj;
        }
        // A line is fitted only where the weighted abscissae have spread;
        // otherwise the estimate stays the weighted mean.
        if (std::sqrt(c) > 0.001 * range) {
            b /= c;
            for (u64 j = nleft; j <= nright; ++j)
                w[j - 1] *= b * (static_cast<double>(j) - mean) + 1.0;
        }
    }
    double s = 0.0;
    for (u64 j = nleft; j <= nright; ++j) s += w[j - 1] * y[j - 1];
    ys = s;
    return true;
}

// The loess smooth ys of y with span len: the window of len neighbours
// slides with the point and stays flush at the ends; with jump > 1 it is
// evaluated at 1, 1 + jump, … and at n, and interpolated linearly between.
// A point whose weights all vanish keeps its value. res is scratch of n.
void loess_smooth(std::span<const double> y, u64 len, int degree, u64 jump, bool use_rw, std::span<const double> rw,
                  std::span<double> ys, std::span<double> res) {
    const u64 n = y.size();
    if (n < 2) {
        ys[0] = y[0];
        return;
    }
    const u64 step = std::min(jump, n - 1);
    u64 nleft = 0;
    u64 nright = 0;
    auto estimate = [&](u64 i) {
        if (!loess_estimate(y, len, degree, static_cast<double>(i), ys[i - 1], nleft, nright, res, use_rw, rw))
            ys[i - 1] = y[i - 1];
    };
    if (len >= n) {
        nleft = 1;
        nright = n;
        for (u64 i = 1; i <= n; i += step) estimate(i);
    } else if (step == 1) {
        const u64 half = (len + 1) / 2;
        nleft = 1;
        nright = len;
        for (u64 i = 1; i <= n; ++i) {
            if (i > half && nright != n) {
                ++nleft;
                ++nright;
            }
            estimate(i);
        }
    } else {
        const u64 half = (len + 1) / 2;
        for (u64 i = 1; i <= n; i += step) {
            if (i < half) {
                nleft = 1;
                nright = len;
            } else if (i >= n - half + 1) {
                nleft = n - len + 1;
                nright = n;
            } else {
                nleft = i - half + 1;
                nright = len + i - half;
            }
            estimate(i);
        }
    }
    if (step == 1) return;
    for (u64 i = 1; i + step <= n; i += step) {
        const double delta = (ys[i + step - 1] - ys[i - 1]) / static_cast<double>(step);
        for (u64 j = i + 1; j < i + step; ++j) ys[j - 1] = ys[i - 1] + delta * static_cast<double>(j - i);
    }
    // The last point of the grid; when it is not n, the end is estimated
    // with the window of the last grid point (as the original does) and
    // the gap interpolated.
    const u64 k = ((n - 1) / step) * step + 1;
    if (k != n) {
        estimate(n);
        if (k != n - 1) {
            const double delta = (ys[n - 1] - ys[k - 1]) / static_cast<double>(n - k);
            for (u64 j = k + 1; j < n; ++j) ys[j - 1] = ys[k - 1] + delta * static_cast<double>(j - k);
        }
    }
}

// Moving averages of len consecutive values: ave has x.size() − len + 1
// entries, kept as a running sum.
void moving_average(std::span<const double> x, u64 len, std::span<double> ave) {
    const u64 count = x.size() - len + 1;
    const double flen = static_cast<double>(len);
    double v = 0.0;
    for (u64 i = 0; i < len; ++i) v += x[i];
    ave[0] = v / flen;
    for (u64 j = 1; j < count; ++j) {
        v = v - x[j - 1] + x[len + j - 1];
        ave[j] = v / flen;
    }
}

// The low-pass filter's moving averages: of n_p, n_p and 3 values, taking
// the n + 2·n_p values of x to n values in out.
void moving_averages(std::span<const double> x, u64 period, std::span<double> out, std::span<double> work) {
    const u64 m = x.size();
    moving_average(x, period, out.first(m - period + 1));
    moving_average(out.first(m - period + 1), period, work.first(m - 2 * period + 2));
    moving_average(work.first(m - 2 * period + 2), 3, out.first(m - 2 * period));
}

// The cycle-subseries smoothing: each of the n_p subseries (values at
// positions j, j + n_p, …) is smoothed by loess and extrapolated one step
// at both ends; the results, interleaved back, fill season (n + 2·n_p).
void cycle_subseries(std::span<const double> y, u64 period, u64 span, int degree, u64 jump, bool use_rw,
                     std::span<const double> rw, std::span<double> season, std::span<double> sub,
                     std::span<double> smoothed, std::span<double> sub_rw, std::span<double> scratch) {
    const u64 n = y.size();
    for (u64 j = 1; j <= period; ++j) {
        const u64 k = (n - j) / period + 1;
        for (u64 i = 1; i <= k; ++i) sub[i - 1] = y[(i - 1) * period + j - 1];
        if (use_rw)
            for (u64 i = 1; i <= k; ++i) sub_rw[i - 1] = rw[(i - 1) * period + j - 1];
        const auto s = sub.first(k);
        loess_smooth(s, span, degree, jump, use_rw, sub_rw, smoothed.subspan(1, k), scratch);
        const u64 nright = std::min(span, k);
        if (!loess_estimate(s, span, degree, 0.0, smoothed[0], 1, nright, scratch, use_rw, sub_rw))
            smoothed[0] = smoothed[1];
        const u64 nleft = k >= span ? k - span + 1 : 1;
        if (!loess_estimate(s, span, degree, static_cast<double>(k + 1), smoothed[k + 1], nleft, k, scratch, use_rw,
                            sub_rw))
            smoothed[k + 1] = smoothed[k];
        for (u64 m = 1; m <= k + 2; ++m) season[(m - 1) * period + j - 1] = smoothed[m - 1];
    }
}

// Bisquare robustness weights of the residuals r = y − fit:
//   ρ = (1 − (|r|/h)²)²,  h = 6·median|r|,
// 1 below 0.001·h and 0 above 0.999·h. The median is the mean of the two
// middle order statistics (one when n is odd).
void robustness_weights(std::span<const double> y, std::span<const double> fit, std::span<double> rw,
                        std::span<double> scratch) {
    const u64 n = y.size();
    for (u64 i = 0; i < n; ++i) scratch[i] = std::fabs(y[i] - fit[i]);
    const u64 hi = n / 2;
    const u64 lo = n - hi - 1;
    const auto at = [&](u64 i) { return scratch.begin() + static_cast<std::ptrdiff_t>(i); };
    std::nth_element(at(0), at(hi), at(n));
    const double upper = scratch[hi];
    // The lower middle value is the largest of the hi values left of it.
    std::nth_element(at(0), at(lo), at(hi));
    const double lower = lo == hi ? upper : scratch[lo];
    const double cmad = 3.0 * (upper + lower);
    const double c9 = 0.999 * cmad;
    const double c1 = 0.001 * cmad;
    for (u64 i = 0; i < n; ++i) {
        const double r = std::fabs(y[i] - fit[i]);
        if (r <= c1) {
            rw[i] = 1.0;
        } else if (r <= c9) {
            const double q = r / cmad;
            const double t = 1.0 - q * q;
            rw[i] = t * t;
        } else {
            rw[i] = 0.0;
        }
    }
}

u64 next_odd(u64 x) { return x % 2 == 0 ? x + 1 : x; }

ModelError window_error(const char* name, u64 value) {
    return ModelError::invalid_input(std::string("the STL ") + name +
                                     " window must be an odd integer of at least 3, got " + std::to_string(value));
}

}  // namespace

Result<StlComponents> stl(const Vec& y, const StlOptions& options) {
    const u64 n = y.size();
    const u64 np = options.period;
    if (np < 2) return ModelError::invalid_input("the STL period must be at least 2, got " + std::to_string(np));
    // n < 2·n_p, written so that no period overflows it.
    if (np > n / 2)
        return ModelError::invalid_input("STL needs at least two periods of data, but " + std::to_string(n) +
                                         " values are fewer than twice the period " + std::to_string(np));
    const u64 ns = options.seasonal;
    if (ns < 3 || ns % 2 == 0) return window_error("seasonal", ns);
    u64 nt = options.trend;
    if (nt == 0) {
        // Cleveland et al.'s rule: the smallest odd n_t ≥ 1.5·n_p/(1 − 1.5/n_s),
        // which keeps the trend from absorbing the seasonal variation.
        nt = next_odd(static_cast<u64>(
            std::ceil(1.5 * static_cast<double>(np) / (1.0 - 1.5 / static_cast<double>(ns)))));
    }
    if (nt < 3 || nt % 2 == 0) return window_error("trend", nt);
    const u64 nl = options.low_pass == 0 ? next_odd(np) : options.low_pass;
    if (nl < 3 || nl % 2 == 0) return window_error("low-pass", nl);
    const struct {
        const char* name;
        int degree;
    } degrees[] = {
        {"seasonal", options.seasonal_deg}, {"trend", options.trend_deg}, {"low-pass", options.low_pass_deg}};
    for (const auto& d : degrees)
        if (d.degree != 0 && d.degree != 1)
            return ModelError::invalid_input(std::string("the STL ") + d.name + " degree must be 0 or 1, got " +
                                             std::to_string(d.degree));
    const struct {
        const char* name;
        u64 jump;
    } jumps[] = {
        {"seasonal", options.seasonal_jump}, {"trend", options.trend_jump}, {"low-pass", options.low_pass_jump}};
    for (const auto& j : jumps)
        if (j.jump == 0)
            return ModelError::invalid_input(std::string("the STL ") + j.name + " jump must be at least 1, got 0");
    if (options.inner == 0) return ModelError::invalid_input("STL needs at least one inner iteration, got 0");
    for (u64 i = 0; i < n; ++i)
        if (!std::isfinite(y[i]))
            return ModelError::invalid_input("STL needs finite values, but value " + std::to_string(i) + " is " +
                                             format_double(y[i]));

    // Five columns of n + 2·n_p, as the original's work array, plus the
    // robustness weights; nothing is allocated inside the loops.
    const u64 m = n + 2 * np;
    Vec buffer(5 * m + n, 0.0);
    std::span<double> all(buffer);
    const std::span<double> w1 = all.subspan(0, m), w2 = all.subspan(m, m), w3 = all.subspan(2 * m, m),
                            w4 = all.subspan(3 * m, m), w5 = all.subspan(4 * m, m), rw = all.subspan(5 * m, n);
    StlComponents out{Vec(n, 0.0), Vec(n, 0.0), Vec(n, 0.0)};
    std::span<double> season(out.seasonal), trend(out.trend);
    const std::span<const double> yv(y);

    const u64 outer = options.robust ? options.outer : 0;
    bool use_rw = false;
    for (u64 k = 0;; ++k) {
        for (u64 pass = 0; pass < options.inner; ++pass) {
            // Detrend, then smooth the cycle-subseries: C in w2 (n + 2·n_p).
            // The seasonal output, rewritten below, serves as the loess
            // scratch meanwhile, as in the original.
            for (u64 i = 0; i < n; ++i) w1[i] = y[i] - trend[i];
            cycle_subseries(w1.first(n), np, ns, options.seasonal_deg, options.seasonal_jump, use_rw, rw, w2, w3, w4,
                            w5, season);
            // Low-pass of C: moving averages into w3, loess of span n_l into w1.
            moving_averages(w2, np, w3, w1);
            loess_smooth(w3.first(n), nl, options.low_pass_deg, options.low_pass_jump, false, rw, w1.first(n), w5);
            // S = C − L on the inner n points; the trend is the loess of y − S.
            for (u64 i = 0; i < n; ++i) season[i] = w2[np + i] - w1[i];
            for (u64 i = 0; i < n; ++i) w1[i] = y[i] - season[i];
            loess_smooth(w1.first(n), nt, options.trend_deg, options.trend_jump, use_rw, rw, trend, w3);
        }
        if (k >= outer) break;
        for (u64 i = 0; i < n; ++i) w1[i] = trend[i] + season[i];
        robustness_weights(yv, w1.first(n), rw, w2.first(n));
        use_rw = true;
    }
    for (u64 i = 0; i < n; ++i) out.remainder[i] = y[i] - season[i] - trend[i];
    return out;
}

namespace {

// Sample variance (divisor n − 1) about the mean, in two passes.
double sample_variance(std::span<const double> x) {
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    return ss / static_cast<double>(x.size() - 1);
}

}  // namespace

double seasonal_strength(const Vec& y, u64 period) {
    // R's stl() refuses a series of two periods or fewer, and forecast's
    // nsdiffs() then takes the strength as absent (no seasonal difference).
    if (period < 2 || !more_than_two_periods(y.size(), period)) return 0.0;
    // A constant series decomposes into rounding noise whose variance
    // ratio means nothing.
    if (is_constant(y)) return 0.0;
    // The settings of R's stl() as forecast::mstl calls it for one period:
    // s.window = 11 (the first of mstl's 7 + 4·k), stl's defaults for the
    // rest (s.degree 0, t.window from Cleveland's rule, l.window the odd
    // integer ≥ period, degrees 1, jumps ⌈window/10⌉, two inner passes, no
    // robustness). nsdiffs(test = "seas") compares the strength of exactly
    // this decomposition with 0.64, so users get the D that auto.arima gives.
    StlOptions o;
    o.period = period;
    o.seasonal = 11;
    o.seasonal_deg = 0;
    o.trend = next_odd(static_cast<u64>(std::ceil(1.5 * static_cast<double>(period) / (1.0 - 1.5 / 11.0))));
    o.low_pass = next_odd(period);
    o.trend_deg = 1;
    o.low_pass_deg = 1;
    auto jump = [](u64 window) { return (window + 9) / 10; };
    o.seasonal_jump = jump(o.seasonal);
    o.trend_jump = jump(o.trend);
    o.low_pass_jump = jump(o.low_pass);
    o.inner = 2;
    o.outer = 0;
    o.robust = false;
    const auto fit = stl(y, o);
    if (!fit.ok()) return 0.0;
    const Vec& r = fit->remainder;
    Vec sr(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) sr[i] = fit->seasonal[i] + r[i];
    const double var_sr = sample_variance(sr);
    if (!(var_sr > 0.0)) return 0.0;
    return std::max(0.0, std::min(1.0, 1.0 - sample_variance(r) / var_sr));
}

}  // namespace velmora
