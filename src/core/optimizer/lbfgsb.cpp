#include "core/optimizer/lbfgsb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/optimizer/more_thuente.hpp"

namespace velmora {

namespace {

// The task texts and their codes; the ranges are the classes a caller acts
// on:
//
//   class         codes     texts
//   START         1         START
//   NEW_X         2         NEW_X: an iteration has ended
//   ABNORMAL      3         ABNORMAL_TERMINATION_IN_LNSRCH
//   FG            10–15     FG_START, FG_LNSRCH: evaluate f and g at x
//   CONVERGENCE   20–25     CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL,
//                           CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH
//   STOP          30–40     STOP: …
//   WARNING       100–110   WARNING: …
//   ERROR         200–240   ERROR: … (inconsistent input, infeasible bounds)
//
// A text of a known class that is not listed gets its class's first code; a
// text of no known class is treated as an error (code 200), never as success.
struct TaskEntry {
    std::string_view text;
    int code;
};

constexpr std::string_view kConvergedGradient = "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL";
constexpr std::string_view kConvergedReduction = "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH";
constexpr std::string_view kStopIterations = "STOP: TOTAL NO. of ITERATIONS REACHED LIMIT";
constexpr std::string_view kWarningRounding = "WARNING: ROUNDING ERRORS PREVENT PROGRESS";
constexpr std::string_view kAbnormal = "ABNORMAL_TERMINATION_IN_LNSRCH";
constexpr std::string_view kNoFeasible = "ERROR: NO FEASIBLE SOLUTION";
constexpr std::string_view kFactrNegative = "ERROR: FACTR .LT. 0";
constexpr std::string_view kMemoryNotPositive = "ERROR: M .LE. 0";
constexpr std::string_view kNoCoordinates = "ERROR: N .LE. 0";

constexpr TaskEntry kTaskTexts[] = {
    {"START", 1},
    {"NEW_X", 2},
    {kAbnormal, 3},
    {"FG_START", 10},
    {"FG_LNSRCH", 11},
    {kConvergedGradient, 21},
    {kConvergedReduction, 22},
    {"STOP: CPU", 31},
    {kWarningRounding, 101},
    {"WARNING: STP = STPMAX", 102},
    {"WARNING: STP = STPMIN", 103},
    {"WARNING: XTOL TEST SATISFIED", 104},
    {kNoFeasible, 201},
    {kFactrNegative, 202},
    {"ERROR: FTOL .LT. ZERO", 203},
    {"ERROR: GTOL .LT. ZERO", 204},
    {"ERROR: XTOL .LT. ZERO", 205},
    {"ERROR: STP .LT. STPMIN", 206},
    {"ERROR: STP .GT. STPMAX", 207},
    {"ERROR: STPMIN .LT. ZERO", 208},
    {"ERROR: STPMAX .LT. STPMIN", 209},
    {"ERROR: INITIAL G .GE. ZERO", 210},
    {kMemoryNotPositive, 211},
    {kNoCoordinates, 212},
    {"ERROR: INVALID NBD", 213},
};

constexpr TaskEntry kTaskClasses[] = {
    {"FG", 10}, {"CONV", 20}, {"STOP", 30}, {"WARN", 100}, {"ERROR", 200}, {"ABNO", 3}, {"NEW_X", 2},
};

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The largest step of an unconstrained line search.
constexpr double kBigStep = 1e10;

// Line-search constants of the reference code: sufficient decrease 1e-3,
// curvature 0.9, relative interval width 0.1, at most 20 trial points.
MoreThuenteSettings line_search_settings(double first_step, double step_max) {
    MoreThuenteSettings s;
    s.c1 = 1e-3;
    s.c2 = 0.9;
    s.width_tolerance = 0.1;
    s.step_min = 0.0;
    s.step_max = step_max;
    s.first_step = first_step;
    s.max_trials = 20;
    return s;
}

std::string task_error(std::string_view task) {
    return "L-BFGS-B terminated with error (task code " + std::to_string(lbfgsb_task_code(task)) + ")";
}

}  // namespace

int lbfgsb_task_code(std::string_view task) {
    while (!task.empty() && (task.back() == ' ' || task.back() == '\0')) task.remove_suffix(1);
    for (const TaskEntry& e : kTaskTexts)
        if (task == e.text) return e.code;
    for (const TaskEntry& e : kTaskClasses)
        if (task.substr(0, e.text.size()) == e.text) return e.code;
    return 200;
}

void LbfgsbWorkspace::size_for(std::size_t n, std::size_t m) {
    n_ = n;
    m_ = m;
    for (Vec* v : {&lower_, &upper_, &g_, &x_old_, &g_old_, &d_, &z_, &xcp_, &t_break_, &r_}) v->assign(n, 0.0);
    search_.resize(n);
    kind_.assign(n, 0);
    where_.assign(n, 0);
    order_.assign(n, 0);
    free_.assign(n, 0);
    s_.assign(n * m, 0.0);
    y_.assign(n * m, 0.0);
    sy_.assign(m * m, 0.0);
    ss_.assign(m * m, 0.0);
    chol_.assign(m * m, 0.0);
    for (Vec* v : {&p_, &c_, &wbp_, &v_, &v2_}) v->assign(2 * m, 0.0);
    wf_.assign(n * 2 * m, 0.0);
    k_.assign(4 * m * m, 0.0);
}

// One run over a workspace. The limited-memory matrix is kept in compact
// form (Byrd, Nocedal and Schnabel 1994):
//
//     B = θI − W·M·Wᵀ,  W = [Y, θS],  M = [[−D, Lᵀ], [L, θSᵀS]]⁻¹,
//
// with S and Y the n × col matrices of the correction pairs (oldest first),
// D = diag(s_iᵀy_i) and L the strictly lower triangle of SᵀY. M is applied
// through the Cholesky factor J of T = θSᵀS + L·D⁻¹·Lᵀ.
struct LbfgsbIteration {
    LbfgsbWorkspace& w;
    std::size_t n;
    std::size_t m;
    std::size_t col = 0;  // correction pairs held
    double theta = 1.0;
    bool constrained = false;  // some coordinate has a bound
    bool boxed = true;         // every coordinate has both bounds

