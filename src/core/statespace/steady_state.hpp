// When the covariance recursion of a filter pass leaves its dense form.
//
// The recursion P_(t+1) = T·(P_t − g_t·g_t'/F_t)·T' + R·Q·R', g_t = P_t·Z',
// does not depend on the data. For a time-invariant system it converges to
// the solution of the algebraic Riccati equation (the steady state of
// Durbin and Koopman 2012, section 4.3), and once it has settled the gain and
// the prediction variance can be frozen: the pass then propagates only the
// state mean, at O(k) per step instead of O(k²). Before that, after the
// first counted observation, ΔP often has a small rank (low_rank.hpp), and
// the pass may carry it in factored form.
//
// Every pass over a state space (the likelihood filter, the batched filter,
// the score pass) takes both decisions here, so that all of them switch at
// the same step and their values agree to the last bit.
#pragma once

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "core/statespace/state_space.hpp"

namespace velmora {

// Relative change below which the gain g = P·Z', and with it the whole
// covariance, counts as settled at a step.
inline constexpr double kSteadyTolerance = 1e-9;
// Consecutive settled steps it takes to freeze the covariance.
inline constexpr int kSteadyHitsRequired = 3;
// The first test follows step burn + kSteadyFirstTestOffset, so that the
// first counted updates, which move P the most, are never tested. That
// test compares against a zero gain and cannot pass, so the earliest switch
// comes after step burn + kSteadyFirstTestOffset + kSteadyHitsRequired.
inline constexpr Eigen::Index kSteadyFirstTestOffset = 5;
// Floor of the reference norms in the relative-change tests (a zero gain
// before the first test, a zero covariance).
inline constexpr double kSteadyNormFloor = 1e-15;
// The low-rank covariance form is tried only for states of at least this
// size; for smaller ones the dense products cost no more than its
// bookkeeping.
inline constexpr Eigen::Index kLowRankMinStates = 4;

// The low-rank form is kept only when ΔP has at most this rank: beyond half
// the state the k×r factor updates cost as much as the dense k×k recursion.
inline Eigen::Index low_rank_max_rank(Eigen::Index k_states) {
    return std::max<Eigen::Index>(1, k_states / 2);
}

// The steady-state test, its counter and the frozen variance; and the one
// attempt at the low-rank form.
//
// Test (after a step with an update, at t ≥ burn + kSteadyFirstTestOffset),
// on the newly predicted gain g_new = P_(t+1)·Z':
//   ρ = ‖g_new − g_prev‖ / max(‖g_prev‖, kSteadyNormFloor),
// and the step counts when ρ < kSteadyTolerance and the covariance has
// settled too: ‖ΔP‖ < kSteadyTolerance·max(‖P‖, kSteadyNormFloor)
// (Frobenius norms). A settled gain alone is not enough: with a seasonal
// period s the observation carries nothing about the seasonal part of the
// state until s observations have been seen, so g can stand still for
// dozens of steps while the rest of P still moves, and freezing P there
// gives a plainly wrong likelihood. After kSteadyHitsRequired consecutive
// counting steps the pass enters steady mode with F_ss = Z·g_new, provided
// that is finite and positive; steady mode is never left.
class SteadyStateDetector {
public:
    // low_rank: whether the pass may try the low-rank covariance form (it
    // is tried only when the state has at least kLowRankMinStates entries).
    SteadyStateDetector(const StateSpace& ss, Eigen::Index burn, bool low_rank)
        : design_(ss.design),
          burn_(burn),
          g_prev_(Eigen::VectorXd::Zero(ss.k_states)),
          low_rank_tried_(!low_rank || ss.k_states < kLowRankMinStates) {}

    // A pass over a series with missing observations keeps its covariance
    // dense up to the last of them: at a missing step P_(t+1) = T·P_t·T' +
    // R·Q·R' leaves both the frozen steady covariance and the low-rank
    // recursion (which holds ΔP, not P), so neither fast form may be entered
    // before step last_missing has passed. With no missing step (−1)
    // nothing changes.
    void hold_fast_forms_through(Eigen::Index last_missing) { last_missing_ = last_missing; }

    // Whether the steady-state test follows the update of step t.
    bool tests_after(Eigen::Index t) const {
        return t >= burn_ + kSteadyFirstTestOffset && t > last_missing_;
    }

    // The test on g_new = P_(t+1)·Z'. covariance_settled() is asked only
    // when the gain has settled (it may cost O(k²)). True when the pass
    // enters steady mode from the next step on.
    template <class Settled>
    [[nodiscard]] bool test(const Eigen::VectorXd& g_new, Settled&& covariance_settled) {
        const double rho = (g_new - g_prev_).norm() / std::max(g_prev_.norm(), kSteadyNormFloor);
        const bool hit = rho < kSteadyTolerance && covariance_settled();
        hits_ = hit ? hits_ + 1 : 0;
        bool entered = false;
        if (hit && hits_ >= kSteadyHitsRequired) {
            const double F = design_.dot(g_new);
            if (std::isfinite(F) && F > 0.0) {
                steady_ = true;
                F_ss_ = F;
                log_F_ss_ = std::log(F);
                entered = true;
            }
        }
        g_prev_ = g_new;
        return entered;
    }

    // The settled-covariance condition on a change of norm `change` against
    // a covariance of norm `reference`.
    static bool change_settled(double change, double reference) {
        return change < kSteadyTolerance * std::max(reference, kSteadyNormFloor);
    }
    // The same for the dense recursion, P_next against P.
    static bool covariance_settled(const Eigen::MatrixXd& P_next, const Eigen::MatrixXd& P) {
        return change_settled((P_next - P).norm(), P.norm());
    }

    bool steady() const { return steady_; }
    // F_ss and ln F_ss, valid once steady() holds.
    double steady_variance() const { return F_ss_; }
    double steady_log_variance() const { return log_F_ss_; }

    // Whether a pass of n steps tries the low-rank form after step t: once,
    // after the first counted observation with an update, when a next step
    // exists and the pass is not already steady. The caller then calls
    // mark_low_rank_tried(), whatever the attempt gives.
    bool low_rank_due(Eigen::Index t, Eigen::Index n) const {
        return !low_rank_tried_ && !steady_ && t >= burn_ && t > last_missing_ && t + 1 < n;
    }
    void mark_low_rank_tried() { low_rank_tried_ = true; }

private:
    const Eigen::RowVectorXd& design_;
    Eigen::Index burn_;
    Eigen::Index last_missing_ = -1;
    Eigen::VectorXd g_prev_;  // zeros until the first test
    int hits_ = 0;
    bool steady_ = false;
    bool low_rank_tried_;
    double F_ss_ = 0.0;
    double log_F_ss_ = 0.0;
};

}  // namespace velmora
