#pragma once

// The acceptance evidence of a merge record as the merge answer shows it: the installed accepted
// workspace of a current record, the accepted workspace rebuilt from a legacy record, or what a
// legacy record still proves with the list of what it cannot. Only written, except the two-text
// rows, which are also read.
//
// Which parts of a projection and of a member verdict are present depends on its kind; the
// builders below fill exactly the parts that the kind carries.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

#define QOV_FIELDS_MergeAcceptedIntegrationProjection(F) \
    F(std::string, branch)                               \
    F(std::string, before_commit)                        \
    F(std::string, resulting_commit)
QOV_MESSAGE(MergeAcceptedIntegrationProjection)

#define QOV_FIELDS_MergeAcceptedCheckoutProjection(F) \
    F(std::string, branch)                            \
    F(std::string, commit)
QOV_MESSAGE(MergeAcceptedCheckoutProjection)

#define QOV_FIELDS_MergeAcceptedCandidateHashProjection(F) \
    F(std::string, path)                                   \
    F(std::string, sha256)
QOV_MESSAGE(MergeAcceptedCandidateHashProjection)

// `source_kind` is the workspace files' source kind number. Rows of a version 1 record always
// carry `detached`, `dirty` and `materialized`; only rows rebuilt from a legacy record leave them
// null.
#define QOV_FIELDS_MergeAcceptedLockMemberProjection(F) \
    F(std::string, path)                                \
    F(std::string, source_id)                           \
    F(std::int64_t, source_kind)                        \
    F(std::optional<std::string>, commit)               \
    F(std::optional<std::string>, branch)               \
    F(std::optional<bool>, detached)                    \
    F(std::optional<std::string>, upstream)             \
    F(std::optional<bool>, dirty)                       \
    F(std::optional<bool>, materialized)
QOV_MESSAGE(MergeAcceptedLockMemberProjection)

#define QOV_VALUES_MergeAcceptedMemberKind(V) V(selected, 0) V(unselected_present, 1) V(absent, 2)
QOV_WIRE_ENUM(MergeAcceptedMemberKind)

#define QOV_FIELDS_MergeAcceptedMemberV1Projection(F)                       \
    F(std::string, member_id)                                               \
    F(MergeAcceptedMemberKind, kind)                                        \
    F(std::optional<MergeAcceptedIntegrationProjection>, integration)       \
    F(std::optional<MergeAcceptedCheckoutProjection>, final_checkout)       \
    F(std::optional<MergeAcceptedLockMemberProjection>, lock_member)
QOV_MESSAGE(MergeAcceptedMemberV1Projection)

// `base_kind`: 0 born_attached (a commit on a branch), 1 born_detached (a commit, no branch),
// 2 unborn_attached (a branch without commits).
#define QOV_FIELDS_MergeAcceptedRootProjection(F)                 \
    F(std::int64_t, base_kind)                                    \
    F(std::optional<std::string>, commit)                         \
    F(std::optional<std::string>, symbolic_branch)                \
    F(std::optional<std::string>, publication_branch)             \
    F(std::string, lock_worktree_sha256)                          \
    F(std::string, manifest_worktree_sha256)                      \
    F(std::optional<std::string>, lock_commit_sha256)             \
    F(std::optional<std::string>, manifest_commit_sha256)
QOV_MESSAGE(MergeAcceptedRootProjection)

// `source`: 0 operation_baseline (then `commit` is null), 1 selected_root_result.
#define QOV_FIELDS_MergeAcceptedMetadataBaseProjection(F) \
    F(std::int64_t, source)                               \
    F(std::optional<std::string>, commit)                 \
    F(std::string, manifest_exact_yaml)                   \
    F(std::string, manifest_sha256)                       \
    F(std::string, lock_exact_yaml)                       \
    F(std::string, lock_sha256)
QOV_MESSAGE(MergeAcceptedMetadataBaseProjection)

// `member_audit` ascends by member id, byte order.
#define QOV_FIELDS_MergeAcceptedWorkspaceV1Projection(F)               \
    F(std::string, operation_baseline_lock_sha256)                     \
    F(MergeAcceptedMetadataBaseProjection, metadata_base)              \
    F(std::string, lock_exact_yaml)                                    \
    F(std::string, lock_sha256)                                        \
    F(std::vector<MergeAcceptedMemberV1Projection>, member_audit)      \
    F(MergeAcceptedRootProjection, root)
QOV_MESSAGE(MergeAcceptedWorkspaceV1Projection)

// `form` is always 0, the version 1 form.
#define QOV_FIELDS_MergeInstalledAcceptedWorkspaceProjection(F) \
    F(std::int64_t, form)                                        \
    F(std::optional<MergeAcceptedWorkspaceV1Projection>, v1)
QOV_MESSAGE(MergeInstalledAcceptedWorkspaceProjection)

