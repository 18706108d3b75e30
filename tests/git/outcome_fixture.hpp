#pragma once

// Results as the Git tests compare them: one line that says "ok", or which refusal came back.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "model/result.hpp"

namespace qov_git_test {

// "ok", or the refusal's code number and message.
template <class T>
std::string outcome(const qov_core::Result<T>& r) {
    if (r) return "ok";
    return fmt::format("{} {}", static_cast<int>(r.error().code), r.error().message);
}

// What `outcome` says of a refusal with `code` and `message`.
inline std::string refusal(qov_core::ErrorCode code, std::string_view message) {
    return fmt::format("{} {}", static_cast<int>(code), message);
}

// What `outcome` says of preservation evidence that no longer matches the repository.
inline std::string mismatch(std::string_view message) {
    return refusal(qov_core::ErrorCode::PreservationEvidenceMismatch, message);
}

}  // namespace qov_git_test
