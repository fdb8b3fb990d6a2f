// The fitting methods: their names, the value a name is parsed into once,
// where a call enters, and the runner each method names. Every runner has
// the one signature Runner; the table in fit_method.cpp maps each method to
// its runner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/estimation/objective.hpp"
#include "core/model/params.hpp"
#include "core/model/spec.hpp"
#include "core/optimizer/run_outcome.hpp"
#include "core/util/error.hpp"

namespace velmora {

// The accepted method names, in the order the unknown-method message lists
// them. Names are compared byte for byte.
inline constexpr std::array<std::string_view, 12> kFitMethodNames = {
    "lbfgsb",       "lbfgsb-multi",         "lbfgsb-adaptive", "lbfgsb-hybrid",
    "lbfgsb-strict", "lbfgsb_single",       "lbfgs",           "bfgs",
    "trust-region", "profile-trust-region", "nelder-mead",     "nm",
};

inline constexpr std::string_view kDefaultFitMethod = "lbfgsb";

// One value per name of kFitMethodNames, in its order.
enum class FitMethod : std::size_t {
    Lbfgsb,
    LbfgsbMulti,
    LbfgsbAdaptive,
    LbfgsbHybrid,
    LbfgsbStrict,
    LbfgsbSingle,
    Lbfgs,
    Bfgs,
    TrustRegion,
    ProfileTrustRegion,
    NelderMead,
    Nm,
};

// "unknown method: '{}'. Valid methods: {}" with the twelve names.
std::string unknown_method_message(std::string_view method);

// The method a name stands for; nothing stands for "lbfgsb". Error:
// OptimizationFailed with unknown_method_message.
Result<FitMethod> parse_fit_method(std::optional<std::string_view> name);

// The name a method was parsed from.
std::string_view fit_method_name(FitMethod method);

// What every runner is given besides its context and the unconstrained
// start: the model, the iteration or evaluation budget, and whether the
// caller gave the start, and whether the default method may escalate after
// a successful single run (see default_runner.hpp).
struct RunnerInput {
    const ModelSpec& spec;
    std::uint64_t maxiter = 0;
    bool start_given = false;
    bool escalate = true;
};

// A runner: minimises the negative log-likelihood of ctx from x0 and returns
// the labelled outcome, or OptimizationFailed (InvalidInput where the model
// does not suit the method).
using Runner = Result<RunOutcome> (*)(ObjectiveContext& ctx, const Vec& x0, const RunnerInput& in);

// The runner of a method.
Runner runner_of(FitMethod method);

}  // namespace velmora
