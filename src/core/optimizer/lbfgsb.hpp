// Bound-constrained minimisation by L-BFGS-B 3.0 (Byrd, Lu, Nocedal and Zhu
// 1995; Morales and Nocedal 2011), the reference Fortran code driven through
// its reverse-communication routine setulb: this module owns every array,
// calls setulb in a loop and answers each request for f(x) and ∇f(x) itself.
//
// lbfgsb_drive is the bare loop; run_lbfgsb_single serves the requests from
// the exact negative log-likelihood over the unconstrained parameter vector,
// under an evaluation budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimation/objective.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/run_outcome.hpp"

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
};

// Class of the task on which a run ended.
enum class LbfgsbStop { Converged, Stopped, Warning };

struct LbfgsbDriveResult {
    LbfgsbStop stop;
    std::string task;  // the library's final task text, trailing blanks removed
    double f;          // the library's final f
};

// Called once per evaluation request with the current x; writes f and g
// (g already has x.size() entries).
using LbfgsbService = std::function<void(const Vec& x, double& f, Vec& g)>;

// Numeric code of a task text: START 1, NEW_X 2, ABNORMAL 3, FG 10–15,
// CONVERGENCE 20–25, STOP 30–40, WARNING 100–110, ERROR 200–240.
int lbfgsb_task_code(std::string_view task);

// Runs setulb from x until it converges, stops, warns or fails. x: in, the
// start; out, the library's final x. ABNORMAL and ERROR tasks give the error
// "L-BFGS-B terminated with error (task code {})". Printing is off. Safe to
// call from several threads at once: the routine keeps its whole state in the
// arrays this call owns. The Debian build (3.0+dfsg.4) has no writable data
// of its own: the objects of liblbfgsb.a have empty .data and .bss sections
// (no SAVE variables or COMMON blocks), and the shared object's 8 bytes of
// each are the toolchain's start-up records. What it calls from the reference
// BLAS and LAPACK (level-1 BLAS, dpotrf, dtrtrs) works on its arguments only.
TextResult<LbfgsbDriveResult> lbfgsb_drive(Vec& x, const Bounds& bounds, const LbfgsbService& serve,
                                           const LbfgsbSettings& settings = {});

// Bounds on the unconstrained parameter vector (k_params entries, blocks in
// the order trend, exog, AR, MA, seasonal AR, seasonal MA, variance): AR and
// MA blocks in [−0.999, 0.999] only where the transformation does not already
// enforce stationarity or invertibility; the log-variance at least −50.
Bounds lbfgsb_bounds(const ModelSpec& spec);

// One L-BFGS-B run on the exact negative log-likelihood from the
// unconstrained x0, with at most budget counted evaluation requests. The
// outcome is unlabelled; n_iter counts evaluation requests. Error: the text
// "L-BFGS-B failed: {}".
TextResult<RunOutcome> run_lbfgsb_single(ObjectiveContext& ctx, const Vec& x0, const Bounds& bounds,
                                         std::uint64_t budget);

namespace detail {

// The signature of setulb as gfortran compiles it: every argument by
// reference, LOGICAL as a 4-byte integer, and the lengths of the two
// CHARACTER*60 arguments (task, csave) appended as hidden size_t arguments.
using SetulbRoutine = void (*)(const int* n, const int* m, double* x, const double* l, const double* u,
                               const int* nbd, double* f, double* g, const double* factr,
                               const double* pgtol, double* wa, int* iwa, char* task, const int* iprint,
                               char* csave, int* lsave, int* isave, double* dsave, std::size_t task_len,
                               std::size_t csave_len);

inline constexpr std::size_t kTaskLength = 60;

// lbfgsb_drive and run_lbfgsb_single over a given step routine, so that the
// handling of tasks the reference code rarely produces can be exercised.
TextResult<LbfgsbDriveResult> lbfgsb_drive_with(SetulbRoutine step, Vec& x, const Bounds& bounds,
                                                const LbfgsbService& serve, const LbfgsbSettings& settings);
TextResult<RunOutcome> run_lbfgsb_single_with(SetulbRoutine step, ObjectiveContext& ctx, const Vec& x0,
                                              const Bounds& bounds, std::uint64_t budget);

}  // namespace detail

}  // namespace velmora