    double& sy(std::size_t i, std::size_t j) { return w.sy_[i * m + j]; }
    double& ss(std::size_t i, std::size_t j) { return w.ss_[i * m + j]; }
    double& jj(std::size_t i, std::size_t j) { return w.chol_[i * m + j]; }
    const double* s_row(std::size_t k) const { return w.s_.data() + k * n; }
    const double* y_row(std::size_t k) const { return w.y_.data() + k * n; }

    void reset_memory() {
        col = 0;
        theta = 1.0;
    }

    double clamp(std::size_t i, double v) const {
        const int k = w.kind_[i];
        if ((k == 1 || k == 2) && v < w.lower_[i]) v = w.lower_[i];
        if ((k == 2 || k == 3) && v > w.upper_[i]) v = w.upper_[i];
        return v;
    }

    // max_i |P(x − g) − x|_i: the infinity norm of the projected gradient.
    double projected_gradient_norm(const Vec& x, const Vec& g) const {
        double norm = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double gi = g[i];
            const int k = w.kind_[i];
            if (gi < 0.0) {
                if (k >= 2) gi = std::max(x[i] - w.upper_[i], gi);
            } else {
                if (k == 1 || k == 2) gi = std::min(x[i] - w.lower_[i], gi);
            }
            // A gradient that is not a number makes the norm one too.
            if (!(std::abs(gi) <= norm)) norm = std::abs(gi);
        }
        return norm;
    }

