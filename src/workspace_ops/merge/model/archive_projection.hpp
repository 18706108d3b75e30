#pragma once

// What an archived merge record still proves about the workspace the merge left behind, as plain
// data: the accepted workspace a version 1 record carries, the one rebuilt from a legacy version 0
// record, the partial evidence a legacy record offers with the gaps that keep it from being a
// whole accepted workspace, or nothing. Built by the archive reader, shown by the merge answers.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "artifact/source_kind.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "workspace_ops/merge/model/v1/acceptance/workspace.hpp"

namespace qov_core::workspace_ops::merge::model::archive_projection {

struct AcceptedIntegrationProjection {
    std::string branch;
    std::string before_commit;
    std::string resulting_commit;
    friend bool operator==(const AcceptedIntegrationProjection&, const AcceptedIntegrationProjection&) = default;
};

struct AcceptedCheckoutProjection {
    std::string branch;
    std::string commit;
    friend bool operator==(const AcceptedCheckoutProjection&, const AcceptedCheckoutProjection&) = default;
};

// One lock row as a workspace lock holds it; a legacy row may leave the flags out.
struct AcceptedLockMemberProjection {
    std::string path;
    std::string source_id;
    artifact::ArtifactSourceKind source_kind = artifact::ArtifactSourceKind::Git;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::optional<bool> detached;
    std::optional<bool> dirty;
    std::optional<bool> materialized;
    friend bool operator==(const AcceptedLockMemberProjection&, const AcceptedLockMemberProjection&) = default;
};

// One member's audit verdict in the shape of a version 1 member audit entry.
struct AcceptedMemberV1Projection {
    enum class Kind : std::uint8_t { Selected = 0, UnselectedPresent = 1, Absent = 2 };
    std::string member_id;
    Kind kind = Kind::Absent;
    std::optional<AcceptedIntegrationProjection> integration;
    std::optional<AcceptedCheckoutProjection> final_checkout;
    std::optional<AcceptedLockMemberProjection> lock_member;
    friend bool operator==(const AcceptedMemberV1Projection&, const AcceptedMemberV1Projection&) = default;
};

struct AcceptedRootProjection {
    std::string lock_worktree_sha256;
    std::string manifest_worktree_sha256;
    std::optional<std::string> commit;
    std::optional<std::string> symbolic_branch;
    std::optional<std::string> publication_branch;
    std::optional<std::string> lock_commit_sha256;
    std::optional<std::string> manifest_commit_sha256;
    std::uint8_t base_kind = 0;  // 0 born attached, 1 born detached, 2 unborn attached
    friend bool operator==(const AcceptedRootProjection&, const AcceptedRootProjection&) = default;
};

struct AcceptedCandidateHashProjection {
    std::string path;
    std::string sha256;
    friend bool operator==(const AcceptedCandidateHashProjection&, const AcceptedCandidateHashProjection&) = default;
};

struct LegacyMemberEvidence {
    std::string member_id;
    std::optional<AcceptedIntegrationProjection> integration;
    std::optional<AcceptedLockMemberProjection> lock_member;
    bool participant = false;
    std::optional<lifecycle::ParticipantState> participant_state;
    friend bool operator==(const LegacyMemberEvidence&, const LegacyMemberEvidence&) = default;
};

// Why a legacy record's evidence is not a whole accepted workspace.
enum class LegacyAcceptanceGap : std::uint8_t {
    AcceptedLockUnrecorded = 0,
    MemberAuditIncomplete = 1,
    AcceptedRootUnproven = 2,
    PublicationEvidenceIncomplete = 3,
};

struct ArchivedAcceptanceProjection {
    // The accepted workspace a version 1 record carries, as it stands in the record.
    struct InstalledV1 {
        v1::acceptance::AcceptedWorkspaceV1 accepted;
        friend bool operator==(const InstalledV1&, const InstalledV1&) = default;
    };
    struct LegacyAcceptedWorkspace {
        std::string operation_baseline_lock_sha256;
        std::string lock_exact_yaml;
        std::string lock_sha256;
        std::vector<AcceptedMemberV1Projection> members;
        AcceptedRootProjection root;
        std::uint8_t origin = 0;  // 0 proven through a publication candidate, 1 completed without publication
        friend bool operator==(const LegacyAcceptedWorkspace&, const LegacyAcceptedWorkspace&) = default;
    };
    struct LegacyEvidence {
        std::vector<LegacyMemberEvidence> members;
        std::vector<AcceptedCandidateHashProjection> candidate_hashes;
        std::optional<std::string> lock_exact_yaml;
        std::optional<std::string> lock_sha256;
        std::optional<AcceptedRootProjection> root;
        std::optional<std::string> composition_commit;
        std::optional<std::string> composition_tree;
        std::set<LegacyAcceptanceGap> gaps;
        friend bool operator==(const LegacyEvidence&, const LegacyEvidence&) = default;
    };
    struct NotAccepted {
        friend bool operator==(const NotAccepted&, const NotAccepted&) = default;
    };

    std::variant<InstalledV1, LegacyAcceptedWorkspace, LegacyEvidence, NotAccepted> value;
    friend bool operator==(const ArchivedAcceptanceProjection&, const ArchivedAcceptanceProjection&) = default;
};

struct ArchivedMergeProjection {
    ArchivedAcceptanceProjection acceptance;
    std::uint8_t record_schema_version = 0;
    std::uint8_t outcome = 0;  // 0 completed, 1 aborted
    friend bool operator==(const ArchivedMergeProjection&, const ArchivedMergeProjection&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::archive_projection
