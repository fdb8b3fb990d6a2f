// Bound-constrained minimisation by L-BFGS-B (Byrd, Lu, Nocedal and Zhu
// 1995, "A limited memory algorithm for bound constrained optimization",
// SIAM J. Sci. Comput. 16(5), 1190–1208), with the subspace step of Morales
// and Nocedal (2011, "Remark on algorithm 778", ACM TOMS 38(1), 7): the
// generalized Cauchy point along the projected steepest-descent path, a
// subspace minimisation of the compact limited-memory model over the free
// variables, and a Moré–Thuente line search inside the box.
//
// Written here, not taken from a package: the reference Fortran 3.0 writes
// to the process's standard output from its line search whatever its print
// level, and LBFGSpp's bounded solver reports line-search failures by
// throwing and has stopping rules of its own; neither follows the settings,
// task classes and silence this library needs. This one takes the reference
// code's path: on the test problems of tests/optimizer it makes the same
// evaluations as SciPy's translation of the reference code.
//
// The optimizer sees only a function that answers f(x) and ∇f(x) at the
// points it asks for; nothing here knows what is being minimised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/optimizer/more_thuente.hpp"
#include "core/optimizer/run_outcome.hpp"
#include "core/util/vec.hpp"

namespace velmora {

// One coordinate's bounds; a missing side is unbounded.
struct Bound {
    std::optional<double> lower;
    std::optional<double> upper;
};
using Bounds = std::vector<Bound>;

struct LbfgsbSettings {
    int memory = 10;      // correction pairs m kept for the limited-memory matrix
    double factr = 1e7;   // stop when (f_k − f_{k+1})/max(|f_k|, |f_{k+1}|, 1) ≤ factr·ε_mach
    double pgtol = 1e-5;  // stop when max_i |projected gradient_i| ≤ pgtol
    // Iterations (line searches that moved x) after which the run stops; 0
    // for no limit.
    std::uint64_t max_iterations = 0;
    // When no lower point can be found even with the correction pairs
    // dropped and every point tried could be evaluated: end with the warning
    // "WARNING: ROUNDING ERRORS PREVENT PROGRESS" at the last point, instead
    // of the abnormal termination (an error) of the reference code.
    bool warn_when_stalled = false;
};

// Class of the task on which a run ended.
enum class LbfgsbStop { Converged, Stopped, Warning };

struct LbfgsbDriveResult {
    LbfgsbStop stop;
    std::string task;  // the final task text
    double f;          // f at the final x
    std::uint64_t iterations = 0;
};

// The function to minimise: called with a point inside the bounds, writes
// f(x) and ∇f(x) into f and g (g already has x.size() entries). A value or
// gradient that is not finite marks the point as unusable.
using LbfgsbService = std::function<void(const Vec& x, double& f, Vec& g)>;

// Numeric code of a task text: START 1, NEW_X 2, ABNORMAL 3, FG 10–15,
// CONVERGENCE 20–25, STOP 30–40, WARNING 100–110, ERROR 200–240. The texts
// and codes are those of the reference code's reverse-communication
// interface, so that results read the same whichever implementation ran.
int lbfgsb_task_code(std::string_view task);

// Storage of one run, sized on first use; a caller that keeps it between
// runs of the same or smaller size makes no further allocation.
class LbfgsbWorkspace {
public:
    LbfgsbWorkspace() = default;

private:
    friend struct LbfgsbIteration;
    friend TextResult<LbfgsbDriveResult> lbfgsb_drive(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                                      const LbfgsbSettings& settings, LbfgsbWorkspace& workspace);
    void size_for(std::size_t n, std::size_t m);

    std::size_t n_ = 0, m_ = 0;
    Vec lower_, upper_;
    std::vector<int> kind_;   // 0 free, 1 lower only, 2 both, 3 upper only
    std::vector<int> where_;  // −1 never bounded, 0 free, 1 at lower, 2 at upper, 3 fixed (l = u)
    Vec g_, x_old_, g_old_, d_, z_, xcp_, t_break_, r_;
    std::vector<std::size_t> order_, free_;
    Vec s_, y_;               // correction pairs, oldest first, n entries each
    Vec sy_, ss_;             // s_iᵀy_j and s_iᵀs_j, m × m
    Vec chol_;                // Cholesky factor of θSᵀS + L·D⁻¹·Lᵀ, m × m
    Vec p_, c_, wbp_, v_, v2_; // 2m vectors of the Cauchy search
    Vec wf_, k_;              // free rows of W (nfree × 2m) and the 2m × 2m reduced system
    LineSearchScratch search_;
};

// Minimises from x until it converges, stops, warns or fails. x: in, the
// start (projected onto the box before the first request); out, the final
// point, always inside the box. Error texts: "L-BFGS-B bounds cover {}
// coordinates, the start has {}", and "L-BFGS-B terminated with error (task
// code {})" for inconsistent input (201 infeasible bounds, 202 factr < 0,
// 211 memory ≤ 0, 212 no coordinates) and for a line search that found no
// lower point with no correction pairs left to drop (3; see
// warn_when_stalled). Safe to call from
// several threads at once with distinct workspaces.
TextResult<LbfgsbDriveResult> lbfgsb_drive(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                           const LbfgsbSettings& settings, LbfgsbWorkspace& workspace);
TextResult<LbfgsbDriveResult> lbfgsb_drive(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                           const LbfgsbSettings& settings = {});

}  // namespace velmora