    // T = θSᵀS + L·D⁻¹·Lᵀ and its Cholesky factor (lower); false when T is
    // not numerically positive definite.
    bool factor_middle() {
        for (std::size_t i = 0; i < col; ++i) {
            for (std::size_t j = 0; j <= i; ++j) {
                double t = theta * ss(i, j);
                for (std::size_t k = 0; k < j; ++k) t += sy(i, k) * sy(j, k) / sy(k, k);
                jj(i, j) = t;
            }
        }
        for (std::size_t j = 0; j < col; ++j) {
            double diag = jj(j, j);
            for (std::size_t k = 0; k < j; ++k) diag -= jj(j, k) * jj(j, k);
            if (!(diag > 0.0) || !std::isfinite(diag)) return false;
            diag = std::sqrt(diag);
            jj(j, j) = diag;
            for (std::size_t i = j + 1; i < col; ++i) {
                double v = jj(i, j);
                for (std::size_t k = 0; k < j; ++k) v -= jj(i, k) * jj(j, k);
                jj(i, j) = v / diag;
            }
        }
        return true;
    }

    // out = M·v for v of length 2·col (out may not alias v). With v = (v1, v2):
    // b = T⁻¹(v2 + L·D⁻¹·v1), a = D⁻¹(Lᵀb − v1), out = (a, b).
    void apply_m(const double* v, double* out) {
        double* b = out + col;
        for (std::size_t i = 0; i < col; ++i) {
            double t = v[col + i];
            for (std::size_t k = 0; k < i; ++k) t += sy(i, k) * v[k] / sy(k, k);
            b[i] = t;
        }
        for (std::size_t i = 0; i < col; ++i) {  // J·u = b
            double t = b[i];
            for (std::size_t k = 0; k < i; ++k) t -= jj(i, k) * b[k];
            b[i] = t / jj(i, i);
        }
        for (std::size_t i = col; i-- > 0;) {  // Jᵀ·b = u
            double t = b[i];
            for (std::size_t k = i + 1; k < col; ++k) t -= jj(k, i) * b[k];
            b[i] = t / jj(i, i);
        }
        for (std::size_t k = 0; k < col; ++k) {
            double t = -v[k];
            for (std::size_t i = k + 1; i < col; ++i) t += sy(i, k) * b[i];
            out[k] = t / sy(k, k);
        }
    }

    // Row i of W = [Y, θS] into out (2·col entries).
    void w_row(std::size_t i, double* out) const {
        for (std::size_t k = 0; k < col; ++k) {
            out[k] = y_row(k)[i];
            out[col + k] = theta * s_row(k)[i];
        }
    }

