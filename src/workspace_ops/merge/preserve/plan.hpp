#pragma once

// Who an aborting merge must preserve work for, and from what. An owner is a selected target the
// merge integrated ("@root" included) or, when the root only received the publication, the
// publication root. Each owner's plan is derived afresh from the record and the live repository
// every time it is needed and never stored, so it can be trusted only because deriving it proves
// the owner is still preservable: attached to its recorded branch, at its protected commit or its
// rollback anchor, with no native operation in progress, and with every backup ref and native
// preservation stash of this merge accounted for by the owner's evidence row or by the record's
// one pending preservation step. Anything else is PreservationEvidenceMismatch naming the owner
// (a participant the selection names but the record lacks is MergeRecordUnreadable). Nothing here
// writes: a refusal leaves every repository and the record as they were.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/merge_support_records.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/model/v1/journal/handoff.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation_owner.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::preserve::plan {

using Record = model::v1::MergeOperationRecordV1;
using Owner = model::v1::journal::PreservationOwnerV1;
using Evidence = model::common::PreservationEvidence;
using PendingPreservation = model::v1::journal::PendingPreservationActionV1;

struct V1PreservationOwnerPlan {
    std::string owner_id;                   // the member id; "@root" for both root owners
    std::filesystem::path repository_path;  // absolute
    std::string member_path;                // the participant's `path`; "." for the publication root
    std::string recorded_branch;
    std::string protected_commit;  // what the merge produced for the owner; must stay reachable
    std::string head_commit;       // the live HEAD when the plan was made
    std::string rollback_anchor;   // the recorded backup commit, else the HEAD commit
    std::string backup_ref_name;
    Owner owner;
    // The record's candidate hand-off, for a root owner only.
    std::optional<model::v1::journal::PreservationPublicationCandidateV1> root_publication_handoff;

    friend bool operator==(const V1PreservationOwnerPlan&, const V1PreservationOwnerPlan&) = default;
};

// Every owner in order: the selected targets that were fast-forwarded, merged or continued, in
// `selected_targets` order, then the publication root when the record published a composition
// commit and "@root" is no participant; each owner's existing evidence validated. Empty when
// there is nothing to preserve. Each owner's repository is asked each question once.
Result<std::vector<V1PreservationOwnerPlan>> v1_preservation_owners(const filesystem::FileSystem& fs,
                                                                    const git::GitRepository& git,
                                                                    const std::filesystem::path& root,
                                                                    const Record& record);
// The same, where `side_by_side` says whether `git` and `fs` answer reads from several threads at
// once (then the owners are read side by side, with the same answer and the same first refusal).
Result<std::vector<V1PreservationOwnerPlan>> v1_preservation_owners(const filesystem::FileSystem& fs,
                                                                    const git::GitRepository& git,
                                                                    const std::filesystem::path& root,
                                                                    const Record& record, bool side_by_side);

// One owner's plan from the live repository, without validating its backup ref or stashes.
Result<V1PreservationOwnerPlan> v1_owner_plan(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                              const std::filesystem::path& root, const Record& record,
                                              const Owner& owner, std::string_view member_path,
                                              std::string_view recorded_branch, std::string_view protected_commit);

// The owner's single evidence row, none when it has no row; more than one row is refused.
Result<std::optional<Evidence>> v1_owner_evidence(const Record& record, const Owner& owner);

// Whether a native stash is the one a pending stash step made (or is about to make): its object id
// when the step records one, its message, base commit and pre-image digest.
bool v1_stash_matches_action(const git::GitPreservationStashEvidence& stash, const PendingPreservation& action);

// The member id of an owner: the participant's id, "@root" for the publication root.
std::string owner_id(const Owner& owner);

// PreservationEvidenceMismatch with the owner as its member: "@root" at "." for both root owners,
// else the owner id at `member_path`.
ModelError owner_error(const Owner& owner, std::string_view member_path, std::string message);

// An error of a Git operation on an owner's repository, with the owner attached unless it already
// names a member.
ModelError attach_v1_parts(ModelError error, std::string_view owner_id, std::string_view member_path);
ModelError attach_v1(ModelError error, const V1PreservationOwnerPlan& plan);

// The position of the plan a journal owner names: the publication root's plan for the publication
// root, the plan of the same member id for a participant.
std::optional<std::size_t> find_owner_plan(std::span<const V1PreservationOwnerPlan> plans, const Owner& owner);

}  // namespace qov_core::workspace_ops::merge::preserve::plan
