#pragma once

// Which merge-owned backup refs garbage collection may delete for an archived merge: one row per
// owner whose preservation row names exactly "refs/qov/merge/<merge id>/<owner>/head" (the owner a
// member id, or "root" for the workspace root), and whether a preservation stash was recorded.
// A row outside that form or a repeated owner stops the build with the index of its reason.

#include <array>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/record_wire/v0.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive::cleanup {

struct ArchivedBackupRefOwner {
    std::string target_id;    // "@root" for the publication root
    std::string target_path;  // "." for the root
    std::string backup_ref;
    std::string backup_commit;
    friend auto operator<=>(const ArchivedBackupRefOwner&, const ArchivedBackupRefOwner&) = default;
};

struct ArchivedCleanupWorklist {
    std::set<ArchivedBackupRefOwner> owners;
    bool stash_recorded = false;
    friend bool operator==(const ArchivedCleanupWorklist&, const ArchivedCleanupWorklist&) = default;
};

// One owner of preservation evidence in a record: a participant (labelled "root" in its ref name
// when it is the root target, else by its target id), or the publication root ("@root" at ".",
// labelled "root").
struct EvidenceOwner {
    std::string_view target_id;
    std::string_view target_path;
    std::string_view label;
    const std::vector<model::common::PreservationEvidence>* rows = nullptr;
    const model::common::MergeParticipantRecord* participant = nullptr;  // none for the publication root
};

// Every owner in collection order: the participants in target-id order, then the publication root
// when the record has a publication. The views borrow from the arguments.
std::vector<EvidenceOwner> evidence_owners(const model::common::MergeParticipants& participants,
                                           const std::optional<model::common::PublicationProgress>& publication);

// "refs/qov/merge/<merge id>/<label>/head": the one backup ref an owner of the merge may name.
std::string owned_backup_ref(std::string_view merge_id, std::string_view label);

// The reasons an archived record is unreadable, by index.
inline constexpr std::array<std::string_view, 3> reasons{
    "archive envelope or terminal state is contradictory",
    "archive preservation ref is outside the canonical merge-owned namespace",
    "archive contains duplicate or colliding preservation owners",
};

std::expected<ArchivedCleanupWorklist, std::size_t> from_v1(const model::v1::MergeOperationRecordV1& record);
std::expected<ArchivedCleanupWorklist, std::size_t> from_v0(const record_wire::v0::MergeOperationRecordV0& record);

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::cleanup