    // The generalized Cauchy point: the first local minimiser of the
    // quadratic model along the path P(x − t·g), t ≥ 0, searched segment by
    // segment between the breakpoints where coordinates reach their bounds
    // (section 4 of Byrd et al.). Leaves the point in xcp_, c = Wᵀ(xcp − x)
    // in c_, and marks the coordinates it fixed at bounds in where_.
    void cauchy_point(const Vec& x, const Vec& g) {
        Vec& d = w.d_;
        Vec& xcp = w.xcp_;
        double* p = w.p_.data();
        double* c = w.c_.data();
        const std::size_t col2 = 2 * col;
        std::fill(p, p + col2, 0.0);
        std::fill(c, c + col2, 0.0);
        std::size_t n_break = 0;
        double f1 = 0.0;  // slope of the model at the start of the segment
        for (std::size_t i = 0; i < n; ++i) {
            const double neg_g = -g[i];
            const int k = w.kind_[i];
            double to_lower = 0.0, to_upper = 0.0;
            if (w.where_[i] != 3 && w.where_[i] != -1) {
                if (k == 1 || k == 2) to_lower = x[i] - w.lower_[i];
                if (k >= 2) to_upper = w.upper_[i] - x[i];
                const bool at_lower = (k == 1 || k == 2) && to_lower <= 0.0;
                const bool at_upper = k >= 2 && to_upper <= 0.0;
                w.where_[i] = 0;
                if (at_lower) {
                    if (neg_g <= 0.0) w.where_[i] = 1;
                } else if (at_upper) {
                    if (neg_g >= 0.0) w.where_[i] = 2;
                } else if (std::abs(neg_g) <= 0.0) {
                    w.where_[i] = -3;
                }
            }
            if (w.where_[i] != 0 && w.where_[i] != -1) {
                d[i] = 0.0;
                continue;
            }
            d[i] = neg_g;
            f1 -= neg_g * neg_g;
            for (std::size_t j = 0; j < col; ++j) {
                p[j] += y_row(j)[i] * neg_g;
                p[col + j] += s_row(j)[i] * neg_g;
            }
            if ((k == 1 || k == 2) && neg_g < 0.0) {
                w.t_break_[i] = to_lower / -neg_g;
                w.order_[n_break++] = i;
            } else if (k >= 2 && neg_g > 0.0) {
                w.t_break_[i] = to_upper / neg_g;
                w.order_[n_break++] = i;
            }
        }
        for (std::size_t j = 0; j < col; ++j) p[col + j] *= theta;
        xcp = x;
        if (f1 == 0.0) return;  // no coordinate can move

        double* v = w.v_.data();
        double* wbp = w.wbp_.data();
        double f2 = -theta * f1;  // curvature of the model along d
        if (col > 0) {
            apply_m(p, v);
            for (std::size_t j = 0; j < col2; ++j) f2 -= p[j] * v[j];
        }
        const double f2_floor = kEpsilon * f2;
        double dt_min = -f1 / f2;
        double t_sum = 0.0;

        // Breakpoints in increasing order (the reference code keeps a heap;
        // with the few coordinates of these problems a sort is as fast).
        {
            std::size_t* ord = w.order_.data();
            std::sort(ord, ord + n_break, [&](std::size_t a, std::size_t b) {
                return w.t_break_[a] < w.t_break_[b] || (w.t_break_[a] == w.t_break_[b] && a < b);
            });
        }
        double t_prev = 0.0;
        bool all_fixed = false;
        std::size_t used = 0;
        for (; used < n_break; ++used) {
            const std::size_t b = w.order_[used];
            const double t_b = w.t_break_[b];
            const double dt = t_b - t_prev;
            if (dt_min < dt) break;
            t_sum += dt;
            const double d_b = d[b];
            d[b] = 0.0;
            double z_b;
            if (d_b > 0.0) {
                z_b = w.upper_[b] - x[b];
                xcp[b] = w.upper_[b];
                w.where_[b] = 2;
            } else {
                z_b = w.lower_[b] - x[b];
                xcp[b] = w.lower_[b];
                w.where_[b] = 1;
            }
            if (used + 1 == n_break && n_break == n) {
                // Every coordinate is at a bound: the path ends here.
                dt_min = dt;
                all_fixed = true;
                ++used;
                break;
            }
            const double d_b2 = d_b * d_b;
            f1 += dt * f2 + d_b2 - theta * d_b * z_b;
            f2 -= theta * d_b2;
            if (col > 0) {
                for (std::size_t j = 0; j < col2; ++j) c[j] += dt * p[j];
                w_row(b, wbp);
                apply_m(wbp, v);
                double wmc = 0.0, wmp = 0.0, wmw = 0.0;
                for (std::size_t j = 0; j < col2; ++j) {
                    wmc += c[j] * v[j];
                    wmp += p[j] * v[j];
                    wmw += wbp[j] * v[j];
                }
                for (std::size_t j = 0; j < col2; ++j) p[j] -= d_b * wbp[j];
                f1 += d_b * wmc;
                f2 += 2.0 * d_b * wmp - d_b2 * wmw;
            }
            f2 = std::max(f2_floor, f2);
            dt_min = -f1 / f2;
            t_prev = t_b;
        }
        if (!all_fixed) {
            if (!(dt_min > 0.0)) dt_min = 0.0;
            t_sum += dt_min;
            for (std::size_t i = 0; i < n; ++i)
                if (d[i] != 0.0) xcp[i] = x[i] + t_sum * d[i];
        }
        if (col > 0)
            for (std::size_t j = 0; j < col2; ++j) c[j] += dt_min * p[j];
    }