#define QOV_FIELDS_MergeLegacyAcceptedWorkspace(F)                     \
    F(std::string, operation_baseline_lock_sha256)                     \
    F(std::string, lock_exact_yaml)                                    \
    F(std::string, lock_sha256)                                        \
    F(std::vector<MergeAcceptedMemberV1Projection>, member_audit)      \
    F(MergeAcceptedRootProjection, root)
QOV_MESSAGE(MergeLegacyAcceptedWorkspace)

// `state` is the merge model's participant state number.
#define QOV_FIELDS_MergeLegacyMemberEvidence(F)                         \
    F(std::string, member_id)                                           \
    F(bool, participant)                                                \
    F(std::optional<std::int64_t>, state)                               \
    F(std::optional<MergeAcceptedIntegrationProjection>, integration)   \
    F(std::optional<MergeAcceptedLockMemberProjection>, lock_member)
QOV_MESSAGE(MergeLegacyMemberEvidence)

#define QOV_FIELDS_MergeLegacyAcceptanceEvidence(F)                                \
    F(std::optional<std::string>, lock_exact_yaml)                                 \
    F(std::optional<std::string>, lock_sha256)                                     \
    F(std::vector<MergeLegacyMemberEvidence>, members)                             \
    F(std::optional<MergeAcceptedRootProjection>, root)                            \
    F(std::optional<std::string>, composition_commit)                              \
    F(std::optional<std::string>, composition_tree)                                \
    F(std::vector<MergeAcceptedCandidateHashProjection>, candidate_hashes)
QOV_MESSAGE(MergeLegacyAcceptanceEvidence)

#define QOV_VALUES_MergeAcceptanceKind(V) V(installed, 0) V(legacy_workspace, 1) V(legacy_evidence, 2) V(none, 3)
QOV_WIRE_ENUM(MergeAcceptanceKind)

// `gaps` holds the merge model's legacy acceptance gap numbers, ascending and distinct; it is an
// empty array unless `kind` is legacy_evidence, never null.
#define QOV_FIELDS_MergeAcceptanceProjection(F)                               \
    F(MergeAcceptanceKind, kind)                                              \
    F(std::optional<MergeInstalledAcceptedWorkspaceProjection>, installed)    \
    F(std::optional<MergeLegacyAcceptedWorkspace>, legacy_workspace)          \
    F(std::optional<std::int64_t>, legacy_code)                               \
    F(std::optional<MergeLegacyAcceptanceEvidence>, legacy_evidence)          \
    F(std::vector<std::int64_t>, gaps)
QOV_MESSAGE(MergeAcceptanceProjection)

// ------------------------------------------------------------------ builders by kind

MergeAcceptanceProjection installed_acceptance(std::optional<MergeAcceptedWorkspaceV1Projection> v1);
MergeAcceptanceProjection legacy_workspace_acceptance(MergeLegacyAcceptedWorkspace workspace);
// `gaps` are the legacy acceptance gap numbers in any order, repeats allowed.
MergeAcceptanceProjection legacy_evidence_acceptance(MergeLegacyAcceptanceEvidence evidence,
                                                     std::span<const std::uint8_t> gaps);
MergeAcceptanceProjection no_acceptance();

MergeAcceptedMemberV1Projection selected_member(std::string member_id, MergeAcceptedIntegrationProjection integration,
                                                MergeAcceptedCheckoutProjection final_checkout,
                                                MergeAcceptedLockMemberProjection lock_member);
MergeAcceptedMemberV1Projection unselected_present_member(std::string member_id,
                                                          MergeAcceptedLockMemberProjection lock_member);
MergeAcceptedMemberV1Projection absent_member(std::string member_id);

// A root projection with its base set and the publication branch and digests left for the caller.
MergeAcceptedRootProjection born_attached_root(std::string commit, std::string symbolic_branch);
MergeAcceptedRootProjection born_detached_root(std::string commit);
MergeAcceptedRootProjection unborn_attached_root(std::string symbolic_branch);

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in merge_acceptance.cpp.
#define QOV_CODECS_merge_acceptance(C)                      \
    C(messages::MergeAcceptedIntegrationProjection)        \
    C(messages::MergeAcceptedCheckoutProjection)           \
    C(messages::MergeAcceptedCandidateHashProjection)      \
    C(messages::MergeAcceptedLockMemberProjection)         \
    C(messages::MergeAcceptedMemberV1Projection)           \
    C(messages::MergeAcceptedRootProjection)               \
    C(messages::MergeAcceptedMetadataBaseProjection)       \
    C(messages::MergeAcceptedWorkspaceV1Projection)        \
    C(messages::MergeInstalledAcceptedWorkspaceProjection) \
    C(messages::MergeLegacyAcceptedWorkspace)              \
    C(messages::MergeLegacyMemberEvidence)                 \
    C(messages::MergeLegacyAcceptanceEvidence)             \
    C(messages::MergeAcceptanceProjection)

namespace qov_core::protocol {
QOV_CODECS_merge_acceptance(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
