#pragma once

#include <expected>

#include "model/error.hpp"

namespace qov_core {

using model::ErrorCode;
using model::ModelError;

// What every fallible function of the core returns.
template <class T>
using Result = std::expected<T, ModelError>;

// The failure side of a Result, built in place: `return fail(ErrorCode::IoError, "...")`.
inline std::unexpected<ModelError> fail(ErrorCode code, std::string message) {
    return std::unexpected(ModelError(code, std::move(message)));
}
inline std::unexpected<ModelError> fail(ModelError error) { return std::unexpected(std::move(error)); }

}  // namespace qov_core

// Propagates the error of an expression of type Result<T>, else yields its value.
#define QOV_TRY(expr)                                                            \
    ({                                                                           \
        auto qov_try_result_ = (expr);                                           \
        if (!qov_try_result_) return std::unexpected(std::move(qov_try_result_).error()); \
        std::move(qov_try_result_).value();                                      \
    })