    // Minimises the model over the coordinates left free at the Cauchy
    // point, from xcp, and leaves the new point in z_. The Newton step on the
    // free set F is d = B̂⁻¹r with r = −Zᵀ(g + B(xcp − x)) and B̂ = ZᵀBZ; by
    // the Sherman–Morrison–Woodbury formula
    //     B̂⁻¹ = I/θ + W_F·(M⁻¹ − W_FᵀW_F/θ)⁻¹·W_Fᵀ/θ²,
    // a system of order 2·col. The step is then projected onto the box and,
    // as Morales and Nocedal (2011) propose, kept when it still points
    // downhill from x; otherwise it is cut back along d to the first bound.
    // False when the reduced system is singular.
    bool subspace_minimum(const Vec& x, const Vec& g) {
        Vec& z = w.z_;
        z = w.xcp_;
        std::size_t n_free = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (w.where_[i] <= 0) w.free_[n_free++] = i;
        if (n_free == 0 || col == 0) return true;
        const std::size_t col2 = 2 * col;

        // r on the free coordinates: −θ(xcp − x) − g + W·M·c.
        double* mc = w.v2_.data();
        apply_m(w.c_.data(), mc);
        double* wf = w.wf_.data();
        Vec& r = w.r_;
        for (std::size_t a = 0; a < n_free; ++a) {
            const std::size_t i = w.free_[a];
            double* row = wf + a * col2;
            w_row(i, row);
            double wmc = 0.0;
            for (std::size_t j = 0; j < col2; ++j) wmc += row[j] * mc[j];
            r[a] = -theta * (w.xcp_[i] - x[i]) - g[i] + wmc;
        }

        // K = M⁻¹ − W_FᵀW_F/θ, with M⁻¹ = [[−D, Lᵀ], [L, θSᵀS]].
        double* kk = w.k_.data();
        for (std::size_t a = 0; a < col2; ++a) {
            for (std::size_t b = 0; b < col2; ++b) {
                double mi;
                if (a < col && b < col) {
                    mi = a == b ? -sy(a, a) : 0.0;
                } else if (a < col) {  // Lᵀ: (Lᵀ)_{a,b'} = L_{b',a} = s_{b'}ᵀy_a for b' > a
                    const std::size_t bb = b - col;
                    mi = bb > a ? sy(bb, a) : 0.0;
                } else if (b < col) {
                    const std::size_t aa = a - col;
                    mi = aa > b ? sy(aa, b) : 0.0;
                } else {
                    mi = theta * ss(a - col, b - col);
                }
                double wtw = 0.0;
                for (std::size_t f = 0; f < n_free; ++f) wtw += wf[f * col2 + a] * wf[f * col2 + b];
                kk[a * col2 + b] = mi - wtw / theta;
            }
        }
        // rhs = W_Fᵀr, solved in place by LU with partial pivoting.
        double* v = w.v_.data();
        for (std::size_t j = 0; j < col2; ++j) {
            double t = 0.0;
            for (std::size_t f = 0; f < n_free; ++f) t += wf[f * col2 + j] * r[f];
            v[j] = t;
        }
        if (!lu_solve(kk, v, col2)) return false;

        Vec& d = w.d_;  // the step on the free coordinates, by position in free_
        for (std::size_t a = 0; a < n_free; ++a) {
            double t = 0.0;
            for (std::size_t j = 0; j < col2; ++j) t += wf[a * col2 + j] * v[j];
            d[a] = r[a] / theta + t / (theta * theta);
            if (!std::isfinite(d[a])) return false;
        }

        // Projection of xcp + d onto the box.
        bool clipped = false;
        for (std::size_t a = 0; a < n_free; ++a) {
            const std::size_t i = w.free_[a];
            const double target = w.xcp_[i] + d[a];
            z[i] = clamp(i, target);
            const int k = w.kind_[i];
            if (((k == 1 || k == 2) && z[i] == w.lower_[i]) || (k >= 2 && z[i] == w.upper_[i])) clipped = true;
        }
        if (!clipped) return true;
        double slope = 0.0;
        for (std::size_t i = 0; i < n; ++i) slope += (z[i] - x[i]) * g[i];
        if (slope <= 0.0) return true;

        // The projected point is uphill: the longest feasible step along d
        // from xcp instead, the blocking coordinate put on its bound.
        z = w.xcp_;
        double alpha = 1.0;
        std::size_t blocking = n_free;
        for (std::size_t a = 0; a < n_free; ++a) {
            const std::size_t i = w.free_[a];
            const int k = w.kind_[i];
            if (k == 0) continue;
            double limit = alpha;
            if (d[a] < 0.0 && k <= 2) {
                const double room = w.lower_[i] - z[i];
                if (room >= 0.0)
                    limit = 0.0;
                else if (d[a] * alpha < room)
                    limit = room / d[a];
            } else if (d[a] > 0.0 && k >= 2) {
                const double room = w.upper_[i] - z[i];
                if (room <= 0.0)
                    limit = 0.0;
                else if (d[a] * alpha > room)
                    limit = room / d[a];
            }
            if (limit < alpha) {
                alpha = limit;
                blocking = a;
            }
        }
        if (alpha < 1.0 && blocking < n_free) {
            const std::size_t i = w.free_[blocking];
            if (d[blocking] > 0.0) {
                z[i] = w.upper_[i];
                d[blocking] = 0.0;
            } else if (d[blocking] < 0.0) {
                z[i] = w.lower_[i];
                d[blocking] = 0.0;
            }
        }
        for (std::size_t a = 0; a < n_free; ++a) {
            const std::size_t i = w.free_[a];
            z[i] = clamp(i, z[i] + alpha * d[a]);
        }
        return true;
    }

