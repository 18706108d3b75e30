/*
 * Formats refusal messages, with step_failed adding one segment to make's form: label "catalog",
 * step "open" and error text "denied" give "checked catalog: open: denied".
 */
#include "checked_artifact/artifact/error.hpp"

#include <fmt/format.h>

namespace qov_core::checked_artifact::error {

ModelError make(ErrorCode code, std::string_view label, std::string_view detail) {
    return ModelError(code, fmt::format("checked {}: {}", label, detail));
}

ModelError step_failed(ErrorCode code, std::string_view label, std::string_view step, const filesystem::IoError& error) {
    return ModelError(code, fmt::format("checked {}: {}: {}", label, step, error.text()));
}

}  // namespace qov_core::checked_artifact::error
