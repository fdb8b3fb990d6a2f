// ModelError: the one failure type of the computation layer, and Result<T>,
// the value-or-error record every fallible core operation returns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

struct ModelError {
    // The variants in their fixed order; the binding layer maps them onto
    // Python exception types.
    enum class Kind {
        ParamLengthMismatch,
        StateSpaceFailed,
        CholeskyFailed,
        OptimizationFailed,
        NonStationaryAr,
        NonInvertibleMa,
        DataError,
        InvalidInput,
        InferenceFailed,
    };

    Kind kind = Kind::InvalidInput;
    std::string text;         // payload of the text-carrying variants
    std::uint64_t expected = 0;  // ParamLengthMismatch only
    std::uint64_t got = 0;       // ParamLengthMismatch only

    static ModelError param_length_mismatch(std::uint64_t expected, std::uint64_t got) {
        return ModelError{Kind::ParamLengthMismatch, {}, expected, got};
    }
    static ModelError state_space_failed(std::string t) { return {Kind::StateSpaceFailed, std::move(t)}; }
    static ModelError cholesky_failed() { return {Kind::CholeskyFailed, {}}; }
    static ModelError optimization_failed(std::string t) { return {Kind::OptimizationFailed, std::move(t)}; }
    static ModelError non_stationary_ar() { return {Kind::NonStationaryAr, {}}; }
    static ModelError non_invertible_ma() { return {Kind::NonInvertibleMa, {}}; }
    static ModelError data_error(std::string t) { return {Kind::DataError, std::move(t)}; }
    static ModelError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t)}; }
    static ModelError inference_failed(std::string t) { return {Kind::InferenceFailed, std::move(t)}; }

    // The display text: the variant's prefix with the payload put in place.
    std::string message() const;
};

// A value or an error (a ModelError unless stated). C++20 has no
// std::expected, so this is the small subset of it the library uses.
// [[nodiscard]]: a Result left unread is an error left unreported.
template <class T, class E = ModelError>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
using Status = Result<Unit>;

// The checks of the model specification fail with a plain message that the
// binding raises as ValueError; they are not ModelError values.
struct CheckError {
    std::string message;
};
template <class T>
using Checked = Result<T, CheckError>;
inline Status ok_status() { return Unit{}; }

}  // namespace velmora