    // Solves A·x = b in place (A is k × k, overwritten) by Gaussian
    // elimination with partial pivoting; false when A is singular.
    bool lu_solve(double* a, double* b, std::size_t k) {
        for (std::size_t j = 0; j < k; ++j) {
            std::size_t piv = j;
            for (std::size_t i = j + 1; i < k; ++i)
                if (std::abs(a[i * k + j]) > std::abs(a[piv * k + j])) piv = i;
            if (!(std::abs(a[piv * k + j]) > 0.0)) return false;
            if (piv != j) {
                for (std::size_t c = 0; c < k; ++c) std::swap(a[j * k + c], a[piv * k + c]);
                std::swap(b[j], b[piv]);
            }
            const double inv = 1.0 / a[j * k + j];
            for (std::size_t i = j + 1; i < k; ++i) {
                const double f = a[i * k + j] * inv;
                if (f == 0.0) continue;
                for (std::size_t c = j + 1; c < k; ++c) a[i * k + c] -= f * a[j * k + c];
                b[i] -= f * b[j];
            }
        }
        for (std::size_t j = k; j-- > 0;) {
            double t = b[j];
            for (std::size_t c = j + 1; c < k; ++c) t -= a[j * k + c] * b[c];
            b[j] = t / a[j * k + j];
            if (!std::isfinite(b[j])) return false;
        }
        return true;
    }

