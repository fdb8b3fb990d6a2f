/*
 * Turns a ModelError into display text by switching on its kind: the length mismatch is built from
 * its expected and got counts, the text-carrying kinds put their text after a fixed prefix, and
 * the other kinds return fixed sentences.
 */
#include "core/util/error.hpp"

#include <string>

namespace velmora {

std::string ModelError::message() const {
    switch (kind) {
        case Kind::ParamLengthMismatch:
            return "parameter length mismatch: expected " + std::to_string(expected) + ", got " +
                   std::to_string(got);
        case Kind::StateSpaceFailed:
            return "state space construction failed: " + text;
        case Kind::CholeskyFailed:
            return "Cholesky decomposition failed: covariance matrix is not positive-definite";
        case Kind::OptimizationFailed:
            return "optimization failed: " + text;
        case Kind::NonStationaryAr:
            return "non-stationary AR polynomial";
        case Kind::NonInvertibleMa:
            return "non-invertible MA polynomial";
        case Kind::DataError:
            return "data error: " + text;
        case Kind::InvalidInput:
            return "invalid input: " + text;
        case Kind::InferenceFailed:
            return "inference computation failed: " + text;
    }
    // Every enumerator returns inside the switch, so this line is reached only by a kind value
    // outside the enumeration, which then yields the bare text.
    return text;
}

}  // namespace velmora
