// What the C++ benchmarks share: the data they read and the models they name.
#pragma once

#include <cmath>
#include <fstream>
#include <string>

#include "core/model/params.hpp"
#include "core/model/spec.hpp"

namespace velmora::bench {

// The log of a series in the data directory (CSV with a header line).
inline Vec log_series(const char* name) {
    std::ifstream in(std::string(VELMORA_DATA_DIR) + "/" + name + ".csv");
    Vec y;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
        if (!line.empty()) y.push_back(std::log(std::stod(line)));
    return y;
}

// The orders (p,d,q)(P,D,Q,s) with the default trend and flags.
inline ModelSpec seasonal(u64 p, u64 d, u64 q, u64 P, u64 D, u64 Q, u64 s) {
    ModelSpec m;
    m.p = p; m.d = d; m.q = q;
    m.P = P; m.D = D; m.Q = Q; m.s = s;
    return m;
}

}  // namespace velmora::bench