    // Adds the pair (s, y) = (x − x_old, g − g_old), dropping the oldest when
    // m are held, and refreshes SᵀY, SᵀS, θ = yᵀy/sᵀy and the factor of T.
    // The memory is emptied when T cannot be factored.
    void add_pair(const Vec& x, const Vec& g, double sty, double yty) {
        if (col == m) {
            std::copy(w.s_.begin() + static_cast<std::ptrdiff_t>(n), w.s_.begin() + static_cast<std::ptrdiff_t>(n * m),
                      w.s_.begin());
            std::copy(w.y_.begin() + static_cast<std::ptrdiff_t>(n), w.y_.begin() + static_cast<std::ptrdiff_t>(n * m),
                      w.y_.begin());
            for (std::size_t i = 0; i + 1 < m; ++i)
                for (std::size_t j = 0; j + 1 < m; ++j) {
                    sy(i, j) = sy(i + 1, j + 1);
                    ss(i, j) = ss(i + 1, j + 1);
                }
            --col;
        }
        double* s = w.s_.data() + col * n;
        double* y = w.y_.data() + col * n;
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = x[i] - w.x_old_[i];
            y[i] = g[i] - w.g_old_[i];
        }
        const std::size_t k = col++;
        for (std::size_t j = 0; j < col; ++j) {
            double a = 0.0, b = 0.0, c = 0.0;
            const double* sj = s_row(j);
            const double* yj = y_row(j);
            for (std::size_t i = 0; i < n; ++i) {
                a += s[i] * yj[i];
                b += sj[i] * y[i];
                c += s[i] * sj[i];
            }
            sy(k, j) = a;
            sy(j, k) = b;
            ss(k, j) = c;
            ss(j, k) = c;
        }
        sy(k, k) = sty;
        theta = yty / sty;
        if (!factor_middle()) reset_memory();
    }
};

