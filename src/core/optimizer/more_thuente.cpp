#include "core/optimizer/more_thuente.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora {

namespace {

double dot(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// One end of the interval of uncertainty: step, value and derivative along d.
struct Endpoint {
    double step = 0.0;
    double f = 0.0;
    double g = 0.0;
};

// The safeguarded step of Moré and Thuente (1994), section 4: from the best
// step x (lowest value so far), the other end y of the interval and the trial
// t, chooses the next trial by cubic or quadratic interpolation, and updates
// the interval. The four cases:
//   1. f_t > f_x: the minimum is bracketed in [x, t]; take the cubic step if
//      it is closer to x than the quadratic (secant-free) one, else their
//      mean.
//   2. f_t ≤ f_x and the derivatives have opposite signs: bracketed; take
//      the cubic or secant step, whichever is farther from t.
//   3. f_t ≤ f_x, same signs, |g_t| decreasing: the cubic step if it points
//      the right way, else the bound; kept within 0.66 of the way to y once
//      bracketed.
//   4. f_t ≤ f_x, same signs, |g_t| not decreasing: the cubic through t and
//      y when bracketed, else the bound of the step range.
// lo, hi: the admissible step range of this trial.
double safeguarded_step(Endpoint& x, Endpoint& y, const Endpoint& t, bool& bracketed, double lo, double hi) {
    const double sgnd = t.g * (x.g / std::abs(x.g));
    double next;
    if (t.f > x.f) {
        const double theta = 3.0 * (x.f - t.f) / (t.step - x.step) + x.g + t.g;
        const double s = std::max({std::abs(theta), std::abs(x.g), std::abs(t.g)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (x.g / s) * (t.g / s));
        if (t.step < x.step) gamma = -gamma;
        const double p = (gamma - x.g) + theta;
        const double q = ((gamma - x.g) + gamma) + t.g;
        const double cubic = x.step + (p / q) * (t.step - x.step);
        const double quadratic =
            x.step + ((x.g / ((x.f - t.f) / (t.step - x.step) + x.g)) / 2.0) * (t.step - x.step);
        next = std::abs(cubic - x.step) < std::abs(quadratic - x.step) ? cubic
                                                                       : cubic + (quadratic - cubic) / 2.0;
        bracketed = true;
    } else if (sgnd < 0.0) {
        const double theta = 3.0 * (x.f - t.f) / (t.step - x.step) + x.g + t.g;
        const double s = std::max({std::abs(theta), std::abs(x.g), std::abs(t.g)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (x.g / s) * (t.g / s));
        if (t.step > x.step) gamma = -gamma;
        const double p = (gamma - t.g) + theta;
        const double q = ((gamma - t.g) + gamma) + x.g;
        const double cubic = t.step + (p / q) * (x.step - t.step);
        const double secant = t.step + (t.g / (t.g - x.g)) * (x.step - t.step);
        next = std::abs(cubic - t.step) > std::abs(secant - t.step) ? cubic : secant;
        bracketed = true;
    } else if (std::abs(t.g) < std::abs(x.g)) {
        const double theta = 3.0 * (x.f - t.f) / (t.step - x.step) + x.g + t.g;
        const double s = std::max({std::abs(theta), std::abs(x.g), std::abs(t.g)});
        // The cubic may have no minimiser in the direction of the step:
        // gamma = 0 then, and the step goes to the end of the range.
        double gamma = s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (x.g / s) * (t.g / s)));
        if (t.step > x.step) gamma = -gamma;
        const double p = (gamma - t.g) + theta;
        const double q = (gamma + (x.g - t.g)) + gamma;
        const double r = p / q;
        double cubic;
        if (r < 0.0 && gamma != 0.0) {
            cubic = t.step + r * (x.step - t.step);
        } else {
            cubic = t.step > x.step ? hi : lo;
        }
        const double secant = t.step + (t.g / (t.g - x.g)) * (x.step - t.step);
        if (bracketed) {
            next = std::abs(cubic - t.step) < std::abs(secant - t.step) ? cubic : secant;
            const double limit = t.step + 0.66 * (y.step - t.step);
            next = t.step > x.step ? std::min(limit, next) : std::max(limit, next);
        } else {
            next = std::abs(cubic - t.step) > std::abs(secant - t.step) ? cubic : secant;
            next = std::max(lo, std::min(hi, next));
        }
    } else if (bracketed) {
        const double theta = 3.0 * (t.f - y.f) / (y.step - t.step) + y.g + t.g;
        const double s = std::max({std::abs(theta), std::abs(y.g), std::abs(t.g)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (y.g / s) * (t.g / s));
        if (t.step > y.step) gamma = -gamma;
        const double p = (gamma - t.g) + theta;
        const double q = ((gamma - t.g) + gamma) + y.g;
        next = t.step + (p / q) * (y.step - t.step);
    } else {
        next = t.step > x.step ? hi : lo;
    }

    // The interval: t replaces y when it is worse than x; otherwise t becomes
    // the best step, and x moves to y when the derivative changed sign.
    if (t.f > x.f) {
        y = t;
    } else {
        if (sgnd < 0.0) y = x;
        x = t;
    }
    return next;
}

}  // namespace

TextResult<std::uint64_t> more_thuente_search(const Differentiable& fn, Vec& x, double& f, Vec& g,
                                              const Vec& d, LineSearchScratch& scratch,
                                              const MoreThuenteSettings& settings) {
    const std::size_t n = x.size();
    const double g0 = dot(g, d);
    if (!(g0 < 0.0)) return std::string("search direction is not a descent direction");

    const double f0 = f;
    const double decrease_slope = settings.c1 * g0;  // φ(α) ≤ φ(0) + α·c1·φ'(0)
    const double step_min = settings.step_min, step_max = settings.step_max;

    // Lowest point tried so far (the start until a trial beats it).
    double best_f = f0;
    bool moved = false;

    Endpoint lo_end{0.0, f0, g0};  // best step x of the paper
    Endpoint hi_end{0.0, f0, g0};  // other end y
    bool bracketed = false;
    bool stage_one = true;  // minimising ψ(α) = φ(α) − φ(0) − α·c1·φ'(0) until ψ ≤ 0 and φ' ≥ 0
    double width = step_max - step_min;
    double width_before = 2.0 * width;
    double step = std::max(step_min, std::min(step_max, settings.first_step));
    std::uint64_t trials = 0;

    for (;;) {
        // The admissible range of this trial: the interval once the minimum
        // is bracketed, else up to the extrapolation limit.
        double range_lo, range_hi;
        if (bracketed) {
            range_lo = std::min(lo_end.step, hi_end.step);
            range_hi = std::max(lo_end.step, hi_end.step);
        } else {
            range_lo = lo_end.step;
            range_hi = step + settings.extrapolation * (step - lo_end.step);
        }
        step = std::max(step_min, std::min(step_max, step));
        // Rounding has taken the trial outside the interval, or the interval
        // is narrower than the tolerance: nothing is left to try.
        if (bracketed && (step <= range_lo || step >= range_hi || range_hi - range_lo <= settings.width_tolerance * range_hi))
            break;

        for (std::size_t i = 0; i < n; ++i) scratch.trial[i] = x[i] + step * d[i];
        fn.gradient(scratch.trial, scratch.trial_g);
        const double ft = fn.cost(scratch.trial);
        const double gt = dot(scratch.trial_g, d);
        ++trials;
        if (ft < best_f) {
            best_f = ft;
            scratch.best = scratch.trial;
            scratch.best_g = scratch.trial_g;
            moved = true;
        }

        const double f_test = f0 + step * decrease_slope;
        if (ft <= f_test && std::abs(gt) <= settings.c2 * (-g0)) {
            // Strong Wolfe conditions met: accept the trial.
            x = scratch.trial;
            g = scratch.trial_g;
            f = ft;
            return trials;
        }
        if (stage_one && ft <= f_test && gt >= 0.0) stage_one = false;
        const bool at_max = step == step_max && ft <= f_test && gt <= decrease_slope;
        const bool at_min = step == step_min && (ft > f_test || gt >= decrease_slope);
        if (at_max || at_min || trials >= settings.max_trials) break;

        const Endpoint trial{step, ft, gt};
        if (!std::isfinite(ft) || !std::isfinite(gt)) {
            // No usable value: the step went too far. The trial closes the
            // interval and the next one bisects it.
            hi_end = trial;
            bracketed = true;
            step = lo_end.step + 0.5 * (trial.step - lo_end.step);
            width_before = width;
            width = std::abs(hi_end.step - lo_end.step);
            continue;
        }
        if (stage_one && ft <= lo_end.f && ft > f_test) {
            // Interpolate ψ instead of φ while no point of sufficient decrease
            // is known (the paper's modified updating algorithm).
            Endpoint lo_m{lo_end.step, lo_end.f - lo_end.step * decrease_slope, lo_end.g - decrease_slope};
            Endpoint hi_m{hi_end.step, hi_end.f - hi_end.step * decrease_slope, hi_end.g - decrease_slope};
            const Endpoint trial_m{step, ft - step * decrease_slope, gt - decrease_slope};
            step = safeguarded_step(lo_m, hi_m, trial_m, bracketed, range_lo, range_hi);
            lo_end = {lo_m.step, lo_m.f + lo_m.step * decrease_slope, lo_m.g + decrease_slope};
            hi_end = {hi_m.step, hi_m.f + hi_m.step * decrease_slope, hi_m.g + decrease_slope};
        } else {
            step = safeguarded_step(lo_end, hi_end, trial, bracketed, range_lo, range_hi);
        }
        // Costs near the failure value overflow the interpolation; bisect then.
        if (!std::isfinite(step)) step = bracketed ? lo_end.step + 0.5 * (hi_end.step - lo_end.step) : range_hi;
        if (bracketed) {
            // Force a sufficient shrink of the interval: bisect when the last
            // two trials did not reduce its width by a third.
            if (std::abs(hi_end.step - lo_end.step) >= 0.66 * width_before)
                step = lo_end.step + 0.5 * (hi_end.step - lo_end.step);
            width_before = width;
            width = std::abs(hi_end.step - lo_end.step);
        }
    }

    if (moved) {
        x = scratch.best;
        g = scratch.best_g;
        f = best_f;
    }
    return trials;
}

}  // namespace velmora
