/*
 * Builds the garbage collection worklist of a merge from the preservation rows in its record. Both
 * version entry points feed one build step, which lists the evidence owners and hands them in turn
 * to a builder that checks the row and adds to a shared worklist. The first owner that fails ends
 * the build, so a caller gets a whole worklist or a reason index, never a partial list.
 */
#include "workspace_ops/merge/record_wire/archive/cleanup.hpp"

#include <fmt/format.h>

#include "git/preservation.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive::cleanup {

namespace {

using merge::model::common::MergeParticipants;
using merge::model::common::PreservationEvidence;
using merge::model::common::PublicationProgress;

// These three values are positions in the reasons array of the header. Reordering one side without
// the other would report the wrong reason.
constexpr std::size_t contradictory = 0;
constexpr std::size_t outside_namespace = 1;
constexpr std::size_t colliding = 2;

bool is_oid(const std::optional<std::string>& text) {
    return text && merge::v1_validate::common::is_object_id(*text);
}

struct Builder {
    const std::string& merge_id;
    // True for version 1 records and false for version 0, which therefore must name a ref or a
    // stash in each row.
    bool noop_allowed;
    ArchivedCleanupWorklist worklist;
    // Path and ref pairs already taken, kept apart from the worklist because its set compares all
    // four fields and would accept the same ref twice with different commits.
    std::set<std::pair<std::string, std::string>> paths_and_refs;

    std::expected<void, std::size_t> collect_owner(const std::string& target_id, const std::string& target_path,
                                                   std::string_view owner_name, const std::vector<PreservationEvidence>& rows) {
        // An owner without rows succeeds and adds nothing; more than one row for an owner counts
        // as a collision.
        if (rows.empty()) return {};
        if (rows.size() > 1) return std::unexpected(colliding);
        const PreservationEvidence& row = rows.front();
        // A ref needs its commit and a stash id needs its object id; half a pair is contradictory.
        if (row.backup_ref.has_value() != row.backup_commit.has_value() ||
            row.stash_id.has_value() != row.stash_object_id.has_value())
            return std::unexpected(contradictory);
        if (!row.backup_ref && !row.stash_id && !(noop_allowed && (row.noop_commit || row.reset_commit)))
            return std::unexpected(contradictory);
        if (row.stash_id) {
            // The stash id is derived from the merge id: merge "m1" must have "stash_m1". Only the
            // fact that a stash exists is kept, not its id.
            if (*row.stash_id != fmt::format("stash_{}", merge_id) || !is_oid(row.stash_object_id))
                return std::unexpected(contradictory);
            worklist.stash_recorded = true;
        }
        if (!row.backup_ref) return {};
        const std::string expected = owned_backup_ref(merge_id, owner_name);
        // The whole ref is compared, so a ref of this same merge under another owner's label is
        // refused as well.
        if (*row.backup_ref != expected) return std::unexpected(outside_namespace);
        if (!is_oid(row.backup_commit)) return std::unexpected(contradictory);
        // A root participant and the publication root share the label "root", so they collide here
        // if both name a ref and have the same path, even with different target ids.
        if (!paths_and_refs.emplace(target_path, *row.backup_ref).second) return std::unexpected(colliding);
        if (!worklist.owners.insert({target_id, target_path, *row.backup_ref, *row.backup_commit}).second)
            return std::unexpected(colliding);
        return {};
    }
};

std::expected<ArchivedCleanupWorklist, std::size_t> build(const std::string& merge_id, const MergeParticipants& participants,
                                                          const std::optional<PublicationProgress>& publication,
                                                          bool noop_allowed) {
    Builder builder{merge_id, noop_allowed, {}, {}};
    for (const EvidenceOwner& owner : evidence_owners(participants, publication)) {
        if (auto done = builder.collect_owner(std::string(owner.target_id), std::string(owner.target_path), owner.label,
                                              *owner.rows);
            !done)
            return std::unexpected(done.error());
    }
    return std::move(builder.worklist);
}

}  // namespace

std::vector<EvidenceOwner> evidence_owners(const MergeParticipants& participants,
                                           const std::optional<PublicationProgress>& publication) {
    std::vector<EvidenceOwner> owners;
    for (const auto& [key, participant] : participants) {
        const std::string_view label =
            participant.target_kind == merge::model::lifecycle::MergeTargetKind::Root ? std::string_view("root") : key;
        // The views and pointers refer to the map entry itself, which is why the loop binds by
        // reference; a copy would leave them dangling.
        owners.push_back({key, participant.path, label, &participant.preservation, &participant});
    }
    if (publication) {
        owners.push_back({qov_core::model::root_member_id, qov_core::model::root_member_path, "root",
                          &publication->root_preservation, nullptr});
    }
    return owners;
}

std::string owned_backup_ref(std::string_view merge_id, std::string_view label) {
    return fmt::format("{}{}/{}{}", git::preservation::backup_ref_prefix, merge_id, label,
                       git::preservation::backup_ref_suffix);
}

std::expected<ArchivedCleanupWorklist, std::size_t> from_v1(const model::v1::MergeOperationRecordV1& record) {
    return build(record.merge_id, record.participants, record.publication, true);
}

std::expected<ArchivedCleanupWorklist, std::size_t> from_v0(const record_wire::v0::MergeOperationRecordV0& record) {
    return build(record.merge_id, record.participants, record.publication, false);
}

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::cleanup