TextResult<LbfgsbDriveResult> lbfgsb_drive(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                           const LbfgsbSettings& settings, LbfgsbWorkspace& work) {
    if (bounds.size() != x.size())
        return std::string("L-BFGS-B bounds cover ") + std::to_string(bounds.size()) +
               " coordinates, the start has " + std::to_string(x.size());
    const std::size_t n = x.size();
    if (n == 0) return task_error(kNoCoordinates);
    if (settings.memory <= 0) return task_error(kMemoryNotPositive);
    if (settings.factr < 0.0) return task_error(kFactrNegative);
    for (const Bound& b : bounds)
        if (b.lower && b.upper && *b.lower > *b.upper) return task_error(kNoFeasible);

    const std::size_t m = static_cast<std::size_t>(settings.memory);
    if (work.n_ != n || work.m_ != m) work.size_for(n, m);
    LbfgsbIteration it{work, n, m};
    for (std::size_t i = 0; i < n; ++i) {
        const Bound& b = bounds[i];
        work.lower_[i] = b.lower.value_or(0.0);
        work.upper_[i] = b.upper.value_or(0.0);
        work.kind_[i] = b.lower ? (b.upper ? 2 : 1) : (b.upper ? 3 : 0);
        it.constrained = it.constrained || work.kind_[i] != 0;
        it.boxed = it.boxed && work.kind_[i] == 2;
        work.where_[i] = work.kind_[i] == 0 ? -1 : (work.kind_[i] == 2 && work.upper_[i] - work.lower_[i] <= 0.0 ? 3 : 0);
        x[i] = it.clamp(i, x[i]);
    }

    Vec& g = work.g_;
    double f = 0.0;
    serve(x, f, g);
    std::uint64_t iterations = 0;
    const auto result = [&](LbfgsbStop stop, std::string_view task) {
        return LbfgsbDriveResult{stop, std::string(task), f, iterations};
    };
    if (it.projected_gradient_norm(x, g) <= settings.pgtol) return result(LbfgsbStop::Converged, kConvergedGradient);

    // The line search sees f and ∇f at the projection of its trial point
    // onto the box (the trial itself may stray from a bound by rounding); a
    // point without a finite value and gradient is +∞ to it, so that it is
    // never accepted.
    bool unusable_trial = false;
    double trial_f = 0.0;
    Vec& projected = work.r_;
    const Differentiable fn{
        [&](const Vec&) { return trial_f; },
        [&](const Vec& at, Vec& grad) {
            for (std::size_t i = 0; i < n; ++i) projected[i] = it.clamp(i, at[i]);
            serve(projected, trial_f, grad);
            bool finite = std::isfinite(trial_f);
            for (std::size_t i = 0; i < n && finite; ++i) finite = std::isfinite(grad[i]);
            if (!finite) {
                trial_f = kInfinity;
                unusable_trial = true;
            }
        }};
    LineSearchScratch& scratch = work.search_;
    const double tol = settings.factr * kEpsilon;
    for (;;) {
        // The point z to aim at: the Cauchy point and the subspace minimum,
        // or for an unbounded problem with correction pairs the
        // quasi-Newton step itself.
        if (!it.constrained && it.col > 0) {
            work.xcp_ = x;
            std::fill(work.c_.begin(), work.c_.end(), 0.0);
        } else {
            it.cauchy_point(x, g);
        }
        if (!it.subspace_minimum(x, g)) {
            it.reset_memory();
            continue;
        }

        Vec& d = work.d_;
        double d_norm2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            d[i] = work.z_[i] - x[i];
            d_norm2 += d[i] * d[i];
        }
        double step_max = kBigStep;
        if (it.constrained) {
            if (iterations == 0) {
                step_max = 1.0;
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    const int k = work.kind_[i];
                    if (k == 0) continue;
                    if (d[i] < 0.0 && k <= 2) {
                        const double room = work.lower_[i] - x[i];
                        if (room >= 0.0)
                            step_max = 0.0;
                        else if (d[i] * step_max < room)
                            step_max = room / d[i];
                    } else if (d[i] > 0.0 && k >= 2) {
                        const double room = work.upper_[i] - x[i];
                        if (room <= 0.0)
                            step_max = 0.0;
                        else if (d[i] * step_max > room)
                            step_max = room / d[i];
                    }
                }
            }
        }
        const double first_step =
            iterations == 0 && !it.boxed ? std::min(1.0 / std::sqrt(d_norm2), step_max) : 1.0;

        work.x_old_ = x;
        work.g_old_ = g;
        const double f_old = f;
        unusable_trial = false;
        bool moved = false;
        if (step_max > 0.0 && d_norm2 > 0.0) {
            TextResult<std::uint64_t> search =
                more_thuente_search(fn, x, f, g, d, scratch, line_search_settings(first_step, step_max));
            moved = search.ok() && f < f_old;
        }
        if (!moved) {
            x = work.x_old_;
            g = work.g_old_;
            f = f_old;
            if (it.col > 0) {
                it.reset_memory();
                continue;
            }
            // No lower point even along the steepest-descent path, with no
            // correction pairs left to drop: the run ends abnormally, as the
            // reference code's does, so that a caller tries another way;
            // asked to, it ends with a warning instead where every point
            // tried could be evaluated (the arithmetic can resolve no more).
            bool finite = std::isfinite(f);
            for (std::size_t i = 0; i < n && finite; ++i) finite = std::isfinite(g[i]);
            if (settings.warn_when_stalled && finite && !unusable_trial)
                return result(LbfgsbStop::Warning, kWarningRounding);
            return task_error(kAbnormal);
        }
        for (std::size_t i = 0; i < n; ++i) x[i] = it.clamp(i, x[i]);
        ++iterations;

        if (it.projected_gradient_norm(x, g) <= settings.pgtol) {
            return result(LbfgsbStop::Converged, kConvergedGradient);
        }
        if (f_old - f <= tol * std::max({std::abs(f_old), std::abs(f), 1.0})) {
            return result(LbfgsbStop::Converged, kConvergedReduction);
        }
        if (settings.max_iterations != 0 && iterations >= settings.max_iterations) {
            return result(LbfgsbStop::Stopped, kStopIterations);
        }

        // The pair is kept only under enough positive curvature,
        // sᵀy > ε·(−g_oldᵀs), which keeps B positive definite.
        double sty = 0.0, yty = 0.0, descent = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s = x[i] - work.x_old_[i];
            const double y = g[i] - work.g_old_[i];
            sty += s * y;
            yty += y * y;
            descent -= work.g_old_[i] * s;
        }
        if (sty > kEpsilon * descent) it.add_pair(x, g, sty, yty);
    }
}

TextResult<LbfgsbDriveResult> lbfgsb_drive(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                           const LbfgsbSettings& settings) {
    LbfgsbWorkspace work;
    return lbfgsb_drive(x, bounds, serve, settings, work);
}

}  // namespace velmora
