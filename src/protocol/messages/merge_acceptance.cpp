/*
 * Builds acceptance projections, member verdicts and root projections, pairing every kind number
 * with its matching parts. Member and root values go into a workspace or evidence value, which an
 * acceptance builder then wraps. Arguments taken by value are moved into the result, and no state
 * is shared between calls. Nothing is validated here, so the contents are the caller's
 * responsibility.
 */
#include "protocol/messages/merge_acceptance.hpp"

#include <algorithm>

namespace qov_core::protocol::messages {

MergeAcceptanceProjection installed_acceptance(std::optional<MergeAcceptedWorkspaceV1Projection> v1) {
    MergeAcceptanceProjection out;
    out.kind = MergeAcceptanceKind::installed;
    // A null `v1` still yields a present `installed` part with form 0, which stays distinct from
    // the answer of no_acceptance.
    out.installed = MergeInstalledAcceptedWorkspaceProjection{.form = 0, .v1 = std::move(v1)};
    return out;
}

MergeAcceptanceProjection legacy_workspace_acceptance(MergeLegacyAcceptedWorkspace workspace) {
    MergeAcceptanceProjection out;
    out.kind = MergeAcceptanceKind::legacy_workspace;
    out.legacy_workspace = std::move(workspace);
    // No other builder sets this code, so it stays null for the other three kinds.
    out.legacy_code = 1;
    return out;
}

MergeAcceptanceProjection legacy_evidence_acceptance(MergeLegacyAcceptanceEvidence evidence,
                                                     std::span<const std::uint8_t> gaps) {
    MergeAcceptanceProjection out;
    out.kind = MergeAcceptanceKind::legacy_evidence;
    out.legacy_evidence = std::move(evidence);
    // Assigning by iterators widens each 8-bit number to the 64-bit integer of the field.
    out.gaps.assign(gaps.begin(), gaps.end());
    // The sort must come first, because unique drops only adjacent repeats: 5, 2, 5 becomes 2, 5,
    // 5 and ends as 2, 5.
    std::ranges::sort(out.gaps);
    const auto repeated = std::ranges::unique(out.gaps);
    // unique only moves the kept values forward and returns the leftover tail; without this erase
    // the tail would stay in the array.
    out.gaps.erase(repeated.begin(), repeated.end());
    return out;
}

MergeAcceptanceProjection no_acceptance() {
    MergeAcceptanceProjection out;
    out.kind = MergeAcceptanceKind::none;
    return out;
}

MergeAcceptedMemberV1Projection selected_member(std::string member_id, MergeAcceptedIntegrationProjection integration,
                                                MergeAcceptedCheckoutProjection final_checkout,
                                                MergeAcceptedLockMemberProjection lock_member) {
    // This is the only member kind that carries all three optional parts.
    return {.member_id = std::move(member_id),
            .kind = MergeAcceptedMemberKind::selected,
            .integration = std::move(integration),
            .final_checkout = std::move(final_checkout),
            .lock_member = std::move(lock_member)};
}

MergeAcceptedMemberV1Projection unselected_present_member(std::string member_id,
                                                          MergeAcceptedLockMemberProjection lock_member) {
    return {.member_id = std::move(member_id),
            .kind = MergeAcceptedMemberKind::unselected_present,
            .integration = std::nullopt,
            .final_checkout = std::nullopt,
            .lock_member = std::move(lock_member)};
}

MergeAcceptedMemberV1Projection absent_member(std::string member_id) {
    return {.member_id = std::move(member_id),
            .kind = MergeAcceptedMemberKind::absent,
            .integration = std::nullopt,
            .final_checkout = std::nullopt,
            .lock_member = std::nullopt};
}

// The two worktree digests are plain strings, so until the caller fills them they are empty text,
// not null.
MergeAcceptedRootProjection born_attached_root(std::string commit, std::string symbolic_branch) {
    MergeAcceptedRootProjection out;
    out.base_kind = 0;
    out.commit = std::move(commit);
    out.symbolic_branch = std::move(symbolic_branch);
    return out;
}

MergeAcceptedRootProjection born_detached_root(std::string commit) {
    MergeAcceptedRootProjection out;
    out.base_kind = 1;
    out.commit = std::move(commit);
    return out;
}

MergeAcceptedRootProjection unborn_attached_root(std::string symbolic_branch) {
    MergeAcceptedRootProjection out;
    out.base_kind = 2;
    out.symbolic_branch = std::move(symbolic_branch);
    return out;
}

}  // namespace qov_core::protocol::messages

namespace qov_core::protocol {

QOV_CODECS_merge_acceptance(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
