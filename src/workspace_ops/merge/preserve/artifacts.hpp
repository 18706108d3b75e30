#pragma once

// The workspace root's own files while it is a preservation owner in the middle of a root
// publication. The lock, the publication marker and the workspace boundary on disk are then the
// merge's, not the user's, so the root is not stashed as a plain repository: the Git layer
// normalises those files, stashes the rest and puts them back, and needs for that an exact
// description (a GitRootPreservationSpec) of the managed files at the owner's commits and of what
// the publication hand-off left in place. This module derives that description from the record
// and the owner's plan, and captures an owner's preservation image, through the description for a
// root owner with a candidate hand-off and plainly (untracked files included) for every other
// owner. Refusals are PreservationEvidenceMismatch naming the owner, except the unsupported
// object-id width, which names none; Git and manifest errors pass through with the owner attached
// when they name no member. Nothing here writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/merge_support_records.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"

namespace qov_core::workspace_ops::merge::preserve::artifacts {

using plan::Record;
using plan::V1PreservationOwnerPlan;

// The description the Git layer needs to preserve the owner at `commit` (the commit the step being
// observed or executed expects the owner at); none for an owner without a candidate hand-off.
Result<std::optional<git::GitRootPreservationSpec>> v1_root_preservation_spec(const git::GitRepository& git,
                                                                              const Record& record,
                                                                              const V1PreservationOwnerPlan& plan,
                                                                              std::string_view commit);

// The owner's preservation image at `commit`: normalised through the root description when there
// is one, the plain image with untracked files otherwise.
Result<git::GitPreimageDigest> v1_preservation_image(const git::GitRepository& git, const Record& record,
                                                     const V1PreservationOwnerPlan& plan, std::string_view commit);

// The managed files as the commit's tree holds them: its lock (which must be there) and its marker
// at `marker_path` when it has one, with their index facts.
Result<git::GitRootManagedForm> clean_form(const git::GitRepository& git, const V1PreservationOwnerPlan& plan,
                                           std::string_view commit, std::string_view marker_path);

// The index entry a managed path must have: the blob of `file` in the object format of `commit`
// (40 digits SHA-1, 64 SHA-256) with mode 100644, or no entry without a file.
Result<git::GitRootManagedIndexFact> managed_fact(std::string_view commit, std::string_view path,
                                                  const std::optional<git::Bytes>& file);

}  // namespace qov_core::workspace_ops::merge::preserve::artifacts
