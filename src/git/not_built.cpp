#include <fmt/format.h>

#include "git/backend.hpp"

namespace qov_core::git {

namespace {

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

// ------------------------------------------------------------------ merge, preservation and recovery support

Result<void> Git2Repository::create_backup_ref(const Path&, const std::string&, const std::string&) const {
    return not_built("create_backup_ref");
}

Result<void> Git2Repository::create_backup_ref_checked(const Path&, const std::string&, const std::string&,
                                                       const std::string&, const std::string&) const {
    return not_built("create_backup_ref_checked");
}

Result<void> Git2Repository::delete_backup_ref_checked(const Path&, const std::string&, const std::string&) const {
    return not_built("delete_backup_ref_checked");
}

Result<GitStashEntry> Git2Repository::stash_for_merge_preservation(const Path&, const std::string&, bool) const {
    return not_built("stash_for_merge_preservation");
}

Result<GitStashEntry> Git2Repository::stash_for_merge_preservation_checked(const Path&, const std::string&,
                                                                           const std::string&, const std::string&,
                                                                           const std::string&, bool) const {
    return not_built("stash_for_merge_preservation_checked");
}

Result<std::optional<std::string>> Git2Repository::observe_direct_ref(const Path&, const std::string&) const {
    return not_built("observe_direct_ref");
}

Result<bool> Git2Repository::checkout_matches_commit(const Path&, const std::string&, const std::string&) const {
    return not_built("checkout_matches_commit");
}

Result<bool> Git2Repository::index_matches_candidate_files(const Path&, const std::vector<GitCandidateFile>&,
                                                           const std::vector<GitCandidateHash>&) const {
    return not_built("index_matches_candidate_files");
}

Result<bool> Git2Repository::index_entries_match_candidate_files(const Path&, const std::vector<GitCandidateFile>&,
                                                                 const std::vector<GitCandidateHash>&) const {
    return not_built("index_entries_match_candidate_files");
}

}  // namespace qov_core::git
