/*
 * Answers three root preservation stash methods of `Git2Repository`, one to prepare, one to
 * observe and one to execute a step, with an UnsupportedOperation error, without looking at their
 * arguments or touching a repository.
 */
#include <fmt/format.h>

#include "git/backend.hpp"

namespace qov_core::git {

namespace {

// Returns the bare `std::unexpected`, which converts to each caller's own `Result` type, so one
// helper serves three different value types. Passing `observe_root_preservation_step` gives the
// message "observe_root_preservation_step is not built yet".
std::unexpected<ModelError> not_built(std::string_view operation) {
    return fail(ErrorCode::UnsupportedOperation, fmt::format("{} is not built yet", operation));
}

}  // namespace

// ------------------------------------------------------------------ root preservation stash steps

Result<GitPreimageDigest> Git2Repository::prepare_root_preservation_stash(const Path&,
                                                                          const GitRootPreservationSpec&) const {
    return not_built("prepare_root_preservation_stash");
}

Result<GitStepObservation> Git2Repository::observe_root_preservation_step(const Path&, const GitRootPreservationSpec&,
                                                                          const GitRootPreservationStep&,
                                                                          const std::optional<std::string>&) const {
    return not_built("observe_root_preservation_step");
}

Result<GitCheckedPreservationMutation> Git2Repository::execute_root_preservation_step_checked(
    const Path&, const GitRootPreservationSpec&, const GitRootPreservationStep&,
    const std::optional<std::string>&) const {
    return not_built("execute_root_preservation_step_checked");
}

}  // namespace qov_core::git
