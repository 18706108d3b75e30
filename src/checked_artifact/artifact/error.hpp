#pragma once

// The refusals of checked artifacts. Every message opens with "checked " and the artifact's label
// ("checked merge record '...': ..."), so a user can tell which file a refusal is about; the
// code is the caller's, except where a volume cannot support checked artifacts at all.

#include <string_view>

#include "filesystem/io_error.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::error {

// "checked {label}: {detail}"
ModelError make(ErrorCode code, std::string_view label, std::string_view detail);

// "checked {label}: {step}: {error}": a failed operating-system step, named by a fixed text.
ModelError step_failed(ErrorCode code, std::string_view label, std::string_view step, const filesystem::IoError& error);

}  // namespace qov_core::checked_artifact::error
